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

#include "support/es_table.h"
#include "support/netns_guard.h"

namespace {

struct HostRun {
    int exitCode = -1000;
    std::map<std::string, long long> results;
};

// Runs service_host to its end and reads its "result <key> <value>" lines.
HostRun runHost(const QStringList& args, const QString& workDir, const QString& tmpDir) {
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
    for (std::string line; std::getline(out, line);) {
        std::istringstream in(line);
        std::string word, key;
        long long value = 0;
        if (in >> word >> key >> value && word == "result") run.results[key] = value;
    }
    return run;
}

std::string fileText(const QString& path) {
    std::ifstream f(path.toStdString());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The count in the first line of `log` that holds `head` followed by a count
// and `tail`, or -1.
long long countedLine(const std::string& log, const std::string& head, const std::string& tail) {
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

    struct Case {
        const char* queue;
        const char* head;
        const char* tail;
        const char* fed;  // what the host put in, result key
    } const cases[] = {
        {"app", "] MSG: flow control stopped: ", " entries not handled at stop", "queued"},
        {"card", "] MSG: raw-data publisher stopped: ", " records not handled at stop", "callbacks_before_quit"},
    };
    int port = 41470;
    for (const Case& c : cases) {
        const QString logPath = dir.workDir() + "/log/morvane.log";
        QFile::remove(logPath);
        const HostRun run = runHost({"backlog", QString::number(port++), c.queue}, dir.workDir(), guardDir.path());
        const std::string log = fileText(logPath);
        ASSERT_EQ(run.exitCode, 0) << c.queue << ": the host did not end\n"
                                   << (log.size() > 4000 ? log.substr(log.size() - 4000) : log);
        std::map<std::string, long long> r = run.results;
        ASSERT_EQ(r["start"], 0) << c.queue;
        ASSERT_EQ(r["cards_present"], 1) << c.queue;
        ASSERT_GT(r[c.fed], 0) << c.queue << ": nothing reached the queue before the stop";
        RecordProperty(std::string("quit_ms_") + c.queue, static_cast<int>(r["quit_ms"]));
        // The 1 s pause of a started service and the joins; generous for sanitizer builds.
        EXPECT_LT(r["quit_ms"], 8000) << c.queue;
        ASSERT_GT(r["log_offset"], 0) << c.queue;
        const long long left = countedLine(log.substr(static_cast<size_t>(r["log_offset"])), c.head, c.tail);
        EXPECT_GT(left, 0) << c.queue << ": no line counts what the stop left";
        if (std::string(c.queue) == "app") {
            EXPECT_LE(left, r["queued"]);
            EXPECT_GT(left, r["queued"] / 2) << "the queue was to hold far more than the card took";
        }
    }
}

}  // namespace
