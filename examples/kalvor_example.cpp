// Example host: links libKalvor.so.1 as any host would and runs the service on
// software cards in loopback, so every frame the cards send comes back in.
//
//   kalvor_example [--seconds N] [--cards N]
//
// It writes sample workbooks into "../es_table/", starts the service, loads the
// schedule and the TT frames, publishes a start order on "TT_ORDER" as a DDS
// application would, and for N seconds prints what comes back: frames per
// second through the data callback and as multicast datagrams, one hex dump per
// VL, and the card-state and service-state reports. Then it stops sending and
// shuts the service down in order.
//
// The service writes progress lines of its sending threads to standard output
// and the cells it reads to Qt's debug output; the example sends both to
// ./service_output.txt so that its own report stays readable.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QString>
#include <QtGlobal>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "Kalvor.h"
#include "k7sim.h"
#include "protocol/TTEOrderData.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "sample_workbooks.h"

using namespace eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

namespace {

// The example's own report; standard output goes to the service's file.
FILE* g_out = stdout;

void quietQtOutput(QtMsgType type, const QMessageLogContext&, const QString& text) {
    std::fprintf(type == QtDebugMsg || type == QtInfoMsg ? stdout : stderr, "%s\n", qUtf8Printable(text));
}

bool divertServiceOutput(const char* path) {
    const int report = dup(STDOUT_FILENO);
    if (report < 0) return false;
    g_out = fdopen(report, "w");
    if (g_out == nullptr || std::freopen(path, "w", stdout) == nullptr) {
        g_out = stdout;
        return false;
    }
    setvbuf(g_out, nullptr, _IOLBF, 0);
    qInstallMessageHandler(quietQtOutput);
    return true;
}

const char* const kGroup = "239.255.0.1";
constexpr uint16_t kGroupPort = 18888;

// ---- what the callbacks collect (they run on the service's threads) -------

std::atomic<uint64_t> g_frames{0};
std::atomic<uint64_t> g_ctFrames{0};
std::atomic<uint64_t> g_beFrames{0};

std::mutex g_mutex;                                       // guards everything below
std::map<std::pair<int, int>, std::string> g_firstFrame;  // (card, port) -> hex dump
std::vector<std::pair<int, int>> g_newVls;                // seen since the last print
TTECardState g_cardState;
TTEServiceState g_serviceState;
int g_reports = 0;

std::string hexDump(const std::vector<uint8_t>& bytes, size_t max) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(b, sizeof b, "%02x ", bytes[i]);
        out += b;
        if (i % 16 == 15 && i + 1 < max && i + 1 < bytes.size()) out += "\n             ";
    }
    if (bytes.size() > max) out += "...";
    return out;
}

void onData(TTERcvRawMessage& msg) {
    g_frames.fetch_add(1, std::memory_order_relaxed);
    (msg.data_type() == 1 ? g_beFrames : g_ctFrames).fetch_add(1, std::memory_order_relaxed);
    const std::pair<int, int> key(msg.tte_index(), msg.sender_tte_port());
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_firstFrame.count(key) != 0) return;
    char head[96];
    std::snprintf(head, sizeof head, "card %d port %3d %s, %u bytes: ", msg.tte_index(),
                  msg.sender_tte_port(), msg.data_type() == 1 ? "best effort" : "critical   ",
                  unsigned(msg.data().raw_data().size()));
    g_firstFrame[key] = std::string(head) + "\n             " + hexDump(msg.data().raw_data(), 32);
    g_newVls.push_back(key);
}

void onCardState(TTECardState& state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_cardState = state;
    ++g_reports;
}

void onServiceState(TTEServiceState& state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_serviceState = state;
}

// ---- an independent multicast receiver --------------------------------------

class DatagramCounter {
public:
    DatagramCounter() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kGroupPort);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq mreq{};
        inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
        mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
            std::perror("multicast receiver");
            return;
        }
        m_thread = std::thread([this] { loop(); });
    }
    ~DatagramCounter() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
    }
    uint64_t datagrams() const { return m_count.load(); }

private:
    void loop() {
        std::vector<char> buf(65536);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && recv(m_fd, buf.data(), buf.size(), 0) > 0) ++m_count;
        }
    }
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_count{0};
    std::thread m_thread;
};

// ---- a DDS application that sends orders ------------------------------------

class OrderWriter {
public:
    bool open() {
        DomainParticipantQos pqos;
        pqos.name("kalvor_example_orders");
        m_participant = DomainParticipantFactory::get_instance()->create_participant(0, pqos);
        if (m_participant == nullptr) return false;
        TypeSupport type(new TTEOrderDataPubSubType());
        type.register_type(m_participant);
        m_topic = m_participant->create_topic("TT_ORDER", type.get_type_name(), TOPIC_QOS_DEFAULT);
        m_publisher = m_participant->create_publisher(PUBLISHER_QOS_DEFAULT);
        if (m_topic == nullptr || m_publisher == nullptr) return false;
        DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
        wqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        m_writer = m_publisher->create_datawriter(m_topic, wqos);
        return m_writer != nullptr;
    }
    bool waitMatched(std::chrono::seconds timeout) {
        const auto end = Clock::now() + timeout;
        PublicationMatchedStatus st;
        while (Clock::now() < end) {
            m_writer->get_publication_matched_status(st);
            if (st.current_count > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool send(uint16_t cmd) {
        TTEOrderData order;
        order.cmd(cmd);
        return m_writer->write(&order);
    }
    ~OrderWriter() {
        if (m_participant == nullptr) return;
        m_participant->delete_contained_entities();
        DomainParticipantFactory::get_instance()->delete_participant(m_participant);
    }

private:
    DomainParticipant* m_participant = nullptr;
    Topic* m_topic = nullptr;
    Publisher* m_publisher = nullptr;
    DataWriter* m_writer = nullptr;
};

// Threads of this process, less the logging library's writer ("tlog-writer"),
// which starts with the service's first log line and stays until exit.
int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char comm[32] = {0};
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            if (FILE* f = std::fopen(path.c_str(), "r")) {
                if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = 0;
                std::fclose(f);
            }
            if (std::strncmp(comm, "tlog-writer", 11) != 0) ++n;
        }
        closedir(d);
    }
    return n;
}

const char* stateName(int s) {
    static const char* const names[] = {"-",      "on",      "init",  "schedule", "tt set",
                                        "hg set", "sending", "pause", "stop"};
    return s >= 0 && s <= 8 ? names[s] : "?";
}

void printReports() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_reports == 0) {
        std::fprintf(g_out, "       no state report yet\n");
        return;
    }
    for (const TTECardStateElement& c : g_cardState.card()) {
        if (c.ip().empty()) continue;
        std::fprintf(g_out,
                     "       card %u %-10s state %u (%s), mode %u, present %u, routes %u, tt VLs %u, "
                     "tt threads %u\n",
                     c.tte_index(), c.ip().c_str(), c.state(), stateName(c.state()), c.work_mode(),
                     c.pci_tte_present(), c.schedule_table_length(), c.tt_table_length(), c.tt_vl_number());
    }
    std::fprintf(g_out, "       service state %u, work mode %u, queue to cards %u, queue to apps %u\n",
                 g_serviceState.state(), g_serviceState.work_mode(), g_serviceState.send_queue_number(),
                 g_serviceState.recv_queue_number());
}

bool waitCardsPresent(int cards, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            int present = 0;
            for (const TTECardStateElement& c : g_cardState.card()) present += c.pci_tte_present() == 1;
            if (g_reports > 0 && present >= cards) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void usage(const char* argv0) {
    std::fprintf(g_out,
                 "usage: %s [--seconds N] [--cards N]\n"
                 "  --seconds N  how long to run after the start order (default 10)\n"
                 "  --cards N    software cards to configure, 1 to 8 (default 2)\n",
                 argv0);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = 10;
    int cards = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--seconds" || a == "--cards") && i + 1 < argc) {
            (a == "--seconds" ? seconds : cards) = std::atoi(argv[++i]);
        } else {
            usage(argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (seconds < 1 || cards < 1 || cards > 8) {
        usage(argv[0]);
        return 2;
    }

    if (!divertServiceOutput("service_output.txt"))
        std::fprintf(stderr, "cannot divert the service's output; it stays on standard output\n");

    // 1. Configuration: four workbooks in ../es_table/.
    const example::SampleTables tables = example::sampleTables(static_cast<unsigned>(cards));
    const std::string err = example::writeSampleWorkbooks("../es_table", tables);
    if (!err.empty()) {
        std::fprintf(stderr, "cannot write the sample workbooks: %s\n", err.c_str());
        return 1;
    }
    std::fprintf(g_out,
                 "== wrote ../es_table/{schedule,ext,tt,hg}.xlsx: %d cards, %zu TT VLs, 1 best-effort frame "
                 "per card\n",
                 cards, tables.vls.size());
    for (const example::SampleVl& vl : tables.vls)
        std::fprintf(g_out, "   VL %s: card %u (%s), output port %u, every %u ms\n", vl.vlid.c_str(),
                     vl.card + 1, tables.cardIps[vl.card].c_str(), vl.port, vl.periodMs);

    // 2. The software cards send every frame back to their own input ports.
    k7sim_set_loopback(K7SIM_ALL_BOARDS, 1);
    std::fprintf(g_out, "== software cards: loopback on\n");

    DatagramCounter datagrams;
    // Fast DDS keeps a thread of its own once a first participant existed;
    // let it exist before counting, so the counts show the service's threads.
    DomainParticipantFactory::get_instance()->delete_participant(
        DomainParticipantFactory::get_instance()->create_participant(0, PARTICIPANT_QOS_DEFAULT));
    const int threadsBefore = threadCount();

    // 3. Start the service.
    Kalvor kalvor;
    kalvor.RegisterDataCallback(onData);
    kalvor.RegisterCardStateCallback(onCardState);
    kalvor.RegisterServiceStateCallback(onServiceState);
    kalvor.run(1);
    const auto t0 = Clock::now();
    const int rs = kalvor.init_board("127.0.0.1", kGroup, kGroupPort);
    const auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    std::fprintf(g_out,
                 "== init_board: %d (%lld ms); the schedule load order is posted; log in ./log/morvane.log, "
                 "service output in ./service_output.txt\n",
                 rs, static_cast<long long>(startMs));
    if (rs != 0) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }

    // 4. The cards come up on their own threads; a card takes its TT rows only
    // while it is present, so wait for the card-state report to show them all.
    if (!waitCardsPresent(cards, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the cards did not all come up\n");
        return 1;
    }
    std::fprintf(g_out, "== all %d cards present (card-state report)\n", cards);

    // Interactive mode (TT senders), load the TT frames.
    std::fprintf(g_out, "== set_mode(interactive): %d, load_config(TT): %d\n", kalvor.set_mode(0, 3, 0, 0),
                 kalvor.load_config(0, 2));

    // 5. The start order comes from a DDS application on "TT_ORDER".
    auto orders = std::make_unique<OrderWriter>();
    if (!orders->open() || !orders->waitMatched(std::chrono::seconds(15))) {
        std::fprintf(stderr, "no DDS reader of TT_ORDER matched\n");
        return 1;
    }
    // The cards' senders take a new TT table at their next step (every 500 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::fprintf(g_out, "== published order 3 (start) on TT_ORDER: %s\n", orders->send(3) ? "ok" : "failed");

    // 6. Watch.
    uint64_t lastFrames = 0;
    uint64_t lastDatagrams = 0;
    auto next = Clock::now();
    for (int s = 1; s <= seconds; ++s) {
        // One best-effort message per second from the host itself, to card 1.
        char note[64];
        const int len = std::snprintf(note, sizeof note, "host message %d", s);
        const int sent = kalvor.start_send(1, 0, 1, note, len);
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        const uint64_t frames = g_frames.load();
        const uint64_t dgrams = datagrams.datagrams();
        std::fprintf(g_out,
                     "[%3d s] frames/s %4llu (critical %llu, best effort %llu in all), datagrams/s %3llu, "
                     "host message %s\n",
                     s, static_cast<unsigned long long>(frames - lastFrames),
                     static_cast<unsigned long long>(g_ctFrames.load()),
                     static_cast<unsigned long long>(g_beFrames.load()),
                     static_cast<unsigned long long>(dgrams - lastDatagrams),
                     sent == 0 ? "posted" : "refused");
        lastFrames = frames;
        lastDatagrams = dgrams;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (const auto& key : g_newVls)
                std::fprintf(g_out, "       first frame of %s\n", g_firstFrame[key].c_str());
            g_newVls.clear();
        }
        printReports();
    }

    // 7. Stop sending, then shut down.
    std::fprintf(g_out, "== published order 5 (stop) on TT_ORDER: %s\n", orders->send(5) ? "ok" : "failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    orders.reset();  // the DDS application leaves before the service stops
    const int threadsRunning = threadCount();
    std::fprintf(g_out,
                 "== shutting down: %llu frames received through the callback, %llu multicast datagrams\n",
                 static_cast<unsigned long long>(g_frames.load()),
                 static_cast<unsigned long long>(datagrams.datagrams()));
    const auto q0 = Clock::now();
    kalvor.quit();
    const auto quitMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - q0).count();
    // A joined thread may take a moment more to leave the system's list.
    for (int i = 0; i < 100 && threadCount() > threadsBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::fprintf(g_out,
                 "== service stopped in %lld ms: threads %d before start, %d while running, %d after quit\n",
                 static_cast<long long>(quitMs), threadsBefore, threadsRunning, threadCount());
    return 0;
}
