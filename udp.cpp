/*
 * Wraps one asio UDP multicast socket that start() sets up either to send to a group or to join
 * one and receive; every socket operation runs on one I/O thread that runs the endpoint's
 * io_context. A single datagram is posted and sent on its own; a batch goes out one datagram at a
 * time, each started from the completion of the one before, with one batch in flight at once.
 * Received datagrams are copied into a mutex-guarded queue that takeReceived() empties. After
 * stop(), start and send return false.
 */
#include "udp.h"

#include <chrono>
#include <utility>

#include "com/LogRepeatLimit.h"
#include "com/ThreadStart.h"
#include "com/log.h"

namespace {

constexpr int kSocketBufferBytes = 8 * 1024 * 1024;
constexpr size_t kReceiveBufferBytes = 65536;
constexpr auto kPendingPoll = std::chrono::milliseconds(5);

}  // namespace

// The send endpoint starts as any-address port 0; start sets it to the group for sending, and on
// receiving each async_receive_from overwrites it with the datagram's sender.
udp::udp() : m_sendpoint(asio::ip::address_v4::any(), 0) {}

udp::~udp() {
    stop();
    // The socket must go before the context it was made on.
    m_socket.reset();
    m_context.reset();
}

bool udp::start(const std::string& local, const std::string& group, uint16_t port, bool recv) {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    // A stop may come first when its owner shuts down during its own start-up:
    // the endpoint then stays stopped, which is what the owner asked for.
    if (m_stoped) {
        LOG_MSG("multicast endpoint %s:%u stopped before it was started, not started", group.c_str(),
                static_cast<unsigned>(port));
        return false;
    }
    if (m_started || m_context) {
        LOG_ERR("multicast endpoint %s:%u already started", group.c_str(), static_cast<unsigned>(port));
        return false;
    }
    auto context = std::make_shared<asio::io_context>();
    auto socket = std::make_shared<asio::ip::udp::socket>(*context);

    // ec holds the first failure and step names the stage it happened at; once ec is set, attempt
    // skips every later stage, so the ERR line names exactly one.
    std::error_code ec;
    const char* step = "group address";
    const asio::ip::address groupAddress = asio::ip::make_address(group, ec);
    asio::ip::address localAddress;
    if (!ec) {
        step = "local address";
        localAddress = asio::ip::make_address(local, ec);
    }
    // The socket is opened as IPv4, and the local address serves as outbound or joining interface,
    // so it must be IPv4 in both modes.
    if (!ec && !localAddress.is_v4()) {
        step = "local address (not IPv4)";
        ec = std::make_error_code(std::errc::address_family_not_supported);
    }
    if (!ec && recv && !groupAddress.is_v4()) {
        step = "group address (not IPv4)";
        ec = std::make_error_code(std::errc::address_family_not_supported);
    }
    const asio::ip::udp::endpoint groupEndpoint(groupAddress, port);

    auto attempt = [&](const char* what, auto&& op) {
        if (ec) return;
        step = what;
        op();
    };
    attempt("open", [&] { socket->open(asio::ip::udp::v4(), ec); });
    attempt("multicast loopback",
            [&] { socket->set_option(asio::ip::multicast::enable_loopback(true), ec); });
    attempt("address reuse", [&] { socket->set_option(asio::socket_base::reuse_address(true), ec); });
    if (!recv) {
        attempt("send buffer",
                [&] { socket->set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec); });
        attempt("outbound interface", [&] {
            socket->set_option(asio::ip::multicast::outbound_interface(localAddress.to_v4()), ec);
        });
    } else {
        attempt("receive buffer",
                [&] { socket->set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec); });
        attempt("bind",
                [&] { socket->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec); });
        attempt("join group", [&] {
            socket->set_option(asio::ip::multicast::join_group(groupAddress.to_v4(), localAddress.to_v4()),
                               ec);
        });
    }
    if (ec) {
        LOG_ERR("multicast endpoint %s:%u failed at %s: %s", group.c_str(), static_cast<unsigned>(port), step,
                ec.message().c_str());
        return false;
    }

    // Context and socket are stored only once every stage has succeeded; on failure the locals go
    // and the endpoint stays unstarted, so start can be tried again.
    m_context = std::move(context);
    m_socket = std::move(socket);
    // Made here rather than on the I/O thread, so stop never races its creation.
    m_context_work = std::make_shared<asio::io_context::work>(*m_context);
    if (recv) {
        m_buffer.assign(kReceiveBufferBytes, 0);
        read();
    } else {
        m_sendpoint = groupEndpoint;
    }
    if (!common::startThread(m_thread_io, "udp-io", [context = m_context] { context->run(); })) {
        // Without its I/O thread nothing would ever go out or come in: the
        // start fails as a whole and leaves no socket open. The pending
        // receive is abandoned with the context, which never ran.
        m_context_work.reset();
        m_socket->close(ec);
        m_socket.reset();
        m_context.reset();
        return false;
    }
    m_started = true;
    return true;
}

// Returns true once the batch is queued, not when it has gone out; results are counted in m_sent
// and m_failed. While the previous batch is in flight it polls every kPendingPoll, giving up if
// the endpoint stops.
bool udp::send(std::vector<bytes>& datas) {
    if (datas.empty() || !m_started || m_stoped) return false;
    while (m_send) {
        if (m_stoped) return false;
        std::this_thread::sleep_for(kPendingPoll);
    }
    if (m_stoped) return false;
    m_send_datas = datas;
    m_send_index = 0;
    m_send = true;
    // Every socket operation runs on the I/O thread.
    asio::post(*m_context, [this] { sendNext(); });
    return true;
}

// The buffer handle is captured in both handlers, keeping the bytes alive until the send
// completes; this path does not wait for a running batch.
bool udp::send(bytes& data) {
    if (!m_started || m_stoped) return false;
    auto buffer = data.data();
    asio::post(*m_context, [this, buffer] {
        if (buffer->size() > kMaxDatagram) {
            LOG_ERR_LIMITED_BY(m_sendErrors,
                               "multicast datagram of %zu bytes exceeds the UDP limit, not sent",
                               buffer->size());
            ++m_failed;
            return;
        }
        m_socket->async_send_to(asio::buffer(*buffer), m_sendpoint,
                                [this, buffer](const std::error_code& error, size_t) {
                                    if (error) {
                                        LOG_ERR_LIMITED_BY(m_sendErrors, "multicast datagram not sent: %s",
                                                           error.message().c_str());
                                        ++m_failed;
                                    } else {
                                        ++m_sent;
                                    }
                                });
    });
    return true;
}

// I/O thread: starts the datagram at m_send_index, skipping those that cannot
// go out, so one bad datagram never holds back the rest of its batch.
void udp::sendNext() {
    // Example: a batch of three whose second datagram is too large: the first is started; its
    // completion skips the second and starts the third; the third's completion finds the index at
    // 3 and finishes the batch.
    while (m_send && m_send_index < m_send_datas.size()) {
        auto buffer = m_send_datas[m_send_index].data();
        if (buffer->size() > kMaxDatagram) {
            LOG_ERR_LIMITED_BY(m_sendErrors,
                               "multicast datagram %zu of %zu (%zu bytes) exceeds the UDP limit, not sent",
                               m_send_index + 1, m_send_datas.size(), buffer->size());
            ++m_failed;
            ++m_send_index;
            continue;
        }
        m_socket->async_send_to(
            asio::buffer(*buffer), m_sendpoint,
            [this, buffer](const std::error_code& error, size_t) { handle_send(error, buffer); });
        // One datagram of the batch is in flight at a time; handle_send starts the next.
        return;
    }
    finishBatch();
}

void udp::finishBatch() {
    m_send_datas.clear();
    m_send = false;
}

void udp::handle_send(const std::error_code& error, std::shared_ptr<std::vector<uint8_t>> buffer) {
    if (error) {
        LOG_ERR_LIMITED_BY(m_sendErrors, "multicast datagram of %zu bytes not sent: %s", buffer->size(),
                           error.message().c_str());
        ++m_failed;
    } else {
        ++m_sent;
    }
    if (!m_send) return;  // stopped meanwhile
    ++m_send_index;
    sendNext();
}

void udp::read() {
    m_socket->async_receive_from(
        asio::buffer(m_buffer), m_sendpoint,
        [this](const std::error_code& error, size_t n) { handle_receive(error, n); });
}

void udp::handle_receive(const std::error_code& error, size_t n) {
    // On any error no new receive is queued, so receiving ends; operation_aborted is the one error
    // left unlogged.
    if (error) {
        if (error != asio::error::operation_aborted)
            LOG_ERR("multicast receive failed, receiving ends: %s", error.message().c_str());
        return;
    }
    if (n > 0) {
        // The datagram is copied out because m_buffer is reused by the next receive; an empty
        // datagram is dropped.
        auto datagram = std::make_shared<std::vector<uint8_t>>(m_buffer.begin(), m_buffer.begin() + n);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_datas.push_back(std::move(datagram));
    }
    read();
}

std::vector<std::shared_ptr<std::vector<uint8_t>>> udp::takeReceived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Hands over everything received so far, oldest first, and leaves the queue empty.
    return std::exchange(m_datas, {});
}

void udp::stop() {
    // Stopped before the pending flag drops: a batch call that sees the flag
    // clear then always sees the stop too and leaves the batch fields alone.
    m_stoped = true;
    m_send = false;
    std::lock_guard<std::mutex> life(m_lifeMutex);
    // Stopping the context makes run() return so the join can end; the work guard goes after, as
    // nothing runs the context any more.
    if (m_context) m_context->stop();
    if (m_thread_io.joinable()) m_thread_io.join();
    m_context_work.reset();
}
