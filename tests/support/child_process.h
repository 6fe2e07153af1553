// A program of ours run to its end in a process of its own, for tests that
// need a process each (a limit on the process, the service's process-wide
// state). Such programs print "result <key> <value>" lines for the test.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <map>
#include <string>

namespace testsupport {

struct ChildRun {
    // The exit status; -1001 when killed or crashed, -1000 when it did not
    // start or was killed for taking longer than the timeout.
    int exitCode = -1000;
    std::map<std::string, long long> results;  // its "result <key> <value>" lines
    std::string err;                           // its standard error, for failure messages

    // A result, or -1 when the program did not print it.
    long long at(const std::string& key) const {
        const auto it = results.find(key);
        return it == results.end() ? -1 : it->second;
    }
};

struct ChildOptions {
    QString workDir;  // empty: the test's own
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    int timeoutMs = 120000;
    bool discardErr = false;  // standard error to nowhere (a program that writes much there)
};

ChildRun runChild(const QString& program, const QStringList& args, const ChildOptions& options = {});

}  // namespace testsupport
