/*
 * Gives the hosts a test starts a System V IPC namespace of their own, apart from the test
 * process. As root, the constructor starts a holder through unshare that sleeps in a new
 * namespace. It waits until the holder's namespace link differs from this process's and sleep has
 * been exec'd, then keeps that link's path. start() launches programs through nsenter into that
 * path, or directly when no path was kept. segments() reads the room's shared-memory table from
 * inside it. The destructor kills the holder.
 */
#include "support/ipc_room.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// An unreadable link gives an empty string, which the constructor's loop treats as not ready yet.
std::string nsLink(const std::string& path) {
    char buf[256];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Arguments are NUL-separated in /proc and are joined with spaces here; a pid whose process has
// gone reads empty and shows as "(ended)".
std::string commandLine(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text.empty() ? "(ended)" : text;
}

}  // namespace

IpcRoom::IpcRoom() {
    // Without root m_nsPath stays empty, apart() is false and every host runs beside the test
    // process.
    if (::geteuid() != 0) return;
    m_holder.start("unshare", {"--ipc", "sleep", "100000"});
    if (!m_holder.waitForStarted(10000)) return;
    const std::string own = nsLink("/proc/self/ns/ipc");
    const std::string path = "/proc/" + std::to_string(m_holder.processId()) + "/ns/ipc";
    // The holder is in the room once unshare has made it and exec'd sleep.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 5 ms for up to 10 s; a holder that exits in the meantime ends the wait with no
    // room.
    while (std::chrono::steady_clock::now() < end && m_holder.state() == QProcess::Running) {
        const std::string link = nsLink(path);
        // Until unshare has switched namespaces the link still equals this process's own. A
        // command line starting with "sleep" shows the exec is done, so the namespace seen is the
        // one that stays.
        if (!link.empty() && link != own &&
            commandLine(static_cast<int>(m_holder.processId())).rfind("sleep", 0) == 0) {
            m_nsPath = QString::fromStdString(path);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

IpcRoom::~IpcRoom() {
    if (m_holder.state() != QProcess::NotRunning) {
        m_holder.kill();
        m_holder.waitForFinished(10000);
    }
}

void IpcRoom::start(QProcess& proc, const QString& program, const QStringList& args) const {
    // Callers need not check apart(): without a room the program just starts directly.
    if (!apart()) {
        proc.start(program, args);
        return;
    }
    // nsenter joins the namespace and execs the program: same process, so its
    // pid and its exit status are the program's own.
    proc.start("nsenter", QStringList{"--ipc=" + m_nsPath, "--", program} + args);
}

std::string IpcRoom::segments() const {
    QProcess cat;
    // Read through start() because /proc/sysvipc/shm lists only the segments of the reader's IPC
    // namespace.
    start(cat, "cat", {"/proc/sysvipc/shm"});
    cat.waitForFinished(10000);
    std::istringstream table(cat.readAllStandardOutput().toStdString());
    std::ostringstream out;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream in(line);
        long long key = 0, shmid = 0, perms = 0, size = 0;
        int cpid = 0, lpid = 0, nattch = 0;
        // Rows that do not yield the first seven columns are skipped.
        if (!(in >> key >> shmid >> perms >> size >> cpid >> lpid >> nattch)) continue;
        // The key is printed as 32-bit hex, so a key of -1 in the table shows as 0xffffffff.
        out << "key 0x" << std::hex << static_cast<unsigned>(key) << std::dec << " nattch " << nattch
            << " creator " << cpid << " [" << commandLine(cpid) << "] last " << lpid << " ["
            << commandLine(lpid) << "]\n";
    }
    const std::string text = out.str();
    return text.empty() ? "no shared-memory segments\n" : text;
}

}  // namespace testsupport
