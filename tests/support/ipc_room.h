#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>

namespace testsupport {

// An IPC namespace of its own for the hosts a test starts, apart from the test
// process. The single-instance guard keys its segment by ftok() of a file under
// TMPDIR. A service that the test process runs itself holds its key until the
// process exits, and its key file can meanwhile be removed (by a process in
// another IPC namespace sharing /tmp, as it lets the same-named key go) and
// its inode given to the key file of a host: the host's key is then equal to
// the one held, and the host is refused as a second instance.
// Hosts started through one room share it, so the guard between them is still
// what the test sees. Making a namespace needs root; elsewhere the hosts run
// beside the test process as before, and apart() says so.
class IpcRoom {
public:
    IpcRoom();
    ~IpcRoom();
    IpcRoom(const IpcRoom&) = delete;
    IpcRoom& operator=(const IpcRoom&) = delete;

    bool apart() const { return !m_nsPath.isEmpty(); }
    // Starts `program` with `args` in the room (or beside this process).
    void start(QProcess& proc, const QString& program, const QStringList& args) const;
    // The room's System V shared-memory segments, each with the command line
    // of its creator and last user where they still run: for the message of
    // a check that met a refused guard.
    std::string segments() const;

private:
    QProcess m_holder;  // sleeps in the namespace, which lives as long as it does
    QString m_nsPath;
};

}  // namespace testsupport
