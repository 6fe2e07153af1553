#include "control/WorkbookReaders.h"

#include "com/log.h"
#include "workbook/workbook.h"

#include <QDebug>
#include <QVariant>

#include <algorithm>

namespace workbooks {

namespace {

// One workbook's current sheet with the bounds the readers loop over.
struct Sheet {
    explicit Sheet(const QString& path) : book(path) {
        const wbook::CellRange used = book.dimension();
        const wbook::CellRange cells = book.cellBounds();
        // Loop to the used range's last row and column (a range that does not
        // start at A1 still ends where it says), but never past the last
        // existing cell: a dimension may claim a million empty rows.
        lastRow = std::min(used.lastRow, cells.lastRow);
        lastColumn = std::min(used.lastColumn, cells.lastColumn);
    }

    bool loaded() const { return book.isLoaded(); }
    // The used range's column count, as the column tests count them.
    int columnCount() const { return book.dimension().columnCount(); }
    // The existing cells of a row up to the last column, in column order;
    // a cell that does not exist is skipped by every reader.
    std::vector<int> columnsInRow(int row) const {
        std::vector<int> columns = book.columnsInRow(row);
        columns.erase(std::upper_bound(columns.begin(), columns.end(), lastColumn), columns.end());
        return columns;
    }
    QVariant value(int row, int column) const { return book.read(row, column); }

    wbook::Workbook book;
    int lastRow = 0;
    int lastColumn = 0;
};

quint16 low16(const QVariant& v) {
    return static_cast<quint16>(v.toInt());
}
quint32 int32(const QVariant& v) {
    return static_cast<quint32>(v.toInt());
}

}  // namespace

QByteArray payloadFromText(const QString& text) {
    QString hex = text;
    hex.remove(QLatin1Char(' '));
    return QByteArray::fromHex(hex.toLatin1());
}

bool ReadBaseScheduleFromFile(const QString& path, StructTTESchedule& schedule) {
    schedule.schedule_list.clear();
    schedule.number = 0;

    const Sheet sheet(path);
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

    for (int row = 2; row <= sheet.lastRow; ++row) {
        StructTTEScheduleElement e;
        int period = 0;
        for (const int col : sheet.columnsInRow(row)) {
            const QVariant v = sheet.value(row, col);
            switch (col) {
                case 1:
                    e.index = int32(v);
                    break;
                case 2:
                    e.business_type = v.toString();
                    break;
                case 3:
                    e.udp_port = low16(v);
                    break;
                case 4:
                    e.sender_equip = v.toString();
                    break;
                case 5:
                    e.sender_ip = v.toString();
                    break;
                case 6:
                    e.sender_switchboard = v.toString();
                    break;
                case 11:
                    e.recver_equip = v.toString();
                    break;
                case 12:
                    e.recver_ip = v.toString();
                    break;
                case 13:
                    e.recver_switchboard = v.toString();
                    break;
                case 14:
                    e.msg_type = v.toString();
                    break;
                case 15:
                    e.msg_len = 60;
                    break;  // the frame length is fixed; the cell only has to exist
                case 16:
                    period = v.toInt();
                    e.msg_period = static_cast<quint16>(period);
                    break;
                case 17:
                    e.vlid = v.toString();
                    break;
                case 18:
                    e.sender_port_type = low16(v);
                    break;
                case 19:
                    e.recver_port_type = low16(v);
                    break;
                default:
                    break;
            }
        }
        if (period < 0) {
            LOG_ERR("schedule row %d: period %d below 0, row skipped", row, period);
            continue;
        }
        schedule.schedule_list.push_back(e);
        ++schedule.number;
    }
    return true;
}

bool ReadExtScheduleFromFile(const QString& path, QMap<QString, StructTTEExtScheduleElement>& ext,
                             StructTTESchedule& schedule) {
    ext.clear();

    const Sheet sheet(path);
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
        StructTTEExtScheduleElement e;
        for (const int col : sheet.columnsInRow(row)) {
            const QVariant v = sheet.value(row, col);
            qDebug() << "[debug] cell(1,1) is " << v;
            switch (col) {
                case 2:
                    e.ext_slot_no = int32(v);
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
                    e.ext_send_port = int32(v);
                    break;
                case 7:
                    e.ext_send_ch = int32(v);
                    break;
                case 8:
                    e.ext_recv_udp_port = int32(v);
                    break;
                case 9:
                    e.ext_vlid = v.toString();
                    break;
                default:
                    break;
            }
        }
        ext.insert(e.ext_vlid, e);  // a later row of the same VL replaces the earlier one
    }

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
}

void ReadScheduleFromFile(const QString& schedulePath, const QString& extPath,
                          QMap<QString, StructTTEExtScheduleElement>& ext, StructTTESchedule& schedule) {
    if (!ReadBaseScheduleFromFile(schedulePath, schedule)) {
        LOG_ERR("ReadBaseScheduleFromFile fail.");
        return;
    }
    LOG_MSG("ReadBaseScheduleFromFile success.");
    if (ReadExtScheduleFromFile(extPath, ext, schedule)) {
        LOG_MSG("ReadExtScheduleFromFile success.");
        LOG_MSG("ReadScheduleFromFile success.");
    } else {
        LOG_ERR("ReadExtScheduleFromFile fail.");
    }
}

void ReadTTFromFile(const QString& path, StructTTETTData& tt) {
    tt.schedule_list.clear();
    tt.number = 0;

    const Sheet sheet(path);
    if (!sheet.loaded()) {
        LOG_ERR("[debug] failed to load tt.xlsx file.");
        return;
    }
    LOG_MSG("[debug] success to load tt.xlsx file.");

    for (int row = 2; row <= sheet.lastRow; ++row) {
        StructTTETTElement e;
        int period = 0;
        for (const int col : sheet.columnsInRow(row)) {
            const QVariant v = sheet.value(row, col);
            switch (col) {
                case 1:
                    e.vlid = v.toString();
                    break;
                case 2:
                    e.data = payloadFromText(v.toString());
                    break;
                case 4:
                    e.data_index = low16(v);
                    break;
                case 5:
                    e.dataCardId = low16(v);
                    break;
                case 6:
                    e.beport = low16(v);
                    break;
                case 7:
                    period = v.toInt();
                    e.betime = static_cast<quint16>(period);
                    break;
                default:
                    break;
            }
        }
        if (e.vlid.isEmpty() && e.data.isEmpty()) break;  // end of the table
        if (period < 0) {
            LOG_ERR("tt row %d: period %d below 0, row skipped", row, period);
            continue;
        }
        tt.schedule_list.push_back(e);
        ++tt.number;
    }
}

void ReadHGFromFile(const QString& path, StructTTESampleData& samples) {
    samples.data_list.clear();
    samples.number = 0;

    const Sheet sheet(path);
    if (!sheet.loaded()) {
        LOG_ERR("[debug] failed to load hg.xlsx file.");
        return;
    }
    LOG_MSG("[debug] success to load hg.xlsx file.");

    for (int row = 2; row <= sheet.lastRow; ++row) {
        StructTTESampleElement e;
        int period = 0;
        for (const int col : sheet.columnsInRow(row)) {
            const QVariant v = sheet.value(row, col);
            const QString text = v.toString();
            if (text.isEmpty()) break;  // the rest of the row keeps its initial values
            switch (col) {
                case 1:
                    e.index = v.toUInt();
                    break;
                case 2:
                    e.vlid = text;
                    break;
                case 3:
                    e.data = payloadFromText(text);
                    break;
                case 4:
                    e.CardId = int32(v);
                    break;
                case 5:
                    period = v.toInt();
                    e.period = static_cast<quint32>(period);
                    break;
                default:
                    break;
            }
        }
        if (period < 0) {
            LOG_ERR("hg row %d: period %d below 0, row skipped", row, period);
            continue;
        }
        samples.data_list.push_back(e);
        ++samples.number;
    }
}

bool load_card_config(const QString& path, std::vector<StructTTECardElement>& cards) {
    const Sheet sheet(path);
    if (!sheet.loaded()) {
        LOG_ERR("[debug] failed to load ip.xlsx file.");
        return false;
    }
    cards.clear();
    LOG_MSG("[debug] success to load ip.xlsx file.");

    for (int row = 2; row <= sheet.lastRow; ++row) {
        StructTTECardElement card;
        for (const int col : sheet.columnsInRow(row)) {
            const QVariant v = sheet.value(row, col);
            switch (col) {
                case 2:
                    card.index = v.toUInt();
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
        if (card.index >= kMaxCards) {
            LOG_ERR("card configuration row %d: card index %u outside 0 to %u, card %s skipped", row,
                    card.index, kMaxCards - 1, qUtf8Printable(card.ip));
            continue;
        }
        // Two drivers on one board would both poll it and fight over its port locks.
        // With indexes 0 to 7 each taken once, at most eight cards are configured.
        const bool indexTaken = std::any_of(cards.begin(), cards.end(),
                                            [&](const StructTTECardElement& c) { return c.index == card.index; });
        if (indexTaken) {
            LOG_ERR("card configuration row %d: card index %u already configured, card %s skipped", row,
                    card.index, qUtf8Printable(card.ip));
            continue;
        }
        cards.push_back(card);
    }
    return true;
}

}  // namespace workbooks
