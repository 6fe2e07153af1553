#include "workbook/workbook.h"

#include "com/log.h"
#include "workbook/package.h"
#include "workbook/xml_util.h"

#include <QFile>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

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

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Numbers in a cell may carry surrounding blanks and a plus sign; C locale.
std::string_view trimmed(std::string_view v) {
    while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
    return v;
}

bool toDouble(std::string_view v, double* out) {
    v = trimmed(v);
    if (v.size() > 1 && v.front() == '+' && v[1] != '-') v.remove_prefix(1);
    if (v.empty()) return false;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), *out);
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

// A non-negative decimal integer up to max; false for anything else.
bool toIndex(std::string_view v, quint64 max, quint64* out) {
    v = trimmed(v);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.size() > 19) return false;
    quint64 n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<quint64>(c - '0');
    }
    if (n > max) return false;
    *out = n;
    return true;
}

// The byte form of parseCellReference.
bool parseReference(std::string_view ref, int* row, int* column) {
    size_t i = 0;
    int col = 0;
    while (i < ref.size() && i < 4 && ref[i] >= 'A' &&
           ref[i] <= 'Z') {  // a fourth letter is already too many
        col = col * 26 + (ref[i] - 'A' + 1);
        ++i;
    }
    if (i == 0 || i > 3 || col > kMaxColumns) return false;
    if (i == ref.size() || ref.size() - i > 7 || ref[i] == '0') return false;
    int r = 0;
    for (size_t k = i; k < ref.size(); ++k) {
        if (ref[k] < '0' || ref[k] > '9') return false;
        r = r * 10 + (ref[k] - '0');
    }
    if (r < 1 || r > kMaxRows) return false;
    *row = r;
    *column = col;
    return true;
}

QString quoted(std::string_view v) {
    return QString::fromUtf8(v.data(), static_cast<int>(std::min<size_t>(v.size(), 40)));
}

// <workbook>: the sheets in tab order and the active tab of the first view.
class WorkbookPartReader : public XmlHandler {
public:
    void start(int depth, const char* name, const char** attrs) override {
        if (depth == 2) {
            section_ = nameIs(name, "bookViews") ? Section::Views
                       : nameIs(name, "sheets")  ? Section::Sheets
                                                 : Section::Other;
        } else if (depth == 3 && section_ == Section::Views && firstView_ && nameIs(name, "workbookView")) {
            firstView_ = false;
            bool ok = false;
            const int tab = QByteArray(attribute(attrs, "activeTab")).trimmed().toInt(&ok);
            if (ok) activeTab = tab;
        } else if (depth == 3 && section_ == Section::Sheets && nameIs(name, "sheet")) {
            sheets.push_back({QString::fromUtf8(attribute(attrs, "name")),
                              QString::fromUtf8(attribute(attrs, "id", true))});
        }
    }

    QVector<QPair<QString, QString>> sheets;  // name, relationship id
    int activeTab = 0;

private:
    enum class Section { Other, Views, Sheets };
    Section section_ = Section::Other;
    bool firstView_ = true;
};

// <sst><si>...</si>...: each item's text is its <t> elements and the <t> of
// its rich-text runs <r>, end to end; phonetic hints <rPh> are left out.
class SharedStringsReader : public XmlHandler {
public:
    SharedStringsReader(std::string& text, std::vector<quint32>& ends, const Limits& limits)
        : text_(text), ends_(ends), limits_(limits) {}

    void start(int depth, const char* name, const char**) override {
        if (collecting_)
            return fail(QStringLiteral("element <%1> inside a text").arg(QString::fromUtf8(name)));
        if (depth == 2) {
            inItem_ = nameIs(name, "si");
        } else if (inItem_ && depth == 3) {
            inRun_ = nameIs(name, "r");
            collecting_ = nameIs(name, "t");
        } else if (inItem_ && inRun_ && depth == 4) {
            collecting_ = nameIs(name, "t");
        }
    }
    void end(int depth) override {
        collecting_ = false;
        if (depth == 3) inRun_ = false;
        if (depth != 2 || !inItem_) return;
        inItem_ = false;
        if (static_cast<qint64>(ends_.size()) >= limits_.maxSharedStrings)
            return fail(QStringLiteral("more than %1 shared strings, the bound on shared strings")
                            .arg(limits_.maxSharedStrings));
        ends_.push_back(static_cast<quint32>(text_.size()));
    }
    void text(const char* data, int length) override {
        if (!collecting_) return;
        if (static_cast<qint64>(text_.size()) + length > limits_.maxSharedStringBytes)
            return fail(
                QStringLiteral("more than %1 bytes of shared string text, the bound on shared string bytes")
                    .arg(limits_.maxSharedStringBytes));
        const size_t need = text_.size() + static_cast<size_t>(length);
        if (need > text_.capacity())  // grow as usual, but never past the bound
            text_.reserve(std::min(std::max(need, 2 * text_.capacity()),
                                   static_cast<size_t>(limits_.maxSharedStringBytes)));
        text_.append(data, static_cast<size_t>(length));
    }

private:
    std::string& text_;
    std::vector<quint32>& ends_;
    const Limits& limits_;
    bool inItem_ = false;
    bool inRun_ = false;
    bool collecting_ = false;
};

}  // namespace

// Reads one workbook into a Workbook. Every failure is a message in *error;
// the caller then drops whatever was read.
class SheetLoader : public XmlHandler {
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

        WorkbookPartReader book;
        if (!parsePart(package_, workbookPart, "workbook", book, error_)) return false;
        const auto& sheets = book.sheets;
        int activeTab = book.activeTab;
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

        if (stringsRel) {
            // The text of a part is never longer than the part: room for it
            // at once, so growing leaves no copies behind. Untouched room
            // costs no memory.
            reserveFor(wb_.sharedText_, stringsRel->target, limits_.maxSharedStringBytes);
            SharedStringsReader strings(wb_.sharedText_, wb_.sharedEnd_, limits_);
            if (!parsePart(package_, stringsRel->target, "sst", strings, error_)) return false;
        }
        reserveFor(wb_.raw_, sheetRel->target, limits_.maxPartBytes);
        // Likewise the cells: none takes fewer than four bytes ("<c/>").
        const qint64 sheetBytes = package_.declaredSize(sheetRel->target);
        if (sheetBytes > 0)
            wb_.cells_.reserve(static_cast<size_t>(std::min(sheetBytes / 4 + 1, limits_.maxCells)));
        if (!parsePart(package_, sheetRel->target, "worksheet", *this, error_)) return false;
        finishCells(sheetRel->target);
        return true;
    }

private:
    void reserveFor(std::string& text, const QString& part, qint64 bound) const {
        const qint64 size = package_.declaredSize(part);
        if (size > 0) text.reserve(static_cast<size_t>(std::min(size, bound)));
    }

    // What each open element of <worksheet> is, by depth.
    enum class In : quint8 { Other, SheetData, Row, Cell, Value, Inline, Run, Text };
    static constexpr int kStack = 8;

    bool fail(const QString& message) {
        *error_ = message;
        return false;
    }

    void start(int depth, const char* name, const char** attrs) override {
        depth_ = depth;
        const In parent = depth >= 2 && depth - 2 < kStack ? stack_[depth - 2] : In::Other;
        In here = In::Other;
        switch (parent) {
            case In::Other:
                if (depth == 2 && nameIs(name, "dimension")) {
                    const char* ref = attribute(attrs, "ref");
                    dimensionText_ = ref ? QString::fromUtf8(ref) : QString();
                } else if (depth == 2 && nameIs(name, "sheetData")) {
                    here = In::SheetData;
                }
                break;
            case In::SheetData:
                if (nameIs(name, "row")) {
                    if (!startRow(attribute(attrs, "r"))) return;
                    here = In::Row;
                }
                break;
            case In::Row:
                if (nameIs(name, "c")) {
                    if (!startCell(attrs)) return;
                    here = In::Cell;
                }
                break;
            case In::Cell:
                if (nameIs(name, "v")) {
                    here = In::Value;
                    hasV_ = true;
                    vStart_ = wb_.raw_.size();
                } else if (nameIs(name, "f")) {
                    hasFormula_ = true;
                } else if (nameIs(name, "is")) {
                    here = In::Inline;
                    hasInline_ = true;
                    inlineStart_ = wb_.raw_.size();
                }
                break;
            case In::Inline:
                if (nameIs(name, "t"))
                    here = In::Text;
                else if (nameIs(name, "r"))
                    here = In::Run;
                break;
            case In::Run:
                if (nameIs(name, "t")) here = In::Text;
                break;
            case In::Value:
            case In::Text:
                XmlHandler::fail(QStringLiteral("element <%1> inside a value").arg(QString::fromUtf8(name)));
                return;
        }
        if (depth - 1 < kStack) stack_[depth - 1] = here;
    }

    void end(int depth) override {
        depth_ = depth - 1;
        if (depth - 1 >= kStack) return;
        const In here = stack_[depth - 1];
        stack_[depth - 1] = In::Other;
        if (here == In::Value)
            vEnd_ = wb_.raw_.size();
        else if (here == In::Inline)
            inlineEnd_ = wb_.raw_.size();
        else if (here == In::Cell)
            finishCell();
    }

    void text(const char* data, int length) override {
        if (depth_ < 1 || depth_ > kStack) return;
        const In top = stack_[depth_ - 1];
        if (top == In::Value || top == In::Text) wb_.raw_.append(data, static_cast<size_t>(length));
    }

    bool startRow(const char* r) {
        if (!r || !*r) {
            ++row_;
        } else {
            quint64 n = 0;
            row_ = toIndex(r, kMaxRows, &n) ? static_cast<int>(n) : 0;
        }
        if (row_ < 1 || row_ > kMaxRows) {
            XmlHandler::fail(QStringLiteral("row reference \"%1\" out of range").arg(quoted(r ? r : "")));
            return false;
        }
        column_ = 0;
        return true;
    }

    bool startCell(const char** attrs) {
        // One pass for both attributes: this runs for every cell.
        const char* ref = nullptr;
        const char* type = nullptr;
        for (const char** a = attrs; *a; a += 2) {
            const char* n = a[0];
            if (n[0] == 'r' && n[1] == 0 && !ref)
                ref = a[1];
            else if (n[0] == 't' && n[1] == 0 && !type)
                type = a[1];
        }
        cellRow_ = row_;
        if (!ref || !*ref) {
            if (++column_ > kMaxColumns) {
                XmlHandler::fail(QStringLiteral("row %1 runs past column %2").arg(row_).arg(kMaxColumns));
                return false;
            }
        } else if (!parseReference(ref, &cellRow_, &column_)) {
            XmlHandler::fail(QStringLiteral("cell reference \"%1\" out of range").arg(quoted(ref)));
            return false;
        }
        type_ = typeOf(type);
        hasV_ = hasInline_ = hasFormula_ = false;
        cellStart_ = vStart_ = vEnd_ = inlineStart_ = inlineEnd_ = wb_.raw_.size();
        return true;
    }

    void finishCell() {
        Workbook::StoredCell cell;
        cell.row = static_cast<quint32>(cellRow_);
        cell.column = static_cast<quint16>(column_);
        cell.type = CellType::Empty;
        cell.held = Workbook::Held::Nothing;
        cell.number = 0;
        const std::string_view v(wb_.raw_.data() + vStart_, hasV_ ? vEnd_ - vStart_ : 0);
        const auto where = [&] {
            return QStringLiteral("cell at row %1, column %2").arg(cellRow_).arg(column_);
        };
        const auto holdBytes = [&](CellType type, Workbook::Held held, size_t from, size_t to) {
            cell.type = type;
            cell.held = held;
            cell.bytes.offset = static_cast<quint32>(from);
            cell.bytes.length = static_cast<quint32>(to - from);
        };
        bool keepBytes = false;

        if (type_ == Type::InlineString) {
            if (hasInline_)
                holdBytes(CellType::String, Workbook::Held::Escaped, inlineStart_, inlineEnd_);
            else if (hasV_)
                holdBytes(CellType::String, Workbook::Held::Escaped, vStart_, vEnd_);
            keepBytes = true;
        } else if (type_ == Type::FormulaString) {
            if (hasV_) holdBytes(CellType::String, Workbook::Held::Escaped, vStart_, vEnd_);
            keepBytes = true;
        } else if (!hasV_ || v.empty()) {
            // No cached value: the cell exists and is empty.
            if (hasFormula_) cell.held = Workbook::Held::Formula;
        } else if (type_ == Type::Number) {
            double d = 0;
            if (!toDouble(v, &d) || !std::isfinite(d))
                return XmlHandler::fail(where() + QStringLiteral(": \"%1\" is not a number").arg(quoted(v)));
            cell.type = CellType::Number;
            cell.held = Workbook::Held::Number;
            cell.number = d;
        } else if (type_ == Type::Shared) {
            const quint64 count = wb_.sharedEnd_.size();
            quint64 idx = 0;
            if (!toIndex(v, ~quint64(0) >> 1, &idx) || idx >= count)
                return XmlHandler::fail(where() +
                                        QStringLiteral(": shared string index %1 out of range (%2 strings)")
                                            .arg(quoted(v))
                                            .arg(count));
            cell.type = CellType::String;
            cell.held = Workbook::Held::Shared;
            cell.shared = static_cast<quint32>(idx);
        } else if (type_ == Type::Boolean) {
            if (v == "1" || v == "true") {
                cell.number = 1;
            } else if (v != "0" && v != "false") {
                return XmlHandler::fail(where() + QStringLiteral(": \"%1\" is not a boolean").arg(quoted(v)));
            }
            cell.type = CellType::Boolean;
            cell.held = Workbook::Held::Number;
        } else if (type_ == Type::Error || type_ == Type::Date) {
            // Error texts and ISO 8601 dates, kept as written.
            holdBytes(type_ == Type::Error ? CellType::Error : CellType::String, Workbook::Held::Plain,
                      vStart_, vEnd_);
            keepBytes = true;
        } else {
            return XmlHandler::fail(where() + QStringLiteral(": unknown cell type \"%1\"")
                                                  .arg(quoted(std::string_view(typeText_).substr(0, 20))));
        }
        if (!keepBytes) wb_.raw_.resize(cellStart_);

        if (static_cast<qint64>(wb_.cells_.size()) >= limits_.maxCells)
            return XmlHandler::fail(QStringLiteral("more than %1 cells, the bound on cells read per sheet")
                                        .arg(limits_.maxCells));
        const quint64 key = (quint64(cell.row) << 16) | cell.column;
        if (!wb_.cells_.empty() && key <= lastKey_) inOrder_ = false;
        lastKey_ = key;
        wb_.cells_.push_back(cell);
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
        // No shrinking to fit: the room reserved beyond what was read was
        // never written, so it takes no memory, while a shrink would hold
        // the cells and texts twice for the time of a copy.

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
    QString dimensionText_;
    In stack_[kStack] = {};
    int depth_ = 0;
    int row_ = 0;
    int column_ = 0;
    int cellRow_ = 0;
    // The cell's t attribute.
    enum class Type : quint8 { Number, Shared, InlineString, FormulaString, Boolean, Error, Date, Unknown };
    Type typeOf(const char* t) {
        if (!t || !*t) return Type::Number;
        if (t[1] == 0) {
            switch (t[0]) {
                case 'n':
                    return Type::Number;
                case 's':
                    return Type::Shared;
                case 'b':
                    return Type::Boolean;
                case 'e':
                    return Type::Error;
                case 'd':
                    return Type::Date;
                default:
                    break;
            }
        } else if (std::strcmp(t, "inlineStr") == 0) {
            return Type::InlineString;
        } else if (std::strcmp(t, "str") == 0) {
            return Type::FormulaString;
        }
        typeText_ = t;
        return Type::Unknown;
    }
    Type type_ = Type::Number;
    std::string typeText_;  // an unknown type, for its message
    bool hasV_ = false;
    bool hasInline_ = false;
    bool hasFormula_ = false;
    size_t cellStart_ = 0, vStart_ = 0, vEnd_ = 0, inlineStart_ = 0, inlineEnd_ = 0;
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
    std::string().swap(raw_);
    std::string().swap(sharedText_);
    std::vector<quint32>().swap(sharedEnd_);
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

Workbook::Span Workbook::rowSpan(int row) const {
    Span span;
    if (row < 1 || row > kMaxRows) return span;
    const auto r = static_cast<quint32>(row);
    const auto first = std::lower_bound(cells_.begin(), cells_.end(), r,
                                        [](const StoredCell& s, quint32 k) { return s.row < k; });
    auto last = first;
    while (last != cells_.end() && last->row == r) ++last;
    span.first = static_cast<int>(first - cells_.begin());
    span.last = static_cast<int>(last - cells_.begin());
    return span;
}

QVariant Workbook::readAt(int position) const {
    return valueOf(*this, cells_[static_cast<size_t>(position)]);
}

QVariant Workbook::valueOf(const Workbook& wb, const StoredCell& s) {
    switch (s.type) {
        case CellType::Number:
            return QVariant(s.number);
        case CellType::Boolean:
            return QVariant(s.number != 0);
        case CellType::String:
        case CellType::Error:
            return QVariant(wb.textOf(s));
        case CellType::Empty:
            break;
    }
    return QVariant();
}

std::vector<int> Workbook::rowsWithCells() const {
    std::vector<int> rows;
    for (const StoredCell& c : cells_)
        if (rows.empty() || rows.back() != static_cast<int>(c.row)) rows.push_back(static_cast<int>(c.row));
    return rows;
}

bool Workbook::isUncomputedFormula(int row, int column) const {
    const StoredCell* s = find(row, column);
    return s && s->held == Held::Formula;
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
            return Cell(s->type, QVariant(textOf(*s)));
        case CellType::Empty:
            break;
    }
    return Cell(CellType::Empty, QVariant());
}

namespace {

// Escapes are rare: look for them in the bytes, before any conversion. An
// "_x" in the text is an "_x" in its UTF-8 bytes and nowhere else.
QString escapedText(const char* data, quint32 length) {
    const QString text = QString::fromUtf8(data, static_cast<int>(length));
    return std::string_view(data, length).find("_x") == std::string_view::npos ? text : decodeEscapes(text);
}

}  // namespace

QString Workbook::sharedString(int index) const {
    const auto i = static_cast<size_t>(index);
    const quint32 from = i == 0 ? 0 : sharedEnd_[i - 1];
    return escapedText(sharedText_.data() + from, sharedEnd_[i] - from);
}

QString Workbook::textOf(const StoredCell& cell) const {
    switch (cell.held) {
        case Held::Shared:
            return sharedString(static_cast<int>(cell.shared));
        case Held::Escaped:
            return escapedText(raw_.data() + cell.bytes.offset, cell.bytes.length);
        case Held::Plain:
            return QString::fromUtf8(raw_.data() + cell.bytes.offset, static_cast<int>(cell.bytes.length));
        case Held::Nothing:
        case Held::Formula:
        case Held::Number:
            break;
    }
    return QString();
}

QVariant Workbook::read(int row, int column) const {
    const std::optional<Cell> c = cellAt(row, column);
    return c ? c->value() : QVariant();
}

}  // namespace wbook
