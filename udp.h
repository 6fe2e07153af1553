// UDP multicast endpoint with an I/O thread of its own. As a sender it takes
// batches of datagrams and sends them one after another to the group; as a
// receiver it joins the group and keeps every datagram it gets.
#ifndef UDP_H
#define UDP_H

// asio's handler fences are invisible to ThreadSanitizer (GCC refuses them in
// such builds); the scheduler's own mutexes already order the handlers.
#if defined(__SANITIZE_THREAD__) && !defined(ASIO_DISABLE_FENCED_BLOCK)
#define ASIO_DISABLE_FENCED_BLOCK
#endif
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bytes.h"
#include "com/LogRepeatLimit.h"

class udp {
public:
    // Largest payload of one IPv4 UDP datagram.
    static constexpr size_t kMaxDatagram = 65507;

    udp();
    ~udp();
    udp(const udp&) = delete;
    udp& operator=(const udp&) = delete;

    // Opens the socket for group:port and starts the I/O thread. An endpoint is
    // started at most once; false leaves it unusable (every send is refused).
    // A start after stop() is refused without an ERR line: an owner that shuts
    // down during its own start-up may stop the endpoint before it starts it.
    // An I/O thread the system will not make fails the start, socket closed.
    bool start(const std::string& local, const std::string& group, uint16_t port, bool recv);

    // Sends each element as one datagram, in order, on the I/O thread. Waits
    // while an earlier batch is still going out. False at once for an empty
    // batch, before a successful start, and after stop.
    bool send(std::vector<bytes>& datas);
    // Queues one datagram outside any batch. Safe from any thread.
    bool send(bytes& data);

    // Abandons queued sends and receives and joins the I/O thread. Safe from
    // any thread; a batch call waiting meanwhile returns false.
    void stop();

    // Receiver mode: hands over the datagrams received so far, oldest first.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> takeReceived();

    uint64_t sentDatagrams() const { return m_sent.load(); }
    // Datagrams that were refused (too large) or whose send failed.
    uint64_t failedDatagrams() const { return m_failed.load(); }

private:
    void sendNext();
    void finishBatch();
    void handle_send(const std::error_code& error, std::shared_ptr<std::vector<uint8_t>> buffer);
    void handle_receive(const std::error_code& error, size_t n);
    void read();

    std::shared_ptr<asio::io_context> m_context;
    std::shared_ptr<asio::io_context::work> m_context_work;
    std::shared_ptr<asio::ip::udp::socket> m_socket;
    asio::ip::udp::endpoint m_sendpoint;
    std::atomic<bool> m_stoped{false};
    std::thread m_thread_io;
    std::mutex m_mutex;  // guards m_datas
    std::vector<std::shared_ptr<std::vector<uint8_t>>> m_datas;
    std::vector<uint8_t> m_buffer;
    // Pending flag: hands m_send_datas and m_send_index from the batch call to
    // the I/O thread and back.
    std::atomic<bool> m_send{false};
    std::vector<bytes> m_send_datas;
    size_t m_send_index = 0;

    std::mutex m_lifeMutex;  // serialises start and stop
    std::atomic<bool> m_started{false};
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_failed{0};
    // One per endpoint: a batch of bad datagrams logs a few lines and a count.
    common::LogRepeatLimit m_sendErrors;
};

#endif
