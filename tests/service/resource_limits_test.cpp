// The service when the system runs short: a thread it cannot make, a host
// that ends with exit() while the service still runs, and a host that loads
// and unloads the library more than once. Each must end in a clean stop,
// never in std::terminate or a sanitizer's report.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AppThread.h"
#include "Kalvor.h"
#include "KalvorPrivate.h"
#include "com/ThreadStart.h"
#include "com/log.h"
#include "k7sim.h"
#include "support/es_table.h"
#include "support/ipc_room.h"
#include "support/netns_guard.h"
#include "support/wait_until.h"
#include "tte/TTEDriver.h"

using namespace std::chrono_literals;
using testsupport::EsTableDir;
using testsupport::waitUntil;

namespace {

const char* const kGroup = "239.255.14.3";

std::string fileText(const QString& path) {
    std::ifstream f(path.toStdString());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string tail(const std::string& text, size_t n = 3000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

StructTTEScheduleElement route(const QString& vlid, const QString& senderIp) {
    StructTTEScheduleElement r;
    r.index = 1;
    r.vlid = vlid;
    r.sender_ip = senderIp;
    r.msg_type = "TT";
    r.msg_len = 60;
    r.msg_period = 40;
    r.sender_port_type = 4;
    return r;
}

std::vector<StructTTEScheduleElement> foreignRoutes(int n);

// `cards` cards, indexes 0 up, each with one TT VL of its own; the schedule
// also lists `foreign` routes of other senders.
bool writeCards(const EsTableDir& dir, int cards, int foreign = 0) {
    std::vector<StructTTEScheduleElement> routes = foreignRoutes(foreign);
    std::vector<StructTTEExtScheduleElement> ext;
    std::vector<StructTTETTElement> tt;
    for (int i = 0; i < cards; ++i) {
        const QString ip = QString("10.0.0.%1").arg(i + 1);
        const QString vlid = QString("0x%1").arg(0x0101 + 0x100 * i, 4, 16, QLatin1Char('0'));
        routes.push_back(route(vlid, ip));
        ext.push_back(testsupport::cardRow(static_cast<unsigned>(i), ip, 5 + static_cast<unsigned>(i), vlid));
        StructTTETTElement row;
        row.vlid = vlid;
        row.dataCardId = static_cast<quint16>(i + 1);
        row.data = QByteArray(20, static_cast<char>('A' + i));
        tt.push_back(row);
    }
    return dir.writeSchedule(routes) && dir.writeExt(ext) && dir.writeTT(tt);
}

// ---- a thread the system will not make, refused through the seam -----------

// Routes of senders that are none of ours, enough that the schedule
// workbook's sheet is read on the workbook reader's own threads.
std::vector<StructTTEScheduleElement> foreignRoutes(int n) {
    std::vector<StructTTEScheduleElement> routes;
    for (int i = 0; i < n; ++i) {
        StructTTEScheduleElement r =
            route(QString("0x%1").arg(0x4000 + i, 4, 16, QLatin1Char('0')),
                  QString("10.9.%1.%2").arg(i / 250).arg(i % 250 + 1));
        r.index = static_cast<unsigned>(i + 2);
        routes.push_back(r);
    }
    return routes;
}

class RefusedThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeCards(dir, 2, 3000));
    }
    void TearDown() override { common::clearThreadStartFaultsForTests(); }
    std::string log() const { return fileText(dir.workDir() + "/log/morvane.log"); }

    EsTableDir dir{true};
};

TEST_F(RefusedThreadTest, EachStartSiteLogsTheThreadAndRunsWithoutItOrFailsCleanly) {
    enum Outcome { Runs, SecondCardMissing, Refused };
    struct Case {
        const char* prefix;
        Outcome outcome;
    } const cases[] = {
        {"service-sub", Runs},  // the listeners run on DDS's threads
        {"service-app", Runs},  // run(1)'s thread runs no loop anyway (after a
                                // first start: the log is set up by init_board)
        {"service-beat", Runs},             // only the state reports are missing
        {"udp-io", Runs},                   // no multicast copy; DDS still carries the data
        {"wbook-", Runs},                   // the workbook is read on the caller's thread
        {"service-card1", SecondCardMissing},  // the card's host thread: never brought up
        {"card2-", SecondCardMissing},         // the card's workers: never brought up
        {"pci-parse-2", SecondCardMissing},    // the card is closed at once
        {"service-pub", Refused},              // no way to the applications
        {"service-flow", Refused},             // nothing would execute orders or messages
    };
    uint16_t port = 41520;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        const size_t logFrom = log().size();
        common::failThreadStartsForTests(c.prefix);
        Kalvor k;
        k.run(1);
        const int rs = k.init_board("127.0.0.1", kGroup, port++);
        KalvorPrivate* d = KalvorPrivate::of(k);
        ASSERT_NE(d, nullptr);
        // Some sites start after init_board has returned: the card's own
        // threads, the multicast endpoint's, the workbook reader's.
        const std::string line = std::string("ERR: thread ") + c.prefix;
        EXPECT_TRUE(waitUntil(
            [&] {
                common::Logger::Instance()->Flush();
                return log().find(line, logFrom) != std::string::npos;
            },
            30s))
            << "no ERR line names the refused thread\n"
            << tail(log().substr(logFrom));
        if (c.outcome == Refused) {
            EXPECT_EQ(rs, -1);
            EXPECT_FALSE(d->serviceRunning());
            EXPECT_FALSE(d->m_sub_msg) << "what a failed start built is released";
            EXPECT_TRUE(d->m_TTECard.empty());
        } else {
            ASSERT_EQ(rs, 0);
            // The service works: the schedule order posted by the start
            // reaches every card it can.
            const auto up = [&](const std::shared_ptr<TTEDriver>& card) {
                return card->m_TTEPCI_present.load() == 1 &&
                       card->m_TTE_State.load() == TTE_CARD_STATE_SEDULE_SET;
            };
            ASSERT_EQ(d->m_TTECard.size(), 2u);
            const bool secondMissing = c.outcome == SecondCardMissing;
            EXPECT_TRUE(waitUntil(
                [&] {
                    return up(d->m_TTECard[0]) && (secondMissing ? d->m_TTECard[1]->m_TTEPCI_present.load() == 0
                                                                 : up(d->m_TTECard[1]));
                },
                30s))
                << "the service without " << c.prefix << " did not bring up "
                << (secondMissing ? "its first card or left the second present" : "its cards");
        }
        const auto t0 = std::chrono::steady_clock::now();
        k.quit();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
        EXPECT_GE(common::clearThreadStartFaultsForTests(), 1u) << "no start went through the seam";
    }
    // With nothing refused the process starts a service again.
    Kalvor k;
    k.run(1);
    EXPECT_EQ(k.init_board("127.0.0.1", kGroup, port), 0);
    k.quit();
}

// ---- host processes of their own ---------------------------------------------

struct HostRun {
    int exitCode = -1000;  // -1000: did not end in time; -1001: killed by a signal
    std::map<std::string, long long> results;
    std::string err;  // its standard error
};

// Runs service_host to its end and reads its "result <key> <value>" lines.
HostRun runHost(const QStringList& args, const QString& workDir, const QString& tmpDir,
                const testsupport::IpcRoom& room) {
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmpDir);
    proc.setProcessEnvironment(env);
    proc.setWorkingDirectory(workDir);
    room.start(proc, SERVICE_HOST, args);
    HostRun run;
    if (!proc.waitForStarted(10000)) return run;
    proc.closeWriteChannel();  // a host that waits for a line goes on at once
    if (!proc.waitForFinished(180000)) {
        proc.kill();
        proc.waitForFinished(10000);
    } else {
        run.exitCode = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1001;
    }
    run.err = proc.readAllStandardError().toStdString();
    std::istringstream out(proc.readAllStandardOutput().toStdString());
    for (std::string line; std::getline(out, line);) {
        std::istringstream in(line);
        std::string word, key;
        long long value = 0;
        if (in >> word >> key >> value && word == "result") run.results[key] = value;
    }
    return run;
}

// What a sanitizer, the C++ runtime or Qt says when the process went wrong.
std::string reportIn(const std::string& err) {
    for (const char* mark : {"Sanitizer", "runtime error:", "terminate called", "QThread: Destroyed while"}) {
        const size_t at = err.find(mark);
        if (at != std::string::npos) return err.substr(at > 200 ? at - 200 : 0, 3000);
    }
    return {};
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        ASSERT_TRUE(guardDir.isValid());
        ASSERT_TRUE(dir.isValid());
    }
    std::string log() const { return fileText(dir.workDir() + "/log/morvane.log"); }

    QTemporaryDir guardDir;  // the single-instance key's files
    // Apart from the key this process's own services hold until it exits.
    testsupport::IpcRoom room;
    EsTableDir dir{false};
};

// A log file that cannot be opened (its name taken by a directory, which
// also holds when the host runs as root): the start-up goes on, and its ERR
// lines, first the one about the log file, reach standard error.
TEST_F(HostTest, UnopenableLogFileSendsAFailingStartUpsErrLinesToStandardError) {
    ASSERT_TRUE(QDir(dir.workDir()).mkpath("log/morvane.log"));
    const HostRun run = runHost({"retry", "41541"}, dir.workDir(), guardDir.path(), room);
    ASSERT_EQ(run.exitCode, 0) << tail(run.err);
    EXPECT_EQ(run.results.count("start") ? run.results.at("start") : 99, -1);
    EXPECT_EQ(reportIn(run.err), "");
    const size_t logLine = run.err.find("ERR: log file ./log/morvane.log cannot be written");
    const size_t startLine = run.err.find("ERR: [debug] failed to load ip.xlsx file.");
    EXPECT_NE(logLine, std::string::npos) << tail(run.err);
    EXPECT_NE(startLine, std::string::npos) << tail(run.err);
    EXPECT_LT(logLine, startLine);
}

TEST_F(HostTest, ExitWithoutQuitWhileEightCardsSendStopsTheServiceFirst) {
    ASSERT_TRUE(writeCards(dir, 8));
    const HostRun run = runHost({"exitnoquit", "41540", "8"}, dir.workDir(), guardDir.path(), room);
    EXPECT_EQ(reportIn(run.err), "");
    ASSERT_EQ(run.exitCode, 0) << tail(run.err) << "\n" << tail(log());
    std::map<std::string, long long> r = run.results;
    EXPECT_EQ(r["start"], 0);
    EXPECT_EQ(r["cards_present"], 1);
    EXPECT_EQ(r["sending"], 1) << "the cards were not sending when the host ended";
    ASSERT_EQ(r.count("open_cards_at_exit"), 1u) << "the host's exit handler did not run";
    EXPECT_EQ(r["open_cards_at_exit"], 0) << "exit() went on to the static objects with the service running";
}

// exit() from a thread of the service (the data callback on the publisher's
// thread, the card-state callback on the heartbeat's) or from a second host
// thread, while eight cards send and the main thread goes on posting: the
// exit handler stops every other thread of the service before the static
// objects go, and the logger stays usable for the main thread after it.
// KALVOR_EXIT_RUNS sets the runs per case (2 unless set).
TEST_F(HostTest, ExitFromACallbackOrASecondThreadEndsWithItsStatusAndNoReport) {
    ASSERT_TRUE(writeCards(dir, 8));
    const char* runsText = std::getenv("KALVOR_EXIT_RUNS");
    const int runs = runsText != nullptr && std::atoi(runsText) > 0 ? std::atoi(runsText) : 2;
    uint16_t port = 41560;
    for (const char* from : {"data", "card", "thread"}) {
        for (int i = 0; i < runs; ++i) {
            SCOPED_TRACE(std::string("exit from ") + from + ", run " + std::to_string(i + 1));
            QFile::remove(dir.workDir() + "/log/morvane.log");
            const HostRun run =
                runHost({"exitfrom", QString::number(port), from, "8"}, dir.workDir(), guardDir.path(), room);
            EXPECT_EQ(reportIn(run.err), "");
            ASSERT_EQ(run.exitCode, 3) << tail(run.err) << "\n" << tail(log());
            std::map<std::string, long long> r = run.results;
            EXPECT_EQ(r["start"], 0);
            EXPECT_EQ(r["sending"], 1) << "the cards were not sending when the host ended";
            ASSERT_EQ(r.count("open_cards_at_exit"), 1u) << "the host's exit handler did not run";
            EXPECT_EQ(r["open_cards_at_exit"], 0) << "exit() went on to the static objects with cards open";
            // From a thread of the service the handler stops the others; from
            // the host's thread it quits.
            const std::string stopped =
                std::string(from) == "thread" ? "MSG: service stopped\n" : "MSG: service stopped at exit\n";
            EXPECT_NE(log().find(stopped), std::string::npos) << tail(log());
        }
        ++port;
    }
}

// exit() from the data callback while it holds a lock of the host's that the
// card-state callback waits for: the heartbeat's thread never ends, and the
// exit handler gives up on it after its bound, with an ERR line, rather than
// hang the process.
TEST_F(HostTest, ExitWhoseStopCannotFinishEndsAfterTheBoundWithALine) {
    ASSERT_TRUE(writeCards(dir, 2));
    QFile::remove(dir.workDir() + "/log/morvane.log");
    const auto t0 = std::chrono::steady_clock::now();
    const HostRun run = runHost({"exitfrom", "41566", "locked", "2"}, dir.workDir(), guardDir.path(), room);
    EXPECT_EQ(reportIn(run.err), "");
    ASSERT_EQ(run.exitCode, 3) << tail(run.err) << "\n" << tail(log());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 150s);
    EXPECT_NE(log().find("ERR: exit(): the service's threads did not stop within 30 s"), std::string::npos)
        << tail(log());
}

// Whether a group made under `root` gets a pids limit of its own (not so
// where /sys/fs/cgroup is mounted read-only, as in many containers).
bool groupsWithPidsLimit(const std::string& root) {
    const QString probe = QString::fromStdString(root + "/kalvor-probe-" + std::to_string(getpid()));
    if (!QDir().mkdir(probe)) return false;
    const bool limited = QFile::exists(probe + "/pids.max");
    QDir().rmdir(probe);
    return limited;
}

// A pids controller this test may make a group in: cgroup v2 with "pids"
// among the controllers, else the v1 pids hierarchy. Empty when none.
std::string pidsHierarchy() {
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        const std::string controllers = fileText(QString(root) + "/cgroup.controllers");
        if (controllers.find("pids") == std::string::npos) continue;
        // Children get the controller only when the parent hands it on.
        std::ofstream(std::string(root) + "/cgroup.subtree_control") << "+pids";
        if (fileText(QString(root) + "/cgroup.subtree_control").find("pids") != std::string::npos &&
            groupsWithPidsLimit(root))
            return root;
    }
    if (groupsWithPidsLimit("/sys/fs/cgroup/pids")) return "/sys/fs/cgroup/pids";
    return {};
}

// A cgroup of its own, removed again; the host sets its limit.
class PidsGroup {
public:
    explicit PidsGroup(const std::string& hierarchy)
        : m_path(hierarchy + "/kalvor-test-" + std::to_string(getpid())) {
        m_ok = QDir().mkpath(QString::fromStdString(m_path));
    }
    ~PidsGroup() { QDir().rmdir(QString::fromStdString(m_path)); }
    bool ok() const { return m_ok; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    bool m_ok = false;
};

TEST_F(HostTest, AHostUnderAThreadLimitEndsByItsOwnQuit) {
    if (geteuid() != 0) GTEST_SKIP() << "making a cgroup needs root";
    const std::string hierarchy = pidsHierarchy();
    if (hierarchy.empty())
        GTEST_SKIP() << "no cgroup pids controller (v2 or v1) that this test may make a group in";
    ASSERT_TRUE(writeCards(dir, 2));
    // Threads beyond what three participants of Fast DDS's defaults take (the
    // service's own readers use no data sharing, so its participants take one
    // fewer): one fewer leaves no room for the subscriber's thread, which the
    // service does without, nor for the publisher's, which it cannot; none
    // leaves room for the subscriber's only.
    // Sixteen let the service start and leave the limit to meet what the
    // cards start after it (their workers, their parse workers) or the
    // multicast endpoint's thread, whichever comes first.
    // With the limit set before anything of the service runs, the first
    // thread that the start makes, the logging library's writer, meets it
    // (the library says so on standard error, having no log), and so do
    // DDS's participants.
    const int anyFailure = 1;
    struct Case {
        const char* scenario;
        int headroom;
        int start;            // what init_board gives
        const char* refused;  // the thread named in the ERR line; empty: any
    } const cases[] = {{"pidslimit", -1, -1, "service-sub"},
                       {"pidslimit", 0, -1, "service-pub"},
                       {"pidslimit", 16, 0, ""},
                       {"pidsearly", 0, anyFailure, "tlog-writer"}};
    uint16_t port = 41550;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " headroom " + std::to_string(c.headroom));
        PidsGroup group(hierarchy);
        ASSERT_TRUE(group.ok()) << "could not make a cgroup under " << hierarchy;
        QFile::remove(dir.workDir() + "/log/morvane.log");
        const HostRun run = runHost({c.scenario, QString::number(port++),
                                     QString::fromStdString(group.path()), QString::number(c.headroom)},
                                    dir.workDir(), guardDir.path(), room);
        const std::string text = log();
        EXPECT_EQ(reportIn(run.err), "");
        ASSERT_EQ(run.exitCode, 0) << tail(run.err) << "\n" << tail(text);
        std::map<std::string, long long> r = run.results;
        RecordProperty("limit_" + std::to_string(c.headroom), static_cast<int>(r["limit"]));
        if (c.start == anyFailure)
            EXPECT_LT(r["start"], 0);
        else
            EXPECT_EQ(r["start"], c.start);
        EXPECT_EQ(r["quit"], 1) << "the host did not reach its own quit()";
        // The logging library's own thread has no log to name it in.
        const bool logless = std::string(c.refused) == "tlog-writer";
        const std::string& where = logless ? run.err : text;
        const std::string line = std::string(logless ? "" : "ERR: ") + "thread " + c.refused;
        size_t at = where.find(line);
        EXPECT_TRUE(at != std::string::npos &&
                    where.substr(at, where.find('\n', at) - at).find(" could not be started") != std::string::npos)
            << tail(where);
    }
}

}  // namespace
