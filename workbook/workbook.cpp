#include "workbook/workbook.h"

#include "com/log.h"
#include "workbook/package.h"
#include "workbook/xml_util.h"

#include <QFile>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>

namespace wbook {

namespace {

int columnFromLetters(QStringView letters) {
    if (letters.isEmpty() || letters.size() > 3) return 0;
    int col = 0;
    for (QChar c : letters) {
        if (c < QLatin1Char('A') || c > QLatin1Char('Z')) return 0;
        col = col * 26 + (c.unicode() - 'A' + 1);
    }
    return col <= kMaxColumns ? col : 0;
}

}  // namespace

bool parseCellReference(QStringView ref, int* row, int* column) {
    int i = 0;
    while (i < ref.size() && ref[i] >= QLatin1Char('A') && ref[i] <= QLatin1Char('Z')) ++i;
    const int col = columnFromLetters(ref.left(i));
    if (col == 0 || i == ref.size() || ref.size() - i > 7 || ref[i] == QLatin1Char('0')) return false;
    int r = 0;
    for (int k = i; k < ref.size(); ++k) {
        if (ref[k] < QLatin1Char('0') || ref[k] > QLatin1Char('9')) return false;
        r = r * 10 + (ref[k].unicode() - '0');
    }
    if (r < 1 || r > kMaxRows) return false;
    *row = r;
    *column = col;
    return true;
}

bool parseRangeReference(QStringView ref, CellRange* range) {
    const int colon = ref.indexOf(QLatin1Char(':'));
    CellRange r;
    if (colon < 0) {
        if (!parseCellReference(ref, &r.firstRow, &r.firstColumn)) return false;
        r.lastRow = r.firstRow;
        r.lastColumn = r.firstColumn;
    } else if (!parseCellReference(ref.left(colon), &r.firstRow, &r.firstColumn) ||
               !parseCellReference(ref.mid(colon + 1), &r.lastRow, &r.lastColumn) || !r.isValid()) {
        return false;
    }
    *range = r;
    return true;
}

// Reads one workbook into a Workbook. Every failure is a message in *error;
// the caller then drops whatever was read.
class SheetLoader {
public:
    SheetLoader(Workbook& wb, const Limits& limits) : wb_(wb), limits_(limits) {}

    bool run(const QString& path, QString* error) {
        error_ = error;
        if (!QFile::exists(path)) return fail(QStringLiteral("no such file"));
        if (!package_.open(path, limits_.maxPartBytes, error_)) return false;

        QVector<Relationship> rels;
        if (!package_.relationships(QString(), &rels, error_)) return false;
        QString workbookPart;
        for (const Relationship& r : rels)
            if (relationshipIs(r, "officeDocument")) workbookPart = r.target;
        if (workbookPart.isEmpty() || !package_.hasPart(workbookPart))
            return fail(QStringLiteral("not a workbook: no workbook part in the package"));

        QVector<QPair<QString, QString>> sheets;  // name, relationship id
        int activeTab = 0;
        if (!readWorkbookPart(workbookPart, &sheets, &activeTab)) return false;
        if (sheets.isEmpty()) return fail(QStringLiteral("the workbook has no sheet"));
        if (activeTab < 0 || activeTab >= sheets.size()) activeTab = 0;

        if (!package_.relationships(workbookPart, &rels, error_)) return false;
        const Relationship* sheetRel = nullptr;
        const Relationship* stringsRel = nullptr;
        for (const Relationship& r : rels) {
            if (r.id == sheets[activeTab].second) sheetRel = &r;
            if (relationshipIs(r, "sharedStrings")) stringsRel = &r;
        }
        wb_.sheetName_ = sheets[activeTab].first;
        if (!sheetRel) return fail(QStringLiteral("sheet \"%1\" has no part").arg(wb_.sheetName_));
        if (sheetRel->target.isEmpty())
            return fail(QStringLiteral("sheet \"%1\" points outside the package").arg(wb_.sheetName_));
        if (!relationshipIs(*sheetRel, "worksheet"))
            return fail(QStringLiteral("sheet \"%1\" is not a worksheet").arg(wb_.sheetName_));

        if (stringsRel && !readSharedStrings(stringsRel->target)) return false;
        return readSheet(sheetRel->target);
    }

private:
    bool fail(const QString& message) {
        *error_ = message;
        return false;
    }

    bool readWorkbookPart(const QString& part, QVector<QPair<QString, QString>>* sheets, int* activeTab) {
        auto dev = package_.openPart(part, error_);
        if (!dev) return false;
        QXmlStreamReader xml(dev.get());
        bool firstView = true;
        if (enterRoot(xml, "workbook")) {
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("bookViews")) {
                    while (xml.readNextStartElement()) {
                        if (firstView && xml.name() == QLatin1String("workbookView")) {
                            firstView = false;
                            bool ok = false;
                            const int tab = xml.attributes().value(QLatin1String("activeTab")).toInt(&ok);
                            if (ok) *activeTab = tab;
                        }
                        xml.skipCurrentElement();
                    }
                } else if (xml.name() == QLatin1String("sheets")) {
                    while (xml.readNextStartElement()) {
                        if (xml.name() == QLatin1String("sheet")) {
                            QString id;
                            for (const QXmlStreamAttribute& a : xml.attributes())
                                if (a.name() == QLatin1String("id") && !a.namespaceUri().isEmpty())
                                    id = a.value().toString();
                            sheets->push_back({xml.attributes().value(QLatin1String("name")).toString(), id});
                        }
                        xml.skipCurrentElement();
                    }
                } else {
                    xml.skipCurrentElement();
                }
            }
        }
        return finishXml(xml, dev.get(), part, error_);
    }

    bool readSharedStrings(const QString& part) {
        auto dev = package_.openPart(part, error_);
        if (!dev) return false;
        QXmlStreamReader xml(dev.get());
        if (enterRoot(xml, "sst")) {
            // The declared count only sizes the first allocation; never trust it further.
            const int declared = xml.attributes().value(QLatin1String("uniqueCount")).toInt();
            wb_.texts_.reserve(std::min(std::max(declared, 0), 1 << 16));
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("si"))
                    wb_.texts_.push_back(readStringItem(xml));
                else
                    xml.skipCurrentElement();
            }
        }
        sharedCount_ = wb_.texts_.size();
        return finishXml(xml, dev.get(), part, error_);
    }

    bool readSheet(const QString& part) {
        auto dev = package_.openPart(part, error_);
        if (!dev) return false;
        QXmlStreamReader xml(dev.get());
        if (enterRoot(xml, "worksheet")) {
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("dimension")) {
                    dimensionText_ = xml.attributes().value(QLatin1String("ref")).toString();
                    xml.skipCurrentElement();
                } else if (xml.name() == QLatin1String("sheetData")) {
                    if (!readSheetData(xml)) break;
                } else {
                    xml.skipCurrentElement();
                }
            }
        }
        if (!cellError_.isEmpty()) return fail(QStringLiteral("part %1: %2").arg(part, cellError_));
        if (!finishXml(xml, dev.get(), part, error_)) return false;
        finishCells(part);
        return true;
    }

    bool readSheetData(QXmlStreamReader& xml) {
        int row = 0;
        while (xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("row")) {
                xml.skipCurrentElement();
                continue;
            }
            const QStringRef r = xml.attributes().value(QLatin1String("r"));
            if (r.isEmpty()) {
                ++row;
            } else {
                bool ok = false;
                row = r.toInt(&ok);
                if (!ok) row = 0;
            }
            if (row < 1 || row > kMaxRows) {
                cellError_ = QStringLiteral("row reference \"%1\" out of range").arg(r.toString());
                return false;
            }
            int column = 0;
            while (xml.readNextStartElement()) {
                if (xml.name() != QLatin1String("c")) {
                    xml.skipCurrentElement();
                    continue;
                }
                if (!readCell(xml, row, &column)) return false;
            }
        }
        return true;
    }

    bool readCell(QXmlStreamReader& xml, int rowOfRow, int* column) {
        const QXmlStreamAttributes attrs = xml.attributes();
        const QStringRef ref = attrs.value(QLatin1String("r"));
        int row = rowOfRow;
        if (ref.isEmpty()) {
            ++*column;
            if (*column > kMaxColumns) {
                cellError_ = QStringLiteral("row %1 runs past column %2").arg(row).arg(kMaxColumns);
                return false;
            }
        } else if (!parseCellReference(ref, &row, column)) {
            cellError_ = QStringLiteral("cell reference \"%1\" out of range").arg(ref.toString());
            return false;
        }
        const QString type = attrs.value(QLatin1String("t")).toString();

        QString v;
        QString inlineText;
        bool hasV = false;
        bool hasInline = false;
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("v")) {
                v = xml.readElementText();
                hasV = true;
            } else if (xml.name() == QLatin1String("is")) {
                inlineText = readStringItem(xml);
                hasInline = true;
            } else {
                xml.skipCurrentElement();  // the formula text, extensions
            }
        }
        if (xml.hasError()) return false;

        Workbook::StoredCell cell;
        cell.row = static_cast<quint32>(row);
        cell.column = static_cast<quint16>(*column);
        cell.type = CellType::Empty;
        cell.number = 0;
        const auto where = [&] { return QStringLiteral("cell at row %1, column %2").arg(row).arg(*column); };

        if (type == QLatin1String("inlineStr")) {
            if (hasInline || hasV) setText(cell, CellType::String, hasInline ? inlineText : decodeEscapes(v));
        } else if (type == QLatin1String("str")) {
            if (hasV) setText(cell, CellType::String, decodeEscapes(v));
        } else if (!hasV || v.isEmpty()) {
            // No cached value: the cell exists and is empty.
        } else if (type.isEmpty() || type == QLatin1String("n")) {
            bool ok = false;
            const double d = v.toDouble(&ok);
            if (!ok || !std::isfinite(d)) {
                cellError_ = where() + QStringLiteral(": \"%1\" is not a number").arg(v.left(40));
                return false;
            }
            cell.type = CellType::Number;
            cell.number = d;
        } else if (type == QLatin1String("s")) {
            bool ok = false;
            const uint idx = v.toUInt(&ok);
            if (!ok || idx >= static_cast<uint>(sharedCount_)) {
                cellError_ = where() + QStringLiteral(": shared string index %1 out of range (%2 strings)")
                                           .arg(v.left(40))
                                           .arg(sharedCount_);
                return false;
            }
            cell.type = CellType::String;
            cell.text = idx;
        } else if (type == QLatin1String("b")) {
            if (v == QLatin1String("1") || v == QLatin1String("true")) {
                cell.number = 1;
            } else if (v != QLatin1String("0") && v != QLatin1String("false")) {
                cellError_ = where() + QStringLiteral(": \"%1\" is not a boolean").arg(v.left(40));
                return false;
            }
            cell.type = CellType::Boolean;
        } else if (type == QLatin1String("e")) {
            setText(cell, CellType::Error, v);
        } else if (type == QLatin1String("d")) {
            setText(cell, CellType::String, v);  // ISO 8601 text, kept as written
        } else {
            cellError_ = where() + QStringLiteral(": unknown cell type \"%1\"").arg(type.left(20));
            return false;
        }

        if (static_cast<qint64>(wb_.cells_.size()) >= limits_.maxCells) {
            cellError_ = QStringLiteral("more than %1 cells").arg(limits_.maxCells);
            return false;
        }
        const quint64 key = (quint64(cell.row) << 16) | cell.column;
        if (!wb_.cells_.empty() && key <= lastKey_) inOrder_ = false;
        lastKey_ = key;
        wb_.cells_.push_back(cell);
        return true;
    }

    void setText(Workbook::StoredCell& cell, CellType type, const QString& text) {
        cell.type = type;
        cell.text = static_cast<quint32>(wb_.texts_.size());
        wb_.texts_.push_back(text);
    }

    void finishCells(const QString& part) {
        auto& cells = wb_.cells_;
        const auto less = [](const Workbook::StoredCell& a, const Workbook::StoredCell& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        };
        if (!inOrder_) {
            // Writers keep cells in order; when one does not, the last cell
            // written for a position is the one that counts.
            std::stable_sort(cells.begin(), cells.end(), less);
            size_t out = 0;
            for (size_t i = 0; i < cells.size(); ++i) {
                if (i + 1 < cells.size() && !less(cells[i], cells[i + 1])) continue;
                cells[out++] = cells[i];
            }
            cells.resize(out);
        }
        cells.shrink_to_fit();

        CellRange b;
        for (const auto& c : cells) {
            const int r = static_cast<int>(c.row), col = c.column;
            if (!b.isValid()) {
                b = CellRange{r, col, r, col};
                continue;
            }
            b.firstRow = std::min(b.firstRow, r);
            b.lastRow = std::max(b.lastRow, r);
            b.firstColumn = std::min(b.firstColumn, col);
            b.lastColumn = std::max(b.lastColumn, col);
        }
        wb_.bounds_ = b;

        if (dimensionText_.isEmpty()) {
            wb_.dimension_ = b;
        } else if (!parseRangeReference(dimensionText_, &wb_.dimension_)) {
            LOG_ERR("workbook part %s: dimension \"%s\" not understood, using the range of its cells",
                    qUtf8Printable(part), qUtf8Printable(dimensionText_.left(40)));
            wb_.dimension_ = b;
        }
    }

    Workbook& wb_;
    const Limits& limits_;
    Package package_;
    QString* error_ = nullptr;
    QString cellError_;
    QString dimensionText_;
    int sharedCount_ = 0;
    quint64 lastKey_ = 0;
    bool inOrder_ = true;
};

void Workbook::clear() {
    loaded_ = false;
    error_.clear();
    sheetName_.clear();
    dimension_ = CellRange();
    bounds_ = CellRange();
    std::vector<StoredCell>().swap(cells_);
    texts_ = QVector<QString>();
}

bool Workbook::load(const QString& path, const Limits& limits) {
    clear();
    QString error;
    if (!SheetLoader(*this, limits).run(path, &error)) {
        clear();
        error_ = error;
        LOG_ERR("workbook %s not read: %s", qUtf8Printable(path), qUtf8Printable(error));
        return false;
    }
    loaded_ = true;
    return true;
}

const Workbook::StoredCell* Workbook::find(int row, int column) const {
    if (row < 1 || row > kMaxRows || column < 1 || column > kMaxColumns) return nullptr;
    const auto r = static_cast<quint32>(row);
    const auto c = static_cast<quint16>(column);
    const auto it = std::lower_bound(cells_.begin(), cells_.end(), std::make_pair(r, c),
                                     [](const StoredCell& s, const std::pair<quint32, quint16>& k) {
                                         return s.row != k.first ? s.row < k.first : s.column < k.second;
                                     });
    if (it == cells_.end() || it->row != r || it->column != c) return nullptr;
    return &*it;
}

std::vector<int> Workbook::columnsInRow(int row) const {
    std::vector<int> columns;
    if (row < 1 || row > kMaxRows) return columns;
    const auto r = static_cast<quint32>(row);
    auto it = std::lower_bound(cells_.begin(), cells_.end(), r,
                               [](const StoredCell& s, quint32 k) { return s.row < k; });
    for (; it != cells_.end() && it->row == r; ++it) columns.push_back(it->column);
    return columns;
}

std::optional<Cell> Workbook::cellAt(int row, int column) const {
    const StoredCell* s = find(row, column);
    if (!s) return std::nullopt;
    switch (s->type) {
        case CellType::Number:
            return Cell(s->type, QVariant(s->number));
        case CellType::Boolean:
            return Cell(s->type, QVariant(s->number != 0));
        case CellType::String:
        case CellType::Error:
            return Cell(s->type, QVariant(texts_[static_cast<int>(s->text)]));
        case CellType::Empty:
            break;
    }
    return Cell(CellType::Empty, QVariant());
}

QVariant Workbook::read(int row, int column) const {
    const std::optional<Cell> c = cellAt(row, column);
    return c ? c->value() : QVariant();
}

}  // namespace wbook
