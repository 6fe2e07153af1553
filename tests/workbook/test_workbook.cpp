// Our workbook reader against workbooks from an independent writer
// (libxlsxwriter, both string modes) and against hand-made and damaged
// packages. Every workbook a test leaves behind is read again with its sheet
// cut into pieces parsed on several threads, which must answer the same.
#include "workbook/workbook.h"

#include "com/ThreadStart.h"

#include "support/log_capture.h"
#include "support/wait_until.h"
#include "support/xlsx_fixture.h"
#include "tests/workbook/same_either_way.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

using namespace testsupport;
using wbook::CellRange;
using wbook::CellType;
using wbook::Workbook;

namespace {

// Each test works in a fresh temporary directory. TearDown reads every .xlsx left there once by
// one pass and once cut into pieces, and sameEitherWay fails the test when the two answers differ.
// A test that rewrites one file name leaves only its last content for that check, so the loops
// below call sameEitherWay after each case themselves.
class WorkbookTest : public ::testing::Test {
protected:
    // Without a valid directory every path() is useless, so the test stops here.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    void TearDown() override { sameEitherWayIn(dir_.path()); }
    // Defaults to book.xlsx; tests that need a second file next to it pass another name, such as
    // bad.xlsx.
    QString path(const QString& name = QStringLiteral("book.xlsx")) const { return dir_.filePath(name); }

    QTemporaryDir dir_;
};

// Runs each written-workbook test once per string mode of the writer: strings in the shared string
// table or inline in the cells.
class WrittenWorkbook : public WorkbookTest, public ::testing::WithParamInterface<XlsxStrings> {};

TEST_P(WrittenWorkbook, ReadsEveryKindOfValue) {
    // Row 3's third cell is a formatted blank and row 5's first cell is left unwritten; the checks
    // after the table depend on both. The control character, the surrounding spaces and the
    // hex-looking text check that strings come back as written, neither trimmed nor parsed as
    // numbers.
    const XlsxRows rows{
        {XlsxCell("text"), XlsxCell(1.5), XlsxCell(42), XlsxCell(-7)},
        {XlsxCell::boolean(true), XlsxCell::boolean(false), XlsxCell(1e12), XlsxCell(0.1)},
        {XlsxCell::formula("=1+2", 3), XlsxCell::textFormula("=\"a\"&\"b\"", "ab"), XlsxCell::blank(),
         XlsxCell::rich({"ab", "cd", "ef"})},
        {XlsxCell(QString::fromUtf8("x\x01y")), XlsxCell("  spaced  "), XlsxCell("0x0001"),
         XlsxCell(QString::fromUtf8("\xe4\xb8\xad\xe6\x96\x87"))},
        {XlsxCell(), XlsxCell("last")},
    };
    // The writer's string mode is the test parameter.
    ASSERT_TRUE(writeXlsx(path(), rows, GetParam()));

    Workbook wb(path());
    ASSERT_TRUE(wb.isLoaded()) << wb.errorString().toStdString();
    // Five rows of at most four columns from A1, so the dimension is A1:D5.
    EXPECT_EQ(wb.dimension(), (CellRange{1, 1, 5, 4}));

    struct Expect {
        int row, col;
        CellType type;
        QVariant value;
    };
    // Integer cells come back as doubles, like every number in a sheet, so 42 is expected as 42.0.
    const Expect expected[] = {
        {1, 1, CellType::String, QString("text")},
        {1, 2, CellType::Number, 1.5},
        {1, 3, CellType::Number, 42.0},
        {1, 4, CellType::Number, -7.0},
        {2, 1, CellType::Boolean, true},
        {2, 2, CellType::Boolean, false},
        {2, 3, CellType::Number, 1e12},
        {2, 4, CellType::Number, 0.1},
        {3, 1, CellType::Number, 3.0},                // cached result, not "=1+2"
        {3, 2, CellType::String, QString("ab")},      // cached text result
        {3, 4, CellType::String, QString("abcdef")},  // runs joined
        {4, 1, CellType::String, QString::fromUtf8("x\x01y")},
        {4, 2, CellType::String, QString("  spaced  ")},
        {4, 3, CellType::String, QString("0x0001")},
        {4, 4, CellType::String, QString::fromUtf8("\xe4\xb8\xad\xe6\x96\x87")},
        {5, 2, CellType::String, QString("last")},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(testing::Message() << "cell " << e.row << "," << e.col);
        const auto cell = wb.cellAt(e.row, e.col);
        ASSERT_TRUE(cell.has_value());
        EXPECT_EQ(cell->type(), e.type);
        // Checked apart from the value because QVariant equality compares numbers across types, so
        // an int 42 would pass the value check against 42.0.
        EXPECT_EQ(cell->value().userType(), e.value.userType());
        EXPECT_EQ(cell->value(), e.value);
    }

    // A formatted blank exists with a null value; an unwritten position does not exist.
    ASSERT_TRUE(wb.cellAt(3, 3).has_value());
    // A blank written with a format exists as a cell of type Empty.
    EXPECT_EQ(wb.cellAt(3, 3)->type(), CellType::Empty);
    EXPECT_TRUE(wb.cellAt(3, 3)->value().isNull());
    // (5,1) lies inside the dimension but was never written, so it has no cell at all.
    EXPECT_FALSE(wb.cellAt(5, 1).has_value());
    // Row or column 0 or negative, one past the used range, and one past the format's last row
    // (1048576) or last column (16384): each gives no cell rather than an error.
    for (auto rc : {std::make_pair(0, 1), {1, 0}, {-1, -1}, {6, 1}, {1, 5}, {1048577, 1}, {1, 16385}})
        EXPECT_FALSE(wb.cellAt(rc.first, rc.second).has_value()) << rc.first << "," << rc.second;
    // read() of a position with no cell gives a null variant, the same as a blank.
    EXPECT_TRUE(wb.read(5, 1).isNull());
}

TEST_P(WrittenWorkbook, UsedRangeNotAtA1AndTheActiveSheet) {
    XlsxSheet first;
    first.name = "first";
    first.rows = {{XlsxCell("only")}};
    XlsxSheet second;
    second.name = "second";
    // The second sheet starts at B3: row 3 holds B3 and D3 with C3 unwritten, row 4 is empty, and
    // row 5 holds B5.
    second.firstRow = 3;
    second.firstColumn = 2;
    second.rows = {{XlsxCell("B3"), XlsxCell(), XlsxCell(1)}, {}, {XlsxCell(2)}};
    XlsxOptions options;
    options.strings = GetParam();
    options.activeSheet = 1;
    ASSERT_TRUE(writeXlsx(path(), {first, second}, options));

    Workbook wb(path());
    ASSERT_TRUE(wb.isLoaded()) << wb.errorString().toStdString();
    EXPECT_EQ(wb.sheetName(), "second");
    // Rows 3 to 5 and columns B to D, three of each, although only three cells exist.
    EXPECT_EQ(wb.dimension(), (CellRange{3, 2, 5, 4}));
    EXPECT_EQ(wb.dimension().rowCount(), 3);
    EXPECT_EQ(wb.dimension().columnCount(), 3);
    EXPECT_EQ(wb.cellBounds(), (CellRange{3, 2, 5, 4}));
    EXPECT_EQ(wb.read(3, 2), QVariant(QString("B3")));
    EXPECT_EQ(wb.read(5, 2), QVariant(2.0));
    EXPECT_EQ(wb.cellCount(), 3);
    // Columns of a row come back in ascending order and skip the unwritten C3.
    EXPECT_EQ(wb.columnsInRow(3), (std::vector<int>{2, 4}));
    EXPECT_EQ(wb.columnsInRow(5), (std::vector<int>{2}));
    // Row 4 lies inside the range but holds nothing; rows outside the range or past the format's
    // limit give an empty list as well.
    for (int row : {0, 1, 4, 6, -1, 2000000}) EXPECT_TRUE(wb.columnsInRow(row).empty()) << row;

    // The same object loads the rewritten file, so this also checks that load() replaces what the
    // earlier load left.
    options.activeSheet = 0;
    ASSERT_TRUE(writeXlsx(path(), {first, second}, options));
    ASSERT_TRUE(wb.load(path()));
    EXPECT_EQ(wb.sheetName(), "first");
    EXPECT_EQ(wb.read(1, 1), QVariant(QString("only")));
    EXPECT_EQ(wb.cellCount(), 1);
}

// The name generator turns each enum value into a readable suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Strings, WrittenWorkbook,
                         ::testing::Values(XlsxStrings::Shared, XlsxStrings::Inline), [](const auto& info) {
                             return info.param == XlsxStrings::Shared ? std::string("Shared")
                                                                      : std::string("Inline");
                         });

// Cells that no writer library produces on request, in a hand-made package.
TEST_F(WorkbookTest, HandMadeSheets) {
    // dimension is what a case expects the reader to report, the declared range or, where the
    // sheet declares none, the span of its cells; bounds is the span of the cells in every case.
    struct Case {
        const char* name;
        QByteArray body;
        CellRange dimension;
        CellRange bounds;
        std::vector<std::tuple<int, int, CellType, QVariant>> cells;
    };
    // Three strings: a plain one, one whose phonetic run must be left out so that its visible runs
    // join to "phone", and one holding the _x000D_ escape, which must come back as a carriage
    // return.
    const QByteArray sst =
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<si><t>zero</t></si>"
        "<si><r><t>ph</t></r><rPh sb=\"0\" eb=\"1\"><t>IGNORED</t></rPh><r><t>one</t></r></si>"
        "<si><t>a_x000D_b</t></si></sst>";
    // In order: an error cell keeps its cached text even under a formula; shared strings by index;
    // rows and cells without a reference take the next position after their predecessor;
    // out-of-order rows are sorted and the second A1 (3) replaces the first; a declared dimension
    // is kept though the cells span only B2; typed cells with no value exist as Empty while empty
    // text stays an empty string; numbers in exponent form and the word true are accepted.
    const std::vector<Case> cases{
        {"error cells keep their text",
         "<dimension ref=\"A1:B1\"/><sheetData><row r=\"1\"><c r=\"A1\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>"
         "<c r=\"B1\" t=\"e\"><v>#N/A</v></c></row></sheetData>",
         {1, 1, 1, 2},
         {1, 1, 1, 2},
         {{1, 1, CellType::Error, QString("#DIV/0!")}, {1, 2, CellType::Error, QString("#N/A")}}},
        {"shared strings, phonetic runs left out, escapes decoded",
         "<sheetData><row r=\"2\"><c r=\"C2\" t=\"s\"><v>1</v></c><c r=\"D2\" t=\"s\"><v>2</v></c>"
         "<c r=\"E2\" t=\"s\"><v>0</v></c></row></sheetData>",
         {2, 3, 2, 5},
         {2, 3, 2, 5},
         {{2, 3, CellType::String, QString("phone")},
          {2, 4, CellType::String, QString("a\rb")},
          {2, 5, CellType::String, QString("zero")}}},
        {"rows and cells without references follow their predecessors",
         "<sheetData><row><c><v>1</v></c><c><v>2</v></c></row><row><c r=\"C2\"><v>3</v></c><c><v>4</v></c>"
         "</row></sheetData>",
         {1, 1, 2, 4},
         {1, 1, 2, 4},
         {{1, 1, CellType::Number, 1.0},
          {1, 2, CellType::Number, 2.0},
          {2, 3, CellType::Number, 3.0},
          {2, 4, CellType::Number, 4.0}}},
        {"out-of-order cells are sorted and the last of a position wins",
         "<sheetData><row r=\"3\"><c r=\"B3\"><v>1</v></c></row><row r=\"1\"><c r=\"A1\"><v>2</v></c>"
         "<c r=\"A1\"><v>3</v></c></row></sheetData>",
         {1, 1, 3, 2},
         {1, 1, 3, 2},
         {{3, 2, CellType::Number, 1.0}, {1, 1, CellType::Number, 3.0}}},
        {"a dimension far beyond the cells is reported as written",
         "<dimension ref=\"A1:XFD1048576\"/><sheetData><row r=\"2\"><c "
         "r=\"B2\"><v>5</v></c></row></sheetData>",
         {1, 1, 1048576, 16384},
         {2, 2, 2, 2},
         {{2, 2, CellType::Number, 5.0}}},
        {"empty values and uncomputed formulas exist without a value",
         "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"/><c r=\"B1\"><f>NOW()</f></c><c r=\"C1\" t=\"str\">"
         "<f>T(\"\")</f><v></v></c><c r=\"D1\" t=\"inlineStr\"><is><t/></is></c></row></sheetData>",
         {1, 1, 1, 4},
         {1, 1, 1, 4},
         {{1, 1, CellType::Empty, QVariant()},
          {1, 2, CellType::Empty, QVariant()},
          {1, 3, CellType::String, QString("")},
          {1, 4, CellType::String, QString("")}}},
        {"numbers in exponent form and booleans written as words",
         "<sheetData><row r=\"1\"><c r=\"A1\"><v>1.5E+3</v></c><c r=\"B1\" t=\"n\"><v>-2e-1</v></c>"
         "<c r=\"C1\" t=\"b\"><v>true</v></c></row></sheetData>",
         {1, 1, 1, 3},
         {1, 1, 1, 3},
         {{1, 1, CellType::Number, 1500.0}, {1, 2, CellType::Number, -0.2}, {1, 3, CellType::Boolean, true}}},
    };
    // Every case writes the same file, so each is checked by sameEitherWay inside the loop;
    // TearDown sees only the last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // minimalPackage builds a package around the sheet body, with sst as its shared strings
        // part.
        ASSERT_TRUE(writeZip(path(), minimalPackage(c.body, sst)));
        Workbook wb(path());
        ASSERT_TRUE(wb.isLoaded()) << wb.errorString().toStdString();
        EXPECT_EQ(wb.dimension(), c.dimension);
        EXPECT_EQ(wb.cellBounds(), c.bounds);
        EXPECT_EQ(wb.cellCount(), static_cast<int>(c.cells.size()));
        for (const auto& [row, col, type, value] : c.cells) {
            const auto cell = wb.cellAt(row, col);
            ASSERT_TRUE(cell.has_value()) << row << "," << col;
            EXPECT_EQ(cell->type(), type) << row << "," << col;
            EXPECT_EQ(cell->value(), value) << row << "," << col;
        }
        // Done per case because the next case overwrites the file.
        sameEitherWay(path());
    }
}

TEST_F(WorkbookTest, StoredEntriesAndAMalformedDimension) {
    // Captures the log from before the load, so the warning about the dimension can be found.
    LogCapture log;
    // Stored (not deflated) entries; a dimension that names no range.
    ASSERT_TRUE(writeZip(path(),
                         minimalPackage("<dimension ref=\"nonsense\"/><sheetData><row r=\"4\"><c r=\"C4\">"
                                        "<v>9</v></c></row></sheetData>"),
                         false));
    Workbook wb(path());
    ASSERT_TRUE(wb.isLoaded()) << wb.errorString().toStdString();
    // The dimension cannot be parsed, so the reported one falls back to the span of the cells, C4
    // alone.
    EXPECT_EQ(wb.dimension(), (CellRange{4, 3, 4, 3}));
    EXPECT_EQ(wb.read(4, 3), QVariant(9.0));
    // A dimension the reader does not understand is logged and the load still succeeds.
    EXPECT_TRUE(log.contains("dimension \"nonsense\" not understood")) << log.text();
}

TEST_F(WorkbookTest, ActiveTabOutOfRangeFallsBackToTheFirstSheet) {
    XlsxSheet a{"a", {{XlsxCell("first")}}};
    XlsxSheet b{"b", {{XlsxCell("second")}}};
    ASSERT_TRUE(writeXlsx(path(), {a, b}));
    // The workbook part is read out of the written zip, edited as text and put back.
    QByteArray wbXml = readZipEntry(path(), "xl/workbook.xml");
    ASSERT_TRUE(wbXml.contains("<bookViews><workbookView"));
    // activeTab 7 names no sheet among two; the reader then opens the first sheet instead of
    // failing.
    wbXml.replace("<bookViews><workbookView", "<bookViews><workbookView activeTab=\"7\"");
    ASSERT_TRUE(replaceZipEntry(path(), "xl/workbook.xml", wbXml));
    Workbook wb(path());
    ASSERT_TRUE(wb.isLoaded()) << wb.errorString().toStdString();
    EXPECT_EQ(wb.read(1, 1), QVariant(QString("first")));
}

// Every damaged input: one ERR line naming the file, an empty workbook, no crash.
TEST_F(WorkbookTest, DamagedInputsLoadAsAnEmptyWorkbook) {
    // One shared string: index 0 is valid and index 1 is past the end.
    const QByteArray sst1 =
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<si><t>only</t></si></sst>";
    // A sheet with a dimension of A1:C3 and one row whose cells are given by the case.
    const auto sheetWith = [](const char* cells) {
        return QByteArray("<dimension ref=\"A1:C3\"/><sheetData><row r=\"1\">") + cells +
               "</row></sheetData>";
    };
    // One value of 64 KiB of digits, well past the 16 KiB part bound of the two inflation cases
    // below.
    const QByteArray bigSheet =
        "<sheetData><row r=\"1\"><c r=\"A1\"><v>" + QByteArray(64 * 1024, '1') + "</v></c></row></sheetData>";
    XlsxRows validRows{{XlsxCell("a"), XlsxCell(1)}};

    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
        // Only a substring of errorString is compared, so a case can name just the part of the
        // reason it is about.
        const char* reason;  // part of the logged reason
        // The positional fields of Limits run, as BoundsHoldExactlyAtTheirEdge shows: bytes of a
        // part, cells, shared strings, shared string bytes; an empty brace uses the defaults.
        wbook::Limits limits;
    };
    const std::vector<Case> cases{
        {"missing file", [](const QString&) {}, "no such file", {}},
        {"not a zip",
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("index,vlid\n1,0x0001\n");
         },
         "cannot open as a zip",
         {}},
        {"empty file",
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         },
         "cannot open as a zip",
         {}},
        {"zip without workbook parts",
         [](const QString& p) {
             // A valid zip with none of the package's parts.
             ASSERT_TRUE(writeZip(p, {{"readme.txt", "hello"}}));
         },
         "no workbook part",
         {}},
        {"package names a workbook part that is missing",
         [&](const QString& p) {
             ASSERT_TRUE(writeXlsx(p, validRows));
             ASSERT_TRUE(removeZipEntry(p, "xl/workbook.xml"));
         },
         "no workbook part",
         {}},
        {"sheet part missing",
         [&](const QString& p) {
             ASSERT_TRUE(writeXlsx(p, validRows));
             ASSERT_TRUE(removeZipEntry(p, "xl/worksheets/sheet1.xml"));
         },
         "missing",
         {}},
        {"workbook without sheets",
         [](const QString& p) {
             // A workbook part whose sheet list is empty.
             auto entries = minimalPackage("<sheetData/>");
             for (auto& e : entries)
                 if (e.first == "xl/workbook.xml") e.second = "<workbook><sheets/></workbook>";
             ASSERT_TRUE(writeZip(p, entries));
         },
         "no sheet",
         {}},
        {"truncated sheet XML",
         [](const QString& p) {
             auto entries =
                 minimalPackage("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>");
             // Cutting the last 40 bytes leaves the sheet XML unclosed, so the parser reports a
             // line in sheet1.xml.
             for (auto& e : entries)
                 if (e.first == "xl/worksheets/sheet1.xml") e.second.chop(40);
             ASSERT_TRUE(writeZip(p, entries));
         },
         "sheet1.xml, line",
         {}},
        {"mismatched tags",
         [](const QString& p) {
             // A cell end tag closes a row start tag.
             ASSERT_TRUE(writeZip(p, minimalPackage("<sheetData><row></c></sheetData>")));
         },
         "sheet1.xml, line",
         {}},
        {"malformed shared strings",
         [&](const QString& p) {
             // The t element is never closed in the shared strings part.
             ASSERT_TRUE(writeZip(p, minimalPackage("<sheetData/>", "<sst><si><t>x</si>")));
         },
         "sharedStrings.xml, line",
         {}},
        {"document type declaration",
         [](const QString& p) {
             // Entity b expands to eight copies of a; the reader refuses the load because the
             // declaration is present, with the reason given below.
             auto entries = minimalPackage("<sheetData/>");
             for (auto& e : entries)
                 if (e.first == "xl/worksheets/sheet1.xml")
                     e.second =
                         "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaa\">"
                         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><worksheet><sheetData><row>"
                         "<c t=\"inlineStr\"><is><t>&b;</t></is></c></row></sheetData></worksheet>";
             ASSERT_TRUE(writeZip(p, entries));
         },
         "document type declarations are not accepted",
         {}},
        {"shared string index out of range",
         [&](const QString& p) {
             // With one string in the table only index 0 exists; the message gives the index and
             // the table's size.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"B1\" t=\"s\"><v>1</v></c>"), sst1)));
         },
         "shared string index 1 out of range (1 strings)",
         {}},
        {"shared string index without a table",
         [&](const QString& p) {
             // No shared strings part at all, so the table has 0 strings and any index is out of
             // range.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"B1\" t=\"s\"><v>0</v></c>"))));
         },
         "out of range (0 strings)",
         {}},
        {"negative shared string index",
         [&](const QString& p) {
             // An index below 0 is refused as out of range too.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"B1\" t=\"s\"><v>-1</v></c>"), sst1)));
         },
         "out of range",
         {}},
        {"column past XFD",
         [&](const QString& p) {
             // XFD is the last column, 16384, so XFE is one past it.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"XFE1\"><v>1</v></c>"))));
         },
         "cell reference \"XFE1\" out of range",
         {}},
        {"row 0",
         [&](const QString& p) {
             // Rows are numbered from 1, so row 0 is refused.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"A0\"><v>1</v></c>"))));
         },
         "cell reference \"A0\" out of range",
         {}},
        {"row past the last",
         [&](const QString& p) {
             // The last row is 1048576, so 1048577 is one past it.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"A1048577\"><v>1</v></c>"))));
         },
         "out of range",
         {}},
        {"huge row number",
         [](const QString& p) {
             // A row number that does not fit in 32 bits, given on the row element rather than a
             // cell.
             ASSERT_TRUE(writeZip(p, minimalPackage("<sheetData><row r=\"99999999999\"/></sheetData>")));
         },
         "row reference \"99999999999\" out of range",
         {}},
        {"reference with many letters",
         [&](const QString& p) {
             // Sixteen letters, far past the three of XFD, are refused with the same out-of-range
             // message.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"AAAAAAAAAAAAAAAA1\"><v>1</v></c>"))));
         },
         "cell reference \"AAAAAAAAAAAAAAAA1\" out of range",
         {}},
        {"lower-case reference",
         [&](const QString& p) {
             // References are upper case only; a1 is refused, not read as A1.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"a1\"><v>1</v></c>"))));
         },
         "cell reference \"a1\"",
         {}},
        {"not a number",
         [&](const QString& p) {
             // Trailing letters after digits make the whole value refused.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"A1\"><v>12abc</v></c>"))));
         },
         "\"12abc\" is not a number",
         {}},
        {"infinite number",
         [&](const QString& p) {
             // 1e999 overflows a double, so the value is refused as not a number.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"A1\"><v>1e999</v></c>"))));
         },
         "is not a number",
         {}},
        {"bad boolean",
         [&](const QString& p) {
             // 2 is refused as a boolean, while the word true is accepted, as HandMadeSheets
             // shows.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"A1\" t=\"b\"><v>2</v></c>"))));
         },
         "is not a boolean",
         {}},
        {"unknown cell type",
         [&](const QString& p) {
             // A type attribute outside the known set fails the load.
             ASSERT_TRUE(writeZip(p, minimalPackage(sheetWith("<c r=\"A1\" t=\"q\"><v>2</v></c>"))));
         },
         "unknown cell type \"q\"",
         {}},
        {"cells past the last column of a row",
         [](const QString& p) {
             // The cell after XFD1 has no reference, so it would follow at column 16385.
             QByteArray row = "<sheetData><row r=\"1\"><c r=\"XFD1\"/><c/></row></sheetData>";
             ASSERT_TRUE(writeZip(p, minimalPackage(row)));
         },
         "runs past column 16384",
         {}},
        {"part inflating beyond the limit",
         [&](const QString& p) { ASSERT_TRUE(writeZip(p, minimalPackage(bigSheet))); }, "more than",
         wbook::Limits{16 * 1024, 1000}},
        {"part inflating beyond the limit while declaring less",
         [&](const QString& p) {
             // The header is rewritten to declare 100 bytes, so the size must be checked while
             // inflating and not only against the declared size.
             ASSERT_TRUE(writeZip(p, minimalPackage(bigSheet)));
             ASSERT_TRUE(declareZipEntrySize(p, "xl/worksheets/sheet1.xml", 100));
         },
         "inflates to more than the 100 bytes its header declares", wbook::Limits{16 * 1024, 1000}},
        {"more cells than the limit",
         [](const QString& p) {
             // Fifty cells against a bound of 20.
             QByteArray cells;
             for (int i = 0; i < 50; ++i) cells += "<c><v>1</v></c>";
             ASSERT_TRUE(
                 writeZip(p, minimalPackage("<sheetData><row r=\"1\">" + cells + "</row></sheetData>")));
         },
         "more than 20 cells", wbook::Limits{1 << 20, 20}},
        {"damaged deflate stream",
         [&](const QString& p) {
             ASSERT_TRUE(writeZip(p, minimalPackage(bigSheet)));
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             QByteArray all = f.readAll();
             // +24 skips the part's name in the first header that holds it, +10 goes on into the
             // compressed data, and flipping eight bytes there breaks the deflate stream.
             const int at = all.indexOf("xl/worksheets/sheet1.xml") + 24 + 10;  // into the sheet's data
             for (int i = 0; i < 8; ++i) all[at + i] = static_cast<char>(~all[at + i]);
             f.seek(0);
             f.write(all);
         },
         "sheet1.xml",
         {}},
        {"active sheet is a chart sheet",
         [](const QString& p) {
             // The relationship's type names a chart sheet, although the part is a worksheet.
             auto entries = minimalPackage("<sheetData/>");
             for (auto& e : entries)
                 if (e.first == "xl/_rels/workbook.xml.rels")
                     e.second.replace("relationships/worksheet", "relationships/chartsheet");
             ASSERT_TRUE(writeZip(p, entries));
         },
         "is not a worksheet",
         {}},
        {"relationship climbing out of the package",
         [](const QString& p) {
             // The target climbs two levels above the package root.
             auto entries = minimalPackage("<sheetData/>");
             for (auto& e : entries)
                 if (e.first == "xl/_rels/workbook.xml.rels")
                     e.second.replace("worksheets/sheet1.xml", "../../x.xml");
             ASSERT_TRUE(writeZip(p, entries));
         },
         "points outside the package",
         {}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = path(QStringLiteral("bad.xlsx"));
        // Removed first, so the missing-file case finds nothing at that path.
        QFile::remove(p);
        c.make(p);
        // A fatal assertion inside make returns only from the lambda, so the test is stopped here.
        if (testing::Test::HasFatalFailure()) return;

        // A loaded workbook first, so the failed load must also drop what was there.
        ASSERT_TRUE(writeXlsx(path(), validRows));
        // Loaded first, so the failed load below must also drop the cells this one read.
        Workbook wb(path());
        ASSERT_TRUE(wb.isLoaded());

        // Captured after the valid load, so only lines from the failed load are counted.
        LogCapture log;
        EXPECT_FALSE(wb.load(p, c.limits));
        EXPECT_FALSE(wb.isLoaded());
        // An invalid dimension reports zero rows and zero columns.
        EXPECT_FALSE(wb.dimension().isValid());
        EXPECT_EQ(wb.dimension().rowCount(), 0);
        EXPECT_EQ(wb.dimension().columnCount(), 0);
        EXPECT_EQ(wb.cellCount(), 0);
        EXPECT_FALSE(wb.cellAt(1, 1).has_value());
        EXPECT_TRUE(wb.errorString().contains(QString::fromUtf8(c.reason))) << wb.errorString().toStdString();
        // Exactly one ERR line, naming the path and followed by "not read:".
        const auto lines = log.matching("ERR: workbook " + p.toStdString() + " not read: ");
        EXPECT_EQ(lines.size(), 1u) << log.text();
        // The same failure, message and log line are expected when the sheet is cut into pieces,
        // under the case's limits.
        sameEitherWay(p, c.limits);
    }
}

// Threads of this process that inflate a part or parse a piece of a sheet. A
// joined thread can still be listed for a moment (the kernel wakes the joiner
// before it lets the task go, and a loaded machine stretches that), so a count
// of 0 is waited for, briefly.
int inflatingThreads(const char* name = "wbook-inflate") {
    // Reads each thread's comm file and counts the ones whose name equals name.
    const auto count = [name] {
        int n = 0;
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) ++n;
        }
        return n;
    };
    int n = 0;
    // The wait stops as soon as the count is 0; a count still above 0 after 2 s is returned and
    // fails the caller's check.
    testsupport::waitUntil([&] { return (n = count()) == 0; }, std::chrono::seconds(2));
    return n;
}

// A sheet part of many chunks inflates on a thread of its own ahead of the
// parse. However the parse ends (read through, the zip damaged halfway, a
// bound of the inflated size or of the cells hit, malformed XML near the
// start while the thread is chunks ahead), that thread has ended when load()
// returns, and nothing it held is left (the sanitizer builds check the rest).
TEST_F(WorkbookTest, PartsInflatedAheadOfTheParseEndWithIt) {
    // 30,000 rows of poorly compressible numbers: about 2 MB inflated, a few
    // hundred KB deflated.
    QByteArray body = "<dimension ref=\"A1:C30000\"/><sheetData>";
    // A linear congruential generator with a fixed seed: the same numbers every run, with little
    // repetition for the compressor; the shift by 8 drops the low bits.
    quint32 seed = 1;
    const auto value = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    // Keeps the last row's values, so C30000 can be checked after the load.
    std::vector<quint32> lastRow;
    for (int r = 1; r <= 30000; ++r) {
        const QByteArray n = QByteArray::number(r);
        body += "<row r=\"" + n + "\">";
        lastRow.clear();
        for (const char* col : {"A", "B", "C"}) {
            lastRow.push_back(value());
            body +=
                "<c r=\"" + QByteArray(col) + n + "\"><v>" + QByteArray::number(lastRow.back()) + "</v></c>";
        }
        body += "</row>";
    }
    body += "</sheetData>";
    const QString sheetName = QStringLiteral("xl/worksheets/sheet1.xml");

    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
        const char* reason;  // empty: the workbook loads
        wbook::Limits limits;
    };
    const std::vector<Case> cases{
        {"read through", [&](const QString& p) { ASSERT_TRUE(writeZip(p, minimalPackage(body))); }, "", {}},
        {"deflate stream damaged halfway",
         [&](const QString& p) {
             ASSERT_TRUE(writeZip(p, minimalPackage(body)));
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             QByteArray all = f.readAll();
             // The entry's data runs from the end of its local header's name
             // to the next header.
             const int from = all.indexOf(sheetName.toUtf8()) + sheetName.size();
             // The data ends at the next header of either kind after the name, whichever comes
             // first.
             int to = all.indexOf(QByteArray("PK\x01\x02", 4), from);
             const int local = all.indexOf(QByteArray("PK\x03\x04", 4), from);
             if (local > 0 && local < to) to = local;
             // More than 100,000 bytes of data, so its middle lies many chunks into the stream.
             ASSERT_GT(to - from, 100000);
             // 64 bytes of 0xff in the middle break the stream halfway through the sheet.
             for (int i = 0; i < 64; ++i) all[(from + to) / 2 + i] = static_cast<char>(0xff);
             f.seek(0);
             f.write(all);
         },
         "part xl/worksheets/sheet1.xml",
         {}},
        {"inflates past the size it declares",
         [&](const QString& p) {
             ASSERT_TRUE(writeZip(p, minimalPackage(body)));
             // The header declares 1,000,000 bytes while the sheet inflates to about 2 MB.
             ASSERT_TRUE(declareZipEntrySize(p, sheetName.toUtf8(), 1000000));
         },
         "inflates to more than the 1000000 bytes its header declares",
         {}},
        {"cell bound hit in the first chunk",
         [&](const QString& p) { ASSERT_TRUE(writeZip(p, minimalPackage(body))); },
         "more than 1000 cells, the bound on cells", wbook::Limits{256ll << 20, 1000}},
        {"malformed near the start",
         [&](const QString& p) {
             QByteArray bad = body;
             // Only the first row end tag changes, so the error lies at the start of the sheet,
             // before most of the data is inflated.
             bad.replace(bad.indexOf("</row>"), 6, "</rov>");
             ASSERT_TRUE(writeZip(p, minimalPackage(bad)));
         },
         "sheet1.xml, line 2: mismatched tag",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = path(QStringLiteral("big.xlsx"));
        QFile::remove(p);
        c.make(p);
        if (testing::Test::HasFatalFailure()) return;

        LogCapture log;
        // An empty workbook loaded with load(), so the outcome is the return value.
        Workbook wb;
        const bool loaded = wb.load(p, c.limits);
        // Checked first, whatever the outcome, so that a leftover inflating thread is seen on
        // every path.
        EXPECT_EQ(inflatingThreads(), 0);
        // An empty reason marks the case that must load.
        if (!*c.reason) {
            ASSERT_TRUE(loaded) << wb.errorString().toStdString();
            // 30,000 rows of three cells each.
            EXPECT_EQ(wb.cellCount(), 90000);
            EXPECT_EQ(wb.cellBounds(), (CellRange{1, 1, 30000, 3}));
            // C30000 holds the last value the generator produced.
            EXPECT_EQ(wb.read(30000, 3), QVariant(static_cast<double>(lastRow[2])));
            EXPECT_TRUE(log.matching("ERR:").empty()) << log.text();
            // True means the second read did cut this sheet into pieces.
            EXPECT_TRUE(sameEitherWay(p, c.limits));
            EXPECT_EQ(inflatingThreads("wbook-parse"), 0);
            continue;
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(wb.cellCount(), 0);
        EXPECT_TRUE(wb.errorString().contains(QString::fromUtf8(c.reason))) << wb.errorString().toStdString();
        // The failure is logged exactly once, under the path.
        EXPECT_EQ(log.matching("ERR: workbook " + p.toStdString() + " not read: ").size(), 1u) << log.text();
        sameEitherWay(p, c.limits);
        // Parse threads of the pieced read must also be gone by the time it returns.
        EXPECT_EQ(inflatingThreads("wbook-parse"), 0);
    }
}

// A sheet cut into pieces at row start tags parses each piece with the
// bytes before and after the rows around it. Wherever that could differ from
// one pass over the whole sheet (markup in which a row tag is no tag, rows
// numbered from the row before, a row tag inside a row, a bound or an error
// in a later piece), the whole sheet is read again by one pass: the same
// cells, the same message, the same ERR line, and no thread left behind.
TEST_F(WorkbookTest, SheetsReadInPiecesAnswerAsOnePassDoes) {
    // Each row holds an A cell with its row number as its value and, after it, an unreferenced
    // cell of shared string 0, which lands in column B; numbered false leaves the row tag without
    // r, so rows follow their predecessors.
    const auto rows = [](int from, int to, bool numbered = true) {
        QByteArray out;
        for (int r = from; r <= to; ++r) {
            const QByteArray n = QByteArray::number(r);
            out += (numbered ? "<row r=\"" + n + "\">" : QByteArray("<row>")) + "<c r=\"A" + n + "\"><v>" +
                   n + "</v></c><c t=\"s\"><v>0</v></c></row>";
        }
        return out;
    };
    // One string, so index 0 is valid in every case.
    const QByteArray sst = "<sst><si><t>s</t></si></sst>";
    const QByteArray decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    const QByteArray ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    // Wraps a body in a declaration, a worksheet element in the main namespace and a dimension of
    // A1:B40.
    const auto sheet = [&](const QByteArray& body) {
        return decl + "<worksheet xmlns=\"" + ns + "\"><dimension ref=\"A1:B40\"/>" + body + "</worksheet>";
    };
    // A row tag inside row 1's cells at every quarter of the sheet: each cut
    // lands inside a row.
    QByteArray nested = "<row r=\"1\">";
    // Each quarter adds 40 cells and then a cell holding an empty row tag, so every cut lands
    // inside row 1.
    for (int q = 0; q < 4; ++q) {
        for (int i = 0; i < 40; ++i) nested += "<c><v>1</v></c>";
        nested += "<c><row r=\"7\"/></c>";
    }
    nested += "</row>" + rows(2, 3);
    QByteArray prefixed = rows(1, 40);
    // Every element is given the prefix x, bound to the main namespace, so the rows are written as
    // x:row tags.
    prefixed.replace("<row", "<x:row")
        .replace("</row", "</x:row")
        .replace("<c", "<x:c")
        .replace("</c", "</x:c");
    prefixed.replace("<v>", "<x:v>").replace("</v>", "</x:v>");
    // Rows 1 to 39 hold 78 cells; row 40 adds 200 more.
    QByteArray wideLastRow = rows(1, 39) + "<row r=\"40\">";
    for (int i = 0; i < 200; ++i) wideLastRow += "<c><v>1</v></c>";
    wideLastRow += "</row>";

    struct Case {
        const char* name;
        QByteArray sheet;
        bool inPieces;  // read in pieces, or one pass again
        wbook::Limits limits;
    };
    // rows(1, 40) has 80 cells, two a row: a bound of 80 still loads in pieces, while 79 is passed
    // only once the pieces' counts are added up; the wide last row makes 78 + 200 = 278 cells
    // against a bound of 150. Each case marked false must be read again by one pass with the same
    // result.
    const std::vector<Case> cases{
        {"plain rows", sheet("<sheetData>" + rows(1, 40) + "</sheetData>"), true, {}},
        {"rows out of order and a position written twice across pieces",
         sheet("<sheetData>" + rows(30, 40) + rows(1, 29) + rows(35, 35) + "</sheetData>"),
         true,
         {}},
        {"a prefix on every element",
         decl + "<x:worksheet xmlns:x=\"" + ns + "\"><x:sheetData>" + prefixed +
             "</x:sheetData></x:worksheet>",
         true,
         {}},
        {"as many cells as the bound", sheet("<sheetData>" + rows(1, 40) + "</sheetData>"), true,
         wbook::Limits{256ll << 20, 80}},
        {"a comment holding a row tag",
         sheet("<sheetData>" + rows(1, 20) + "<!-- <row r=\"99\"> -->" + rows(21, 40) + "</sheetData>"),
         false,
         {}},
        {"a CDATA section holding a row tag",
         sheet("<sheetData>" + rows(1, 20) +
               "<row r=\"50\"><c t=\"str\"><v><![CDATA[<row r=\"9\">]]></v></c>"
               "</row>" +
               rows(21, 40) + "</sheetData>"),
         false,
         {}},
        {"a document type",
         "<!DOCTYPE worksheet>" + sheet("<sheetData>" + rows(1, 40) + "</sheetData>"),
         false,
         {}},
        {"a processing instruction among the rows",
         sheet("<sheetData>" + rows(1, 20) + "<?keep this?>" + rows(21, 40) + "</sheetData>"),
         false,
         {}},
        {"rows without references", sheet("<sheetData>" + rows(1, 40, false) + "</sheetData>"), false, {}},
        {"row tags inside a row", sheet("<sheetData>" + nested + "</sheetData>"), false, {}},
        {"two sheetData elements",
         sheet("<sheetData>" + rows(1, 20) + "</sheetData><sheetData>" + rows(21, 40) + "</sheetData>"),
         false,
         {}},
        {"the cell bound passed only by all pieces together",
         sheet("<sheetData>" + rows(1, 40) + "</sheetData>"), false, wbook::Limits{256ll << 20, 79}},
        {"the cell bound passed inside the last piece", sheet("<sheetData>" + wideLastRow + "</sheetData>"),
         false, wbook::Limits{256ll << 20, 150}},
        {"a bad value in the last piece",
         sheet("<sheetData>" + rows(1, 39) + "<row r=\"40\"><c><v>x1</v></c></row></sheetData>"),
         false,
         {}},
        {"a shared string index out of range in the last piece",
         sheet("<sheetData>" + rows(1, 39) + "<row r=\"40\"><c t=\"s\"><v>1</v></c></row></sheetData>"),
         false,
         {}},
        {"malformed in the third piece",
         sheet("<sheetData>" + rows(1, 25) + "<row r=\"26\"></rov>" + rows(27, 40) + "</sheetData>"),
         false,
         {}},
        {"no end tag of the rows", sheet("<sheetData>" + rows(1, 40)), false, {}},
        {"a second sheetData under another prefix, its rows and cells unnumbered",
         decl + "<x:worksheet xmlns:x=\"" + ns + "\" xmlns:y=\"" + ns + "\"><x:sheetData>" + prefixed +
             "</x:sheetData><y:sheetData>" +
             QByteArray(
                 "<y:row><y:c><y:v>7</y:v></y:c><y:c><y:v>8</y:v></y:c><y:c><y:v>9</y:v></y:c></y:row>")
                 .repeated(3) +
             "</y:sheetData></x:worksheet>",
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built with an empty body, and the sheet part is then replaced wholesale by the case's
        // sheet.
        auto entries = minimalPackage(QByteArray(), sst);
        for (auto& e : entries)
            if (e.first == "xl/worksheets/sheet1.xml") e.second = c.sheet;
        const QString p = path(QStringLiteral("pieces.xlsx"));
        ASSERT_TRUE(writeZip(p, entries));
        // Whether or not the sheet was cut, both reads must agree; the expected flag says whether
        // the pieced read kept its pieces.
        EXPECT_EQ(sameEitherWay(p, c.limits), c.inPieces);
        EXPECT_EQ(inflatingThreads("wbook-parse"), 0);
    }
}

// A row written again just after itself, where the sheet is cut: each piece
// reads its own rows in order, so only the cut shows the repeat. One pass
// keeps the later cells of a position written twice, and so do the pieces.
// The read is pinned to four threads, so that the cuts (a quarter, a half
// and three quarters into the rows, moved on to the next row) land on the
// repeats whatever the machine has.
TEST_F(WorkbookTest, ARowRepeatedAcrossACutKeepsItsLaterCells) {
    // Rows of one width: three-digit numbers, four-digit values.
    const auto row = [](int number, int value) {
        // Numbers stay three digits (100 to 216) and values four digits (1000 to 1119), so every
        // row has the same width.
        const QByteArray n = QByteArray::number(number);
        return "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + QByteArray::number(value) + "</v></c></row>";
    };
    constexpr int kRows = 120;
    constexpr int kThreads = 4;
    // The byte width of one row.
    const int width = row(100, 1000).size();
    std::vector<bool> repeats(kRows, false);  // rows (from 0) that repeat the row before
    // The k-th cut lies k quarters into the bytes, rounded up to a row start: with 120 rows and
    // four threads, (30w + w - 1) / w is 30, so rows 30, 60 and 90 repeat the row before.
    for (int k = 1; k < kThreads; ++k) repeats[(kRows * k * width / kThreads + width - 1) / width] = true;
    QByteArray rows;
    std::map<int, int> kept;  // row -> the value of its later cell
    // Numbers start at 100; a repeating row keeps the previous number, and kept is overwritten
    // with its later value.
    for (int i = 0, number = 99; i < kRows; ++i) {
        if (!repeats[static_cast<size_t>(i)]) ++number;
        rows += row(number, 1000 + i);
        kept[number] = 1000 + i;
    }
    auto entries = minimalPackage("<sheetData>" + rows + "</sheetData>");
    ASSERT_TRUE(writeZip(path(), entries));

    // Pinned to four threads so the cuts fall on the three repeats on any machine.
    wbook::setPiecewiseThreadsForTest(kThreads);
    EXPECT_TRUE(sameEitherWay(path()));
    // 0 forces the next load into pieces; the 4 MiB threshold and automatic thread count are
    // restored right after it.
    wbook::setPiecewiseSheetBytesForTest(0);
    const Workbook wb(path());
    wbook::setPiecewiseSheetBytesForTest(4ll * 1024 * 1024);
    wbook::setPiecewiseThreadsForTest(0);
    ASSERT_TRUE(wb.isLoaded()) << wb.errorString().toStdString();
    // 120 rows minus the 3 repeats: 117 cells.
    EXPECT_EQ(wb.cellCount(), kRows - (kThreads - 1));
    // Each repeated number must hold the later of its two values.
    for (const auto& [number, value] : kept) EXPECT_EQ(wb.read(number, 1), QVariant(double(value))) << number;
    EXPECT_EQ(inflatingThreads("wbook-parse"), 0);
}

// A thread the system will not make: one ERR line names it, and the read
// goes on without it, on the loading thread alone, with the same answer.
TEST_F(WorkbookTest, ThreadsThatCannotStartLeaveTheReadToOnePass) {
    QByteArray body = "<sheetData>";
    // 20,000 rows of two cells, a number and shared string 0.
    for (int r = 1; r <= 20000; ++r) {
        const QByteArray n = QByteArray::number(r);
        body += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n +
                "\" t=\"s\"><v>0</v></c></row>";
    }
    body += "</sheetData>";
    ASSERT_TRUE(writeZip(path(), minimalPackage(body, "<sst><si><t>s</t></si></sst>")));
    ASSERT_GT(body.size(), 256 * 1024);  // inflated ahead of the parse, or cut into pieces

    const struct {
        const char* thread;
        qint64 piecewiseFrom;
    } cases[] = {{"wbook-inflate", -1}, {"wbook-parse", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread);
        // Starts of the thread with this name are refused until cleared.
        common::failThreadStartsForTests(c.thread);
        wbook::setPiecewiseSheetBytesForTest(c.piecewiseFrom);
        const qint64 piecewiseBefore = wbook::piecewiseSheetReadsForTest();
        LogCapture log;
        const Workbook wb(path());
        // The default threshold is restored before the checks, so a failing assertion leaves no
        // forced cut behind.
        wbook::setPiecewiseSheetBytesForTest(4ll * 1024 * 1024);
        // At least one start of that thread was refused, and clearing ends the fault for the next
        // case.
        EXPECT_GE(common::clearThreadStartFaultsForTests(), 1u);

        ASSERT_TRUE(wb.isLoaded()) << wb.errorString().toStdString();
        // 20,000 rows of two cells each.
        EXPECT_EQ(wb.cellCount(), 40000);
        EXPECT_EQ(wb.read(20000, 1), QVariant(20000.0));
        EXPECT_EQ(wb.read(20000, 2), QVariant(QString("s")));
        // No pieced read is counted: the read fell back to one pass.
        EXPECT_EQ(wbook::piecewiseSheetReadsForTest(), piecewiseBefore);
        EXPECT_EQ(log.count(std::string("ERR: thread ") + c.thread + " could not be started"), 1)
            << log.text();
        // The thread's line is the only ERR line of the load.
        EXPECT_EQ(log.count("ERR:"), 1) << log.text();
        EXPECT_EQ(inflatingThreads(c.thread), 0);
    }
}

// Each bound of the reader, exactly at it (the workbook loads) and one past
// it (refused with the ERR line naming that bound).
TEST_F(WorkbookTest, BoundsHoldExactlyAtTheirEdge) {
    const QByteArray relsHead =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    const QByteArray officeRel =
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"xl/workbook.xml\"/>";
    const QByteArray sheetRel =
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/>";
    // count relationships: the one that matters first, then ones to parts
    // that are never read.
    const auto relationships = [&](const QByteArray& first, qint64 count) {
        QByteArray out = relsHead + first;
        for (qint64 i = 2; i <= count; ++i)
            out += "<Relationship Id=\"rId" + QByteArray::number(i) +
                   "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme\" "
                   "Target=\"theme/theme1.xml\"/>";
        return out + "</Relationships>";
    };
    // Replaces the content of the part with the given name, keeping the others.
    const auto withPart = [](ZipEntries entries, const char* name, const QByteArray& content) {
        for (auto& e : entries)
            if (e.first == name) e.second = content;
        return entries;
    };
    // One row of count cells without references.
    const auto cells = [](int count) {
        QByteArray out = "<sheetData><row r=\"1\">";
        for (int i = 0; i < count; ++i) out += "<c><v>1</v></c>";
        return out + "</row></sheetData>";
    };
    // count shared strings of length letters each.
    const auto strings = [](int count, int length) {
        QByteArray out = "<sst>";
        for (int i = 0; i < count; ++i) out += "<si><t>" + QByteArray(length, 'a') + "</t></si>";
        return out + "</sst>";
    };
    const QByteArray oneCell = cells(1);
    const ZipEntries base = minimalPackage(oneCell, strings(1, 1));
    // The sheet is the fifth entry of minimalPackage's list.
    const QByteArray sheetPart = base[4].second;

    // What the relationships above keep (ids, types and targets): the one
    // that matters first, then the others.
    const auto relationshipBytes = [&](qint64 count) {
        const qint64 typeBytes = static_cast<qint64>(
            strlen("http://schemas.openxmlformats.org/officeDocument/2006/relationships/"));
        // The type prefix is 68 bytes; the first relationship keeps 4 + 68 + 14 + 15 = 101 bytes,
        // and each further one 3 + its digits + 68 + 5 + 16, so 2 relationships keep 101 + 93 =
        // 194.
        qint64 bytes = 4 + typeBytes + 14 + 15;  // rId1, officeDocument, xl/workbook.xml
        for (qint64 i = 2; i <= count; ++i)
            bytes += 3 + QByteArray::number(i).size() + typeBytes + 5 + 16;  // theme, theme/theme1.xml
        return bytes;
    };
    // Default limits with only the list-bytes bound set.
    const auto listBound = [](qint64 bytes) {
        wbook::Limits limits;
        limits.maxListBytes = bytes;
        return limits;
    };

    struct Case {
        const char* name;
        std::function<ZipEntries(qint64 count)> make;
        qint64 bound;
        wbook::Limits limits;
        // %1 is replaced by the bound, so one string serves both counts.
        std::string reason;  // %1 stands for the bound
    };
    const std::vector<Case> cases{
        {"sheets",
         [&](qint64 n) {
             QByteArray book =
                 "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                 "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
             // Every sheet points at rId1, so only the count of sheets grows.
             for (qint64 i = 1; i <= n; ++i)
                 book += "<sheet name=\"S" + QByteArray::number(i) + "\" sheetId=\"" + QByteArray::number(i) +
                         "\" r:id=\"rId1\"/>";
             return withPart(base, "xl/workbook.xml", book + "</sheets></workbook>");
         },
         4096,
         {},
         "more than %1 sheets, the bound on sheets"},
        {"relationships of the workbook part",
         [&](qint64 n) { return withPart(base, "xl/_rels/workbook.xml.rels", relationships(sheetRel, n)); },
         16384,
         {},
         "more than %1 relationships, the bound on relationships"},
        {"relationships of the package",
         [&](qint64 n) { return withPart(base, "_rels/.rels", relationships(officeRel, n)); },
         16384,
         {},
         "more than %1 relationships, the bound on relationships"},
        {"cells", [&](qint64 n) { return minimalPackage(cells(static_cast<int>(n))); }, 30,
         wbook::Limits{1 << 20, 30}, "more than %1 cells, the bound on cells read per sheet"},
        {"shared strings", [&](qint64 n) { return minimalPackage(oneCell, strings(static_cast<int>(n), 1)); },
         20, wbook::Limits{1 << 20, 100, 20}, "more than %1 shared strings, the bound on shared strings"},
        {"shared string bytes",
         [&](qint64 n) {
             return minimalPackage(oneCell,
                                   "<sst><si><t>" + QByteArray(static_cast<int>(n), 'a') + "</t></si></sst>");
         },
         400, wbook::Limits{1 << 20, 100, 100, 400},
         "more than %1 bytes of shared string text, the bound on shared string bytes"},
        {"bytes of a sheet name, in characters of three bytes",
         [&](qint64 n) {
             // n / 3 characters of three UTF-8 bytes and n % 3 letters make exactly n bytes: 255
             // gives 85 characters, 256 adds one letter.
             QByteArray name = QString(static_cast<int>(n / 3), QChar(0x8868)).toUtf8();
             name += QByteArray(static_cast<int>(n % 3), 'a');
             return withPart(
                 base, "xl/workbook.xml",
                 "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                 "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                 "<sheets><sheet name=\"" +
                     name + "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
         },
         255,
         {},
         "a sheet name of more than %1 bytes, the bound on sheet name bytes"},
        {"bytes of a relationship target",
         [&](qint64 n) {
             // Empty segments are dropped: the target still leads to the sheet.
             QByteArray rel = sheetRel;
             // worksheets/sheet1.xml is 21 bytes; replacing worksheets/ with worksheets and n - 20
             // slashes makes the target exactly n bytes, 1024 at the bound.
             rel.replace("worksheets/", "worksheets" + QByteArray(static_cast<int>(n) - 20, '/'));
             return withPart(base, "xl/_rels/workbook.xml.rels", relationships(rel, 1));
         },
         1024,
         {},
         "a relationship target of more than %1 bytes, the bound on relationship target bytes"},
        {"bytes of the sheet list",
         [&](qint64 n) {
             // 104 bytes a sheet: a name of 100, the id "rId1".
             QByteArray book =
                 "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                 "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
             // 96 letters and a four-digit number make a 100-byte name; with rId1 that is 104
             // bytes a sheet, 3120 for 30 sheets.
             for (qint64 i = 1; i <= n; ++i)
                 book += "<sheet name=\"" + QByteArray(96, 'a') + QByteArray::number(1000 + i) +
                         "\" sheetId=\"" + QByteArray::number(i) + "\" r:id=\"rId1\"/>";
             return withPart(base, "xl/workbook.xml", book + "</sheets></workbook>");
         },
         30, listBound(30 * 104), "more than 3120 bytes of sheet names and ids, the bound on list bytes"},
        {"bytes of a relationship list",
         [&](qint64 n) { return withPart(base, "_rels/.rels", relationships(officeRel, n)); }, 30,
         listBound(relationshipBytes(30)),
         "more than " + std::to_string(relationshipBytes(30)) +
             " bytes of relationship ids, types and targets, the bound on list bytes"},
        {"bytes of a part",
         [&](qint64 n) {
             // The sheet, padded to n bytes, is the largest part.
             return withPart(base, "xl/worksheets/sheet1.xml",
                             sheetPart + QByteArray(static_cast<int>(n) - sheetPart.size(), ' '));
         },
         4096, wbook::Limits{4096}, "declares 4097 bytes, more than the limit of 4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At the bound the workbook must load with no ERR line; one past, it is refused with
        // exactly one.
        for (const qint64 n : {c.bound, c.bound + 1}) {
            SCOPED_TRACE(n);
            ASSERT_TRUE(writeZip(path(), c.make(n)));
            LogCapture log;
            const Workbook wb(path(), c.limits);
            if (n == c.bound) {
                EXPECT_TRUE(wb.isLoaded()) << wb.errorString().toStdString();
                EXPECT_EQ(log.count("ERR:"), 0) << log.text();
                continue;
            }
            // Fills the bound into the expected reason.
            const QString reason = QString::fromStdString(c.reason).replace("%1", QString::number(c.bound));
            EXPECT_FALSE(wb.isLoaded());
            EXPECT_TRUE(wb.errorString().contains(reason)) << wb.errorString().toStdString();
            EXPECT_EQ(log.count("ERR: workbook " + path().toStdString() + " not read: "), 1) << log.text();
            // The refusal is the only ERR line of the load.
            EXPECT_EQ(log.count("ERR:"), 1) << log.text();
        }
    }
}

// A writer other than the fixtures' one, where the machine has it.
TEST_F(WorkbookTest, WorkbookFromAnotherWriter) {
    // The test is skipped unless python3 can import openpyxl; OPENPYXL_WRITER is a macro naming
    // the script that writes the workbook.
    QProcess python;
    python.start("/usr/bin/python3", {"-c", "import openpyxl"});
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        GTEST_SKIP() << "python3-openpyxl not installed";
    python.start("/usr/bin/python3", {OPENPYXL_WRITER, path()});
    // The writer gets 60 s, and its error output is shown if it fails.
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();

    Workbook wb(path());
    ASSERT_TRUE(wb.isLoaded()) << wb.errorString().toStdString();
    EXPECT_EQ(wb.sheetName(), "data");
    // The writer's used range starts at B2.
    EXPECT_EQ(wb.dimension(), (CellRange{2, 2, 4, 5}));
    EXPECT_EQ(wb.read(2, 2), QVariant(QString("vlid")));
    EXPECT_EQ(wb.read(2, 3), QVariant(1.5));
    EXPECT_EQ(wb.read(2, 4), QVariant(true));
    EXPECT_EQ(wb.read(3, 2), QVariant(QString("0x0001")));
    ASSERT_TRUE(wb.cellAt(3, 3).has_value());
    // A formula without a cached result exists as Empty.
    EXPECT_EQ(wb.cellAt(3, 3)->type(), CellType::Empty);  // no cached result to read
    EXPECT_EQ(wb.read(3, 4), QVariant(-7.0));
    EXPECT_EQ(wb.read(4, 2), QVariant(12345678901.0));
    EXPECT_EQ(wb.read(4, 5), QVariant(QString("01 02 0A")));
    // A position the writer left unset has no cell.
    EXPECT_FALSE(wb.cellAt(4, 4).has_value());
}

TEST(CellReferences, ParseAndRefuse) {
    int row = 0, col = 0;
    const struct {
        const char* ref;
        int row, col;
    } good[] = {
        {"A1", 1, 1}, {"Z9", 9, 26}, {"AA10", 10, 27}, {"XFD1048576", 1048576, 16384}, {"S100", 100, 19}};
    for (const auto& g : good) {
        ASSERT_TRUE(wbook::parseCellReference(QString(g.ref), &row, &col)) << g.ref;
        EXPECT_EQ(row, g.row) << g.ref;
        EXPECT_EQ(col, g.col) << g.ref;
    }
    // A leading zero, lower case, dollar signs, trailing letters, a leading space and a sign are
    // refused, and so are four letters, XFE and rows past 1048576.
    for (const char* bad : {"", "A", "1", "A0", "A01", "a1", "$A$1", "XFE1", "AAAA1", "A1048577", "A1B",
                            " A1", "A-1", "A99999999999"})
        EXPECT_FALSE(wbook::parseCellReference(QString(bad), &row, &col)) << bad;

    CellRange r;
    // A range is read as first row, first column, last row, last column.
    ASSERT_TRUE(wbook::parseRangeReference(QString("B3:D5"), &r));
    EXPECT_EQ(r, (CellRange{3, 2, 5, 4}));
    // A single reference gives a one-cell range.
    ASSERT_TRUE(wbook::parseRangeReference(QString("C7"), &r));
    EXPECT_EQ(r, (CellRange{7, 3, 7, 3}));
    // A reversed range, a missing end, three parts and the wrong separator are each refused.
    for (const char* bad : {"D5:B3", "A1:", ":A1", "A1:B2:C3", "A1-B2"})
        EXPECT_FALSE(wbook::parseRangeReference(QString(bad), &r)) << bad;
}

}  // namespace
