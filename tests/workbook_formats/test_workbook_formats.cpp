// The readers of the schedule, extension, TT and HG workbooks and of the card
// configuration, on workbooks written by an independent writer.
#include "control/WorkbookReaders.h"
#include "workbook/workbook.h"

#include "support/child_process.h"
#include "support/es_table.h"
#include "support/log_capture.h"
#include "support/xlsx_fixture.h"
#include "tests/workbook/same_either_way.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <cstdio>
#include <cstring>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using namespace testsupport;
using workbooks::load_card_config;
using workbooks::ReadBaseScheduleFromFile;
using workbooks::ReadExtScheduleFromFile;
using workbooks::ReadHGFromFile;
using workbooks::ReadScheduleFromFile;
using workbooks::ReadTTFromFile;

namespace {

// Builds the byte array from int literals, one char per value, so bytes({1, 2, 0x0A}) is three
// bytes; values from 0x80 to 0xFF keep their low eight bits in the char.
QByteArray bytes(std::initializer_list<int> b) {
    QByteArray out;
    for (int v : b) out.append(static_cast<char>(v));
    return out;
}

// A schedule route with fixed values in every column except index, VL id and sender IP, the three
// that tests vary. msg_len is written as 1500, yet ScheduleRowsCarryEveryColumn expects 60 back,
// so the written length never reaches the result.
StructTTEScheduleElement route(unsigned index, const QString& vlid, const QString& senderIp) {
    StructTTEScheduleElement r;
    r.index = index;
    r.business_type = "telemetry";
    r.udp_port = 5001;
    r.sender_equip = "eq-a";
    r.sender_ip = senderIp;
    r.sender_switchboard = "sw-1";
    r.recver_equip = "eq-b";
    r.recver_ip = "192.168.1.20";
    r.recver_switchboard = "sw-2";
    r.msg_type = "TT";
    r.msg_len = 1500;
    r.msg_period = 10;
    r.vlid = vlid;
    r.sender_port_type = 2;
    r.recver_port_type = 3;
    return r;
}

// An extension row keyed by its VL id. The receive UDP port is derived as 6000 + port, so
// extRow(..., 5) gives 6005, which ExtensionRowsMergeIntoTheSchedule checks on the merged route.
// The receive MAC is written in lower case; the merge test expects it back in upper case.
StructTTEExtScheduleElement extRow(const QString& vlid, unsigned slot, const QString& ip,
                                   const QString& sendMac, unsigned port) {
    StructTTEExtScheduleElement e;
    e.ext_slot_no = slot;
    e.ext_tte_ip = ip;
    e.ext_send_mac = sendMac;
    e.ext_recv_mac = "01:00:5e:00:00:01";
    e.ext_send_port = port;
    e.ext_send_ch = 1;
    e.ext_recv_udp_port = 6000 + port;
    e.ext_vlid = vlid;
    return e;
}

// A TT row. beport and betime default to 0; a frame with no VL id and a payload is the best-effort
// row of TTRowsPayloadsAndWhereTheTableEnds, and its beport 3 and betime 50 come back as written.
StructTTETTElement frame(const QString& vlid, const QByteArray& data, quint16 index, quint16 card,
                         quint16 beport = 0, quint16 betime = 0) {
    StructTTETTElement f;
    f.vlid = vlid;
    f.data = data;
    f.data_index = index;
    f.dataCardId = card;
    f.beport = beport;
    f.betime = betime;
    return f;
}

// An HG sample row. Card number, index and period are 32-bit here, which lets
// NegativeAndLargeValuesAreRefusedOnlyWhereTheRowUsesThem write 65537 and 3000000000 and check
// that they come back whole.
StructTTESampleElement sample(quint32 index, const QString& vlid, const QByteArray& data, quint32 card,
                              quint32 period) {
    StructTTESampleElement s;
    s.index = index;
    s.vlid = vlid;
    s.data = data;
    s.CardId = card;
    s.period = period;
    return s;
}

// Qt's debug output, collected while an object of this class lives.
class DebugCapture {
public:
    // The list is a function-local static shared by every instance, so it is cleared first:
    // otherwise lines from an earlier capture would be counted. The handler that was installed is
    // kept so the destructor can put it back.
    DebugCapture() {
        lines().clear();
        previous_ = qInstallMessageHandler(&DebugCapture::handler);
    }
    // Puts back the handler found at construction, so debug output after this object dies goes
    // where it went before.
    ~DebugCapture() { qInstallMessageHandler(previous_); }
    // A static list, because the handler is a plain function with no object to reach; construct
    // and destroy captures in strict nesting order, or the handler restored last wins.
    static QStringList& lines() {
        static QStringList l;
        return l;
    }

private:
    // Only debug messages are kept; warnings and other types are neither stored nor passed on to
    // the previous handler while the capture lives.
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtDebugMsg) lines() << text;
    }
    // The handler in place before this capture, restored by the destructor.
    QtMessageHandler previous_;
};

// Every test writes its workbooks into the table directory held by tables_, and reads log lines
// through log_, which lives as long as the test.
class WorkbookFormats : public ::testing::Test {
protected:
    // Without a valid table directory no write could succeed, so the test stops here rather than
    // failing later on each write.
    void SetUp() override { ASSERT_TRUE(tables_.isValid()); }
    // Each workbook a test leaves behind reads the same with its sheet cut
    // into pieces parsed on several threads.
    void TearDown() override { sameEitherWayIn(QFileInfo(path("x")).path()); }
    // A file name inside the table directory; TearDown asks for path("x") only to learn that
    // directory.
    QString path(const char* file) const { return tables_.path(file); }
    // Rows 2.. of a sheet written from rows, heading row included.
    bool write(const char* file, const XlsxRows& rows, XlsxStrings s = XlsxStrings::Shared) {
        // Writes rows as one sheet, the first row being the heading, with text cells stored as
        // shared or inline strings according to s.
        return tables_.write(file, rows, s);
    }

    // The table directory all workbooks of a test go into; tests call path() and write() rather
    // than naming files themselves.
    EsTableDir tables_{false};
    // Collects the readers' log lines for the whole test; tests clear it between phases so each
    // count covers one read.
    LogCapture log_;
};

// Runs each TEST_P twice, once per string storage, so a reader that handles only shared or only
// inline text fails one of the pair.
class BothStringModes : public WorkbookFormats, public ::testing::WithParamInterface<XlsxStrings> {};

// Names each instantiation after its string mode, so a failure says which storage broke.
std::string modeName(const ::testing::TestParamInfo<XlsxStrings>& info) {
    return info.param == XlsxStrings::Shared ? "SharedStrings" : "InlineStrings";
}

// ---------------------------------------------------------------- schedule

TEST_P(BothStringModes, ScheduleRowsCarryEveryColumn) {
    // Two routes that differ in index, VL id and sender IP, so a swapped or repeated row shows.
    const std::vector<StructTTEScheduleElement> routes{route(1, "0x0001", "10.0.0.1"),
                                                       route(2, "0x0002", "10.0.0.2")};
    // Written in the parameter's string mode, so every text column is read once as a shared string
    // and once inline.
    ASSERT_TRUE(tables_.writeSchedule(routes, GetParam()));

    StructTTESchedule s;
    // A stale count of 99 and three stale rows: after the read both must be exactly the two
    // routes, showing the reader replaces the list rather than appending.
    s.number = 99;
    s.schedule_list.resize(3);
    ASSERT_TRUE(ReadBaseScheduleFromFile(path("schedule.xlsx"), s));
    ASSERT_EQ(s.number, 2u);
    ASSERT_EQ(s.schedule_list.size(), 2u);
    for (size_t i = 0; i < routes.size(); ++i) {
        const StructTTEScheduleElement& got = s.schedule_list[i];
        const StructTTEScheduleElement& want = routes[i];
        EXPECT_EQ(got.index, want.index);
        EXPECT_EQ(got.business_type, want.business_type);
        EXPECT_EQ(got.udp_port, want.udp_port);
        EXPECT_EQ(got.sender_equip, want.sender_equip);
        EXPECT_EQ(got.sender_ip, want.sender_ip);
        EXPECT_EQ(got.sender_switchboard, want.sender_switchboard);
        EXPECT_EQ(got.recver_equip, want.recver_equip);
        EXPECT_EQ(got.recver_ip, want.recver_ip);
        EXPECT_EQ(got.recver_switchboard, want.recver_switchboard);
        EXPECT_EQ(got.msg_type, want.msg_type);
        // The length column is present and holds 1500, but the reader stores 60 for any length
        // cell that exists, as ScheduleConversions also shows.
        EXPECT_EQ(got.msg_len, 60) << "the length cell's value is not used";
        EXPECT_EQ(got.msg_period, want.msg_period);
        EXPECT_EQ(got.vlid, want.vlid);
        EXPECT_EQ(got.sender_port_type, want.sender_port_type);
        EXPECT_EQ(got.recver_port_type, want.recver_port_type);
        // The sender UDP port and the ext_ fields are set only by the merge with the extension
        // workbook; a base schedule read leaves them at their defaults.
        EXPECT_EQ(got.sender_udp_port, 0u);
        EXPECT_TRUE(got.ext_tte_ip.isEmpty());
        EXPECT_EQ(got.ext_send_port, 0u);
    }
    // The success line is the one the service logs after each schedule load.
    EXPECT_TRUE(log_.contains("MSG: [debug] success to load schedule.xlsx file.")) << log_.text();
}

// Cell contents that are not plain numbers in the number columns, and
// numbers in the text columns: each gives what the conversion gives.
TEST_F(WorkbookFormats, ScheduleConversions) {
    // Five routes, so rows[i] for i from 1 to 5 is route i, written to sheet row i + 1; rows[0] is
    // the heading.
    XlsxRows rows = scheduleSheet({route(1, "a", "ip"), route(2, "b", "ip"), route(3, "c", "ip"),
                                   route(4, "d", "ip"), route(5, "e", "ip")});
    // columns (1-based): 1 index, 3 udp port, 5 sender ip, 15 length, 16 period, 17 vl id, 18 port type
    rows[1][0] = XlsxCell("7");                   // number as text
    rows[1][2] = XlsxCell(2.5);                   // fraction rounds
    // A number in the text VL id column reads back as the text "17".
    rows[1][16] = XlsxCell(17);                   // number in a text column
    // 70000 into a 16-bit port keeps the low bits: 70000 & 0xFFFF is 4464.
    rows[2][2] = XlsxCell(70000);                 // 16-bit field keeps the low 16 bits
    rows[2][0] = XlsxCell("x7");                  // text that is not a number
    rows[2][14] = XlsxCell();                     // no length cell: length 0
    // -1 into the unsigned 16-bit port wraps to 0xFFFF.
    rows[3][2] = XlsxCell(-1);                    // negative into an unsigned field
    // A formula cell reads as its cached result, 20, not as its formula text.
    rows[3][15] = XlsxCell::formula("=4*5", 20);  // formula: its cached result
    // A formula with a text result reads as its cached text, here the sender IP 10.0.0.9.
    rows[3][4] = XlsxCell::textFormula("=\"10.0.\"&\"0.9\"", "10.0.0.9");
    // 1.4 in the sender port type column rounds down to 1.
    rows[4][17] = XlsxCell(1.4);
    rows[4][14] = XlsxCell::blank();  // an empty length cell still exists
    ASSERT_TRUE(write("schedule.xlsx", rows));

    // A fresh schedule: every result below comes from this one read of five rows.
    StructTTESchedule s;
    ASSERT_TRUE(ReadBaseScheduleFromFile(path("schedule.xlsx"), s));
    ASSERT_EQ(s.schedule_list.size(), 5u);
    EXPECT_EQ(s.schedule_list[0].index, 7u);
    EXPECT_EQ(s.schedule_list[0].udp_port, 3);
    EXPECT_EQ(s.schedule_list[0].vlid, "17");
    EXPECT_EQ(s.schedule_list[1].udp_port, 70000 & 0xFFFF);
    EXPECT_EQ(s.schedule_list[1].index, 0u);
    EXPECT_EQ(s.schedule_list[1].msg_len, 0);
    EXPECT_EQ(s.schedule_list[2].udp_port, 0xFFFF);
    EXPECT_EQ(s.schedule_list[2].msg_period, 20);
    EXPECT_EQ(s.schedule_list[2].sender_ip, "10.0.0.9");
    EXPECT_EQ(s.schedule_list[3].sender_port_type, 1);
    EXPECT_EQ(s.schedule_list[3].msg_len, 60);
}

// firstColumns(n) cuts every row, heading included, to its first n columns, so the sheet's used
// range is n columns wide.
TEST_F(WorkbookFormats, ScheduleColumnCountAndLoadFailures) {
    const XlsxRows full = scheduleSheet({route(1, "0x0001", "10.0.0.1")});
    const auto firstColumns = [&](size_t n) {
        XlsxRows rows = full;
        for (XlsxRow& r : rows) r.resize(n);
        return rows;
    };

    // 14 columns: refused.
    ASSERT_TRUE(write("schedule.xlsx", firstColumns(14)));
    // Prefilled with five rows and a count of 5, so the refusal must clear both, not just leave
    // them.
    StructTTESchedule s;
    s.number = 5;
    s.schedule_list.resize(5);
    // 14 columns are too few: the read fails, empties the list and logs one column line.
    EXPECT_FALSE(ReadBaseScheduleFromFile(path("schedule.xlsx"), s));
    EXPECT_TRUE(s.schedule_list.empty());
    EXPECT_EQ(s.number, 0u);
    EXPECT_EQ(log_.count("ERR: schedule column number not enough."), 1) << log_.text();

    // 15 columns: rows without the columns past 15.
    log_.clear();
    // 15 columns are enough; the columns past 15 read as empty or zero, and only msg_type and the
    // length, which is 60 since its cell exists, come from the row.
    ASSERT_TRUE(write("schedule.xlsx", firstColumns(15)));
    ASSERT_TRUE(ReadBaseScheduleFromFile(path("schedule.xlsx"), s));
    ASSERT_EQ(s.schedule_list.size(), 1u);
    EXPECT_EQ(s.schedule_list[0].msg_type, "TT");
    EXPECT_EQ(s.schedule_list[0].msg_len, 60);
    EXPECT_EQ(s.schedule_list[0].msg_period, 0);
    EXPECT_TRUE(s.schedule_list[0].vlid.isEmpty());
    EXPECT_EQ(s.schedule_list[0].sender_port_type, 0);
    EXPECT_EQ(s.schedule_list[0].recver_port_type, 0);
    EXPECT_FALSE(log_.contains("ERR:")) << log_.text();

    // Missing, or not a workbook: the column message, never the load message.
    for (const char* file : {"missing.xlsx", "garbage.xlsx"}) {
        // A missing file and a zip that holds no workbook parts both fail on the column check and
        // never log the load failure line.
        SCOPED_TRACE(file);
        if (QString(file) == "garbage.xlsx") {
            // A zip with one entry named x: a valid archive but not a workbook.
            ASSERT_TRUE(writeZip(path(file), {{"x", "y"}}));
        }
        log_.clear();
        // Refilled each round so that both failures must empty the list.
        s.schedule_list.resize(2);
        EXPECT_FALSE(ReadBaseScheduleFromFile(path(file), s));
        EXPECT_TRUE(s.schedule_list.empty());
        EXPECT_EQ(log_.count("ERR: schedule column number not enough."), 1) << log_.text();
        EXPECT_FALSE(log_.contains("failed to load schedule.xlsx")) << log_.text();
    }
}

TEST_F(WorkbookFormats, ScheduleRowsWithoutAValueAreSkipped) {
    // A row with no value in any column read is skipped with one line for all
    // of them; a range that does not begin at row 1 still ends at its last row.
    XlsxRows rows =
        scheduleSheet({route(1, "a", "ip"), route(2, "b", "ip"), route(3, "c", "ip"), route(4, "d", "ip")});
    // A row with no cells, skipped.
    rows[2] = XlsxRow{};                       // no cell at all
    // Nineteen blank but formatted cells, plus a value in column 8: still skipped, since column 8
    // holds no value any reader reads. Routes b and c go, leaving a and d, and one line counts
    // both.
    rows[3] = XlsxRow(19, XlsxCell::blank());  // formatted, empty
    rows[3][7] = XlsxCell("not read");         // a value only in a column no reader reads
    ASSERT_TRUE(write("schedule.xlsx", rows));
    StructTTESchedule s;
    ASSERT_TRUE(ReadBaseScheduleFromFile(path("schedule.xlsx"), s));
    ASSERT_EQ(s.number, 2u);
    EXPECT_EQ(s.schedule_list[0].vlid, "a");
    EXPECT_EQ(s.schedule_list[1].vlid, "d");
    EXPECT_EQ(log_.count(
                  "MSG: schedule.xlsx, sheet \"Sheet1\": 2 rows without a value in any column read, skipped"),
              1)
        << log_.text();

    // A row with any value is a route, as blank as the rest of it is.
    rows[2] = XlsxRow{XlsxCell(), XlsxCell("telemetry")};
    // The sheet written from row 2 on, without a heading row: rows 2 to 5 are a, the business-type
    // row, the skipped row and d, so the read gives three routes and ends at row 5.
    XlsxSheet noHeading;
    noHeading.firstRow = 2;  // used range A2:S5
    noHeading.rows = XlsxRows(rows.begin() + 1, rows.end());
    ASSERT_TRUE(writeXlsx(path("schedule.xlsx"), {noHeading}));
    log_.clear();
    ASSERT_TRUE(ReadBaseScheduleFromFile(path("schedule.xlsx"), s));
    ASSERT_EQ(s.number, 3u);
    EXPECT_TRUE(s.schedule_list[1].vlid.isEmpty());
    EXPECT_EQ(s.schedule_list[1].business_type, "telemetry");
    EXPECT_EQ(s.schedule_list[1].msg_len, 0);
    EXPECT_EQ(s.schedule_list[2].vlid, "d");
    EXPECT_EQ(log_.count("rows without a value in any column read, skipped"), 1) << log_.text();
}

// A row whose every cell holds an empty text (a cell written with "" in it,
// shared or inline) holds no value: the schedule and HG readers skip it, it
// ends the TT table and the card configuration, and the extension reader
// keeps it under the empty VL id.
TEST_F(WorkbookFormats, ARowOfEmptyTextsHoldsNoValue) {
    // Sheet XML built by hand: row 1 refers to shared string 1 in every column; row 3 alternates
    // the empty shared string 0 in odd columns with an empty inline text in even ones; rows 2 and
    // 4 hold their row number as a number in each of the 19 columns.
    QByteArray rows = "<dimension ref=\"A1:S4\"/><sheetData>";
    for (int r = 1; r <= 4; ++r) {
        const QByteArray n = QByteArray::number(r);
        rows += "<row r=\"" + n + "\">";
        for (int c = 0; c < 19; ++c) {
            // Column letters from 'A' + c, which holds because 19 columns stay within A to S.
            const QByteArray ref = QByteArray(1, static_cast<char>('A' + c)) + n;
            if (r == 1)
                rows += "<c r=\"" + ref + "\" t=\"s\"><v>1</v></c>";  // a heading
            else if (r == 3 && c % 2)
                rows += "<c r=\"" + ref + "\" t=\"s\"><v>0</v></c>";  // the empty shared string
            else if (r == 3)
                rows += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t></t></is></c>";
            else
                rows += "<c r=\"" + ref + "\"><v>" + n + "</v></c>";
        }
        rows += "</row>";
    }
    // Shared string 0 is empty and 1 is the heading text, matching the indices the rows refer to.
    const auto package = minimalPackage(rows + "</sheetData>", "<sst><si><t/></si><si><t>h</t></si></sst>");
    // One package under all four names, so each reader sees the same rows 2 to 4.
    for (const char* file : {"schedule.xlsx", "ext.xlsx", "tt.xlsx", "hg.xlsx"})
        ASSERT_TRUE(writeZip(path(file), package));

    // The schedule reader keeps rows 2 and 4, whose VL id column holds "2" and "4", and counts row
    // 3 as skipped.
    StructTTESchedule s;
    ASSERT_TRUE(ReadBaseScheduleFromFile(path("schedule.xlsx"), s));
    ASSERT_EQ(s.number, 2u);
    EXPECT_EQ(s.schedule_list[0].vlid, "2");
    EXPECT_EQ(s.schedule_list[1].vlid, "4");
    EXPECT_EQ(log_.count("MSG: schedule.xlsx, sheet \"Sheet1\": 1 rows without a value in any column read, "
                         "skipped"),
              1)
        << log_.text();

    // The HG reader also skips row 3, keeping the samples whose index is 2 and 4.
    StructTTESampleData hg;
    ReadHGFromFile(path("hg.xlsx"), hg);
    ASSERT_EQ(hg.number, 2u);
    EXPECT_EQ(hg.data_list[0].index, 2u);
    EXPECT_EQ(hg.data_list[1].index, 4u);

    // The TT reader stops at row 3, so only row 2 is read.
    StructTTETTData tt;
    ReadTTFromFile(path("tt.xlsx"), tt);
    ASSERT_EQ(tt.number, 1u);
    EXPECT_EQ(tt.schedule_list[0].vlid, "2");

    // The extension reader keeps row 3 under the empty VL id, next to "2" and "4", with slot 0 and
    // an empty IP.
    QMap<QString, StructTTEExtScheduleElement> ext;
    {
        // The extension reader writes a debug line for each cell; this capture keeps them off the
        // test output.
        const DebugCapture quiet;
        ASSERT_TRUE(ReadExtScheduleFromFile(path("ext.xlsx"), ext, s));
    }
    EXPECT_EQ(ext.keys(), (QStringList{"", "2", "4"}));
    EXPECT_EQ(ext.value("").ext_slot_no, 0u);
    EXPECT_TRUE(ext.value("").ext_tte_ip.isEmpty());

    // The card configuration, read from the same sheet, ends at row 3 and gives one card whose IP
    // is "2".
    std::vector<StructTTECardElement> cards;
    ASSERT_TRUE(load_card_config(path("ext.xlsx"), cards));
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].ip, "2");
    EXPECT_EQ(log_.count("ERR:"), 0) << log_.text();
}

TEST_F(WorkbookFormats, ADimensionFarBeyondTheCellsStopsAtTheLastCell) {
    // A heading in the last column, and a dimension that claims every cell
    // of the sheet: the readers visit only what exists.
    XlsxRows rows = scheduleSheet({route(1, "a", "ip"), route(2, "b", "ip")});
    // The heading is widened to the last column the workbook format allows, with text in that last
    // cell, so the used range spans every column.
    rows[0].resize(wbook::kMaxColumns);
    rows[0].back() = XlsxCell("far");
    ASSERT_TRUE(write("schedule.xlsx", rows));
    // The test checks the writer's dimension first, so the replace below cannot silently match
    // nothing.
    QByteArray sheet = readZipEntry(path("schedule.xlsx"), "xl/worksheets/sheet1.xml");
    ASSERT_TRUE(sheet.contains("<dimension ref=\"A1:XFD3\"/>"));
    // The sheet now claims every row as well; only three rows exist, and the readers must visit
    // those alone.
    sheet.replace("<dimension ref=\"A1:XFD3\"/>", "<dimension ref=\"A1:XFD1048576\"/>");
    ASSERT_TRUE(replaceZipEntry(path("schedule.xlsx"), "xl/worksheets/sheet1.xml", sheet));

    StructTTESchedule s;
    ASSERT_TRUE(ReadBaseScheduleFromFile(path("schedule.xlsx"), s));
    ASSERT_EQ(s.number, 2u);
    EXPECT_EQ(s.schedule_list[1].vlid, "b");
    EXPECT_EQ(s.schedule_list[1].recver_port_type, 3);
}

TEST_F(WorkbookFormats, TwoCellsAtOppositeCornersAreReadQuickly) {
    // A1:XFD1048576 holds 17 billion positions; a row loop must not visit them.
    ASSERT_TRUE(
        writeZip(path("ext.xlsx"),
                 minimalPackage("<sheetData><row r=\"1\"><c r=\"XFD1\"><v>1</v></c></row>"
                                "<row r=\"1048576\"><c r=\"I1048576\" t=\"inlineStr\"><is><t>0x0009</t>"
                                "</is></c></row></sheetData>")));
    // One cell at the top-right corner and one at the bottom-left area; a read that walked the
    // claimed range would visit about 17 billion positions.
    QMap<QString, StructTTEExtScheduleElement> ext;
    StructTTESchedule none;
    // One debug line: the extension reader visited the one data cell, not every position of the
    // range between.
    DebugCapture debug;
    ASSERT_TRUE(ReadExtScheduleFromFile(path("ext.xlsx"), ext, none));
    EXPECT_EQ(ext.keys(), (QStringList{"", "0x0009"}));
    EXPECT_EQ(debug.lines().size(), 1);
}

TEST_F(WorkbookFormats, NegativeAndLargeValuesAreRefusedOnlyWhereTheRowUsesThem) {
    // A negative schedule period would be an enormous sleep; it only paces the
    // VL's TT frames, so the route stays. 2^31 and more is no negative number.
    XlsxRows sched = scheduleSheet({route(1, "a", "ip"), route(2, "b", "ip"), route(3, "c", "ip")});
    // Route 2's period, sheet cell P3, is -5: the route is kept with period 0 and period_refused
    // set, with one ERR line naming the cell.
    sched[2][15] = XlsxCell(-5);
    // Route 3's period and index are 3000000000, not negative: the index keeps all 32 bits, the
    // 16-bit period keeps 3000000000 % 65536, which is 24064.
    sched[3][15] = XlsxCell(3000000000LL);
    sched[3][0] = XlsxCell(3000000000LL);
    ASSERT_TRUE(write("schedule.xlsx", sched));
    StructTTESchedule s;
    ASSERT_TRUE(ReadBaseScheduleFromFile(path("schedule.xlsx"), s));
    ASSERT_EQ(s.number, 3u);
    EXPECT_EQ(s.schedule_list[1].vlid, "b");
    EXPECT_EQ(s.schedule_list[1].msg_period, 0);
    EXPECT_TRUE(s.schedule_list[1].period_refused) << "the TT sender must not send it back-to-back";
    EXPECT_FALSE(s.schedule_list[0].period_refused);
    EXPECT_FALSE(s.schedule_list[2].period_refused);
    EXPECT_EQ(s.schedule_list[1].sender_ip, "ip");
    EXPECT_EQ(s.schedule_list[2].index, 3000000000u);
    EXPECT_EQ(s.schedule_list[2].msg_period, 3000000000u % 65536);
    EXPECT_EQ(log_.count("ERR: schedule.xlsx, sheet \"Sheet1\", row 3, cell P3, period -5 below 0, not used: "
                         "the route is kept with period 0"),
              1)
        << log_.text();
    EXPECT_EQ(log_.count("ERR:"), 1) << log_.text();

    // Column 7 paces only best-effort rows.
    {
        // Rows 2 to 6: a VL row with beport 0, then four rows with beport 1, one of them with a VL
        // id. Column 7 is set on rows 2, 3, 5 and 6.
        XlsxRows tt = ttSheet({frame("0x0001", bytes({1}), 1, 1), frame("", bytes({2}), 2, 1, 1, 0),
                               frame("", bytes({3}), 3, 1, 1, 20), frame("0xF1", bytes({4}), 4, 1, 1, 0),
                               frame("", bytes({5}), 5, 1, 1, 0)});
        // -7 on the VL row with beport 0 is not refused: that row is kept.
        tt[1][6] = XlsxCell(-7);
        // -100 on row 3 skips that row, data 3 staying as the second frame.
        tt[2][6] = XlsxCell(-100);
        // -3000000000 on row 5, the row with VL id 0xF1, is refused as a best-effort period and
        // the row skipped.
        tt[4][6] = XlsxCell(-3000000000LL);
        tt[5][6] = XlsxCell(3000000000LL);
        ASSERT_TRUE(write("tt.xlsx", tt));
    }
    log_.clear();
    StructTTETTData tt;
    ReadTTFromFile(path("tt.xlsx"), tt);
    ASSERT_EQ(tt.number, 3u);
    EXPECT_EQ(tt.schedule_list[0].vlid, "0x0001");
    EXPECT_EQ(tt.schedule_list[1].data, bytes({3}));
    EXPECT_EQ(tt.schedule_list[2].data, bytes({5}));
    EXPECT_EQ(tt.schedule_list[2].betime, 3000000000u % 65536);
    EXPECT_EQ(
        log_.count(
            "ERR: tt.xlsx, sheet \"Sheet1\", row 3, cell G3, best-effort period -100 below 0, row skipped"),
        1)
        << log_.text();
    EXPECT_EQ(
        log_.count("ERR: tt.xlsx, sheet \"Sheet1\", row 5, cell G5, best-effort period -3000000000 below 0, "
                   "row skipped"),
        1)
        << log_.text();
    EXPECT_EQ(log_.count("ERR:"), 2) << log_.text();

    // HG: every row is paced by its own period. A card number is 32 bits wide.
    XlsxRows hg = hgSheet({sample(1, "v1", bytes({1}), 1, 10), sample(2, "v2", bytes({2}), 65537, 10),
                           sample(3000000000u, "v3", bytes({3}), 1, 3000000000u)});
    hg[1][4] = XlsxCell(-1);
    ASSERT_TRUE(write("hg.xlsx", hg));
    log_.clear();
    StructTTESampleData samples;
    ReadHGFromFile(path("hg.xlsx"), samples);
    ASSERT_EQ(samples.number, 2u);
    EXPECT_EQ(samples.data_list[0].vlid, "v2");
    EXPECT_EQ(samples.data_list[0].CardId, 65537u);
    EXPECT_EQ(samples.data_list[1].index, 3000000000u);
    EXPECT_EQ(samples.data_list[1].period, 3000000000u);
    EXPECT_EQ(log_.count("ERR: hg.xlsx, sheet \"Sheet1\", row 2, cell E2, period -1 below 0, row skipped"), 1)
        << log_.text();
    EXPECT_EQ(log_.count("ERR:"), 1) << log_.text();
}

// A formula saved without its result reads as empty, and says so.
TEST_F(WorkbookFormats, FormulaWithoutAComputedValueIsNamed) {
    // Cell E2 holds a formula with no cached value: the period reads as 0, the sample is kept, and
    // one ERR line names the cell.
    ASSERT_TRUE(writeZip(
        path("hg.xlsx"),
        minimalPackage("<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>index</t></is></c></row>"
                       "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" t=\"inlineStr\"><is><t>v</t>"
                       "</is></c><c r=\"C2\" t=\"inlineStr\"><is><t>01</t></is></c><c r=\"D2\"><v>1</v></c>"
                       "<c r=\"E2\"><f>A2*10</f></c></row></sheetData>")));
    StructTTESampleData samples;
    ReadHGFromFile(path("hg.xlsx"), samples);
    ASSERT_EQ(samples.number, 1u);
    EXPECT_EQ(samples.data_list[0].period, 0u);
    EXPECT_EQ(log_.count("ERR: hg.xlsx, sheet \"Sheet1\", row 2, cell E2, formula without a computed value, "
                         "read as empty"),
              1)
        << log_.text();
}

// Formatted empty ranges are rows of the sheet but hold nothing to read.
TEST_F(WorkbookFormats, HGRowsWithoutAValueAreSkipped) {
    XlsxRows rows = hgSheet({sample(1, "v1", bytes({1}), 1, 10), sample(2, "v2", bytes({2}), 1, 10)});
    // 2001 rows: the heading, two samples and 1998 formatted blank rows, all skipped with one MSG
    // line that counts them.
    rows.resize(2001, XlsxRow(5, XlsxCell::blank()));  // a border on A2:E2001, two rows filled
    ASSERT_TRUE(write("hg.xlsx", rows));
    StructTTESampleData samples;
    ReadHGFromFile(path("hg.xlsx"), samples);
    ASSERT_EQ(samples.number, 2u);
    EXPECT_EQ(samples.data_list[1].vlid, "v2");
    EXPECT_EQ(
        log_.count("MSG: hg.xlsx, sheet \"Sheet1\": 1998 rows without a value in any column read, skipped"),
        1)
        << log_.text();

    // One cell at the last row of a sheet is one row, not a million.
    XlsxSheet last;
    // One cell in the sheet's last row: the reader visits rows 2 to the last; all but the last are
    // empty and counted in one line, not read one by one from cells.
    last.firstRow = wbook::kMaxRows;
    // Column A holds the index, so the one sample read has index 7.
    last.rows = {{XlsxCell(7)}};
    ASSERT_TRUE(writeXlsx(path("hg.xlsx"), {last}));
    log_.clear();
    ReadHGFromFile(path("hg.xlsx"), samples);
    ASSERT_EQ(samples.number, 1u);
    EXPECT_EQ(samples.data_list[0].index, 7u);
    EXPECT_EQ(log_.count(
                  "MSG: hg.xlsx, sheet \"Sheet1\": 1048574 rows without a value in any column read, skipped"),
              1)
        << log_.text();
}

// --------------------------------------------------------------- extension

// VL ids are exact texts: rows that differ only in letter case are two VLs,
// and a schedule row merges only the extension row of its own id.
TEST_F(WorkbookFormats, ExtensionRowsMergeByTheExactVlId) {
    // Route VL ids 0x00AB and 0x00Ab, extension ids 0x00AB and 0x00ab: only route 1 finds its
    // extension row, so one VL is counted as found.
    ASSERT_TRUE(tables_.writeSchedule({route(1, "0x00AB", "10.0.0.1"), route(2, "0x00Ab", "10.0.0.1")}));
    ASSERT_TRUE(tables_.writeExt({extRow("0x00AB", 1, "10.0.0.1", "02:00:00:00:00:01", 3),
                                  extRow("0x00ab", 2, "10.0.0.2", "02:00:00:00:00:02", 4)}));
    QMap<QString, StructTTEExtScheduleElement> map;
    StructTTESchedule s;
    ReadScheduleFromFile(path("schedule.xlsx"), path("ext.xlsx"), map, s);
    EXPECT_EQ(map.keys(), (QStringList{"0x00AB", "0x00ab"}));
    EXPECT_EQ(map.value("0x00ab").ext_send_port, 4u);
    ASSERT_EQ(s.schedule_list.size(), 2u);
    EXPECT_EQ(s.schedule_list[0].ext_send_port, 3u);
    EXPECT_EQ(s.schedule_list[0].ext_vlid, "0x00AB");
    EXPECT_TRUE(s.schedule_list[1].ext_vlid.isEmpty());
    EXPECT_EQ(s.schedule_list[1].ext_send_port, 0u);
    EXPECT_EQ(log_.count("MSG: found ExtSchedule found_ext_vl_number[1]."), 1) << log_.text();
}

// Cells outside the used range that the sheet declares are not read, however
// many exist there.
TEST_F(WorkbookFormats, CellsPastTheUsedRangeAreNotRead) {
    // Rows 2 to 4 each hold its column number in columns 1 to 19, so a read value names its
    // column.
    QByteArray rows;
    rows += "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>h</t></is></c></row>";
    for (int r = 2; r <= 4; ++r) {
        rows += QStringLiteral("<row r=\"%1\">").arg(r).toUtf8();
        for (int c = 1; c <= 19; ++c)
            rows +=
                QStringLiteral("<c r=\"%1%2\"><v>%3</v></c>").arg(QChar('A' + c - 1)).arg(r).arg(c).toUtf8();
        rows += "</row>";
    }
    // Used range A1:R3: row 4 and column S lie outside it.
    ASSERT_TRUE(writeZip(path("schedule.xlsx"),
                         minimalPackage("<dimension ref=\"A1:R3\"/><sheetData>" + rows + "</sheetData>")));
    StructTTESchedule s;
    ASSERT_TRUE(ReadBaseScheduleFromFile(path("schedule.xlsx"), s));
    ASSERT_EQ(s.number, 2u);
    EXPECT_EQ(s.schedule_list[1].sender_port_type, 18);
    EXPECT_EQ(s.schedule_list[1].recver_port_type, 0);
}

TEST_F(WorkbookFormats, ExtensionReceivePortOutside16Bits) {
    // The frame carries the receive UDP port in 16 bits: a larger one is not cut down.
    std::vector<StructTTEExtScheduleElement> rows{extRow("0x0001", 1, "10.0.0.1", "aa:bb:cc:dd:ee:ff", 1),
                                                  extRow("0x0002", 1, "10.0.0.1", "aa:bb:cc:dd:ee:ff", 2)};
    // 73617 does not fit 16 bits and is dropped to 0 with one ERR line; 65535, the top of the
    // range, is kept.
    rows[0].ext_recv_udp_port = 73617;
    rows[1].ext_recv_udp_port = 65535;
    ASSERT_TRUE(tables_.writeExt(rows));
    QMap<QString, StructTTEExtScheduleElement> ext;
    StructTTESchedule none;
    ASSERT_TRUE(ReadExtScheduleFromFile(path("ext.xlsx"), ext, none));
    EXPECT_EQ(ext.value("0x0001").ext_recv_udp_port, 0u);
    EXPECT_EQ(ext.value("0x0002").ext_recv_udp_port, 65535u);
    EXPECT_EQ(
        log_.count("ERR: ext.xlsx, sheet \"Sheet1\", row 2, cell H2, receive UDP port 73617 outside 0 to "
                   "65535, not used"),
        1)
        << log_.text();
    EXPECT_EQ(log_.count("ERR:"), 1) << log_.text();
}

// The same fault in row after row: the first few rows are named, then one
// line gives how many more there were, once per sheet and load; the lines
// no longer cost the load its time.
TEST_F(WorkbookFormats, ManyBadRowsAreNamedAFewTimesThenCounted) {
    // Every row has receive port 70000, so each raises the same fault.
    constexpr int kRows = 64466;
    std::vector<StructTTEExtScheduleElement> rows;
    for (int i = 0; i < kRows; ++i) {
        // Each VL id is the row number in five hex digits, so every row is a distinct key and the
        // map ends with kRows entries.
        rows.push_back(
            extRow(QString("0x%1").arg(i, 5, 16, QLatin1Char('0')), 1, "10.0.0.1", "aa:bb:cc:dd:ee:ff", 1));
        rows.back().ext_recv_udp_port = 70000;
    }
    ASSERT_TRUE(tables_.writeExt(rows));
    // One debug line per cell is the extension reader's own output: not here.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // Two loads check that the few named lines and the count line come once per load, not once per
    // process.
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        log_.clear();
        QMap<QString, StructTTEExtScheduleElement> ext;
        StructTTESchedule none;
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(ReadExtScheduleFromFile(path("ext.xlsx"), ext, none));
        const qint64 ms = timer.elapsed();
        std::printf("[ measure  ] %d rows with a bad receive port read in %lld ms\n", kRows,
                    static_cast<long long>(ms));
        EXPECT_EQ(ext.size(), kRows);
        const int named = log_.count("receive UDP port 70000 outside 0 to 65535, not used");
        EXPECT_GE(named, 1) << log_.text();
        EXPECT_LE(named, 5) << log_.text();
        EXPECT_EQ(log_.count("ERR: ext.xlsx, sheet \"Sheet1\", row 2, cell H2, receive UDP port 70000"), 1)
            << log_.text();
        // The count line gives the rows not named: with three named, 64463 more.
        EXPECT_EQ(log_.count("ERR: ext.xlsx, sheet \"Sheet1\": " + std::to_string(kRows - named) +
                             " more lines about its rows left out"),
                  1)
            << log_.text();
        // The lines were what cost the time; their count is checked above, so
        // the time is only printed (a loaded machine stretches it anyway).
        EXPECT_EQ(log_.count("ERR:"), named + 1) << log_.text();
    }
    qInstallMessageHandler(previous);
}

// Three routes and four extension rows, written in the parameter's string mode.
TEST_P(BothStringModes, ExtensionRowsMergeIntoTheSchedule) {
    ASSERT_TRUE(tables_.writeSchedule(
        {route(1, "0x0001", "10.0.0.1"), route(2, "0x0002", "10.0.0.1"), route(3, "0x0009", "10.0.0.2")},
        GetParam()));
    std::vector<StructTTEExtScheduleElement> ext{
        extRow("0x0001", 0, "10.0.0.1", "aa:bb:cc:dd:ee:ff", 3),
        extRow("0x0002", 0, "10.0.0.1", "02:00:00:00:00:01", 4),
        extRow("0x0001", 1, "10.0.0.7", "02:00:00:00:00:02", 5),  // same VL id: this row wins
        extRow("", 2, "10.0.0.8", "02:00:00:00:00:03", 6),        // no VL id: stored under ""
    };
    ASSERT_TRUE(tables_.writeExt(ext, GetParam()));

    QMap<QString, StructTTEExtScheduleElement> map;
    // A stale entry: the read must replace the map, so it is gone afterwards.
    map.insert("stale", StructTTEExtScheduleElement());
    StructTTESchedule s;
    // Captures the extension reader's per-cell debug lines, counted at the end.
    DebugCapture debug;
    ReadScheduleFromFile(path("schedule.xlsx"), path("ext.xlsx"), map, s);

    ASSERT_EQ(map.size(), 3);
    EXPECT_FALSE(map.contains("stale"));
    EXPECT_TRUE(map.contains(""));
    // Two rows share VL id 0x0001; the later row, send port 5, wins.
    EXPECT_EQ(map["0x0001"].ext_send_port, 5u);
    EXPECT_EQ(map["0x0001"].ext_send_mac, "02:00:00:00:00:02");
    EXPECT_EQ(map["0x0002"].ext_send_mac, "02:00:00:00:00:01");
    // The receive MAC was written in lower case and comes back upper case.
    EXPECT_EQ(map["0x0002"].ext_recv_mac, "01:00:5E:00:00:01");

    ASSERT_EQ(s.schedule_list.size(), 3u);
    const StructTTEScheduleElement& r1 = s.schedule_list[0];
    // The merged route takes each ext_ field from the winning 0x0001 row, its receive port 6000 +
    // 5.
    EXPECT_EQ(r1.ext_slot_no, 1u);
    EXPECT_EQ(r1.ext_tte_ip, "10.0.0.7");
    EXPECT_EQ(r1.ext_send_mac, "02:00:00:00:00:02");
    EXPECT_EQ(r1.ext_send_port, 5u);
    EXPECT_EQ(r1.ext_send_ch, 1u);
    EXPECT_EQ(r1.ext_recv_mac, "01:00:5E:00:00:01");
    EXPECT_EQ(r1.ext_recv_udp_port, 6005u);
    EXPECT_EQ(r1.ext_vlid, "0x0001");
    EXPECT_EQ(s.schedule_list[1].ext_send_port, 4u);
    EXPECT_TRUE(s.schedule_list[2].ext_vlid.isEmpty());  // no extension row
    EXPECT_EQ(s.schedule_list[2].ext_send_port, 0u);

    EXPECT_EQ(log_.count("MSG: found ExtSchedule info vlid[0x0001]."), 1) << log_.text();
    EXPECT_EQ(log_.count("MSG: found ExtSchedule info vlid[0x0002]."), 1);
    EXPECT_EQ(log_.count("MSG: found ExtSchedule found_ext_vl_number[2]."), 1);
    for (const char* line :
         {"MSG: ReadBaseScheduleFromFile success.", "MSG: ReadExtScheduleFromFile success.",
          "MSG: ReadScheduleFromFile success.", "MSG: [debug] success to load ext.xlsx file."})
        EXPECT_EQ(log_.count(line), 1) << line;

    // Every existing cell of the data rows goes to Qt's debug output, named cell (1,1).
    const int cells = 4 * 9 - 1;  // the row without a VL id has no column-9 cell
    EXPECT_EQ(debug.lines().size(), cells);
    // Every line names cell (1,1), whatever cell it shows, so the test finds lines by value.
    EXPECT_TRUE(debug.lines().contains("[debug] cell(1,1) is  QVariant(double, 1)"));
    EXPECT_TRUE(debug.lines().contains("[debug] cell(1,1) is  QVariant(QString, \"aa:bb:cc:dd:ee:ff\")"))
        << debug.lines().join('\n').toStdString();
}

TEST_F(WorkbookFormats, ExtensionFailuresAndTheirEffectOnTheSchedule) {
    ASSERT_TRUE(tables_.writeSchedule({route(1, "0x0001", "10.0.0.1")}));
    QMap<QString, StructTTEExtScheduleElement> map;
    map.insert("kept", StructTTEExtScheduleElement());

    // The schedule fails: the extension workbook is not read, the map keeps its rows.
    StructTTESchedule s;
    // With no schedule, the extension file is neither read nor logged, and the map keeps its
    // entry.
    ReadScheduleFromFile(path("missing.xlsx"), path("ext.xlsx"), map, s);
    EXPECT_TRUE(s.schedule_list.empty());
    EXPECT_TRUE(map.contains("kept"));
    EXPECT_EQ(log_.count("ERR: ReadBaseScheduleFromFile fail."), 1) << log_.text();
    EXPECT_FALSE(log_.contains("ext.xlsx"));
    EXPECT_FALSE(log_.contains("ReadExtScheduleFromFile"));

    // The extension fails: rows stay without extension fields, the map is empty.
    const std::vector<std::pair<const char*, std::function<void()>>> failures{
        {"missing", [] {}},
        {"eight columns",
         [&] {
             XlsxRows rows = extSheet({extRow("0x0001", 0, "10.0.0.1", "aa", 1)});
             for (XlsxRow& r : rows) r.resize(8);
             ASSERT_TRUE(write("ext.xlsx", rows));
         }},
    };
    for (const auto& [name, make] : failures) {
        SCOPED_TRACE(name);
        make();
        log_.clear();
        // Refilled each round, since each failure must clear the map.
        map.insert("kept", StructTTEExtScheduleElement());
        // The schedule part succeeds: its one route stays, with empty ext_ fields.
        ReadScheduleFromFile(path("schedule.xlsx"), path("ext.xlsx"), map, s);
        ASSERT_EQ(s.schedule_list.size(), 1u);
        EXPECT_TRUE(s.schedule_list[0].ext_vlid.isEmpty());
        EXPECT_TRUE(map.isEmpty());
        EXPECT_EQ(log_.count("ERR: ext column number not enough."), 1) << log_.text();
        EXPECT_FALSE(log_.contains("failed to load ext.xlsx"));
        EXPECT_EQ(log_.count("MSG: ReadBaseScheduleFromFile success."), 1);
        EXPECT_EQ(log_.count("ERR: ReadExtScheduleFromFile fail."), 1);
        EXPECT_FALSE(log_.contains("ReadScheduleFromFile success."));
    }

    // An extension workbook but no schedule rows: the map is built, nothing merged.
    ASSERT_TRUE(tables_.writeExt({extRow("0x0001", 0, "10.0.0.1", "aa", 1)}));
    log_.clear();
    // An empty schedule: the map is built from the one extension row and no VL is found.
    StructTTESchedule empty;
    ASSERT_TRUE(ReadExtScheduleFromFile(path("ext.xlsx"), map, empty));
    EXPECT_EQ(map.size(), 1);
    EXPECT_EQ(log_.count("MSG: found ExtSchedule found_ext_vl_number[0]."), 1) << log_.text();
}

// ---------------------------------------------------------------------- TT

TEST_P(BothStringModes, TTRowsPayloadsAndWhereTheTableEnds) {
    // Frames 1 to 4 are read; frame 5, with no VL id and no payload, ends the table, so frame 6 is
    // never reached.
    XlsxRows rows = ttSheet({
        frame("0x0001", bytes({1, 2, 0x0A}), 1, 2),
        frame("", bytes({0xAB}), 2, 1, 3, 50),  // best-effort row: no VL id
        frame("0x0002", {}, 3, 1),              // a VL id without payload is taken
        frame("0x0003", bytes({9}), 4, 1),
        frame("", {}, 5, 1),  // neither: the table ends here
        frame("0x0004", bytes({7}), 6, 1),
    });
    // The payload as text with spaces and a lower-case hex digit decodes to the same three bytes.
    rows[1][1] = XlsxCell("01 02 0a");
    // Dropping 0 and x's non-hex x leaves the digits 00102; taking pairs from the end gives 02, 01
    // and a lone 0, that is bytes 0, 1, 2.
    rows[4][1] = XlsxCell("0x0102");   // as hex decoding reads it: "0" "x" skipped, pairs from the end
    rows[4][2] = XlsxCell("ignored");  // column 3 is not read
    ASSERT_TRUE(write("tt.xlsx", rows, GetParam()));

    StructTTETTData tt;
    // Seven stale rows and a count of 7, which the read must replace with four.
    tt.number = 7;
    tt.schedule_list.resize(7);
    ReadTTFromFile(path("tt.xlsx"), tt);
    ASSERT_EQ(tt.number, 4u);
    ASSERT_EQ(tt.schedule_list.size(), 4u);
    const StructTTETTElement& a = tt.schedule_list[0];
    EXPECT_EQ(a.vlid, "0x0001");
    EXPECT_EQ(a.data, bytes({1, 2, 0x0A}));
    EXPECT_EQ(a.data_index, 1);
    EXPECT_EQ(a.dataCardId, 2);
    EXPECT_EQ(a.data_type, 0);
    const StructTTETTElement& be = tt.schedule_list[1];
    EXPECT_TRUE(be.vlid.isEmpty());
    EXPECT_EQ(be.data, bytes({0xAB}));
    EXPECT_EQ(be.beport, 3);
    EXPECT_EQ(be.betime, 50);
    EXPECT_TRUE(tt.schedule_list[2].data.isEmpty());
    EXPECT_EQ(tt.schedule_list[3].data, bytes({0, 1, 2}));
    EXPECT_TRUE(log_.contains("MSG: [debug] success to load tt.xlsx file."));
}

// The table ends on the first row without a VL id and without payload bytes:
// a payload text that decodes to nothing is no payload.
TEST_F(WorkbookFormats, TTTableEndsOnTheDecodedPayload) {
    XlsxRows rows = ttSheet(
        {frame("0x0001", bytes({1}), 1, 1), frame("", bytes({2}), 2, 1), frame("0x0002", bytes({3}), 3, 1)});
    // The best-effort frame's payload "zz" decodes to nothing; with no VL id either, row 3 ends
    // the table and only row 2 is read.
    rows[2][1] = XlsxCell("zz");
    ASSERT_TRUE(write("tt.xlsx", rows));
    StructTTETTData tt;
    ReadTTFromFile(path("tt.xlsx"), tt);
    ASSERT_EQ(tt.number, 1u);
    EXPECT_EQ(tt.schedule_list[0].vlid, "0x0001");
}

TEST_F(WorkbookFormats, PayloadText) {
    // Non-hex characters are dropped and pairs taken from the end: "0x01 0x02" keeps 001002,
    // giving 00, 10, 02; "123" gives 23 then a lone 1, so 01, 23.
    const std::pair<const char*, QByteArray> cases[] = {
        {"01 02 0A", bytes({1, 2, 0x0A})},
        {"01020a", bytes({1, 2, 0x0A})},
        {" 0 1 0 2 ", bytes({1, 2})},
        {"0x01 0x02", bytes({0, 0x10, 2})},
        {"123", bytes({1, 0x23})},
        {"zz", QByteArray()},
        {"", QByteArray()},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(workbooks::payloadFromText(QString(text)).toHex(), want.toHex()) << text;
}

// ---------------------------------------------------------------------- HG

TEST_P(BothStringModes, HGRowsAndEmptyCells) {
    // Four samples, each in a sheet row from 2 to 5.
    XlsxRows rows =
        hgSheet({sample(1, "0x0101", bytes({0x10, 0x20}), 1, 100), sample(2, "0x0102", bytes({0x30}), 2, 200),
                 sample(3, "x", bytes({1}), 1, 5), sample(4, "y", bytes({2}), 1, 5)});
    // A blank VL id cell keeps only sample 2's index, the rest of its fields left empty or zero.
    rows[2][1] = XlsxCell::blank();  // an empty VL id cell ends the row
    // Sample 3's row is emptied and skipped, so sample 4 becomes the third result.
    rows[3] = XlsxRow{};             // a blank row is skipped
    // The card number as the text "3" is read as 3.
    rows[4][3] = XlsxCell("3");      // card number as text
    ASSERT_TRUE(write("hg.xlsx", rows, GetParam()));

    StructTTESampleData samples;
    // Nine stale entries, which the read must replace with three.
    samples.data_list.resize(9);
    ReadHGFromFile(path("hg.xlsx"), samples);
    ASSERT_EQ(samples.number, 3u);
    ASSERT_EQ(samples.data_list.size(), 3u);
    const StructTTESampleElement& a = samples.data_list[0];
    EXPECT_EQ(a.index, 1u);
    EXPECT_EQ(a.vlid, "0x0101");
    EXPECT_EQ(a.data, bytes({0x10, 0x20}));
    EXPECT_EQ(a.CardId, 1u);
    EXPECT_EQ(a.period, 100u);
    const StructTTESampleElement& cut = samples.data_list[1];
    EXPECT_EQ(cut.index, 2u);
    EXPECT_TRUE(cut.vlid.isEmpty());
    EXPECT_TRUE(cut.data.isEmpty());
    EXPECT_EQ(cut.CardId, 0u);
    EXPECT_EQ(cut.period, 0u);
    EXPECT_EQ(samples.data_list[2].vlid, "y");
    EXPECT_EQ(samples.data_list[2].CardId, 3u);
    EXPECT_TRUE(log_.contains("MSG: [debug] success to load hg.xlsx file."));
}

// Runs each BothStringModes test once with shared and once with inline strings, named by modeName.
INSTANTIATE_TEST_SUITE_P(Formats, BothStringModes,
                         ::testing::Values(XlsxStrings::Shared, XlsxStrings::Inline), modeName);

TEST_F(WorkbookFormats, MissingTTAndHGWorkbooksGiveTheLoadMessage) {
    StructTTETTData tt;
    // Stale rows that a failed load must clear, leaving count 0 too.
    tt.schedule_list.resize(2);
    ReadTTFromFile(path("tt.xlsx"), tt);
    EXPECT_TRUE(tt.schedule_list.empty());
    EXPECT_EQ(tt.number, 0u);
    EXPECT_EQ(log_.count("ERR: [debug] failed to load tt.xlsx file."), 1) << log_.text();

    StructTTESampleData hg;
    hg.data_list.resize(2);
    ReadHGFromFile(path("hg.xlsx"), hg);
    EXPECT_TRUE(hg.data_list.empty());
    EXPECT_EQ(log_.count("ERR: [debug] failed to load hg.xlsx file."), 1) << log_.text();
}

// A thread whose loads give up once its stop flag is set: each reader stops
// at its first row with one MSG line, fills nothing and says nothing of a
// failure; with the flag clear, or on another thread, the same workbooks read
// in full.
TEST_F(WorkbookFormats, LoadsGiveUpOnceTheirThreadStops) {
    // Four small workbooks: two routes, one extension row, two TT frames and one HG sample.
    ASSERT_TRUE(tables_.writeSchedule({route(1, "0x0001", "10.0.0.1"), route(2, "0x0002", "10.0.0.1")}));
    ASSERT_TRUE(tables_.writeExt({extRow("0x0001", 1, "10.0.0.1", "aa:bb:cc:dd:ee:ff", 1)}));
    ASSERT_TRUE(tables_.writeTT({frame("0x0001", bytes({1}), 1, 1), frame("0x0002", bytes({2}), 2, 1)}));
    ASSERT_TRUE(tables_.writeHG({sample(1, "0x0001", bytes({1}), 1, 10)}));
    // Silences Qt output, chiefly the extension reader's per-cell lines.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // Rows each reader got, and the lines it wrote.
    const auto readAll = [&](std::vector<size_t>* rows) {
        QMap<QString, StructTTEExtScheduleElement> ext;
        StructTTESchedule schedule;
        workbooks::ReadScheduleFromFile(path("schedule.xlsx"), path("ext.xlsx"), ext, schedule);
        rows->push_back(schedule.schedule_list.size());
        // Two rows left in the schedule, so the next read, given up, must not empty them.
        schedule.schedule_list.resize(2);  // not emptied by a read given up later
        const bool extRead = ReadExtScheduleFromFile(path("ext.xlsx"), ext, schedule);
        rows->push_back(extRead ? static_cast<size_t>(ext.size()) : 100);
        StructTTETTData tt;
        ReadTTFromFile(path("tt.xlsx"), tt);
        rows->push_back(tt.schedule_list.size());
        StructTTESampleData hg;
        ReadHGFromFile(path("hg.xlsx"), hg);
        rows->push_back(hg.data_list.size());
    };

    std::atomic<bool> stop{false};
    {
        // While giveUp lives, loads on this thread check stop; with it false the first reads go
        // through in full.
        const workbooks::GiveUpLoadsWhen giveUp(stop);
        std::vector<size_t> rows;
        readAll(&rows);
        EXPECT_EQ(rows, (std::vector<size_t>{2, 1, 2, 1}));
        EXPECT_EQ(log_.count("load given up"), 0) << log_.text();

        // Once the flag is set, every reader gives up at row 2, its first data row, with one MSG
        // line and no ERR.
        stop = true;
        log_.clear();
        rows.clear();
        readAll(&rows);
        EXPECT_EQ(rows, (std::vector<size_t>{0, 100, 0, 0}));
        EXPECT_EQ(log_.count("ERR:"), 0) << log_.text();
        for (const char* file : {"schedule.xlsx", "ext.xlsx", "tt.xlsx", "hg.xlsx"}) {
            EXPECT_EQ(
                log_.count(std::string("MSG: ") + file + ", sheet \"Sheet1\": load given up at row 2 of "), 1)
                << log_.text();
        }
        // Another thread's loads go on.
        std::vector<size_t> elsewhere;
        // A new thread runs the same reads while the flag is still set and gets every row.
        std::thread other([&] { readAll(&elsewhere); });
        other.join();
        EXPECT_EQ(elsewhere, (std::vector<size_t>{2, 1, 2, 1}));
    }
    // And this thread's, once the flag is no longer its own.
    log_.clear();
    // The guard is gone, so the flag no longer applies and this thread reads in full.
    std::vector<size_t> rows;
    readAll(&rows);
    EXPECT_EQ(rows, (std::vector<size_t>{2, 1, 2, 1}));
    EXPECT_EQ(log_.count("load given up"), 0) << log_.text();
    qInstallMessageHandler(previous);
}

// A log line's prefix names its function: each failure line comes from the
// reader the operators know it by.
TEST_F(WorkbookFormats, FailureLinesNameTheirReader) {
    // A file that does not exist, given to each reader.
    const QString none = path("missing.xlsx");
    QMap<QString, StructTTEExtScheduleElement> ext;
    StructTTESchedule s;
    StructTTETTData tt;
    StructTTESampleData hg;
    std::vector<StructTTECardElement> cards;
    // Each failure line begins with the bracketed name of the reader that logged it.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { ReadBaseScheduleFromFile(none, s); },
         "[ReadBaseScheduleFromFile] ERR: schedule column number not enough."},
        {[&] { ReadExtScheduleFromFile(none, ext, s); },
         "[ReadExtScheduleFromFile] ERR: ext column number not enough."},
        {[&] { ReadScheduleFromFile(none, none, ext, s); },
         "[ReadScheduleFromFile] ERR: ReadBaseScheduleFromFile fail."},
        {[&] { ReadTTFromFile(none, tt); }, "[ReadTTFromFile] ERR: [debug] failed to load tt.xlsx file."},
        {[&] { ReadHGFromFile(none, hg); }, "[ReadHGFromFile] ERR: [debug] failed to load hg.xlsx file."},
        {[&] { load_card_config(none, cards); },
         "[load_card_config] ERR: [debug] failed to load ip.xlsx file."},
    };
    for (const auto& [read, line] : cases) {
        log_.clear();
        read();
        EXPECT_EQ(log_.count(line), 1) << log_.text();
    }
}

// ------------------------------------------------------- blown-up workbooks

// Puts large entries into a zip in place of those of the same names, each
// its head, its unit count times and its tail, with the unit held once.
bool putRepeated(const QString& path, const std::vector<RepeatedEntry>& entries) {
    // Nothing to put: true without opening the zip.
    if (entries.empty()) return true;
    int code = 0;
    // Opened without flags, so the zip must exist and stays as is except for the entries replaced
    // below.
    zip_t* z = zip_open(QFile::encodeName(path).constData(), 0, &code);
    if (!z) return false;
    // libzip reads the fragments when the zip is closed.
    std::vector<std::vector<zip_buffer_fragment_t>> fragments(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const RepeatedEntry& e = entries[i];
        auto& f = fragments[i];
        // Each fragment points into a QByteArray of the entry itself, so the unit repeated count
        // times is held once in memory.
        const auto add = [&f](const QByteArray& bytes) {
            f.push_back({reinterpret_cast<zip_uint8_t*>(const_cast<char*>(bytes.constData())),
                         static_cast<zip_uint64_t>(bytes.size())});
        };
        add(e.head);
        for (qint64 k = 0; k < e.count; ++k) add(e.unit);
        add(e.tail);
        // The last argument 0 leaves the bytes owned here; libzip neither copies nor frees them.
        zip_source_t* src = zip_source_buffer_fragment(z, f.data(), f.size(), 0);
        // ZIP_FL_OVERWRITE replaces an entry of that name, so a large part takes the place of the
        // small one.
        const zip_int64_t idx =
            src ? zip_file_add(z, e.name.toUtf8().constData(), src, ZIP_FL_OVERWRITE) : -1;
        if (idx < 0) {
            // A source not taken by the zip must be freed here; zip_discard then drops all changes
            // and leaves the file as it was.
            if (src) zip_source_free(src);
            ADD_FAILURE() << path.toStdString() << ": " << zip_strerror(z);
            zip_discard(z);
            return false;
        }
        // Deflate at level 1: highly repetitive parts shrink to little on disk, and writing stays
        // quick.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
    }
    if (zip_close(z) != 0) {
        ADD_FAILURE() << path.toStdString() << ": " << zip_strerror(z);
        zip_discard(z);
        return false;
    }
    return true;
}

// Small files that inflate to far more work than they take on disk: each is
// refused at the bound it crosses, with an ERR line naming that bound, and
// the table reader treats it as a workbook that cannot be read. The time and
// resident memory a refusal takes are those of the reader in a process of its
// own without sanitizers (which hold freed memory and add shadow memory).
TEST_F(WorkbookFormats, BlownUpWorkbooksAreRefusedAtTheirBound) {
    // The SpreadsheetML namespace that opens a worksheet part, prefixed to each sheet written
    // below.
    const QByteArray ns = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    // A sheet of one cell holding shared string 0: a valid workbook that the large entries make
    // unreadable.
    const QByteArray oneCell = "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData>";
    struct Case {
        const char* name;
        RepeatedEntry big;
        // A declared size of 0 leaves the true size in the zip headers.
        quint32 declare;  // the size the headers claim; 0 leaves the true one
        const char* reason;
        // Upper bounds, checked in a child process, on resident growth and time for the refusal.
        long long maxGrowthKiB = 256 * 1024;
        qint64 maxMs = 60000;
        std::vector<RepeatedEntry> more = {};  // further large entries
    };
    const QByteArray bookHead =
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
    // 4096 sheet names of 62 KiB each, about 248 MiB of names.
    const RepeatedEntry longNames{
        "xl/workbook.xml", bookHead,
        "<sheet name=\"" + QByteArray(62 * 1024, 'a') + "\" sheetId=\"1\" r:id=\"rId1\"/>", 4096,
        "</sheets></workbook>"};
    // 16384 relationship targets of 15 KiB each, about 240 MiB.
    const RepeatedEntry longTargets{
        "xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/>",
        "<Relationship Id=\"rId2\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme\" Target=\"" +
            QByteArray(15 * 1024, 'a') + "\"/>",
        16384, "</Relationships>"};
    // About 3.4 million cells of inline text in 127 MiB: within every bound on
    // a sheet.
    const QByteArray inlineRow =
        "<row>" + QByteArray("<c t=\"inlineStr\"><is><t>x</t></is></c>").repeated(6) + "</row>";
    // Six cells per row and 127 MiB of rows gives about 3.4 million cells, under the 4194304-cell
    // bound.
    const RepeatedEntry bigSheet{"xl/worksheets/sheet1.xml", ns + "<sheetData>", inlineRow,
                                 (127ll << 20) / inlineRow.size(), "</sheetData></worksheet>"};
    // Each case crosses one bound: 15 million strings against 4194304, 80 MiB against 64 MiB, six
    // million cells against 4194304, 300 MiB against a declared 1000 bytes.
    const std::vector<Case> cases{
        {"15 million shared strings",
         {"xl/sharedStrings.xml", "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">",
          "<si><t/></si>", 15000000, "</sst>"},
         0,
         "part xl/sharedStrings.xml: more than 4194304 shared strings, the bound on shared strings"},
        {"one shared string of 80 MiB",
         {"xl/sharedStrings.xml", "<sst><si><t>", QByteArray(1024, 'a'), 80 * 1024, "</t></si></sst>"},
         0,
         "part xl/sharedStrings.xml: more than 67108864 bytes of shared string text, the bound on shared "
         "string bytes"},
        {"6 million inline cells",
         {"xl/worksheets/sheet1.xml", ns + "<sheetData>",
          "<row>" + QByteArray("<c t=\"inlineStr\"><is><t>x</t></is></c>").repeated(6) + "</row>", 1000000,
          "</sheetData></worksheet>"},
         0,
         "part xl/worksheets/sheet1.xml: more than 4194304 cells, the bound on cells read per sheet"},
        {"a zip bomb that understates its size",
         {"xl/worksheets/sheet1.xml", ns + "<sheetData>", QByteArray(1024, ' '), 300 * 1024,
          "</sheetData></worksheet>"},
         1000,
         "part xl/worksheets/sheet1.xml: inflates to more than the 1000 bytes its header declares"},
        {"6 million sheets",
         {"xl/workbook.xml",
          "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
          "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>",
          "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>", 6000000, "</sheets></workbook>"},
         0,
         "part xl/workbook.xml: more than 4096 sheets, the bound on sheets",
         64 * 1024,
         10000},
        {"1.8 million relationships",
         {"xl/_rels/workbook.xml.rels",
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
          "Target=\"worksheets/sheet1.xml\"/>",
          "<Relationship Id=\"rId2\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
          "Target=\"sharedStrings.xml\"/>",
          1800000, "</Relationships>"},
         0,
         "part xl/_rels/workbook.xml.rels: more than 16384 relationships, the bound on relationships",
         64 * 1024,
         10000},
        {"4,096 sheet names of 62k characters", longNames, 0,
         "part xl/workbook.xml: a sheet name of more than 255 bytes, the bound on sheet name bytes",
         64 * 1024, 10000},
        {"16,384 relationship targets of 15k characters", longTargets, 0,
         "part xl/_rels/workbook.xml.rels: a relationship target of more than 1024 bytes, the bound on "
         "relationship target bytes",
         64 * 1024, 10000},
        {"both, and a sheet of 127 MiB",
         bigSheet,
         0,
         "part xl/workbook.xml: a sheet name of more than 255 bytes, the bound on sheet name bytes",
         64 * 1024,
         10000,
         {longNames, longTargets}},
    };
    // Each case rewrites hg.xlsx, so the read always uses the HG reader.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path("hg.xlsx");
        // The small workbook, then its big entry in place of the part of that name.
        ASSERT_TRUE(writeZip(file, minimalPackage(oneCell, "<sst><si><t>a</t></si></sst>"), c.big));
        ASSERT_TRUE(putRepeated(file, c.more));
        // Writes the smaller declared size into the zip headers, so the part inflates past the
        // size it claims.
        if (c.declare) {
            ASSERT_TRUE(declareZipEntrySize(file, c.big.name.toUtf8(), c.declare));
        }
        // Under 4 MiB on disk, whatever it inflates to.
        EXPECT_LT(QFileInfo(file).size(), 4 << 20);

        log_.clear();
        StructTTESampleData samples;
        // Three stale samples: a refused workbook must clear them.
        samples.data_list.resize(3);
        ReadHGFromFile(file, samples);
        EXPECT_EQ(samples.number, 0u);
        EXPECT_TRUE(samples.data_list.empty());
        // The refusal line naming the bound, checked both here and in the child's log.
        const std::string refused = ("ERR: workbook " + file + " not read: " + c.reason).toStdString();
        EXPECT_EQ(log_.count(refused), 1) << log_.text();
        EXPECT_EQ(log_.count("ERR: [debug] failed to load hg.xlsx file."), 1) << log_.text();

        // Deleted first so a log from the previous case cannot be counted.
        const QString plainLog = path("plain");
        QFile::remove(plainLog + ".log");
        // The same refusal in a process of its own without sanitizers, where time and resident
        // growth are measured.
        const ChildRun plain = runChild(PLAIN_READER_HOST, {plainLog, "peak", "-", file});
        QFile plainLogFile(plainLog + ".log");
        const QByteArray plainLines =
            plainLogFile.open(QIODevice::ReadOnly) ? plainLogFile.readAll() : QByteArray();
        ASSERT_EQ(plain.exitCode, 0) << plain.err;
        EXPECT_EQ(plain.at("loaded"), 0);
        // The child logs the same refusal line once.
        EXPECT_EQ(plainLines.count(refused.c_str()), 1) << plainLines.toStdString();
        std::printf("[ measure  ] %s: refused after %lld ms, resident peak grew %lld KiB\n", c.name,
                    plain.at("ms"), plain.at("rss_grew_kib"));
        EXPECT_LT(plain.at("rss_grew_kib"), c.maxGrowthKiB);
        EXPECT_LT(plain.at("ms"), c.maxMs);
    }
}

// -------------------------------------------------------- card configuration

TEST_F(WorkbookFormats, CardConfiguration) {
    struct Case {
        const char* name;
        std::vector<StructTTEExtScheduleElement> rows;
        std::vector<std::pair<unsigned, QString>> cards;  // index, ip
        std::vector<std::string> errors;
    };
    // Nine rows with indices 0 to 7 then 0 again, the ninth at sheet row 10 with IP 10.0.0.9.
    std::vector<StructTTEExtScheduleElement> nine;
    for (unsigned i = 0; i < 9; ++i) nine.push_back(cardRow(i % 8, QString("10.0.0.%1").arg(i + 1)));
    // One card per distinct IP, in row order, until the first row with an empty IP.
    const std::vector<Case> cases{
        {"one card per distinct ip up to the first row without one",
         {cardRow(0, "ip1", 7001), cardRow(1, "ip2"), cardRow(2, "ip1"), cardRow(3, ""), cardRow(4, "ip3")},
         {{0, "ip1"}, {1, "ip2"}},
         {}},
        {"index outside 0 to 7 skipped",
         {cardRow(3, "ip1"), cardRow(8, "ip2"), cardRow(7, "ip3"), cardRow(8, "ip3")},
         {{3, "ip1"}, {7, "ip3"}},
         {"ERR: ext.xlsx, sheet \"Sheet1\", row 3, cell B3, card index 8 outside 0 to 7, card ip2 skipped"}},
        {"a card refused in one row and set up from a later one",
         {cardRow(9, "ip1"), cardRow(1, "ip2"), cardRow(1, "ip1"), cardRow(4, "ip1")},
         {{1, "ip2"}, {4, "ip1"}},
         {"ERR: ext.xlsx, sheet \"Sheet1\", row 2, cell B2, card index 9 outside 0 to 7, row not used; card "
          "ip1 is "
          "set up from row 5",
          "ERR: ext.xlsx, sheet \"Sheet1\", row 4, cell B4, card index 1 already configured, row not used; "
          "card ip1 "
          "is set up from row 5"}},
        {"at most eight cards: an index already configured is skipped",
         nine,
         {{0, "10.0.0.1"},
          {1, "10.0.0.2"},
          {2, "10.0.0.3"},
          {3, "10.0.0.4"},
          {4, "10.0.0.5"},
          {5, "10.0.0.6"},
          {6, "10.0.0.7"},
          {7, "10.0.0.8"}},
         {"ERR: ext.xlsx, sheet \"Sheet1\", row 10, cell B10, card index 0 already configured, card 10.0.0.9 "
          "skipped"}},
        {"one board never gets two drivers",
         {cardRow(2, "ip1"), cardRow(2, "ip2"), cardRow(5, "ip3")},
         {{2, "ip1"}, {5, "ip3"}},
         {"ERR: ext.xlsx, sheet \"Sheet1\", row 3, cell B3, card index 2 already configured, card ip2 "
          "skipped"}},
        {"no data rows", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tables_.writeExt(c.rows));
        log_.clear();
        // Three stale cards: each read must leave exactly the cards of its case.
        std::vector<StructTTECardElement> cards(3);
        ASSERT_TRUE(load_card_config(path("ext.xlsx"), cards));
        ASSERT_EQ(cards.size(), c.cards.size());
        for (size_t i = 0; i < cards.size(); ++i) {
            EXPECT_EQ(cards[i].index, c.cards[i].first);
            EXPECT_EQ(cards[i].ip, c.cards[i].second);
        }
        EXPECT_TRUE(log_.contains("MSG: [debug] success to load ip.xlsx file."));
        EXPECT_EQ(log_.count("ERR:"), static_cast<int>(c.errors.size())) << log_.text();
        for (const std::string& e : c.errors) EXPECT_EQ(log_.count(e), 1) << log_.text();
    }

    // Port from column 6, cut to 16 bits.
    XlsxRows rows = extSheet({cardRow(2, "ip1", 7001), cardRow(3, "ip2", 0)});
    rows[2][5] = XlsxCell(65536 + 9);
    ASSERT_TRUE(write("ext.xlsx", rows));
    std::vector<StructTTECardElement> cards;
    ASSERT_TRUE(load_card_config(path("ext.xlsx"), cards));
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].port, 7001);
    EXPECT_EQ(cards[1].port, 9);

    // Not loaded: false, the previous configuration stays.
    log_.clear();
    // A missing file returns false and keeps the two cards read before.
    EXPECT_FALSE(load_card_config(path("missing.xlsx"), cards));
    EXPECT_EQ(cards.size(), 2u);
    EXPECT_EQ(log_.count("ERR: [debug] failed to load ip.xlsx file."), 1) << log_.text();
}

// The service reads "../es_table/..." from its working directory.
TEST(WorkbookPaths, ReadFromTheTableDirectoryBesideTheWorkingDirectory) {
    // The table directory set up where the service's relative paths lead.
    EsTableDir tables;
    ASSERT_TRUE(tables.isValid());
    ASSERT_TRUE(tables.writeSchedule({route(1, "0x0001", "10.0.0.1")}));
    // One extension row serving both the merge with the schedule and the card configuration.
    ASSERT_TRUE(tables.writeExt({cardRow(0, "10.0.0.1", 1, "0x0001")}));
    ASSERT_TRUE(tables.writeTT({frame("0x0001", bytes({1}), 1, 1)}));
    ASSERT_TRUE(tables.writeHG({sample(1, "0x0001", bytes({1}), 1, 10)}));

    QMap<QString, StructTTEExtScheduleElement> ext;
    StructTTESchedule s;
    // The service's own relative file names, resolved from the working directory.
    ReadScheduleFromFile(workbooks::kScheduleFile, workbooks::kExtFile, ext, s);
    ASSERT_EQ(s.schedule_list.size(), 1u);
    EXPECT_EQ(s.schedule_list[0].ext_tte_ip, "10.0.0.1");
    StructTTETTData tt;
    ReadTTFromFile(workbooks::kTTFile, tt);
    EXPECT_EQ(tt.number, 1u);
    StructTTESampleData hg;
    ReadHGFromFile(workbooks::kHGFile, hg);
    EXPECT_EQ(hg.number, 1u);
    std::vector<StructTTECardElement> cards;
    ASSERT_TRUE(load_card_config(workbooks::kExtFile, cards));
    EXPECT_EQ(cards.size(), 1u);
}

}  // namespace
