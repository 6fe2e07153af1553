#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A plain-socket multicast receiver, independent of the code under test: joins
// group:port on the loopback network and keeps every datagram it gets. Only
// inside the private network namespace.
class MulticastReceiver {
public:
    MulticastReceiver(const std::string& group, uint16_t port);
    ~MulticastReceiver();
    MulticastReceiver(const MulticastReceiver&) = delete;
    MulticastReceiver& operator=(const MulticastReceiver&) = delete;

    bool ok() const { return m_fd >= 0; }
    size_t count();
    std::vector<std::vector<uint8_t>> datagrams();

private:
    void loop();

    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_datagrams;
};

}  // namespace testsupport
