#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <QDateTime>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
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

bool fileContains(const QString& file, const QString& needle) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(needle.toUtf8());
}

// Standard error of this process goes to a file while the object lives.
class StderrToFile {
public:
    explicit StderrToFile(const QString& file) : m_file(file) {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        const int fd = open(file.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
    }
    QStringList lines() const { return readLines(m_file); }

private:
    QString m_file;
    int m_saved = -1;
};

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

// Lines logged late in exit processing (an atexit handler, a static
// destructor) reach the logger, which is never destroyed, and its file.
TEST_F(FreshProcess, LoggingAfterStaticDestructionAtExit) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.path() + "/log/morvane";
    const Result r = run({"exit", base});
    ASSERT_EQ(r.status, QProcess::NormalExit) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList written = readLines(base + ".log");
    ASSERT_EQ(written.size(), 3) << written.join('\n').toStdString() << r.err.toStdString();
    EXPECT_TRUE(written[0].endsWith("[main] MSG: logged while running"));
    EXPECT_TRUE(written[1].endsWith("[logAtExit] ERR: logged from an atexit handler 5"));
    EXPECT_TRUE(written[2].endsWith("[~LogsWhenDestroyed] MSG: logged from a static destructor"));
}

// Threads that go on logging while another calls exit() always find the
// logger: never a null or destroyed one, whatever point of exit they reach.
TEST_F(FreshProcess, ThreadsLoggingThroughExitFindTheLogger) {
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const Result r = run({"exitlogging", dir.path() + "/log/morvane", "4"});
        ASSERT_EQ(r.status, QProcess::NormalExit) << r.err.right(3000).toStdString();
        EXPECT_EQ(r.exitCode, 0) << r.err.right(3000).toStdString();
        EXPECT_FALSE(r.err.contains("runtime error:") || r.err.contains("Sanitizer"))
            << r.err.right(3000).toStdString();
    }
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

// A file whose last line a killed process left cut: the next line starts on
// a line of its own.
TEST_F(LogFiles, LineCutByAKillIsEndedBeforeTheNextLine) {
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("log"));
    {
        QFile f(base() + ".log");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("2026-12-12 18:07:08.123 [2] whole\n2026-12-12 18:07:08.124 [2] cu");
    }
    CTLog log;
    ASSERT_EQ(log.Init(base().toUtf8().constData(), 2, 1 << 20, 2), 0);
    log.LogMsg(1, "after the kill");
    const QStringList lines = readLines(base() + ".log");
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[1].endsWith("[2] cu"));
    EXPECT_TRUE(lines[2].endsWith("[1] after the kill"));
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

struct UnopenableCase {
    const char* name;
    bool blockDirectory;  // a regular file where the directory should be; else a directory named like the file
    bool outlastRetries;  // the name stays blocked through the first tries again, not only at Init
};

class UnopenableFile : public ::testing::TestWithParam<UnopenableCase> {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QTemporaryDir m_dir;
};

// A file that cannot be opened (root may write anywhere, so the names are
// blocked rather than made read-only): Init says so, nothing is lost -
// every line, ERR first, goes to standard error while the caller goes on -
// and once the name is free, before the first try again or only after
// several tries failed too, the file is opened again by itself and its
// first line counts the lines that went to standard error.
TEST_P(UnopenableFile, InitFailsLinesGoToStderrAndTheFileIsTriedAgain) {
    const UnopenableCase& c = GetParam();
    const QString base = m_dir.path() + "/log/morvane";
    const QString blocker = c.blockDirectory ? m_dir.path() + "/log" : base + ".log";
    if (c.blockDirectory) {
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    } else {
        ASSERT_TRUE(QDir(m_dir.path()).mkpath("log/morvane.log"));
    }
    StderrToFile err(m_dir.path() + "/stderr");
    CTLog log;
    EXPECT_EQ(log.Init(base.toUtf8().constData(), 2, 1 << 20, 2), -1);
    // An ERR line is on standard error when its call returns.
    log.LogMsg(1, "[%s:%d][%s] ERR: start-up failed %d", "a.cpp", 1, "f", 7);
    EXPECT_TRUE(err.lines().filter("ERR: start-up failed 7").size() == 1) << err.lines().join('\n').toStdString();
    for (int n = 0; n < 1000; ++n) log.LogMsg(2, "early %d", n);
    log.Flush();
    EXPECT_EQ(err.lines().filter(QRegularExpression(" \\[2\\] early \\d+$")).size(), 1000);
    if (c.outlastRetries) {
        // Lines keep coming for 2.5 s, so the file is tried (and fails) at
        // least twice more before the name is freed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
            log.LogMsg(2, "held %d", n);
            log.Flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(QFile::exists(base + ".log") && QFileInfo(base + ".log").isFile());
    }

    ASSERT_TRUE(c.blockDirectory ? QFile::remove(blocker) : QDir(blocker).removeRecursively());
    int later = 0;
    const bool reopened = waitUntil(
        [&] {
            log.LogMsg(2, "later %d", later++);
            log.Flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return fileContains(base + ".log", "could not be written");
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(reopened) << "the file was not tried again";
    log.LogMsg(2, "later %d", later++);
    log.Flush();

    const QStringList onStderr = err.lines().filter(QRegularExpression(" \\[[12]\\] "));
    const QStringList inFile = readLines(base + ".log");
    ASSERT_FALSE(inFile.isEmpty());
    const auto note = QRegularExpression(R"(\[1\] \[tlog\.cpp:\d+\]\[\w+\] ERR: (\d+) log lines could not be written)")
                          .match(inFile[0]);
    ASSERT_TRUE(note.hasMatch()) << inFile[0].toStdString();
    EXPECT_EQ(note.captured(1).toInt(), onStderr.size());
    // Every later line once, on standard error or in the file, in order.
    const QStringList laterLines = (onStderr + inFile.mid(1)).filter(QRegularExpression(" \\[2\\] later \\d+$"));
    ASSERT_EQ(laterLines.size(), later);
    for (int n = 0; n < later; ++n)
        EXPECT_TRUE(laterLines[n].endsWith(QString(" later %1").arg(n))) << laterLines[n].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Targets, UnopenableFile,
                         ::testing::Values(UnopenableCase{"DirectoryIsAFile", true, false},
                                           UnopenableCase{"FileIsADirectory", false, false},
                                           UnopenableCase{"DirectoryIsAFileThroughTwoRetries", true, true},
                                           UnopenableCase{"FileIsADirectoryThroughTwoRetries", false, true}),
                         [](const ::testing::TestParamInfo<UnopenableCase>& info) {
                             return std::string(info.param.name);
                         });

enum class Removal { FilesDeleted, DirectoryDeleted, FileReplaced, FileMovedAside };

// What the logger does after the removal.
enum class Pace {
    Busy,             // a thread logs on, a line a millisecond
    OneLine,          // one line, then none
    IdleThenOneLine,  // nothing for 2 s, then one line
};

struct RemovedCase {
    const char* name;
    Removal removal;
    Pace pace;
};

class RemovedFile : public ::testing::TestWithParam<RemovedCase> {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QTemporaryDir m_dir;
};

// The open file removed, renamed or replaced from outside while the logger
// writes ("rm -rf log/*"): the name holds a file again within seconds. A
// deleted file's last lines are written again into the new one, so every line
// logged after the deletion is there; a renamed file keeps its lines, and the
// new file's first line from the library counts those since the last check.
// Nothing is looked at between lines: a file removed after the logger's last
// line is made again by its next line, not before, so a logger nobody uses
// leaves a removed directory alone.
TEST_P(RemovedFile, IsOpenedAgainAndNoLineAfterTheRemovalIsLost) {
    const RemovedCase& c = GetParam();
    const QString dir = m_dir.path() + "/log";
    const QString base = dir + "/morvane";
    const QString file = base + ".log";
    StderrToFile err(m_dir.path() + "/stderr");
    CTLog log;
    ASSERT_EQ(log.Init(base.toUtf8().constData(), 2, 1 << 30, 2), 0);
    std::atomic<int> next{0};
    const auto logLine = [&] {
        log.LogMsg(2, "line %d", next.load());
        next.fetch_add(1);
    };
    for (int n = 0; n < 200; ++n) {
        logLine();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log.Flush();
    std::atomic<bool> stop{false};
    std::thread busy;
    if (c.pace == Pace::Busy)
        busy = std::thread([&] {
            while (!stop.load()) {
                logLine();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    switch (c.removal) {
        case Removal::FilesDeleted:
            for (const QString& name : QDir(dir).entryList(QDir::Files)) ASSERT_TRUE(QFile::remove(dir + "/" + name));
            break;
        case Removal::DirectoryDeleted:
            // As "rm -rf" may: the logger can make the file again between the
            // unlink and the rmdir.
            ASSERT_TRUE(waitUntil([&] { return QDir(dir).removeRecursively(); }, std::chrono::seconds(5)));
            break;
        case Removal::FileReplaced: {
            // Made aside and renamed over it, so the logger never sees the name empty.
            {
                QFile f(file + ".new");
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write("someone else's line\n");
            }
            ASSERT_EQ(rename((file + ".new").toUtf8().constData(), file.toUtf8().constData()), 0);
            break;
        }
        case Removal::FileMovedAside:
            ASSERT_TRUE(QFile::rename(file, file + ".old"));
            break;
    }
    const int removedBefore = next.load();  // lines from here on were logged after the removal
    if (c.pace == Pace::IdleThenOneLine) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_FALSE(QFile::exists(file)) << "made again with no line to take";
        EXPECT_FALSE(QDir(dir).exists());
    }
    if (c.pace != Pace::Busy) logLine();
    const bool back = waitUntil([&] { return fileContains(file, "while open"); }, std::chrono::seconds(10));
    if (c.pace == Pace::Busy) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
    if (busy.joinable()) busy.join();
    ASSERT_TRUE(back) << "no file under the name again after 10 s";
    logLine();
    log.Flush();

    QStringList inFile = readLines(file);
    if (c.removal == Removal::FileReplaced) {
        ASSERT_FALSE(inFile.isEmpty());
        EXPECT_EQ(inFile.takeFirst(), "someone else's line");
    }
    ASSERT_FALSE(inFile.isEmpty());
    const auto note = QRegularExpression(R"(^\S+ \S+ \[1\] \[tlog\.cpp:\d+\]\[\w+\] ERR: morvane\.log was )"
                                         R"((deleted while open and is made again: the last|)"
                                         R"(renamed or replaced while open: the) (\d+) log lines written)")
                          .match(inFile[0]);
    ASSERT_TRUE(note.hasMatch()) << inFile[0].toStdString();
    const bool renamed = c.removal == Removal::FileMovedAside;
    EXPECT_EQ(note.captured(1).startsWith("renamed"), renamed) << inFile[0].toStdString();
    const int counted = note.captured(2).toInt();
    // After the note, the lines up to the last, each once and in order.
    const QRegularExpression numbered(R"( \[2\] line (\d+)$)");
    const QStringList lines = inFile.mid(1);
    ASSERT_FALSE(lines.isEmpty());
    const int first = numbered.match(lines[0]).captured(1).toInt();
    for (int i = 0; i < lines.size(); ++i)
        ASSERT_TRUE(lines[i].endsWith(QString(" line %1").arg(first + i))) << lines[i].toStdString();
    EXPECT_EQ(first + lines.size(), next.load());
    if (renamed) {
        // The old file ends where the new one begins, and what went into it
        // after the rename is counted.
        const QStringList old = readLines(file + ".old");
        ASSERT_FALSE(old.isEmpty());
        EXPECT_TRUE(old.last().endsWith(QString(" line %1").arg(first - 1))) << old.last().toStdString();
        EXPECT_EQ(old.size(), first);
        EXPECT_LE(first - removedBefore, counted);
        EXPECT_LE(counted, first);
    } else {
        // Every line logged after the deletion is in the new file; the count
        // is of the lines written again.
        EXPECT_LE(first, removedBefore);
        EXPECT_LE(counted, lines.size());
        if (c.pace != Pace::Busy) {
            // The one line: written again, or found the file deleted when the
            // name was due for its check and went to the new file at once.
            EXPECT_EQ(first, removedBefore);
            EXPECT_LE(counted, 1);
        }
    }
    EXPECT_TRUE(err.lines().isEmpty()) << err.lines().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovedFile,
                         ::testing::Values(RemovedCase{"FilesDeleted", Removal::FilesDeleted, Pace::Busy},
                                           RemovedCase{"DirectoryDeleted", Removal::DirectoryDeleted, Pace::Busy},
                                           RemovedCase{"FileReplaced", Removal::FileReplaced, Pace::Busy},
                                           RemovedCase{"FileMovedAside", Removal::FileMovedAside, Pace::Busy},
                                           RemovedCase{"FilesDeletedThenOneLine", Removal::FilesDeleted, Pace::OneLine},
                                           RemovedCase{"DirectoryDeletedAfterTheLastLine", Removal::DirectoryDeleted,
                                                       Pace::IdleThenOneLine}),
                         [](const ::testing::TestParamInfo<RemovedCase>& info) {
                             return std::string(info.param.name);
                         });

// A logger gets no line to the file once it is idle unless its first line
// wakes the writer: the library has no periodic flush to fall back on.
TEST_F(LogFiles, FirstLineWakesTheWriter) {
    CTLog log;
    ASSERT_EQ(log.Init(base().toUtf8().constData(), 2, 1 << 20, 2), 0);
    log.LogMsg(1, "settle");  // written when it returns: the writer is idle soon after
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log.LogMsg(2, "lonely line");
    EXPECT_TRUE(waitUntil([&] { return fileContains(base() + ".log", "lonely line"); }, std::chrono::seconds(3)))
        << "a single MSG line was not written without a flush";
}

// Init to another file while other threads log and lines still wait: each
// line once and whole, each thread's lines in order across the files, and a
// line logged before an Init in the file it was logged for.
TEST_F(LogFiles, InitAgainWhileLinesWaitLosesAndMovesNothing) {
    constexpr int kThreads = 4;
    constexpr int kFiles = 6;
    constexpr int kOwn = 3000;
    auto name = [&](int k) { return QString("%1/log/f%2").arg(m_dir.path()).arg(k); };
    CTLog log;
    ASSERT_EQ(log.Init(name(0).toUtf8().constData(), 2, 1 << 30, 2), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; !stop.load(); ++n) log.LogMsg(2, "bg t%d n%d", t, n);
        });
    for (int k = 0; k < kFiles; ++k) {
        for (int i = 0; i < kOwn; ++i) log.LogMsg(2, "own k%d i%d", k, i);
        if (k + 1 < kFiles) {
            EXPECT_EQ(log.Init(name(k + 1).toUtf8().constData(), 2, 1 << 30, 2), 0);
        }
    }
    stop.store(true);
    for (auto& th : threads) th.join();
    log.Flush();

    const QRegularExpression whole(R"(^\S+ \S+ \[2\] (bg t(\d) n(\d+)|own k(\d) i(\d+))$)");
    std::vector<int> next(kThreads, 0);
    for (int k = 0; k < kFiles; ++k) {
        int own = 0;
        for (const QString& line : readLines(name(k) + ".log")) {
            const auto m = whole.match(line);
            ASSERT_TRUE(m.hasMatch()) << line.toStdString();
            if (m.captured(4).isEmpty()) {
                const int t = m.captured(2).toInt();
                ASSERT_EQ(m.captured(3).toInt(), next[t]) << "thread " << t << " in file " << k;
                ++next[t];
            } else {
                ASSERT_EQ(m.captured(4).toInt(), k) << line.toStdString();
                ASSERT_EQ(m.captured(5).toInt(), own) << line.toStdString();
                ++own;
            }
        }
        EXPECT_EQ(own, kOwn) << "file " << k;
    }
}

// 8 threads log without pause while the process forks: each child logs,
// flushes and ends within seconds, and its lines are in the file it shares
// with the parent. The file is a pipe the test reads slowly, so the writer
// is in the middle of a write, holding the file, most of the time.
TEST_F(LogFiles, ForkedChildLogsWhileThreadsLog) {
    constexpr int kThreads = 8;
    constexpr int kChildren = 20;
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("log"));
    const std::string fifo = (base() + ".log").toStdString();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    fcntl(in, F_SETFL, 0);
    // Keeps the lines of the children; ends at the parent's last line.
    std::map<std::string, int> seen;
    CTLog log;
    ASSERT_EQ(log.Init(base().toUtf8().constData(), 2, 1 << 30, 2), 0);
    std::atomic<bool> over{false};
    std::thread reader([&] {
        std::string partial;
        char buf[16384];
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!over.load() && std::chrono::steady_clock::now() < giveUp) {
            const ssize_t n = read(in, buf, sizeof buf);
            if (n <= 0) {  // no writer yet (or any more)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            partial.append(buf, static_cast<size_t>(n));
            size_t pos = 0;
            for (size_t end; (end = partial.find('\n', pos)) != std::string::npos; pos = end + 1) {
                const size_t at = partial.find("] child ", pos);
                if (at < end) ++seen[partial.substr(at - 2, end - at + 2)];
                if (partial.find("] fork test over", pos) < end) over.store(true);
            }
            partial.erase(0, pos);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const std::string pad(200, 'b');
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; !stop.load(); ++n) log.LogMsg(2, "busy t%d n%d %s", t, n, pad.c_str());
        });
    std::vector<int> hung;
    std::vector<int> failed;
    for (int k = 0; k < kChildren; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const pid_t pid = fork();
        if (pid == 0) {
            log.LogMsg(2, "child %d msg", k);
            log.LogMsg(1, "child %d err", k);
            log.Flush();
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5));
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            hung.push_back(k);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed.push_back(k);
        }
    }
    stop.store(true);
    for (auto& th : threads) th.join();
    log.LogMsg(1, "fork test over");
    // Off the pipe before the reader lets go of it.
    ASSERT_EQ(log.Init((base() + "-after").toUtf8().constData(), 2, 1 << 20, 2), 0);
    reader.join();
    close(in);
    EXPECT_TRUE(hung.empty()) << hung.size() << " of " << kChildren << " children did not end within 5 s";
    EXPECT_TRUE(failed.empty()) << failed.size() << " children failed";
    for (int k = 0; k < kChildren; ++k) {
        EXPECT_EQ(seen["[2] child " + std::to_string(k) + " msg"], 1) << "child " << k;
        EXPECT_EQ(seen["[1] child " + std::to_string(k) + " err"], 1) << "child " << k;
    }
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
    busy.Flush();  // before its directory goes, or the writer makes it again for the last lines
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

// A disk that fills while lines are written (here a file size limit): the
// line that did not fit is not left cut in the file, the lines go to
// standard error meanwhile, and once there is room the file takes lines
// again, the first of them with the count of those it missed.
TEST_F(FreshProcess, FullDiskLinesGoToStderrAndAreCountedOnceThereIsRoom) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.path() + "/log/morvane";
    constexpr int kLimit = 10000;  // not a multiple of the line length
    const Result r = run({"fsize", base, QString::number(kLimit)});
    ASSERT_EQ(r.status, QProcess::NormalExit) << r.err.toStdString();
    ASSERT_EQ(r.exitCode, 0) << "the count never reached the file";

    QStringList onStderr = r.err.split('\n').filter(QRegularExpression(" \\[[12]\\] "));
    const QStringList inFile = readLines(base + ".log");
    const QRegularExpression whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[12]\] \[[^\]]+\]\[\w+\] )"
                                   R"((MSG: (before \d+ p{97}|after \d+|after done)|ERR: .*)$)");
    int noteAt = -1;
    for (int i = 0; i < inFile.size(); ++i) {
        EXPECT_TRUE(whole.match(inFile[i]).hasMatch()) << "line " << i << ": " << inFile[i].toStdString();
        if (inFile[i].contains("could not be written")) {
            EXPECT_EQ(noteAt, -1) << "a second count line";
            noteAt = i;
        }
    }
    ASSERT_GE(noteAt, 1);
    int beforeInFile = 0;
    for (int i = 0; i < noteAt; ++i) beforeInFile += inFile[i].contains(" before ") ? 1 : 0;
    EXPECT_GT(beforeInFile, 0);
    EXPECT_LT(beforeInFile, 300);
    const auto note = QRegularExpression(R"(ERR: (\d+) log lines could not be written)").match(inFile[noteAt]);
    EXPECT_EQ(note.captured(1).toInt(), onStderr.size()) << inFile[noteAt].toStdString();
    // Every line once, on standard error or in the file, in order.
    const QStringList all = inFile.mid(0, noteAt) + onStderr + inFile.mid(noteAt + 1);
    const QStringList before = all.filter(" before ");
    ASSERT_EQ(before.size(), 300);
    for (int n = 0; n < 300; ++n) EXPECT_TRUE(before[n].contains(QString(" before %1 ").arg(n))) << n;
    EXPECT_EQ(all.filter("ERR: full disk 1").size(), 1);
    const QStringList after = all.filter(QRegularExpression(" after \\d+$"));
    for (int n = 0; n < after.size(); ++n) EXPECT_TRUE(after[n].endsWith(QString(" after %1").arg(n))) << n;
    EXPECT_TRUE(all.last().endsWith("after done"));
}

// The time of a line is local time, also for zones east and west of UTC
// (formatted by the library itself, without the C library's zone lock).
TEST_F(FreshProcess, LineTimeIsLocalTime) {
    for (const auto& zone : {std::make_pair("XYZ-5:30", 19800), std::make_pair("ABC+7", -25200)}) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TZ", zone.first);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(COM_LOG_HELPER), {"time", dir.path() + "/log/t"});
        ASSERT_TRUE(p.waitForFinished(30000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const auto m = QRegularExpression(R"(before=(\d+)\n(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} \[2\] )"
                                          R"(\[[^]]+\]\[main\] MSG: time probe\nafter=(\d+))")
                           .match(out);
        ASSERT_TRUE(m.hasMatch()) << out.toStdString();
        QStringList allowed;
        for (qint64 t = m.captured(1).toLongLong(); t <= m.captured(3).toLongLong(); ++t)
            allowed << QDateTime::fromSecsSinceEpoch(t, Qt::OffsetFromUTC, zone.second).toString("yyyy-MM-dd HH:mm:ss");
        EXPECT_TRUE(allowed.contains(m.captured(2))) << zone.first << ": " << out.toStdString();
    }
}

struct KillCase {
    const char* name;
    bool stalled;  // the file is a pipe the test stops reading: a disk that stalls the writer
};

class KillWhileLogging : public FreshProcess, public ::testing::WithParamInterface<KillCase> {};

// SIGKILL while 8 threads log lines of 1 KB without pause: what is lost is
// bounded by what the library lets wait (1 MiB) plus the batch being
// written, also when the file has stalled the writer; never an ERR line whose
// call returned, and no line in the middle.
TEST_P(KillWhileLogging, LosesOnlyTheBoundedTail) {
    constexpr int kThreads = 8;
    constexpr int kPad = 1000;
    constexpr long kBound = 2 * (1 << 20) + 64 * 1024;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.path() + "/log/flood";
    const std::string file = (base + ".log").toStdString();
    const QString countsFile = dir.path() + "/counts";
    ASSERT_TRUE(QDir(dir.path()).mkpath("log"));
    int pipeFd = -1;
    if (GetParam().stalled) {
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        pipeFd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(pipeFd, 0);
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(COM_LOG_HELPER),
            {"flood", base, QString::number(kThreads), countsFile, QString::number(kPad)});
    ASSERT_TRUE(p.waitForStarted());
    auto returned = [&](int slot) -> uint64_t {
        std::ifstream in(countsFile.toStdString(), std::ios::binary);
        uint64_t v[2 * kThreads] = {0};
        in.read(reinterpret_cast<char*>(v), sizeof v);
        return v[slot];
    };
    auto totalReturned = [&] {
        uint64_t sum = 0;
        for (int t = 0; t < kThreads; ++t) sum += returned(2 * t);
        return sum;
    };
    std::string piped;
    auto readPipe = [&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(pipeFd, buf, sizeof buf)) > 0) piped.append(buf, static_cast<size_t>(n));
        return n;
    };
    const bool flowing = waitUntil(
        [&] {
            if (pipeFd >= 0) readPipe();
            for (int t = 0; t < kThreads; ++t)
                if (returned(2 * t) < 20000) return false;
            return true;
        },
        std::chrono::seconds(30));
    if (pipeFd >= 0) {
        // Stop reading until the callers are held up by the full buffer.
        uint64_t seen = totalReturned();
        int still = 0;
        waitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const uint64_t now = totalReturned();
                still = now == seen ? still + 1 : 0;
                seen = now;
                return still >= 5;
            },
            std::chrono::seconds(20));
    }
    kill(static_cast<pid_t>(p.processId()), SIGKILL);
    p.waitForFinished();
    ASSERT_TRUE(flowing) << "the helper did not log";
    if (pipeFd >= 0) {
        fcntl(pipeFd, F_SETFL, 0);
        while (readPipe() > 0) {
        }
        close(pipeFd);
    } else {
        std::ifstream in(file, std::ios::binary);
        piped.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::vector<uint64_t> lastMsg(kThreads, 0), lastErr(kThreads, 0);
    bool torn = false;
    long lineBytes = kPad + 100;
    long written = 0;
    double firstMs = -1;
    double lastMs = -1;
    for (size_t pos = 0; pos < piped.size();) {
        const size_t end = piped.find('\n', pos);
        if (end == std::string::npos) {  // no newline after it: cut by the kill
            torn = true;
            break;
        }
        const std::string line = piped.substr(pos, end - pos);
        pos = end + 1;
        int t = -1;
        unsigned long long n = 0;
        const size_t at = line.find("flood t");
        ASSERT_NE(at, std::string::npos) << line;
        const bool err = line.find(" ERR: ") != std::string::npos;
        ASSERT_EQ(std::sscanf(line.c_str() + at, err ? "flood t%d e%llu" : "flood t%d n%llu", &t, &n), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        std::vector<uint64_t>& last = err ? lastErr : lastMsg;
        ASSERT_EQ(n, last[t]) << "a line missing before " << line;
        last[t] = n + 1;
        if (err) continue;
        lineBytes = static_cast<long>(line.size()) + 1;
        int hh = 0, mm = 0, ss = 0, ms = 0;
        if (std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &hh, &mm, &ss, &ms) == 4) {
            lastMs = ((hh * 60 + mm) * 60 + ss) * 1000.0 + ms;
            if (firstMs < 0) firstMs = lastMs;
        }
        ++written;
    }
    long lostLines = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_GE(lastErr[t], returned(2 * t + 1)) << "an ERR line of thread " << t << " whose call returned is missing";
        const uint64_t done = returned(2 * t);
        if (done > lastMsg[t]) lostLines += static_cast<long>(done - lastMsg[t]);
    }
    const long lostBytes = lostLines * lineBytes;
    const double perMs = lastMs > firstMs ? written / (lastMs - firstMs) : 0;
    std::cout << GetParam().name << ": " << written << " lines written at " << static_cast<long>(perMs)
              << " lines/ms; lost " << lostLines << " MSG lines (" << lostBytes << " bytes, "
              << (perMs > 0 ? lostLines / perMs : 0.0) << " ms of logging), last line " << (torn ? "cut" : "whole")
              << std::endl;
    EXPECT_LE(lostBytes, kBound);
}

INSTANTIATE_TEST_SUITE_P(Files, KillWhileLogging,
                         ::testing::Values(KillCase{"File", false}, KillCase{"StalledFile", true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
