/*
 * Runs a program to its end with the given environment, directory and timeout, then gathers its
 * exit status, standard error and the "result" lines from its standard output.
 */
#include "support/child_process.h"

#include <QProcess>

#include <sstream>

namespace testsupport {

ChildRun runChild(const QString& program, const QStringList& args, const ChildOptions& options) {
    QProcess proc;
    proc.setProcessEnvironment(options.env);
    if (!options.workDir.isEmpty()) proc.setWorkingDirectory(options.workDir);
    if (options.discardErr) proc.setStandardErrorFile(QProcess::nullDevice());
    proc.start(program, args);
    ChildRun run;
    if (!proc.waitForStarted(10000)) return run;
    // A timed-out child is killed and reaped, and its exitCode stays -1000, as for one that never
    // started.
    if (!proc.waitForFinished(options.timeoutMs)) {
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
        // Lines that are not "result <key> <number>" are skipped, and a repeated key keeps its
        // last value.
        if (in >> word >> key >> value && word == "result") run.results[key] = value;
    }
    return run;
}

}  // namespace testsupport
