// How a child process of a test ended, in words a failed check can print: a
// child that ends with a sanitizer's status is reported as that, with the
// first lines of its report, not as a hang or a bare exit code.
#pragma once

#include <QByteArray>
#include <QProcess>

#include <string>

namespace testsupport {

// The standard error of a child started with QProcess::SeparateChannels:
// kept as it comes and passed on to this process's standard error, so the
// whole of a report stays in the test's output.
class ChildStderr {
public:
    // Reads what the child has written to its standard error so far.
    void take(QProcess& proc);
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// "still running after 30000 ms", "exit code 0", "exit code 66, a
// ThreadSanitizer report", "killed by signal 6 (Aborted)", followed, when the
// child wrote to its standard error, by the first lines of it from the first
// sanitizer line on (or from its beginning). `finished` is what
// waitForFinished returned; `waitedMs` the time it waited.
std::string childEnding(const QProcess& proc, bool finished, long long waitedMs,
                        const std::string& stderrText);

// The sanitizer whose report `stderrText` holds ("ThreadSanitizer", ...), or
// an empty string.
std::string sanitizerIn(const std::string& stderrText);

}  // namespace testsupport
