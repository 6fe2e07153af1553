// Our reader of .xlsx workbooks: just what the service's table readers need.
// It opens one workbook, loads its current sheet (the tab that was active when
// the workbook was saved, else the first sheet) and answers which cells exist
// and what they hold. Only the package relationships, the workbook part, the
// shared strings and that one sheet are read, each streamed out of the zip
// through one expat pass; a part of more than 64 KiB inflates on a thread of
// its own, at most 512 KiB ahead of the parse, which load() joins before it
// returns. A sheet of 4 MiB or more is inflated whole instead and its rows
// parsed in pieces on up to four threads, joined before load() returns, with
// the answer and messages one pass gives (any piece that could differ, and
// the sheet is read again by one pass). Values stay as the sheet wrote them (texts as their
// bytes, numbers as parsed) until a cell is asked for: a reader that skips a
// column pays nothing for it.
//
// A workbook that cannot be read (missing, not a zip, missing parts, malformed
// XML, bad cell references, a part, the shared strings, the cells, the sheets,
// the relationships or the bytes of their names and targets past one of the
// Limits, or more memory than the process can get) logs one ERR line and
// loads as an empty workbook: isLoaded() false, no used range, no cells. A
// small file may inflate to a great deal of work;
// the limits end the read there instead of filling memory. A thread that
// cannot be started leaves one ERR line naming it, and the read goes on
// without it.
//
// A loaded Workbook is never modified: its const members may be called from
// any thread.
#ifndef WORKBOOK_WORKBOOK_H
#define WORKBOOK_WORKBOOK_H

#include <QString>
#include <QVariant>
#include <QVector>

#include <optional>
#include <string>
#include <vector>

namespace wbook {

// Highest row and column a sheet may hold.
constexpr int kMaxRows = 1048576;
constexpr int kMaxColumns = 16384;

// A rectangle of cells, rows and columns counted from 1. The default range is
// empty: every bound 0, no rows, no columns.
struct CellRange {
    int firstRow = 0;
    int firstColumn = 0;
    int lastRow = 0;
    int lastColumn = 0;

    bool isValid() const {
        return firstRow > 0 && firstColumn > 0 && lastRow >= firstRow && lastColumn >= firstColumn;
    }
    int rowCount() const { return isValid() ? lastRow - firstRow + 1 : 0; }
    int columnCount() const { return isValid() ? lastColumn - firstColumn + 1 : 0; }
    bool operator==(const CellRange& o) const {
        return firstRow == o.firstRow && firstColumn == o.firstColumn && lastRow == o.lastRow &&
               lastColumn == o.lastColumn;
    }
};

// "A1" -> row 1, column 1; "XFD1048576" is the last cell. False for anything
// else (lower case, "$", missing row, out of range).
bool parseCellReference(QStringView ref, int* row, int* column);
// "A1:C3" or a single cell "B2".
bool parseRangeReference(QStringView ref, CellRange* range);

enum class CellType : quint8 {
    Empty,    // the cell exists without a value (a formatted blank, or a formula never computed)
    Number,   // double
    String,   // QString: shared, inline, rich (runs joined) or a formula's text result
    Boolean,  // bool
    Error,    // QString with the error text, e.g. "#DIV/0!"
};

// One existing cell. Formulas are not kept: a formula cell holds its cached
// result.
class Cell {
public:
    Cell(CellType type, QVariant value) : type_(type), value_(std::move(value)) {}
    CellType type() const { return type_; }
    // Null for an Empty cell.
    const QVariant& value() const { return value_; }

private:
    CellType type_;
    QVariant value_;
};

struct Limits {
    // Upper bound on the inflated size of any one part, whatever its zip
    // header declares.
    qint64 maxPartBytes = 256ll * 1024 * 1024;
    // Upper bound on the cells read from the sheet (16 bytes each, texts
    // besides): a 100,000-row schedule of 19 columns holds 1.9 million.
    qint64 maxCells = 4ll * 1024 * 1024;
    // Upper bounds on the shared-string table: how many strings, and how many
    // bytes of text they hold once the XML is decoded.
    qint64 maxSharedStrings = 4ll * 1024 * 1024;
    qint64 maxSharedStringBytes = 64ll * 1024 * 1024;
    // Upper bound on the sheets the workbook part lists. Only one sheet is
    // read, but every listed one is kept until the current one is known; our
    // workbooks have one to a handful, and 4,096 leaves room for any a
    // person keeps while refusing a small file that lists millions.
    qint64 maxSheets = 4096;
    // Upper bound on the relationships of one part: a workbook part has one
    // per sheet and a few more (styles, theme, shared strings), so four for
    // each sheet the bound above allows.
    qint64 maxRelationships = 16384;
    // Upper bound on the bytes of one sheet's name. A spreadsheet program
    // keeps a name to 31 characters, at most 93 bytes of UTF-8.
    qint64 maxSheetNameBytes = 255;
    // Upper bound on the bytes of one relationship's target, a path inside
    // the package: a writer's are a few dozen bytes ("worksheets/sheet1.xml").
    // External targets (links out of the package) are not kept, nor bounded.
    qint64 maxTargetBytes = 1024;
    // Upper bound on the bytes one list keeps: the names and ids of the
    // workbook part's sheets, or the ids, types and targets of one part's
    // relationships. A workbook of 4,096 sheets keeps well under 1 MiB in
    // each; the bounds on counts alone would let names of any length through.
    qint64 maxListBytes = 4ll * 1024 * 1024;
};

class Workbook {
public:
    Workbook() = default;
    explicit Workbook(const QString& path, const Limits& limits = Limits()) { load(path, limits); }

    // Replaces whatever was loaded before. True when the workbook was read.
    bool load(const QString& path, const Limits& limits = Limits());

    bool isLoaded() const { return loaded_; }
    // Why the last load failed; empty after a successful one.
    QString errorString() const { return error_; }
    QString sheetName() const { return sheetName_; }

    // The used range as the sheet's dimension element gives it; the range of
    // the existing cells when the sheet has none. Empty when not loaded.
    CellRange dimension() const { return dimension_; }
    // The smallest range holding every existing cell (empty when none). A
    // dimension may claim far more than exists; loops over a sheet stop at
    // the last row and column of this range.
    CellRange cellBounds() const { return bounds_; }

    // Columns of the cells that exist in one row, ascending. Loops over a row
    // take these rather than every column up to the last: two cells at A1 and
    // XFD1048576 make a range of 17 billion positions.
    std::vector<int> columnsInRow(int row) const;
    // The cells of one row by position, for loops that visit a whole row
    // without looking each cell up: positions first to last - 1, in column
    // order (first == last when the row holds none).
    struct Span {
        int first = 0;
        int last = 0;
    };
    Span rowSpan(int row) const;
    int columnAt(int position) const { return cells_[static_cast<size_t>(position)].column; }
    QVariant readAt(int position) const;
    bool isUncomputedFormulaAt(int position) const {
        return cells_[static_cast<size_t>(position)].held == Held::Formula;
    }
    // The shared string a cell reads, by its index in the shared-string
    // table, or -1 for a cell that holds none. A reader that reads many rows
    // may convert each shared string once and copy it for every cell that
    // reads it (readAt converts it each time).
    int sharedIndexAt(int position) const {
        const StoredCell& c = cells_[static_cast<size_t>(position)];
        return c.held == Held::Shared ? static_cast<int>(c.shared) : -1;
    }
    int sharedStringCount() const { return static_cast<int>(sharedEnd_.size()); }
    // The text of shared string index, as readAt gives it.
    QString sharedString(int index) const;
    // Rows that hold at least one cell, ascending.
    std::vector<int> rowsWithCells() const;
    // True for a cell that holds a formula never computed: it reads as Empty,
    // but a reader may want to say why.
    bool isUncomputedFormula(int row, int column) const;
    // The cell at (row, column), counted from 1, or none.
    std::optional<Cell> cellAt(int row, int column) const;
    // The cell's value; null when there is no cell.
    QVariant read(int row, int column) const;
    int cellCount() const { return static_cast<int>(cells_.size()); }

private:
    friend class SheetLoader;
    friend class SheetPass;

    // How a stored cell holds its value.
    enum class Held : quint8 {
        Nothing,  // Empty
        Formula,  // Empty: a formula without a cached result
        Number,   // number (Number, Boolean)
        Shared,   // index into the shared strings, _x escapes undone when read
        Escaped,  // bytes in raw_, _x escapes undone when read
        Plain,    // bytes in raw_, read as they stand (error texts, dates)
    };
    struct StoredCell {
        quint32 row;
        quint16 column;
        CellType type;
        Held held;
        union {
            double number;
            quint32 shared;
            struct {
                quint32 offset;
                quint32 length;
            } bytes;
        };
    };
    QString textOf(const StoredCell& cell) const;
    static QVariant valueOf(const Workbook& wb, const StoredCell& cell);

    void clear();
    const StoredCell* find(int row, int column) const;

    bool loaded_ = false;
    QString error_;
    QString sheetName_;
    CellRange dimension_;
    CellRange bounds_;
    std::vector<StoredCell> cells_;   // sorted by (row, column), one per position
    std::string raw_;                 // UTF-8 texts of the sheet's own cells
    std::string sharedText_;          // UTF-8 texts of the shared strings, end to end
    std::vector<quint32> sharedEnd_;  // where each shared string ends in sharedText_
};

// For tests: sheets of at least this many inflated bytes are parsed on
// several threads (-1: never), and how many sheets were read that way.
void setPiecewiseSheetBytesForTest(qint64 bytes);
qint64 piecewiseSheetReadsForTest();
// For tests: how many threads such a sheet is parsed on, whatever the
// machine has (0: as many as it has, at most four).
void setPiecewiseThreadsForTest(int threads);

}  // namespace wbook

#endif
