// quit() with a backlog in each of the service's queues, in a host process of
// its own: the stop is seen between two entries, so quit() does not take as
// long as the work queued before it, and what is left is counted in the log.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <cstdio>

#include "support/es_table.h"
#include "support/netns_guard.h"

namespace {

// exitCode stays -1000 if the host did not start within 10 s or was killed after 120 s; it is
// -1001 when the host ended abnormally.
struct HostRun {
    int exitCode = -1000;
    std::map<std::string, long long> results;
};

// Runs service_host to its end and reads its "result <key> <value>" lines.
HostRun runHost(const QStringList& args, const QString& workDir, const QString& tmpDir) {
    // TMPDIR points the host's temporary files into tmpDir. The working directory is the table
    // directory, where the host's log/morvane.log is later read. stderr is passed through to this
    // process while stdout is captured for the result lines. On timeout the host is killed and
    // reaped before returning the unset run.
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmpDir);
    proc.setProcessEnvironment(env);
    proc.setWorkingDirectory(workDir);
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start(SERVICE_HOST, args);
    HostRun run;
    if (!proc.waitForStarted(10000)) return run;
    if (!proc.waitForFinished(120000)) {
        proc.kill();
        proc.waitForFinished(10000);
        return run;
    }
    run.exitCode = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1001;
    std::istringstream out(proc.readAllStandardOutput().toStdString());
    // A line counts only if it reads as three tokens "result", key, integer; for example "result
    // quit_ms 312" sets results["quit_ms"] to 312. Other lines are ignored, and a repeated key
    // keeps its last value.
    for (std::string line; std::getline(out, line);) {
        std::istringstream in(line);
        std::string word, key;
        long long value = 0;
        if (in >> word >> key >> value && word == "result") run.results[key] = value;
    }
    return run;
}

// Whole file as one string; a file that cannot be opened gives an empty string.
std::string fileText(const QString& path) {
    std::ifstream f(path.toStdString());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The count in the first line of `log` that holds `head` followed by a count
// and `tail`, or -1.
long long countedLine(const std::string& log, const std::string& head, const std::string& tail) {
    // Tries every occurrence of head in turn. It takes the digits right after it, and accepts them
    // only if there is at least one digit and tail follows at once. With head "] ERR: flow control
    // stopped: " and text "...] ERR: flow control stopped: 137 entries not handled at stop" it
    // returns 137. A match without digits or with another tail is skipped, and the search resumes
    // one character further on.
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        const size_t from = at + head.size();
        size_t digits = 0;
        while (from + digits < log.size() && std::isdigit(static_cast<unsigned char>(log[from + digits])))
            ++digits;
        if (digits > 0 && log.compare(from + digits, tail.size(), tail) == 0)
            return std::stoll(log.substr(from, digits));
    }
    return -1;
}

TEST(QuitWithBacklog, QuitIsBoundedAndCountsWhatWasLeft) {
    REQUIRE_PRIVATE_NETWORK();
    QTemporaryDir guardDir;
    ASSERT_TRUE(guardDir.isValid());
    testsupport::EsTableDir dir(false);
    StructTTEScheduleElement route;
    route.index = 1;
    route.vlid = "0x0101";
    route.sender_ip = "10.0.0.1";
    route.msg_type = "TT";
    route.msg_len = 60;
    route.msg_period = 40;
    route.sender_port_type = 4;
    ASSERT_TRUE(dir.writeSchedule({route}));
    ASSERT_TRUE(dir.writeExt({testsupport::cardRow(0, "10.0.0.1", 5, "0x0101")}));

    // queue is the host's third argument, head and tail frame the log line that counts what the
    // stop left, and fed names the result key used below.
    struct Case {
        const char* queue;
        const char* head;
        const char* tail;
        const char* fed;  // what the host put in, result key
    } const cases[] = {
        {"app", "] ERR: flow control stopped: ", " entries not handled at stop", "queued"},
        {"card", "] ERR: raw-data publisher stopped: ", " records not handled at stop",
         "callbacks_before_quit"},
    };
    // Each case gets its own port, 41470 then 41471, since the increment follows its use.
    int port = 41470;
    for (const Case& c : cases) {
        const QString logPath = dir.workDir() + "/log/morvane.log";
        // The log is removed before each run so the second case does not read the first case's
        // lines.
        QFile::remove(logPath);
        const HostRun run =
            runHost({"backlog", QString::number(port++), c.queue}, dir.workDir(), guardDir.path());
        const std::string log = fileText(logPath);
        // On failure the last 4000 bytes of the log are printed to show where the host stopped.
        ASSERT_EQ(run.exitCode, 0) << c.queue << ": the host did not end\n"
                                   << (log.size() > 4000 ? log.substr(log.size() - 4000) : log);
        std::map<std::string, long long> r = run.results;
        ASSERT_EQ(r["start"], 0) << c.queue;
        ASSERT_EQ(r["cards_present"], 1) << c.queue;
        ASSERT_GT(r[c.fed], 0) << c.queue << ": nothing reached the queue before the stop";
        // Stores each case's quit time in the test's XML report as quit_ms_app or quit_ms_card.
        RecordProperty(std::string("quit_ms_") + c.queue, static_cast<int>(r["quit_ms"]));
        // The 1 s pause of a started service and the joins; generous for sanitizer builds.
        EXPECT_LT(r["quit_ms"], 8000) << c.queue;
        // Must be positive before use: the count is searched only in the log text from the byte
        // offset the host reports. An offset past the end would make substr throw.
        ASSERT_GT(r["log_offset"], 0) << c.queue;
        const long long left = countedLine(log.substr(static_cast<size_t>(r["log_offset"])), c.head, c.tail);
        EXPECT_GT(left, 0) << c.queue << ": no line counts what the stop left";
        // For the application queue the count left must lie above half of what was queued and not
        // above all of it: with 1000 queued, 501 to 1000 passes.
        if (std::string(c.queue) == "app") {
            EXPECT_LE(left, r["queued"]);
            EXPECT_GT(left, r["queued"] / 2) << "the queue was to hold far more than the card took";
        }
    }
}

// Not run in CI: quit() durations for the figures of a release, from each
// state of the service, in a build without sanitizers.
TEST(QuitWithBacklog, DISABLED_QuitDurations) {
    REQUIRE_PRIVATE_NETWORK();
    QTemporaryDir guardDir;
    ASSERT_TRUE(guardDir.isValid());
    // Every route gets index 1, a 60-byte TT message and the period given, in ms.
    auto route = [](const QString& vl, const QString& ip, int period) {
        StructTTEScheduleElement r;
        r.index = 1;
        r.vlid = vl;
        r.sender_ip = ip;
        r.msg_type = "TT";
        r.msg_len = 60;
        r.msg_period = period;
        r.sender_port_type = 4;
        return r;
    };
    // Eight cards, sixteen TT VLs each at 1 ms.
    testsupport::EsTableDir eight(false);
    {
        std::vector<StructTTEScheduleElement> routes;
        std::vector<StructTTEExtScheduleElement> cards;
        std::vector<StructTTETTElement> frames;
        for (int c = 0; c < 8; ++c) {
            const QString ip = QString("10.0.1.%1").arg(c + 1);
            for (int v = 0; v < 16; ++v) {
                // Card number then VL number, two hex digits each. Card 3, VL 10 gives "0X030A"
                // after toUpper, and the replace restores the "0x" prefix: "0x030A".
                const QString vl = QString("0x%1%2")
                                       .arg(c + 1, 2, 16, QChar('0'))
                                       .arg(v, 2, 16, QChar('0'))
                                       .toUpper()
                                       .replace("0X", "0x");
                routes.push_back(route(vl, ip, 1));
                StructTTETTElement row;
                row.vlid = vl;
                row.dataCardId = static_cast<quint16>(c + 1);
                row.data = QByteArray(20, static_cast<char>('a' + v));
                frames.push_back(row);
            }
            // Card c is on port 10 + c, paired with routes.back(), the last VL of that card (v =
            // 15).
            cards.push_back(testsupport::cardRow(static_cast<unsigned>(c), ip, 10 + static_cast<unsigned>(c),
                                                 routes.back().vlid));
        }
        ASSERT_TRUE(eight.writeSchedule(routes));
        ASSERT_TRUE(eight.writeExt(cards));
        ASSERT_TRUE(eight.writeTT(frames));
    }
    // One card and a 100k-row schedule.
    testsupport::EsTableDir big(false);
    {
        std::vector<StructTTEScheduleElement> routes;
        for (int i = 0; i < 100000; ++i)
            routes.push_back(route(QString("0x%1").arg(i % 0xFFFF + 1, 4, 16, QChar('0')), "10.0.0.1", 40));
        ASSERT_TRUE(big.writeSchedule(routes));
        ASSERT_TRUE(big.writeExt({testsupport::cardRow(0, "10.0.0.1", 5, "0x0001")}));
    }
    testsupport::EsTableDir one(false);
    ASSERT_TRUE(one.writeSchedule({route("0x0101", "10.0.0.1", 40)}));
    ASSERT_TRUE(one.writeExt({testsupport::cardRow(0, "10.0.0.1", 5, "0x0101")}));
    // No table is written here, for the failed-start state.
    testsupport::EsTableDir none(false);
    ASSERT_TRUE(none.isValid());

    struct State {
        const char* name;
        QStringList args;
        const testsupport::EsTableDir* dir;
    } const states[] = {
        {"idle, 8 cards", {"quitfrom", "41480", "idle", "8"}, &eight},
        {"sending, 8 cards x 16 VLs at 1 ms", {"quitfrom", "41481", "sending", "8"}, &eight},
        {"100k-row schedule load in flight", {"loading", "41482"}, &big},
        {"100k-row load in flight, 8 load orders queued", {"loading", "41486", "8"}, &big},
        {"application queue backlog", {"backlog", "41483", "app"}, &one},
        {"card-to-application backlog, 2 ms callback", {"backlog", "41484", "card"}, &one},
        {"failed start (no card configuration)", {"run2end", "41485", "missing"}, &none},
    };
    // The same directory serves two states (eight), so its log is removed after each run. A -1 in
    // the printed row means the host printed no such result or the log holds no such line. Setting
    // QUIT_DURATIONS_LOG also prints the whole log.
    for (const State& s : states) {
        const HostRun run = runHost(s.args, s.dir->workDir(), guardDir.path());
        const std::string log = fileText(s.dir->workDir() + "/log/morvane.log");
        const long long appLeft =
            countedLine(log, "] ERR: flow control stopped: ", " entries not handled at stop");
        const long long cardLeft =
            countedLine(log, "] ERR: raw-data publisher stopped: ", " records not handled at stop");
        std::printf("%-45s exit %d  quit %lld ms  queued %lld  left: app %lld, card %lld\n", s.name,
                    run.exitCode, run.results.count("quit_ms") ? run.results.at("quit_ms") : -1,
                    run.results.count("queued") ? run.results.at("queued") : -1, appLeft, cardLeft);
        if (getenv("QUIT_DURATIONS_LOG") != nullptr) std::printf("%s\n", log.c_str());
        QFile::remove(s.dir->workDir() + "/log/morvane.log");
    }
}

}  // namespace
