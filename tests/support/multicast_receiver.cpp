/*
 * Receives multicast datagrams with a plain UDP socket and a background thread. The constructor
 * binds the port, joins the group on loopback and opens a wake pipe, and only when every step
 * succeeds does it keep the socket and start loop(). loop() waits on the socket and the pipe and
 * appends each datagram under the mutex that count() and datagrams() also take. The destructor
 * writes one byte to the pipe so the thread returns, joins it and closes the descriptors.
 */
#include "support/multicast_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

MulticastReceiver::MulticastReceiver(const std::string& group, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    const int one = 1;
    // Lets several receivers bind the same port at once.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Large enough that a burst is never dropped before the thread reads it;
    // the forced variant needs root, which the namespace runner has.
    const int size = 32 * 1024 * 1024;
    // If the forced size is refused, the plain option is tried, which the kernel caps at its
    // configured maximum.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq mreq{};
    // Membership is taken on the loopback interface, the only one in the private namespace.
    mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    // On any failure the socket is closed and m_fd stays -1, so ok() is false and no thread is
    // started.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr) != 1 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0 || pipe(m_wake) != 0) {
        close(fd);
        return;
    }
    m_fd = fd;
    m_thread = std::thread([this] { loop(); });
}

MulticastReceiver::~MulticastReceiver() {
    if (m_thread.joinable()) {
        const char c = 0;
        (void)!write(m_wake[1], &c, 1);
        m_thread.join();
    }
    for (int fd : {m_fd, m_wake[0], m_wake[1]})
        if (fd >= 0) close(fd);
}

void MulticastReceiver::loop() {
    std::vector<uint8_t> buffer(65536);
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    for (;;) {
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (poll(fds, 2, -1) < 0) continue;
        // Any event on the wake pipe ends the thread, even if datagrams are still waiting.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stores only the n bytes received, not the whole buffer.
        m_datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
    }
}

size_t MulticastReceiver::count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_datagrams.size();
}

std::vector<std::vector<uint8_t>> MulticastReceiver::datagrams() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller works on it without the lock while the thread keeps appending.
    return m_datagrams;
}

}  // namespace testsupport
