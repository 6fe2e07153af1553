// The workbook reader when memory runs short. This executable replaces the
// global operator new with one that counts the bytes it holds and refuses any
// allocation past a budget the test sets, as an address-space limit would:
// a large workbook that one pass can read within the budget loads, one that
// cannot is refused with an ERR line, and the caller goes on either way.
// The same again in a child process under a real address-space limit.
#include "control/WorkbookReaders.h"
#include "workbook/workbook.h"

#include "support/child_process.h"
#include "support/es_table.h"
#include "support/log_capture.h"
#include "support/xlsx_fixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Each block carries its size in front of it, so that delete can count it.
constexpr size_t kHeader = 16;
std::atomic<size_t> held{0};
std::atomic<size_t> peak{0};
std::atomic<size_t> budget{~size_t(0)};

void* take(size_t size) noexcept {
    const size_t now = held.fetch_add(size) + size;
    if (now > budget.load()) {
        held.fetch_sub(size);
        return nullptr;
    }
    for (size_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    auto* block = static_cast<char*>(std::malloc(size + kHeader));
    if (!block) {
        held.fetch_sub(size);
        return nullptr;
    }
    *reinterpret_cast<size_t*>(block) = size;
    return block + kHeader;
}

void give(void* p) noexcept {
    if (!p) return;
    char* block = static_cast<char*>(p) - kHeader;
    held.fetch_sub(*reinterpret_cast<size_t*>(block));
    std::free(block);
}

void* takeOrThrow(size_t size) {
    void* p = take(size);
    if (!p) throw std::bad_alloc();
    return p;
}

// Sets a budget of bytes held through operator new for its lifetime.
class Budget {
public:
    explicit Budget(size_t bytes) {
        peak = held.load();
        budget = bytes;
    }
    ~Budget() { budget = ~size_t(0); }
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;
};

}  // namespace

void* operator new(size_t size) {
    return takeOrThrow(size);
}
void* operator new[](size_t size) {
    return takeOrThrow(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return take(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return take(size);
}
void operator delete(void* p) noexcept {
    give(p);
}
void operator delete[](void* p) noexcept {
    give(p);
}
void operator delete(void* p, size_t) noexcept {
    give(p);
}
void operator delete[](void* p, size_t) noexcept {
    give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    give(p);
}

namespace {

using namespace testsupport;

StructTTEScheduleElement routeOf(int i) {
    StructTTEScheduleElement r;
    r.index = static_cast<quint32>(i);
    r.business_type = "telemetry";
    r.udp_port = static_cast<quint16>(5000 + i % 100);
    r.sender_equip = QString("eq-%1").arg(i % 50);
    r.sender_ip = QString("192.168.1.%1").arg(i % 8 + 10);
    r.sender_switchboard = "sw-1";
    r.recver_equip = QString("eq-%1").arg(i % 37);
    r.recver_ip = QString("192.168.2.%1").arg(i % 8 + 10);
    r.recver_switchboard = "sw-2";
    r.msg_type = i % 3 ? "TT" : "RC";
    r.msg_len = 1500;
    r.msg_period = static_cast<quint16>(10 + i % 90);
    r.vlid = QString("0x%1").arg(i, 5, 16, QLatin1Char('0'));
    r.sender_port_type = 2;
    r.recver_port_type = 3;
    return r;
}

// Peak bytes held through operator new while one workbook loads.
size_t peakOfLoad(const QString& path, qint64 piecewiseFrom, int* cells) {
    wbook::setPiecewiseSheetBytesForTest(piecewiseFrom);
    size_t grew = 0;
    {
        const size_t before = held.load();
        const Budget unlimited(~size_t(0));
        const wbook::Workbook wb(path);
        *cells = wb.cellCount();
        grew = peak.load() - before;
    }
    wbook::setPiecewiseSheetBytesForTest(4ll * 1024 * 1024);
    return grew;
}

constexpr int kRoutes = 100000;

// One 100k-row schedule workbook for every test here: it takes a while to write.
class WorkbookMemory : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        const QString path = dir_->filePath("schedule.xlsx");
        const XlsxRow heading = scheduleSheet({})[0];
        if (writeXlsxRows(path, kRoutes + 1,
                          [&](int r) { return r == 0 ? heading : scheduleSheet({routeOf(r)})[1]; }))
            path_ = new QString(path);
    }
    static void TearDownTestSuite() {
        delete path_;
        path_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(path_) << "the 100k-row workbook was not written"; }

public:
    static QString dirPath() { return dir_->path(); }

protected:
    static QTemporaryDir* dir_;
    static QString* path_;
};
QTemporaryDir* WorkbookMemory::dir_ = nullptr;
QString* WorkbookMemory::path_ = nullptr;

TEST_F(WorkbookMemory, ALargeScheduleLoadsWithinWhatOnePassNeedsAndIsRefusedBelowIt) {
    const QString path = *path_;

    int onePassCells = 0, piecewiseCells = 0;
    const size_t onePass = peakOfLoad(path, -1, &onePassCells);
    const size_t piecewise = peakOfLoad(path, 0, &piecewiseCells);
    std::printf("[ measure  ] %d routes: one pass holds at most %zu MiB, the piece-wise read %zu MiB\n",
                kRoutes, onePass >> 20, piecewise >> 20);
    ASSERT_EQ(onePassCells, (kRoutes + 1) * 19);
    ASSERT_EQ(piecewiseCells, onePassCells);
    // What the rest of this test stands on: pieces need more than one pass.
    ASSERT_GT(piecewise, onePass + onePass / 4);

    {
        // Room for one pass, not for the pieces: the pieces give way to one pass.
        LogCapture log;
        const qint64 piecewiseBefore = wbook::piecewiseSheetReadsForTest();
        wbook::setPiecewiseSheetBytesForTest(0);
        int cells = 0;
        {
            const Budget room(held.load() + onePass + onePass / 16);
            const wbook::Workbook wb(path);
            cells = wb.cellCount();
            EXPECT_TRUE(wb.isLoaded()) << wb.errorString().toStdString();
        }
        wbook::setPiecewiseSheetBytesForTest(4ll * 1024 * 1024);
        EXPECT_EQ(cells, onePassCells);
        EXPECT_EQ(wbook::piecewiseSheetReadsForTest(), piecewiseBefore);
        EXPECT_EQ(log.count("ERR:"), 0) << log.text();
    }
    {
        // Room for the workbook, not for the records the table reader makes
        // of it: the reader refuses it with one ERR line and leaves nothing.
        LogCapture log;
        StructTTESchedule schedule;
        schedule.schedule_list.resize(3);
        schedule.number = 3;
        bool read = true;
        {
            const Budget room(held.load() + onePass + onePass / 16);
            read = workbooks::ReadBaseScheduleFromFile(path, schedule);
        }
        EXPECT_FALSE(read);
        EXPECT_TRUE(schedule.schedule_list.empty());
        EXPECT_EQ(schedule.number, 0u);
        EXPECT_EQ(log.count("[ReadBaseScheduleFromFile] ERR: schedule.xlsx not read: out of memory"), 1)
            << log.text();
        EXPECT_EQ(log.count("ERR:"), 1) << log.text();
    }
    {
        // Room for neither: refused with one ERR line, and the caller goes on.
        // A quarter of the peak: one pass holds less than its peak when it
        // must (its room for the most cells a sheet of that size could hold
        // gives way), but its cells alone take more than this.
        LogCapture log;
        bool loaded = true;
        QString error;
        StructTTESchedule schedule;
        bool read = true;
        {
            const Budget room(held.load() + onePass / 4);
            const wbook::Workbook wb(path);
            loaded = wb.isLoaded();
            error = wb.errorString();
            read = workbooks::ReadBaseScheduleFromFile(path, schedule);
        }
        EXPECT_FALSE(loaded);
        EXPECT_TRUE(error.contains("out of memory")) << error.toStdString();
        EXPECT_EQ(log.count("ERR: workbook " + path.toStdString() + " not read: "), 2) << log.text();
        EXPECT_FALSE(read);
        EXPECT_EQ(schedule.number, 0u);
    }
    // And with memory again, the same workbook loads.
    int cells = 0;
    peakOfLoad(path, 4ll * 1024 * 1024, &cells);
    EXPECT_EQ(cells, onePassCells);
}

}  // namespace

namespace {

struct LimitedRun : ChildRun {
    std::string log;
};

// Runs the reader's host without sanitizers, where an address-space limit
// can be set, with its results and its log.
LimitedRun runLimited(const QString& workbook, const QString& small, const QStringList& mode) {
    static int runs = 0;
    const QString logBase = WorkbookMemory::dirPath() + QString("/child-%1").arg(++runs);
    LimitedRun run;
    static_cast<ChildRun&>(run) =
        runChild(PLAIN_READER_HOST, QStringList{logBase} + mode + QStringList{workbook, small});
    QFile logFile(logBase + ".log");
    if (logFile.open(QIODevice::ReadOnly)) run.log = logFile.readAll().toStdString();
    return run;
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

// The same workbook in a process of its own under a real address-space limit
// (setrlimit): with room for one pass it loads, whatever the piece-wise read
// would have needed; with less it is refused with one ERR line, and the
// process goes on to load the next workbook.
TEST_F(WorkbookMemory, UnderAnAddressSpaceLimitOnePassLoadsAndLessIsRefused) {
    const QString path = *path_;
    const QString small = dirPath() + "/small.xlsx";
    ASSERT_TRUE(writeXlsx(small, {{"index", "vlid"}, {1, "0x0001"}}));
    const long long cells = (kRoutes + 1) * 19;

    const LimitedRun onePass = runLimited(path, small, {"measure", "onepass"});
    const LimitedRun pieces = runLimited(path, small, {"measure", "pieces"});
    ASSERT_EQ(onePass.exitCode, 0) << onePass.err;
    ASSERT_EQ(pieces.exitCode, 0) << pieces.err;
    ASSERT_EQ(onePass.at("cells"), cells);
    ASSERT_EQ(pieces.at("cells"), cells);
    ASSERT_EQ(pieces.at("piecewise_reads"), 1);
    const long long onePassMiB = onePass.at("grew_kib") >> 10;
    const long long piecesMiB = pieces.at("grew_kib") >> 10;
    std::printf(
        "[ measure  ] %d routes: the load adds at its peak %lld MiB of address space by one pass, "
        "%lld MiB in pieces\n",
        kRoutes, onePassMiB, piecesMiB);

    // Room for one pass and a little more: the service's read (in pieces, for
    // a sheet this large) gives way to one pass when the pieces do not fit.
    const long long room = onePassMiB + std::max(16ll, onePassMiB / 8);
    ASSERT_GT(piecesMiB, room) << "what the next case stands on: the pieces need more than one pass";
    {
        const LimitedRun run = runLimited(path, small, {"limit", QString::number(room)});
        ASSERT_EQ(run.exitCode, 0) << run.err << run.log;
        EXPECT_EQ(run.at("loaded"), 1) << run.log;
        EXPECT_EQ(run.at("cells"), cells);
        EXPECT_EQ(countOf(run.log, "ERR:"), 0) << run.log;
        EXPECT_EQ(run.at("piecewise_reads"), 0);
        EXPECT_EQ(run.at("next_loaded"), 1);
    }
    // A quarter of what one pass takes at its peak, less than its cells
    // alone: refused with one ERR line, and the host goes on.
    {
        const LimitedRun run = runLimited(path, small, {"limit", QString::number(onePassMiB / 4)});
        ASSERT_EQ(run.exitCode, 0) << run.err << run.log;
        EXPECT_EQ(run.at("loaded"), 0);
        EXPECT_EQ(run.at("cells"), 0);
        EXPECT_EQ(run.at("out_of_memory"), 1) << run.log;
        EXPECT_EQ(countOf(run.log, "ERR: workbook " + path.toStdString() + " not read: "), 1) << run.log;
        EXPECT_EQ(countOf(run.log, "out of memory"), 1) << run.log;
        EXPECT_EQ(run.at("next_loaded"), 1) << run.log;
        EXPECT_EQ(run.at("next_cells"), 4);
    }
}

// A sheet of long formulas: many bytes, few cells. Its read in pieces begins
// with a whole copy of the sheet; under a limit that leaves no room for that
// copy but room for what one pass holds, the sheet is read by one pass.
TEST_F(WorkbookMemory, ASheetWithNoRoomForItsWholeCopyIsReadByOnePass) {
    const QString path = dirPath() + "/formulas.xlsx";
    const QString small = dirPath() + "/small.xlsx";
    ASSERT_TRUE(writeXlsx(small, {{"index", "vlid"}, {1, "0x0001"}}));
    QStringList terms;
    for (int i = 1; i <= 100; ++i) terms << QString("SUM(B%1:C%1)").arg(i + 10000);
    const QString formula = terms.join('+');  // about 1,600 characters
    constexpr int kRows = 20000;
    ASSERT_TRUE(writeXlsxRows(path, kRows, [&](int r) {
        return XlsxRow{r, XlsxCell::formula(formula, r), XlsxCell::formula(formula, 2.0 * r)};
    }));
    bool found = false;
    const long long sheetMiB = readZipEntry(path, "xl/worksheets/sheet1.xml", &found).size() >> 20;
    ASSERT_TRUE(found);
    ASSERT_GE(sheetMiB, 40) << "what this test stands on: a sheet read in pieces";

    const LimitedRun onePass = runLimited(path, small, {"measure", "onepass"});
    ASSERT_EQ(onePass.exitCode, 0) << onePass.err;
    std::printf("[ measure  ] a sheet of %lld MiB in formulas: one pass adds %lld MiB of address space\n",
                sheetMiB, onePass.at("grew_kib") >> 10);

    // Half the sheet's size: no room for its copy.
    const LimitedRun run = runLimited(path, small, {"limit", QString::number(sheetMiB / 2)});
    ASSERT_EQ(run.exitCode, 0) << run.err << run.log;
    EXPECT_EQ(run.at("loaded"), 1) << run.log;
    EXPECT_EQ(run.at("cells"), 3 * kRows);
    EXPECT_EQ(run.at("piecewise_reads"), 0);
    EXPECT_EQ(countOf(run.log, "ERR:"), 0) << run.log;
    EXPECT_EQ(run.at("next_loaded"), 1) << run.log;
}
