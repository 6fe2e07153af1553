#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>


#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/log.h"
#include "prefix_probe.h"
#include "support/log_capture.h"

namespace {

using common_util::CTLog;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

QStringList readLines(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// Sets the singleton's two level fields for one test and puts the start-up
// values back afterwards.
class ScopedLevels {
public:
    ScopedLevels(int level, int online)
        : m_level(common::Logger::Instance()->m_iLevel),
          m_online(common::Logger::Instance()->m_iOnLineLevel) {
        common::Logger::Instance()->m_iLevel = level;
        common::Logger::Instance()->m_iOnLineLevel = online;
    }
    ~ScopedLevels() {
        common::Logger::Instance()->m_iLevel = m_level;
        common::Logger::Instance()->m_iOnLineLevel = m_online;
    }

private:
    int m_level;
    int m_online;
};

struct LevelCase {
    const char* name;
    int level;
    int online;
    bool errWritten;
    bool msgWritten;
};

class LevelTable : public ::testing::TestWithParam<LevelCase> {};

// A suppressed line neither reaches the library nor evaluates its arguments;
// a passing one does both.
TEST_P(LevelTable, DecidesWhichLinesAreWrittenAndEvaluated) {
    const LevelCase& c = GetParam();
    testsupport::LogCapture capture;
    int evaluated = 0;
    auto arg = [&evaluated] { return ++evaluated; };
    {
        ScopedLevels levels(c.level, c.online);
        LOG_ERR("level case %s err %d", c.name, arg());
        EXPECT_EQ(evaluated, c.errWritten ? 1 : 0);
        evaluated = 0;
        LOG_MSG("level case %s msg %d", c.name, arg());
        EXPECT_EQ(evaluated, c.msgWritten ? 1 : 0);
    }
    const std::string tag = std::string("level case ") + c.name;
    EXPECT_EQ(capture.count(tag + " err"), c.errWritten ? 1 : 0) << capture.text();
    EXPECT_EQ(capture.count(tag + " msg"), c.msgWritten ? 1 : 0) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelTable,
    ::testing::Values(LevelCase{"Default", 2, 0, true, true}, LevelCase{"ErrOnly", 1, 0, true, false},
                      LevelCase{"Nothing", 0, 0, false, false}, LevelCase{"Online1", 0, 1, true, true},
                      LevelCase{"Online2", 0, 2, false, true}, LevelCase{"Online3", 0, 3, false, false},
                      LevelCase{"Online4", 0, 4, false, false},
                      LevelCase{"LevelWinsOverOnline", 2, 3, true, true}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

TEST(LogLine, PrefixHasBaseNameLineAndBareFunction) {
    testsupport::LogCapture capture;
    prefixprobe::init_board(7);
    prefixprobe::member("x1");
    const auto board = capture.matching("prefix probe 7");
    ASSERT_EQ(board.size(), 1u) << capture.text();
    const std::string want = "[2] [board_start.cpp:96][init_board] MSG: prefix probe 7";
    EXPECT_EQ(board[0].substr(board[0].size() - want.size()), want) << board[0];

    const auto member = capture.matching("member probe x1");
    ASSERT_EQ(member.size(), 1u) << capture.text();
    const std::string wantMember = "[1] [prefix_probe.cpp:9][poll_ports] ERR: member probe x1";
    EXPECT_EQ(member[0].substr(member[0].size() - wantMember.size()), wantMember) << member[0];
}

struct Probe {
    Probe() { constructed.fetch_add(1); }
    static inline std::atomic<int> constructed{0};
};

// Threads that all make the first call at once get one object, built once.
// Under ThreadSanitizer this also checks the lock-free first read.
TEST(Singleton, ConcurrentFirstCallersShareOneInstance) {
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<Probe*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            seen[i] = common::CSingleton<Probe>::Instance();
        });
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(Probe::constructed.load(), 1);
    for (Probe* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

class FreshProcess : public ::testing::Test {
protected:
    struct Result {
        int exitCode = -1;
        QProcess::ExitStatus status = QProcess::CrashExit;
        QString out;
        QString err;
    };

    static Result run(const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral(COM_LOG_HELPER), args);
        Result r;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
        }
        r.exitCode = p.exitCode();
        r.status = p.exitStatus();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
};

TEST_F(FreshProcess, LineBeforeInitReachesLoggerWithDefaults) {
    const Result r = run({"defaults"});
    ASSERT_EQ(r.status, QProcess::NormalExit) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.trimmed(), "name=[] level=2 online=0 size=10485760 num=10 ready=0 show=0");
    EXPECT_TRUE(r.err.contains("][main] MSG: before init 42")) << r.err.toStdString();
}

// Lines logged after the logger's destruction at exit (atexit handler, static
// destructor) still reach a logger, and the process ends cleanly.
TEST_F(FreshProcess, LoggingAfterStaticDestructionAtExit) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.path() + "/log/morvane";
    const Result r = run({"exit", base});
    ASSERT_EQ(r.status, QProcess::NormalExit) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("[logAtExit] ERR: logged from an atexit handler 5")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("[~LogsWhenDestroyed] MSG: logged from a static destructor"))
        << r.err.toStdString();
    const QStringList written = readLines(base + ".log");
    ASSERT_EQ(written.size(), 1) << written.join('\n').toStdString();
    EXPECT_TRUE(written[0].endsWith("[main] MSG: logged while running"));
}

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString base() const { return m_dir.path() + "/log/morvane"; }

    // The kept files, oldest first.
    QStringList files() const {
        QStringList out;
        for (int n = 100; n >= 1; --n)
            if (QFile::exists(base() + ".log." + QString::number(n)))
                out << base() + ".log." + QString::number(n);
        if (QFile::exists(base() + ".log")) out << base() + ".log";
        return out;
    }

    QTemporaryDir m_dir;
};

TEST_F(LogFiles, InitCreatesDirectoryAndRecordsSettings) {
    CTLog log;
    EXPECT_EQ(log.Init(base().toUtf8().constData(), 2, 10000000, 20), 0);
    EXPECT_EQ(log.m_sLogName, base().toStdString());
    EXPECT_EQ(log.m_iLevel, 2);
    EXPECT_EQ(log.m_iMaxLogSize, 10000000);
    EXPECT_EQ(log.m_iMaxLogNum, 20);
    // An ERR line is in the file when the call returns, with no one asking.
    log.LogMsg(1, "[%s:%d][%s] ERR: %s", "a.cpp", 3, "f", "first");
    const QStringList lines = readLines(base() + ".log");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(
        QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[1\] \[a\.cpp:3\]\[f\] ERR: first$)")))
        << lines[0].toStdString();
}

// At the size limit the current file moves aside; only the given number of
// files remain, and together they hold the newest lines in order.
TEST_F(LogFiles, RotatesAtSizeLimitKeepingGivenNumberOfFiles) {
    CTLog log;
    ASSERT_EQ(log.Init(base().toUtf8().constData(), 2, 1000, 3), 0);
    for (int i = 0; i < 200; ++i) log.LogMsg(2, "line %03d %s", i, std::string(40, 'x').c_str());
    log.Flush();

    const QStringList kept = files();
    ASSERT_EQ(kept.size(), 3) << kept.join(' ').toStdString();
    EXPECT_FALSE(QFile::exists(base() + ".log.3"));
    QStringList all;
    for (const QString& f : kept) {
        EXPECT_LE(QFile(f).size(), 1000) << f.toStdString();
        all << readLines(f);
    }
    ASSERT_GE(all.size(), 3);
    const int first = 200 - all.size();
    for (int i = 0; i < all.size(); ++i)
        EXPECT_TRUE(all[i].contains(QString("line %1 ").arg(first + i, 3, 10, QChar('0'))))
            << all[i].toStdString();
}

// Lines from many threads at once stay whole, also across rotations.
TEST_F(LogFiles, ConcurrentCallsWriteWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    CTLog log;
    ASSERT_EQ(log.Init(base().toUtf8().constData(), 2, 8000, 1000), 0);
    const std::string pad(100, 'y');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) log.LogMsg(2, "t%d n%d %s", t, n, pad.c_str());
        });
    for (auto& th : threads) th.join();
    log.Flush();

    const QRegularExpression whole(R"(^\S+ \S+ \[2\] t(\d) n(\d+) y{100}$)");
    std::vector<int> next(kThreads, 0);
    int total = 0;
    const QStringList kept = files();
    EXPECT_GT(kept.size(), 1);  // it did rotate
    for (const QString& f : kept) {
        EXPECT_LE(QFile(f).size(), 8000);
        for (const QString& line : readLines(f)) {
            const auto m = whole.match(line);
            ASSERT_TRUE(m.hasMatch()) << line.toStdString();
            const int t = m.captured(1).toInt();
            EXPECT_EQ(m.captured(2).toInt(), next[t]) << "thread " << t;
            next[t] = m.captured(2).toInt() + 1;
            ++total;
        }
    }
    EXPECT_EQ(total, kThreads * kLines);
}

// Start-up of a second service object switches the console echo off again
// while the first one's threads are logging.
TEST_F(LogFiles, ConsoleEchoSwitchedWhileOthersLog) {
    CTLog log;
    ASSERT_EQ(log.Init(base().toUtf8().constData(), 2, 1 << 20, 2), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; n < 500; ++n) log.LogMsg(2, "echo probe %d", n);
        done.store(true);
    });
    while (!done.load()) log.SetConsoleShow(false);
    writer.join();
    log.Flush();
    EXPECT_EQ(readLines(base() + ".log").size(), 500);
}

TEST_F(LogFiles, UnwritableTargetsNeverStopTheCaller) {
    // The directory cannot be made: a regular file sits where it should be.
    QFile blocker(m_dir.path() + "/log");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    CTLog noDir;
    EXPECT_NE(noDir.Init(base().toUtf8().constData(), 2, 1000, 2), 0);
    noDir.LogMsg(1, "goes nowhere harmful %d", 1);

    // The log file name is taken by a directory.
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("other/morvane.log"));
    CTLog noFile;
    EXPECT_EQ(noFile.Init((m_dir.path() + "/other/morvane").toUtf8().constData(), 2, 1000, 2), 0);
    for (int i = 0; i < 1000; ++i) noFile.LogMsg(2, "dropped %d", i);
    noFile.Flush();
    EXPECT_TRUE(QFileInfo(m_dir.path() + "/other/morvane.log").isDir());
}

// Per-thread order and nothing lost while several threads log at full speed
// and the files rotate under them.
TEST_F(LogFiles, ManyThreadsLoseNoLineAndKeepEachThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 100000;
    constexpr int kMaxSize = 4 << 20;
    CTLog log;
    ASSERT_EQ(log.Init(base().toUtf8().constData(), 2, kMaxSize, 1000), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) log.LogMsg(2, "t%d n%d zzzzzzzzzzzzzzzzzzzz", t, n);
        });
    for (auto& th : threads) th.join();
    log.Flush();

    std::vector<int> next(kThreads, 0);
    long total = 0;
    const QStringList kept = files();
    EXPECT_GT(kept.size(), 2);  // it rotated while the threads logged
    for (const QString& f : kept) {
        EXPECT_LE(QFile(f).size(), kMaxSize) << f.toStdString();
        std::ifstream in(f.toStdString());
        std::string line;
        while (std::getline(in, line)) {
            int t = -1;
            int n = -1;
            char tail[32] = {0};
            const size_t at = line.find(" [2] ");
            ASSERT_NE(at, std::string::npos) << line;
            ASSERT_EQ(std::sscanf(line.c_str() + at, " [2] t%d n%d %31s", &t, &n, tail), 3) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_EQ(n, next[t]) << "thread " << t;
            ASSERT_STREQ(tail, "zzzzzzzzzzzzzzzzzzzz") << line;
            next[t] = n + 1;
            ++total;
        }
    }
    EXPECT_EQ(total, static_cast<long>(kThreads) * kLines);
}

// Loggers made and started while the writer is busy with others' lines each
// keep all of theirs.
TEST_F(LogFiles, LoggersStartedWhileOthersLogKeepTheirLines) {
    constexpr int kThreads = 4;
    constexpr int kLoggers = 100;
    constexpr int kLines = 50;
    CTLog busy;
    ASSERT_EQ(busy.Init(base().toUtf8().constData(), 2, 1 << 30, 2), 0);
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        while (!stop.load()) busy.LogMsg(2, "noise %s", std::string(200, 'n').c_str());
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<CTLog>> mine;  // kept, so each is a logger of its own
            for (int k = 0; k < kLoggers; ++k) {
                mine.push_back(std::make_unique<CTLog>());
                CTLog* log = mine.back().get();
                const QString name = QString("%1/log/t%2k%3").arg(m_dir.path()).arg(t).arg(k);
                log->Init(name.toUtf8().constData(), 2, 1 << 20, 2);
                for (int n = 0; n < kLines; ++n) log->LogMsg(2, "own %d", n);
                log->Flush();
                EXPECT_EQ(readLines(name + ".log").size(), kLines) << name.toStdString();
            }
        });
    for (auto& th : threads) th.join();
    stop.store(true);
    noise.join();
}

// A file that cannot take lines (here a pipe nobody reads yet) holds up only
// the library's writer: callers go on, and once the file drains every line is
// there in order.
TEST_F(LogFiles, StalledFileDoesNotStallCallers) {
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("log"));
    const std::string fifo = (base() + ".log").toStdString();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CTLog log;
    ASSERT_EQ(log.Init(base().toUtf8().constData(), 2, 1 << 30, 2), 0);

    constexpr int kLines = 2000;
    std::atomic<bool> logged{false};
    std::thread caller([&] {
        for (int n = 0; n < kLines; ++n) log.LogMsg(2, "stalled %d", n);
        logged.store(true);
    });
    const bool callerFree = waitUntil([&] { return logged.load(); }, std::chrono::seconds(10));
    // Drain the pipe, which also frees a caller stuck on it.
    std::ifstream in(fifo);
    EXPECT_TRUE(callerFree) << "the caller waited for the file";
    int n = 0;
    std::string line;
    while (n < kLines && std::getline(in, line)) {
        const std::string want = " [2] stalled " + std::to_string(n);
        EXPECT_TRUE(line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0)
            << line;
        ++n;
    }
    caller.join();
    EXPECT_EQ(n, kLines);
}

// More than the buffer holds, while the file takes nothing: the caller waits
// rather than dropping lines, and goes on once the file drains.
TEST_F(LogFiles, FullBufferMakesTheCallerWaitAndDropsNothing) {
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("log"));
    const std::string fifo = (base() + ".log").toStdString();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CTLog log;
    ASSERT_EQ(log.Init(base().toUtf8().constData(), 2, 1 << 30, 2), 0);

    constexpr int kLines = 40000;  // about 40 MiB: more than the buffer and the pipe hold
    const std::string pad(1000, 'p');
    std::atomic<int> logged{0};
    std::thread caller([&] {
        for (int n = 0; n < kLines; ++n) {
            log.LogMsg(2, "full %d %s", n, pad.c_str());
            logged.store(n + 1);
        }
    });
    // The caller gets well into the buffer, then has to wait.
    ASSERT_TRUE(waitUntil([&] { return logged.load() > 1000; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(logged.load(), kLines);

    std::ifstream in(fifo);
    int n = 0;
    std::string line;
    while (n < kLines && std::getline(in, line)) {
        const std::string want = " [2] full " + std::to_string(n) + " ";
        EXPECT_NE(line.find(want), std::string::npos) << line.substr(0, 60);
        ++n;
    }
    caller.join();
    EXPECT_EQ(n, kLines);
}

// Normal exit writes out every line taken so far, also those of threads that
// logged until just before main returned.
TEST_F(FreshProcess, ExitWritesEveryPendingLine) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.path() + "/log/morvane";
    const Result r = run({"burst", base, "4", "20000"});
    ASSERT_EQ(r.status, QProcess::NormalExit) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList written = readLines(base + ".log");
    ASSERT_EQ(written.size(), 4 * 20000 + 1);
    EXPECT_TRUE(written.last().endsWith("MSG: burst done")) << written.last().toStdString();
}

}  // namespace
