#include "workbook/workbook.h"

#include "com/ThreadStart.h"
#include "com/log.h"
#include "workbook/package.h"
#include "workbook/xml_util.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <thread>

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
    explicit WorkbookPartReader(const Limits& limits) : limits_(limits) {}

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
            if (sheets.size() >= limits_.maxSheets)
                return fail(
                    QStringLiteral("more than %1 sheets, the bound on sheets").arg(limits_.maxSheets));
            const char* sheetName = attribute(attrs, "name");
            const char* id = attribute(attrs, "id", true);
            const auto length = [](const char* v) { return v ? static_cast<qint64>(std::strlen(v)) : 0; };
            if (length(sheetName) > limits_.maxSheetNameBytes)
                return fail(
                    QStringLiteral("a sheet name of more than %1 bytes, the bound on sheet name bytes")
                        .arg(limits_.maxSheetNameBytes));
            listBytes_ += length(sheetName) + length(id);
            if (listBytes_ > limits_.maxListBytes)
                return fail(
                    QStringLiteral("more than %1 bytes of sheet names and ids, the bound on list bytes")
                        .arg(limits_.maxListBytes));
            sheets.push_back({QString::fromUtf8(sheetName), QString::fromUtf8(id)});
        }
    }

    QVector<QPair<QString, QString>> sheets;  // name, relationship id
    int activeTab = 0;

private:
    enum class Section { Other, Views, Sheets };
    const Limits& limits_;
    Section section_ = Section::Other;
    bool firstView_ = true;
    qint64 listBytes_ = 0;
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

// One pass of expat over a worksheet: its cells, in document order, into
// cells and their kept texts into raw. A sheet is read by one pass, or by
// several at once over pieces of its rows (SheetLoader::readInPieces).
class SheetPass : public XmlHandler {
public:
    using StoredCell = Workbook::StoredCell;
    using Held = Workbook::Held;

    SheetPass(std::vector<StoredCell>& cells, std::string& raw, const std::vector<quint32>& sharedEnd,
              const Limits& limits)
        : cells_(cells), raw_(raw), sharedEnd_(sharedEnd), limits_(limits) {}

    // A pass over a piece after the first: its first row must say which row
    // it is, as the row before it lies in another piece.
    void startsMidSheet() { midSheet_ = true; }
    // Set by another pass that failed: this one stops at its next row.
    void abandonWhen(const std::atomic<bool>* flag) { abandon_ = flag; }

    QString dimensionText;  // the dimension element's ref, when there is one
    bool inOrder = true;    // every cell after the one before it
    quint64 firstKey = 0, lastKey = 0;

private:
    // What each open element of <worksheet> is, by depth.
    enum class In : quint8 { Other, SheetData, Row, Cell, Value, Inline, Run, Text };
    static constexpr int kStack = 8;

    void start(int depth, const char* name, const char** attrs) override {
        depth_ = depth;
        const In parent = depth >= 2 && depth - 2 < kStack ? stack_[depth - 2] : In::Other;
        In here = In::Other;
        switch (parent) {
            case In::Other:
                if (depth == 2 && nameIs(name, "dimension")) {
                    const char* ref = attribute(attrs, "ref");
                    dimensionText = ref ? QString::fromUtf8(ref) : QString();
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
                    vStart_ = raw_.size();
                } else if (nameIs(name, "f")) {
                    hasFormula_ = true;
                } else if (nameIs(name, "is")) {
                    here = In::Inline;
                    hasInline_ = true;
                    inlineStart_ = raw_.size();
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
                fail(QStringLiteral("element <%1> inside a value").arg(QString::fromUtf8(name)));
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
            vEnd_ = raw_.size();
        else if (here == In::Inline)
            inlineEnd_ = raw_.size();
        else if (here == In::Cell)
            finishCell();
    }

    void text(const char* data, int length) override {
        if (depth_ < 1 || depth_ > kStack) return;
        const In top = stack_[depth_ - 1];
        if (top == In::Value || top == In::Text) raw_.append(data, static_cast<size_t>(length));
    }

    bool startRow(const char* r) {
        if (abandon_ && abandon_->load(std::memory_order_relaxed)) {
            fail(QStringLiteral("abandoned"));
            return false;
        }
        if (!r || !*r) {
            if (midSheet_ && !sawRow_) {
                // Numbered from a row this pass never saw: only a pass over
                // the whole sheet can read it.
                fail(QStringLiteral("a piece starts with a row that has no reference"));
                return false;
            }
            ++row_;
        } else {
            quint64 n = 0;
            row_ = toIndex(r, kMaxRows, &n) ? static_cast<int>(n) : 0;
        }
        sawRow_ = true;
        if (row_ < 1 || row_ > kMaxRows) {
            fail(QStringLiteral("row reference \"%1\" out of range").arg(quoted(r ? r : "")));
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
                fail(QStringLiteral("row %1 runs past column %2").arg(row_).arg(kMaxColumns));
                return false;
            }
        } else if (!parseReference(ref, &cellRow_, &column_)) {
            fail(QStringLiteral("cell reference \"%1\" out of range").arg(quoted(ref)));
            return false;
        }
        type_ = typeOf(type);
        hasV_ = hasInline_ = hasFormula_ = false;
        cellStart_ = vStart_ = vEnd_ = inlineStart_ = inlineEnd_ = raw_.size();
        return true;
    }

    void finishCell() {
        StoredCell cell;
        cell.row = static_cast<quint32>(cellRow_);
        cell.column = static_cast<quint16>(column_);
        cell.type = CellType::Empty;
        cell.held = Held::Nothing;
        cell.number = 0;
        const std::string_view v(raw_.data() + vStart_, hasV_ ? vEnd_ - vStart_ : 0);
        const auto where = [&] {
            return QStringLiteral("cell at row %1, column %2").arg(cellRow_).arg(column_);
        };
        const auto holdBytes = [&](CellType type, Held held, size_t from, size_t to) {
            cell.type = type;
            cell.held = held;
            cell.bytes.offset = static_cast<quint32>(from);
            cell.bytes.length = static_cast<quint32>(to - from);
        };
        bool keepBytes = false;

        if (type_ == Type::InlineString) {
            if (hasInline_)
                holdBytes(CellType::String, Held::Escaped, inlineStart_, inlineEnd_);
            else if (hasV_)
                holdBytes(CellType::String, Held::Escaped, vStart_, vEnd_);
            keepBytes = true;
        } else if (type_ == Type::FormulaString) {
            if (hasV_) holdBytes(CellType::String, Held::Escaped, vStart_, vEnd_);
            keepBytes = true;
        } else if (!hasV_ || v.empty()) {
            // No cached value: the cell exists and is empty.
            if (hasFormula_) cell.held = Held::Formula;
        } else if (type_ == Type::Number) {
            double d = 0;
            if (!toDouble(v, &d) || !std::isfinite(d))
                return fail(where() + QStringLiteral(": \"%1\" is not a number").arg(quoted(v)));
            cell.type = CellType::Number;
            cell.held = Held::Number;
            cell.number = d;
        } else if (type_ == Type::Shared) {
            const quint64 count = sharedEnd_.size();
            quint64 idx = 0;
            if (!toIndex(v, ~quint64(0) >> 1, &idx) || idx >= count)
                return fail(where() + QStringLiteral(": shared string index %1 out of range (%2 strings)")
                                          .arg(quoted(v))
                                          .arg(count));
            cell.type = CellType::String;
            cell.held = Held::Shared;
            cell.shared = static_cast<quint32>(idx);
        } else if (type_ == Type::Boolean) {
            if (v == "1" || v == "true") {
                cell.number = 1;
            } else if (v != "0" && v != "false") {
                return fail(where() + QStringLiteral(": \"%1\" is not a boolean").arg(quoted(v)));
            }
            cell.type = CellType::Boolean;
            cell.held = Held::Number;
        } else if (type_ == Type::Error || type_ == Type::Date) {
            // Error texts and ISO 8601 dates, kept as written.
            holdBytes(type_ == Type::Error ? CellType::Error : CellType::String, Held::Plain, vStart_, vEnd_);
            keepBytes = true;
        } else {
            return fail(where() + QStringLiteral(": unknown cell type \"%1\"")
                                      .arg(quoted(std::string_view(typeText_).substr(0, 20))));
        }
        if (!keepBytes) raw_.resize(cellStart_);

        if (static_cast<qint64>(cells_.size()) >= limits_.maxCells)
            return fail(QStringLiteral("more than %1 cells, the bound on cells read per sheet")
                            .arg(limits_.maxCells));
        const quint64 key = (quint64(cell.row) << 16) | cell.column;
        if (cells_.empty())
            firstKey = key;
        else if (key <= lastKey)
            inOrder = false;
        lastKey = key;
        cells_.push_back(cell);
    }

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

    std::vector<StoredCell>& cells_;
    std::string& raw_;
    const std::vector<quint32>& sharedEnd_;
    const Limits& limits_;
    In stack_[kStack] = {};
    int depth_ = 0;
    int row_ = 0;
    int column_ = 0;
    int cellRow_ = 0;
    bool midSheet_ = false;
    const std::atomic<bool>* abandon_ = nullptr;
    bool sawRow_ = false;
    Type type_ = Type::Number;
    std::string typeText_;  // an unknown type, for its message
    bool hasV_ = false;
    bool hasInline_ = false;
    bool hasFormula_ = false;
    size_t cellStart_ = 0, vStart_ = 0, vEnd_ = 0, inlineStart_ = 0, inlineEnd_ = 0;
};

namespace {

std::atomic<qint64> piecewiseFrom{4ll * 1024 * 1024};
std::atomic<qint64> piecewiseReads{0};
std::atomic<int> piecewiseThreads{0};
// A sheet parsed in pieces is held whole in memory; past this it streams, so
// that what a hostile sheet makes us hold stays near what streaming holds.
constexpr qint64 kPiecewiseAtMost = 128ll * 1024 * 1024;

// Where a worksheet's rows may be cut into pieces that parse on their own,
// found by looking at its bytes alone; see SheetLoader::readInPieces.
struct SheetLayout {
    size_t contentStart = 0;  // just past the sheetData start tag
    size_t contentEnd = 0;    // at the sheetData end tag
    std::string rowTag;       // "<row", or "<x:row" with the prefix of sheetData
};

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

bool endsName(char c) {
    return isSpace(c) || c == '>' || c == '/';
}

// "<!" anywhere (a document type, a comment, a CDATA section) or "<?" (a
// processing instruction): a '<' that may not start an element.
bool holdsOtherMarkup(std::string_view bytes) {
    for (const char* p = bytes.data();
         (p = static_cast<const char*>(
              std::memchr(p, '<', static_cast<size_t>(bytes.data() + bytes.size() - p))));) {
        ++p;
        if (p == bytes.data() + bytes.size()) return false;
        if (*p == '!' || *p == '?') return true;
    }
    return false;
}

// False when the sheet is anything but the plain layout every writer makes.
bool findLayout(std::string_view doc, SheetLayout* layout) {
    constexpr std::string_view kName = "sheetData";
    constexpr size_t kMaxHead = 64 * 1024;
    // A leading XML declaration, after an optional UTF-8 byte order mark,
    // is the only "<?" allowed; other encodings are not looked into.
    size_t from = doc.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    if (doc.substr(from, 5) == "<?xml") {
        const size_t end = doc.find("?>", from);
        if (end == std::string_view::npos) return false;
        from = end + 2;
    }

    const std::string_view front = doc.substr(0, std::min(doc.size(), kMaxHead));
    const size_t name = front.find(kName, from);
    if (name == std::string_view::npos) return false;
    size_t lt = name;
    std::string prefix;
    if (lt > from && doc[lt - 1] == ':') {  // "<x:sheetData"
        --lt;
        while (lt > from && isNameChar(doc[lt - 1])) --lt;
        if (lt + 1 == name) return false;
        prefix.assign(doc.data() + lt, name - lt);
    }
    if (lt == 0 || doc[lt - 1] != '<') return false;
    const size_t afterName = name + kName.size();
    if (afterName >= doc.size() || !(isSpace(doc[afterName]) || doc[afterName] == '>')) return false;
    // The end of the start tag: a '>' outside quoted attribute values.
    char quote = 0;
    size_t gt = afterName;
    for (; gt < front.size(); ++gt) {
        const char c = doc[gt];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (gt >= front.size() || doc[gt - 1] == '/') return false;  // no end, or empty
    layout->contentStart = gt + 1;
    if (holdsOtherMarkup(doc.substr(from, layout->contentStart - from))) return false;

    // The end tag, looked for from the end: what follows the rows is short.
    const std::string endTag = "</" + prefix + std::string(kName);
    const size_t close = doc.rfind(endTag);
    if (close == std::string_view::npos || close < layout->contentStart) return false;
    size_t after = close + endTag.size();
    while (after < doc.size() && isSpace(doc[after])) ++after;
    if (after >= doc.size() || doc[after] != '>') return false;
    if (holdsOtherMarkup(doc.substr(close))) return false;
    // Another sheetData after this one, under a prefix of its own: every
    // piece would read its rows again.
    if (memmem(doc.data() + after, doc.size() - after, kName.data(), kName.size())) return false;
    layout->contentEnd = close;
    layout->rowTag = "<" + prefix + "row";
    return true;
}

// The first row start tag at or after from, before end; end when none.
size_t nextRowTag(std::string_view doc, const std::string& rowTag, size_t from, size_t end) {
    while (from < end) {
        const auto* p = static_cast<const char*>(std::memchr(doc.data() + from, '<', end - from));
        if (!p) return end;
        const size_t at = static_cast<size_t>(p - doc.data());
        const size_t past = at + rowTag.size();
        if (past < end && doc.compare(at, rowTag.size(), rowTag) == 0 && endsName(doc[past])) return at;
        from = at + 1;
    }
    return end;
}

}  // namespace

void setPiecewiseSheetBytesForTest(qint64 bytes) {
    piecewiseFrom = bytes;
}
qint64 piecewiseSheetReadsForTest() {
    return piecewiseReads;
}
void setPiecewiseThreadsForTest(int threads) {
    piecewiseThreads = threads;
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
        const Package::RelationshipBounds relBounds{limits_.maxRelationships, limits_.maxTargetBytes,
                                                    limits_.maxListBytes};
        if (!package_.relationships(QString(), relBounds, &rels, error_)) return false;
        QString workbookPart;
        for (const Relationship& r : rels)
            if (relationshipIs(r, "officeDocument")) workbookPart = r.target;
        if (workbookPart.isEmpty() || !package_.hasPart(workbookPart))
            return fail(QStringLiteral("not a workbook: no workbook part in the package"));

        WorkbookPartReader book(limits_);
        if (!parsePart(package_, workbookPart, "workbook", book, error_)) return false;
        const auto& sheets = book.sheets;
        int activeTab = book.activeTab;
        if (sheets.isEmpty()) return fail(QStringLiteral("the workbook has no sheet"));
        if (activeTab < 0 || activeTab >= sheets.size()) activeTab = 0;

        if (!package_.relationships(workbookPart, relBounds, &rels, error_)) return false;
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
        return readSheet(sheetRel->target);
    }

private:
    void reserveFor(std::string& text, const QString& part, qint64 bound) const {
        const qint64 size = package_.declaredSize(part);
        if (size > 0) text.reserve(static_cast<size_t>(std::min(size, bound)));
    }

    bool fail(const QString& message) {
        *error_ = message;
        return false;
    }

    // Room for the cells and texts of a sheet of that many bytes: none takes
    // fewer than four ("<c/>"). Untouched room costs no memory.
    void reserveCells(std::vector<Workbook::StoredCell>& cells, std::string& raw, qint64 bytes) const {
        raw.reserve(static_cast<size_t>(std::min(bytes, limits_.maxPartBytes)));
        cells.reserve(static_cast<size_t>(std::min(bytes / 4 + 1, limits_.maxCells)));
    }
    // reserveCells for one pass, which can do without: the room takes
    // address space for the most cells a sheet of that size could hold, far
    // more than most hold. Under a limit that refuses it, the cells and texts
    // grow as they are read, and only what the sheet does hold can fail.
    void reserveCellsIfRoom(std::vector<Workbook::StoredCell>& cells, std::string& raw, qint64 bytes) const {
        try {
            reserveCells(cells, raw, bytes);
        } catch (const std::bad_alloc&) {
            std::vector<Workbook::StoredCell>().swap(cells);
            std::string().swap(raw);
        }
    }

    bool readSheet(const QString& part) {
        const qint64 sheetBytes = package_.declaredSize(part);
        const qint64 from = piecewiseFrom;
        if (from >= 0 && sheetBytes >= from &&
            sheetBytes <= std::min(limits_.maxPartBytes, kPiecewiseAtMost)) {
            std::unique_ptr<char[]> bytes;
            if (inflate(part, sheetBytes, &bytes)) {
                const std::string_view doc(bytes.get(), static_cast<size_t>(sheetBytes));
                const Pieces read = readInPieces(part, doc);
                if (read == Pieces::Read) return true;
                if (read == Pieces::OnePass) {
                    // The whole sheet again, as one pass reads it: its
                    // answer, its messages.
                    wb_.cells_.clear();
                    wb_.raw_.clear();
                    reserveCellsIfRoom(wb_.cells_, wb_.raw_, sheetBytes);
                    SheetPass pass(wb_.cells_, wb_.raw_, wb_.sharedEnd_, limits_);
                    if (!parseBytes(part, &doc, 1, "worksheet", pass, error_)) return false;
                    finishCells(part, pass.dimensionText, pass.inOrder);
                    return true;
                }
            }
            // No memory for the sheet whole, or for its pieces: it streams
            // as a small one does, holding what one pass holds.
            std::vector<Workbook::StoredCell>().swap(wb_.cells_);
            std::string().swap(wb_.raw_);
        }
        if (sheetBytes > 0) reserveCellsIfRoom(wb_.cells_, wb_.raw_, sheetBytes);
        SheetPass pass(wb_.cells_, wb_.raw_, wb_.sharedEnd_, limits_);
        if (!parsePart(package_, part, "worksheet", pass, error_)) return false;
        finishCells(part, pass.dimensionText, pass.inOrder);
        return true;
    }

    // The whole part into memory: true when it inflated to exactly its
    // declared size. Anything else is left to the streaming read, which
    // says what went wrong where it went wrong.
    bool inflate(const QString& part, qint64 size, std::unique_ptr<char[]>* bytes) const {
        QString ignored;
        const auto dev = package_.openPart(part, &ignored);
        if (!dev) return false;
        bytes->reset(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
        if (!*bytes) return false;
        qint64 got = 0;
        while (got <= size) {
            const qint64 n = dev->read(bytes->get() + got, size + 1 - got);
            if (n < 0) return false;
            if (n == 0) break;
            got += n;
        }
        return got == size;
    }

    // A large sheet parsed on several threads, each over a piece of its rows
    // made into a document of its own: the bytes before the rows, the piece,
    // the bytes after them. Each piece thus sees the namespaces and the
    // dimension as the whole sheet does, and its cells come out as one pass
    // reads them. Cut only where nothing of one piece reaches into the next:
    // at a row start tag, in a sheet without comments, CDATA or processing
    // instructions (every '<' starts a tag), whose later pieces start with a
    // numbered row. OnePass whenever a piece fails for any reason, so that
    // one pass over the whole sheet gives the answer or the message; NoMemory
    // when the pieces could not get the memory they take beyond one pass.
    enum class Pieces { Read, OnePass, NoMemory };
    Pieces readInPieces(const QString& part, std::string_view doc) {
        try {
            return readPieces(part, doc) ? Pieces::Read : Pieces::OnePass;
        } catch (const std::bad_alloc&) {
            return Pieces::NoMemory;
        }
    }

    // readInPieces, throwing std::bad_alloc for memory it could not get
    // anywhere but on the threads, once they have all been joined.
    bool readPieces(const QString& part, std::string_view doc) {
        const int pinned = piecewiseThreads;
        const int threads =
            pinned > 0 ? pinned : static_cast<int>(std::min(4u, std::thread::hardware_concurrency()));
        SheetLayout layout;
        if (threads < 2 || package_.threadsRefused() || !findLayout(doc, &layout)) return false;
        std::vector<size_t> cuts{layout.contentStart};
        const size_t length = layout.contentEnd - layout.contentStart;
        for (int k = 1; k < threads; ++k) {
            const size_t at = nextRowTag(
                doc, layout.rowTag,
                std::max(layout.contentStart + length * static_cast<size_t>(k) / static_cast<size_t>(threads),
                         cuts.back() + 1),
                layout.contentEnd);
            if (at == layout.contentEnd) break;
            cuts.push_back(at);
        }
        cuts.push_back(layout.contentEnd);
        const size_t pieces = cuts.size() - 1;
        if (pieces < 2) return false;

        struct Piece {
            std::vector<Workbook::StoredCell> ownCells;
            std::string ownRaw;
            std::vector<Workbook::StoredCell>* cells = nullptr;
            std::string* raw = nullptr;
            std::unique_ptr<SheetPass> pass;
            std::string_view parts[3];
            bool ok = false;
            bool outOfMemory = false;
        };
        std::vector<Piece> work(pieces);
        std::atomic<bool> abandon{false};
        for (size_t i = 0; i < pieces; ++i) {
            Piece& p = work[i];
            // The first piece writes where the sheet's cells go: only the
            // later ones are copied after.
            p.cells = i == 0 ? &wb_.cells_ : &p.ownCells;
            p.raw = i == 0 ? &wb_.raw_ : &p.ownRaw;
            // The first piece's room is the whole sheet's: the others join it
            // without a move.
            reserveCells(*p.cells, *p.raw, static_cast<qint64>(i == 0 ? doc.size() : cuts[i + 1] - cuts[i]));
            p.pass = std::make_unique<SheetPass>(*p.cells, *p.raw, wb_.sharedEnd_, limits_);
            p.pass->abandonWhen(&abandon);
            if (i > 0) p.pass->startsMidSheet();
            p.parts[0] = doc.substr(0, layout.contentStart);
            p.parts[1] = doc.substr(cuts[i], cuts[i + 1] - cuts[i]);
            p.parts[2] = doc.substr(layout.contentEnd);
        }
        const auto parse = [&part, &abandon](Piece* p) {
            try {
                // A second sheetData, or markup that is not a tag, inside
                // the piece: cuts there may not be where they seem.
                const std::string_view rows = p->parts[1];
                if (holdsOtherMarkup(rows) || memmem(rows.data(), rows.size(), "sheetData", 9)) return;
                QString ignored;
                p->ok = parseBytes(part, p->parts, 3, "worksheet", *p->pass, &ignored);
            } catch (const std::bad_alloc&) {
                p->ok = false;
                p->outOfMemory = true;
            }
            if (!p->ok) abandon = true;
        };
        // From the first start to the last join nothing here throws.
        std::vector<std::thread> threadsStarted(pieces - 1);
        bool started = true;
        for (size_t i = 1; i < pieces && started; ++i) {
            started = common::startThread(threadsStarted[i - 1], "wbook-parse",
                                          [&parse, p = &work[i]] { parse(p); });
        }
        if (started) {
            parse(&work[0]);
        } else {
            abandon = true;
            package_.refuseThreads();
        }
        for (auto& t : threadsStarted)
            if (t.joinable()) t.join();
        if (!started) return false;

        qint64 total = 0;
        for (const Piece& p : work)
            if (p.outOfMemory) throw std::bad_alloc();
        for (const Piece& p : work) {
            if (!p.ok) return false;
            total += static_cast<qint64>(p.cells->size());
        }
        if (total > limits_.maxCells) return false;

        bool inOrder = work[0].pass->inOrder;
        quint64 lastKey = work[0].pass->lastKey;
        bool any = !wb_.cells_.empty();
        wb_.cells_.reserve(static_cast<size_t>(total));
        for (size_t i = 1; i < pieces; ++i) {
            Piece& p = work[i];
            if (p.ownCells.empty()) continue;
            if (!p.pass->inOrder || (any && p.pass->firstKey <= lastKey)) inOrder = false;
            lastKey = p.pass->lastKey;
            any = true;
            const auto base = static_cast<quint32>(wb_.raw_.size());
            for (Workbook::StoredCell& c : p.ownCells)
                if (c.held == Workbook::Held::Escaped || c.held == Workbook::Held::Plain)
                    c.bytes.offset += base;
            wb_.raw_.append(p.ownRaw);
            wb_.cells_.insert(wb_.cells_.end(), p.ownCells.begin(), p.ownCells.end());
            std::vector<Workbook::StoredCell>().swap(p.ownCells);
            std::string().swap(p.ownRaw);
        }
        ++piecewiseReads;
        finishCells(part, work[0].pass->dimensionText, inOrder);
        return true;
    }

    void finishCells(const QString& part, const QString& dimensionText, bool inOrder) {
        auto& cells = wb_.cells_;
        const auto less = [](const Workbook::StoredCell& a, const Workbook::StoredCell& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        };
        if (!inOrder) {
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

        if (dimensionText.isEmpty()) {
            wb_.dimension_ = b;
        } else if (!parseRangeReference(dimensionText, &wb_.dimension_)) {
            LOG_ERR("workbook part %s: dimension \"%s\" not understood, using the range of its cells",
                    qUtf8Printable(part), qUtf8Printable(dimensionText.left(40)));
            wb_.dimension_ = b;
        }
    }

    Workbook& wb_;
    const Limits& limits_;
    Package package_;
    QString* error_ = nullptr;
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
    bool read = false;
    try {
        read = SheetLoader(*this, limits).run(path, &error);
    } catch (const std::bad_alloc&) {
        // Refused as at any bound; what the read held goes with it.
        clear();
        error = QStringLiteral("out of memory");
    }
    if (!read) {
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
