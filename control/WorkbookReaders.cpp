#include "control/WorkbookReaders.h"

#include "com/LogRepeatLimit.h"
#include "com/log.h"
#include "workbook/workbook.h"

#include <QDebug>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>

namespace workbooks {

namespace {

// The highest column any reader uses (schedule column 19).
constexpr int kReadColumns = 19;

QString columnName(int column) {
    QString letters;
    for (; column > 0; column = (column - 1) / 26) letters.prepend(QChar('A' + (column - 1) % 26));
    return letters;
}

// The stop flag of this thread's loads (GiveUpLoadsWhen), and whether a
// reader gave up on it since the schedule load began.
thread_local const std::atomic<bool>* tLoadStop = nullptr;
thread_local bool tGaveUp = false;

// One workbook's current sheet with the bounds the readers loop over.
struct Sheet {
    Sheet(const QString& path, const char* file) : book(path), file(file) {
        const wbook::CellRange used = book.dimension();
        const wbook::CellRange cells = book.cellBounds();
        // Loop to the used range's last row and column (a range that does not
        // start at A1 still ends where it says), but never past the last
        // existing cell: a dimension may claim a million empty rows.
        lastRow = std::min(used.lastRow, cells.lastRow);
        lastColumn = std::min(used.lastColumn, cells.lastColumn);
    }
    Sheet(const Sheet&) = delete;
    Sheet& operator=(const Sheet&) = delete;

    bool loaded() const { return book.isLoaded(); }
    // The used range's column count, as the column tests count them.
    int columnCount() const { return book.dimension().columnCount(); }
    // The data rows (2 to the last) that hold a cell; rows without one hold
    // no value for any reader.
    std::vector<int> dataRows() const {
        std::vector<int> rows = book.rowsWithCells();
        rows.erase(rows.begin(), std::lower_bound(rows.begin(), rows.end(), 2));
        rows.erase(std::upper_bound(rows.begin(), rows.end(), lastRow), rows.end());
        return rows;
    }
    int dataRowCount() const { return std::max(lastRow - 1, 0); }
    // The existing cells of a row up to the last column, in column order;
    // a cell that does not exist is skipped by every reader.
    std::vector<int> columnsInRow(int row) const {
        std::vector<int> columns = book.columnsInRow(row);
        columns.erase(std::upper_bound(columns.begin(), columns.end(), lastColumn), columns.end());
        return columns;
    }
    // The cells of a row in the columns a reader uses (bit c of usedColumns
    // for column c), with a line for a formula that was never computed;
    // present, when given, gets the bit of every such column that holds a
    // cell, empty or not. False when none of them holds a value.
    bool readRow(int row, quint32 usedColumns, QVariant* values, quint32* present = nullptr) const {
        bool any = false;
        const wbook::Workbook::Span span = book.rowSpan(row);
        for (int at = span.first; at < span.last; ++at) {
            const int col = book.columnAt(at);
            if (col > kReadColumns || col > lastColumn) break;
            if (!(usedColumns & (1u << col))) continue;
            QVariant& v = values[col];
            v = valueAt(at);
            if (present) *present |= 1u << col;
            if (book.isUncomputedFormulaAt(at))
                LOG_ERR_LIMITED_BY(rowLines, "%s, formula without a computed value, read as empty",
                                   qUtf8Printable(where(row, col)));
            any = any ||
                  (v.userType() == QMetaType::QString ? !static_cast<const QString*>(v.constData())->isEmpty()
                                                      : v.isValid());
        }
        return any;
    }
    // A cell's value; a shared string is converted once per sheet, and the
    // rows that repeat it share that one copy.
    QVariant valueAt(int at) const {
        const int shared = book.sharedIndexAt(at);
        if (shared < 0) return book.readAt(at);
        if (sharedTexts.empty()) sharedTexts.resize(static_cast<size_t>(book.sharedStringCount()));
        std::optional<QString>& text = sharedTexts[static_cast<size_t>(shared)];
        if (!text) text = book.sharedString(shared);
        return QVariant(*text);
    }
    // "file, sheet "name", row 5, cell P5": where a value was read.
    QString where(int row, int column) const {
        return QStringLiteral("%1, sheet \"%2\", row %3, cell ")
                   .arg(QLatin1String(file), book.sheetName())
                   .arg(row) +
               columnName(column) + QString::number(row);
    }
    // valued: the rows with a value that the reader looked at.
    void reportSkipped(int valued) const {
        const int skipped = dataRowCount() - valued;
        if (skipped > 0)
            LOG_MSG("%s, sheet \"%s\": %d rows without a value in any column read, skipped", file,
                    qUtf8Printable(book.sheetName()), skipped);
    }

    // True when this thread's loads are to give up, with the line saying
    // where: the reader then returns at once.
    bool givenUp(int row) const {
        if (!tLoadStop || !tLoadStop->load(std::memory_order_relaxed)) return false;
        tGaveUp = true;
        LOG_MSG("%s, sheet \"%s\": load given up at row %d of %d, the service stops", file,
                qUtf8Printable(book.sheetName()), row, lastRow);
        return true;
    }

    // One line for the lines about rows that were left out, if any: each
    // reader calls it once its rows are read.
    void reportLinesLeftOut() const {
        const uint64_t leftOut = rowLines.takeUnreported();
        if (leftOut > 0)
            LOG_ERR("%s, sheet \"%s\": %llu more lines about its rows left out", file,
                    qUtf8Printable(book.sheetName()), static_cast<unsigned long long>(leftOut));
    }

    wbook::Workbook book;
    const char* file;
    int lastRow = 0;
    int lastColumn = 0;
    // Lines about single rows: a sheet may hold the same fault in every row,
    // and a line each would cost the load more than the rows. The first few
    // name their row, the rest are counted in one line when the read ends.
    // The interval is longer than any load: the count comes at the end.
    mutable common::LogRepeatLimit rowLines{std::chrono::hours(24)};
    mutable std::vector<std::optional<QString>> sharedTexts;  // by shared-string index, filled as read
};

constexpr quint32 columns(std::initializer_list<int> list) {
    quint32 mask = 0;
    for (const int c : list) mask |= 1u << c;
    return mask;
}

// The cell's value as a whole number, without wrapping at 32 bits: numbers
// rounded as QVariant rounds them, texts read as decimal integers (0 when
// they are not).
qint64 wholeNumber(const QVariant& v) {
    if (v.userType() == QMetaType::Double) {
        const double d = v.toDouble();
        return d > -9.2e18 && d < 9.2e18 ? qRound64(d) : 0;
    }
    if (v.userType() == QMetaType::Bool) return v.toBool() ? 1 : 0;
    return v.toString().toLongLong();
}

quint16 low16(const QVariant& v) {
    return static_cast<quint16>(wholeNumber(v));
}
quint32 low32(const QVariant& v) {
    return static_cast<quint32>(wholeNumber(v));
}
// As low32, but a text converts as an unsigned number (a minus sign gives 0),
// as QVariant::toUInt converts it.
quint32 unsigned32(const QVariant& v) {
    if (v.userType() == QMetaType::QString) return static_cast<quint32>(v.toString().toULongLong());
    return low32(v);
}

// The value as it stands in the cell, for a log line.
QByteArray shown(const QVariant& v) {
    if (v.userType() == QMetaType::Double) {
        const double d = v.toDouble();
        if (d == std::trunc(d) && std::fabs(d) < 1e18) return QByteArray::number(static_cast<qint64>(d));
    }
    return v.toString().toUtf8();
}

bool isBestEffortRow(const QString& vlid) {
    return vlid.isEmpty() || vlid.left(3).toLower() == QLatin1String("0xf");
}

}  // namespace

GiveUpLoadsWhen::GiveUpLoadsWhen(const std::atomic<bool>& stop) : previous_(tLoadStop) {
    tLoadStop = &stop;
}

GiveUpLoadsWhen::~GiveUpLoadsWhen() {
    tLoadStop = previous_;
}

QByteArray payloadFromText(const QString& text) {
    QString hex = text;
    hex.remove(QLatin1Char(' '));
    return QByteArray::fromHex(hex.toLatin1());
}

bool ReadBaseScheduleFromFile(const QString& path, StructTTESchedule& schedule) try {
    schedule.schedule_list.clear();
    schedule.number = 0;

    const Sheet sheet(path, "schedule.xlsx");
    // The column test comes first: a missing file ends here too.
    if (sheet.columnCount() < 15) {
        LOG_ERR("schedule column number not enough.");
        return false;
    }
    if (!sheet.loaded()) {
        LOG_ERR("[debug] failed to load schedule.xlsx file.");
        return false;
    }
    LOG_MSG("[debug] success to load schedule.xlsx file.");

    constexpr quint32 used = columns({1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 17, 18, 19});
    int valued = 0;
    const std::vector<int> rows = sheet.dataRows();
    schedule.schedule_list.reserve(rows.size());
    for (const int row : rows) {
        if (sheet.givenUp(row)) {
            schedule.schedule_list.clear();
            schedule.number = 0;
            return false;
        }
        QVariant v[kReadColumns + 1];
        quint32 present = 0;
        if (!sheet.readRow(row, used, v, &present)) continue;
        ++valued;
        StructTTEScheduleElement e;
        e.index = low32(v[1]);
        e.business_type = v[2].toString();
        e.udp_port = low16(v[3]);
        e.sender_equip = v[4].toString();
        e.sender_ip = v[5].toString();
        e.sender_switchboard = v[6].toString();
        e.recver_equip = v[11].toString();
        e.recver_ip = v[12].toString();
        e.recver_switchboard = v[13].toString();
        e.msg_type = v[14].toString();
        // The frame length is fixed; the cell only has to exist.
        if (present & (1u << 15)) e.msg_len = 60;
        const qint64 period = wholeNumber(v[16]);
        if (period < 0) {
            // The period only paces the VL's TT frames; the route still
            // carries its commands, video and samples.
            LOG_ERR_LIMITED_BY(sheet.rowLines,
                               "%s, period %s below 0, not used: the route is kept with period 0",
                               qUtf8Printable(sheet.where(row, 16)), shown(v[16]).constData());
            e.period_refused = true;
        } else {
            e.msg_period = static_cast<quint16>(period);
        }
        e.vlid = v[17].toString();
        e.sender_port_type = low16(v[18]);
        e.recver_port_type = low16(v[19]);
        schedule.schedule_list.push_back(std::move(e));
        ++schedule.number;
    }
    sheet.reportSkipped(valued);
    sheet.reportLinesLeftOut();
    return true;
} catch (const std::bad_alloc&) {
    schedule.schedule_list.clear();
    schedule.number = 0;
    LOG_ERR("schedule.xlsx not read: out of memory");
    return false;
}

bool ReadExtScheduleFromFile(const QString& path, QMap<QString, StructTTEExtScheduleElement>& ext,
                             StructTTESchedule& schedule) try {
    ext.clear();

    const Sheet sheet(path, "ext.xlsx");
    if (sheet.columnCount() < 9) {
        LOG_ERR("ext column number not enough.");
        return false;
    }
    if (!sheet.loaded()) {
        LOG_ERR("[debug] failed to load ext.xlsx file.");
        return false;
    }
    LOG_MSG("[debug] success to load ext.xlsx file.");

    for (int row = 2; row <= sheet.lastRow; ++row) {
        if (sheet.givenUp(row)) {
            ext.clear();
            return false;
        }
        StructTTEExtScheduleElement e;
        for (const int col : sheet.columnsInRow(row)) {
            const QVariant v = sheet.book.read(row, col);
            qDebug() << "[debug] cell(1,1) is " << v;
            if (col <= 9 && sheet.book.isUncomputedFormula(row, col))
                LOG_ERR_LIMITED_BY(sheet.rowLines, "%s, formula without a computed value, read as empty",
                                   qUtf8Printable(sheet.where(row, col)));
            switch (col) {
                case 2:
                    e.ext_slot_no = low32(v);
                    break;
                case 3:
                    e.ext_tte_ip = v.toString();
                    break;
                case 4:
                    e.ext_send_mac = v.toString().toUpper();
                    break;
                case 5:
                    e.ext_recv_mac = v.toString().toUpper();
                    break;
                case 6:
                    e.ext_send_port = low32(v);
                    break;
                case 7:
                    e.ext_send_ch = low32(v);
                    break;
                case 8: {
                    // A UDP port: the frame has 16 bits for it.
                    const qint64 port = wholeNumber(v);
                    if (port < 0 || port > 65535)
                        LOG_ERR_LIMITED_BY(sheet.rowLines,
                                           "%s, receive UDP port %s outside 0 to 65535, not used",
                                           qUtf8Printable(sheet.where(row, col)), shown(v).constData());
                    else
                        e.ext_recv_udp_port = static_cast<quint32>(port);
                    break;
                }
                case 9:
                    e.ext_vlid = v.toString();
                    break;
                default:
                    break;
            }
        }
        ext.insert(e.ext_vlid, e);  // a later row of the same VL replaces the earlier one
    }
    sheet.reportLinesLeftOut();

    int found = 0;
    if (!ext.isEmpty() && !schedule.schedule_list.empty()) {
        for (StructTTEScheduleElement& s : schedule.schedule_list) {
            const auto it = ext.constFind(s.vlid);
            if (it == ext.constEnd()) continue;
            s.ext_slot_no = it->ext_slot_no;
            s.ext_tte_ip = it->ext_tte_ip;
            s.ext_send_mac = it->ext_send_mac;
            s.ext_send_port = it->ext_send_port;
            s.ext_send_ch = it->ext_send_ch;
            s.ext_recv_mac = it->ext_recv_mac;
            s.ext_recv_udp_port = it->ext_recv_udp_port;
            s.ext_vlid = it->ext_vlid;
            ++found;
            LOG_MSG("found ExtSchedule info vlid[%s].", qUtf8Printable(s.vlid));
        }
    }
    LOG_MSG("found ExtSchedule found_ext_vl_number[%d].", found);
    return true;
} catch (const std::bad_alloc&) {
    ext.clear();
    LOG_ERR("ext.xlsx not read: out of memory");
    return false;
}

void ReadScheduleFromFile(const QString& schedulePath, const QString& extPath,
                          QMap<QString, StructTTEExtScheduleElement>& ext, StructTTESchedule& schedule) {
    // A load given up for a stop says so in its own line: no failure here.
    tGaveUp = false;
    if (!ReadBaseScheduleFromFile(schedulePath, schedule)) {
        if (!tGaveUp) LOG_ERR("ReadBaseScheduleFromFile fail.");
        return;
    }
    LOG_MSG("ReadBaseScheduleFromFile success.");
    if (ReadExtScheduleFromFile(extPath, ext, schedule)) {
        LOG_MSG("ReadExtScheduleFromFile success.");
        LOG_MSG("ReadScheduleFromFile success.");
    } else if (!tGaveUp) {
        LOG_ERR("ReadExtScheduleFromFile fail.");
    }
}

void ReadTTFromFile(const QString& path, StructTTETTData& tt) try {
    tt.schedule_list.clear();
    tt.number = 0;

    const Sheet sheet(path, "tt.xlsx");
    if (!sheet.loaded()) {
        LOG_ERR("[debug] failed to load tt.xlsx file.");
        return;
    }
    LOG_MSG("[debug] success to load tt.xlsx file.");

    constexpr quint32 used = columns({1, 2, 4, 5, 6, 7});
    // The first row with neither VL id nor payload ends the table, so rows
    // without any value end it too: none is read past it.
    for (int row = 2; row <= sheet.lastRow; ++row) {
        if (sheet.givenUp(row)) {
            tt.schedule_list.clear();
            tt.number = 0;
            return;
        }
        QVariant v[kReadColumns + 1];
        sheet.readRow(row, used, v);
        StructTTETTElement e;
        e.vlid = v[1].toString();
        e.data = payloadFromText(v[2].toString());
        if (e.vlid.isEmpty() && e.data.isEmpty()) {
            if (row < sheet.lastRow)
                LOG_MSG("%s, sheet \"%s\": the table ends at row %d, %d rows below it not read", "tt.xlsx",
                        qUtf8Printable(sheet.book.sheetName()), row, sheet.lastRow - row);
            break;
        }
        e.data_index = low16(v[4]);
        e.dataCardId = low16(v[5]);
        e.beport = low16(v[6]);
        const qint64 period = wholeNumber(v[7]);
        // Only best-effort rows are paced by their own period.
        if (period < 0 && isBestEffortRow(e.vlid)) {
            LOG_ERR_LIMITED_BY(sheet.rowLines, "%s, best-effort period %s below 0, row skipped",
                               qUtf8Printable(sheet.where(row, 7)), shown(v[7]).constData());
            continue;
        }
        e.betime = static_cast<quint16>(period);
        tt.schedule_list.push_back(e);
        ++tt.number;
    }
    sheet.reportLinesLeftOut();
} catch (const std::bad_alloc&) {
    tt.schedule_list.clear();
    tt.number = 0;
    LOG_ERR("tt.xlsx not read: out of memory");
}

void ReadHGFromFile(const QString& path, StructTTESampleData& samples) try {
    samples.data_list.clear();
    samples.number = 0;

    const Sheet sheet(path, "hg.xlsx");
    if (!sheet.loaded()) {
        LOG_ERR("[debug] failed to load hg.xlsx file.");
        return;
    }
    LOG_MSG("[debug] success to load hg.xlsx file.");

    constexpr quint32 used = columns({1, 2, 3, 4, 5});
    int valued = 0;
    for (const int row : sheet.dataRows()) {
        if (sheet.givenUp(row)) {
            samples.data_list.clear();
            samples.number = 0;
            return;
        }
        QVariant v[kReadColumns + 1];
        quint32 present = 0;
        if (!sheet.readRow(row, used, v, &present)) continue;
        ++valued;
        StructTTESampleElement e;
        qint64 period = 0;
        for (int col = 1; col <= 5; ++col) {
            if (!(present & (1u << col))) continue;
            const QString text = v[col].toString();
            if (text.isEmpty()) break;  // the rest of the row keeps its initial values
            switch (col) {
                case 1:
                    e.index = unsigned32(v[col]);
                    break;
                case 2:
                    e.vlid = text;
                    break;
                case 3:
                    e.data = payloadFromText(text);
                    break;
                case 4:
                    e.CardId = low32(v[col]);
                    break;
                case 5:
                    period = wholeNumber(v[col]);
                    e.period = static_cast<quint32>(period);
                    break;
                default:
                    break;
            }
        }
        if (period < 0) {
            LOG_ERR_LIMITED_BY(sheet.rowLines, "%s, period %s below 0, row skipped",
                               qUtf8Printable(sheet.where(row, 5)), shown(v[5]).constData());
            continue;
        }
        samples.data_list.push_back(e);
        ++samples.number;
    }
    sheet.reportSkipped(valued);
    sheet.reportLinesLeftOut();
} catch (const std::bad_alloc&) {
    samples.data_list.clear();
    samples.number = 0;
    LOG_ERR("hg.xlsx not read: out of memory");
}

bool load_card_config(const QString& path, std::vector<StructTTECardElement>& cards) try {
    const Sheet sheet(path, "ext.xlsx");
    if (!sheet.loaded()) {
        LOG_ERR("[debug] failed to load ip.xlsx file.");
        return false;
    }
    cards.clear();
    LOG_MSG("[debug] success to load ip.xlsx file.");

    // Rows refused for their index: reported once the whole list is known,
    // since a later row may still set the same card up.
    struct Refused {
        int row;
        StructTTECardElement card;
        bool outOfRange;
    };
    std::vector<Refused> refused;
    std::vector<int> takenFrom;  // the row each configured card came from

    for (int row = 2; row <= sheet.lastRow; ++row) {
        StructTTECardElement card;
        for (const int col : sheet.columnsInRow(row)) {
            if (col != 2 && col != 3 && col != 6) continue;
            const QVariant v = sheet.book.read(row, col);
            if (sheet.book.isUncomputedFormula(row, col))
                LOG_ERR_LIMITED_BY(sheet.rowLines, "%s, formula without a computed value, read as empty",
                                   qUtf8Printable(sheet.where(row, col)));
            switch (col) {
                case 2:
                    card.index = unsigned32(v);
                    break;
                case 3:
                    card.ip = v.toString();
                    break;
                case 6:
                    card.port = low16(v);
                    break;
                default:
                    break;
            }
        }
        if (card.ip.isEmpty()) break;  // end of the configuration
        const bool known = std::any_of(cards.begin(), cards.end(),
                                       [&](const StructTTECardElement& c) { return c.ip == card.ip; });
        if (known) continue;
        // Two drivers on one board would both poll it and fight over its port locks.
        // With indexes 0 to 7 each taken once, at most eight cards are configured.
        const bool indexTaken = std::any_of(
            cards.begin(), cards.end(), [&](const StructTTECardElement& c) { return c.index == card.index; });
        if (card.index >= kMaxCards || indexTaken) {
            refused.push_back({row, card, card.index >= kMaxCards});
            continue;
        }
        cards.push_back(card);
        takenFrom.push_back(row);
    }

    for (const Refused& r : refused) {
        const QString reason =
            r.outOfRange
                ? QStringLiteral("card index %1 outside 0 to %2").arg(r.card.index).arg(kMaxCards - 1)
                : QStringLiteral("card index %1 already configured").arg(r.card.index);
        const auto later = std::find_if(cards.begin(), cards.end(),
                                        [&](const StructTTECardElement& c) { return c.ip == r.card.ip; });
        if (later != cards.end()) {
            LOG_ERR_LIMITED_BY(sheet.rowLines, "%s, %s, row not used; card %s is set up from row %d",
                               qUtf8Printable(sheet.where(r.row, 2)), qUtf8Printable(reason),
                               qUtf8Printable(r.card.ip),
                               takenFrom[static_cast<size_t>(later - cards.begin())]);
        } else {
            LOG_ERR_LIMITED_BY(sheet.rowLines, "%s, %s, card %s skipped",
                               qUtf8Printable(sheet.where(r.row, 2)), qUtf8Printable(reason),
                               qUtf8Printable(r.card.ip));
        }
    }
    sheet.reportLinesLeftOut();
    return true;
} catch (const std::bad_alloc&) {
    cards.clear();
    LOG_ERR("ext.xlsx not read for the card configuration: out of memory");
    return false;
}

}  // namespace workbooks
