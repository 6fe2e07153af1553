// A schedule whose extension workbook has the same fault in tens of thousands
// of rows, loaded by the service in a host process of its own: the log names
// a few rows and counts the rest, and a quit() during the load does not wait
// for the rest of it.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/es_table.h"
#include "support/netns_guard.h"
#include "one_route.h"

namespace {

std::string fileText(const QString& path) {
    std::ifstream f(path.toStdString());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(WorkbookLoadQuit, ManyBadRowsAreCountedAndQuitDoesNotWaitForTheLoad) {
    REQUIRE_PRIVATE_NETWORK();
    QTemporaryDir guardDir;
    ASSERT_TRUE(guardDir.isValid());
    testsupport::EsTableDir dir(false);
    ASSERT_TRUE(testsupport::writeOneRoute(dir));
    // An extension workbook in its place whose every row configures the same
    // card and has a receive port outside 16 bits.
    constexpr int kRows = 64466;
    std::vector<StructTTEExtScheduleElement> rows;
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(testsupport::cardRow(0, "10.0.0.1", 5, QString("0x%1").arg(i + 1, 5, 16, QChar('0'))));
        rows.back().ext_recv_udp_port = 70000;
    }
    ASSERT_TRUE(dir.writeExt(rows));

    const QString logPath = dir.workDir() + "/log/morvane.log";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", guardDir.path());

    {
        // A load read to its end: five rows named, the rest counted in one line.
        QProcess host;
        host.setProcessEnvironment(env);
        host.setWorkingDirectory(dir.workDir());
        // The extension reader writes a debug line per cell on standard error.
        host.setStandardErrorFile(QProcess::nullDevice());
        host.start(SERVICE_HOST, {"hold", "41487"});
        ASSERT_TRUE(host.waitForStarted(10000));
        QElapsedTimer waited;
        waited.start();
        while (fileText(logPath).find("MSG: ReadScheduleFromFile success.") == std::string::npos &&
               waited.elapsed() < 120000 && host.state() == QProcess::Running)
            QThread::msleep(50);
        host.write("quit\n");
        host.closeWriteChannel();
        if (!host.waitForFinished(60000)) host.kill();
        host.waitForFinished(10000);
        const std::string log = fileText(logPath);
        ASSERT_EQ(host.exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(host.exitCode(), 0) << log;
        ASSERT_NE(log.find("MSG: ReadScheduleFromFile success."), std::string::npos)
            << "the schedule did not load in 120 s\n"
            << log;
        EXPECT_EQ(countOf(log, "ERR: ext.xlsx, sheet \"Sheet1\", row 2, cell H2, receive UDP port 70000"), 1)
            << log;
        EXPECT_EQ(countOf(log, "receive UDP port 70000 outside 0 to 65535, not used"), 5) << log;
        EXPECT_EQ(countOf(log, "ERR: ext.xlsx, sheet \"Sheet1\": " + std::to_string(kRows - 5) +
                                   " more lines about its rows left out"),
                  1)
            << log;
        EXPECT_LT(countOf(log, "ERR:"), 10) << log;
        QFile::remove(logPath);
    }
    {
        // quit() 50 ms after a load order, while the start's own load is in
        // hand: the load gives up at its next row.
        testsupport::ChildOptions options;
        options.workDir = dir.workDir();
        options.env = env;
        options.discardErr = true;
        const testsupport::ChildRun run = testsupport::runChild(SERVICE_HOST, {"loading", "41488"}, options);
        const std::string log = fileText(logPath);
        ASSERT_EQ(run.exitCode, 0) << (log.size() > 4000 ? log.substr(log.size() - 4000) : log);
        ASSERT_EQ(run.at("start"), 0) << log;
        ASSERT_EQ(run.at("load"), 1);
        std::printf("[ measure  ] quit() during the load of %d bad rows took %lld ms\n", kRows,
                    run.at("quit_ms"));
        // The stop's own pause is 1 s.
        EXPECT_LT(run.at("quit_ms"), 2000) << log;
        EXPECT_EQ(countOf(log, "MSG: ext.xlsx, sheet \"Sheet1\": load given up at row "), 1) << log;
        // Given up, not failed: no line says the schedule could not be read.
        EXPECT_EQ(countOf(log, "FromFile fail."), 0) << log;
    }
}

}  // namespace
