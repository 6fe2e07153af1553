// The whole service in a host process of its own, on eight software cards,
// measured the way a host and its applications see it. One scenario per
// process (the service starts once per process); results are "result <key>
// <value>" lines on standard output, which bench.sh and soak.sh collect.
//
//   bench_service_host startup  group=G port=P
//   bench_service_host tt       group=G port=P runs=3 seconds=1.5 out=DIR
//   bench_service_host rx       group=G port=P runs=3 seconds=2 rates=2000,10000,... rx_port_words=N
//   bench_service_host dds      group=G port=P runs=3 app=PATH messages=N orders=N
//   bench_service_host soak     group=G port=P seconds=600 app=PATH rate=2000 msgrate=200
//
// It refuses to run outside the private network namespace.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Kalvor.h"
#include "com/QueueBounds.h"
#include "k7cmdboard_def.h"
#include "k7sim.h"
#include "pci/DMA_Es.h"
#include "protocol/protocol.h"
#include "service_bench.h"
#include "support/netns_guard.h"

extern char** environ;

using namespace svcbench;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> g_args;

std::string arg(const std::string& key, const std::string& fallback) {
    const auto it = g_args.find(key);
    return it == g_args.end() ? fallback : it->second;
}
double numArg(const std::string& key, double fallback) {
    return std::atof(arg(key, std::to_string(fallback)).c_str());
}
std::vector<double> listArg(const std::string& key, const std::string& fallback) {
    std::vector<double> out;
    std::stringstream in(arg(key, fallback));
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atof(item.c_str()));
    return out;
}

constexpr int kCards = 8;
constexpr uint32_t kCtPort = 3;

// ---- callbacks ------------------------------------------------------------

std::atomic<int> g_presentReported{0};
std::atomic<int> g_threadsBeforeStart{-1};  // set by a scenario that checks the shut-down
std::mutex g_beatMutex;
std::vector<uint64_t> g_cardStateStamps;  // ns of each card-state report
std::atomic<int> g_vlNumber{-1};          // smallest TT / sample VL count over the cards
std::atomic<bool> g_countSampleVls{false};

void onCardState(TTECardState& state) {
    int present = 0;
    int vls = 1 << 30;
    for (const TTECardStateElement& c : state.card()) {
        if (c.pci_tte_present() != 1) continue;
        ++present;
        vls = std::min<int>(vls, g_countSampleVls.load() ? c.sample_vl_number() : c.tt_vl_number());
    }
    g_presentReported.store(present);
    g_vlNumber.store(present != 0 ? vls : -1);
    std::lock_guard<std::mutex> lock(g_beatMutex);
    g_cardStateStamps.push_back(monotonicNs());
}

// Received frames: each stamped payload counted once per path.
struct Delivery {
    std::mutex mutex;
    std::vector<uint8_t> seen;  // by seq - 1
    std::vector<double> latencyMs;
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> duplicates{0};
    std::atomic<uint64_t> foreign{0};  // no stamp, or a seq outside the run
    bool keepLatency = false;

    void reset(size_t expected, bool latency) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.assign(expected, 0);
        latencyMs.clear();
        if (latency) latencyMs.reserve(expected);
        keepLatency = latency;
        count = 0;
        duplicates = 0;
        foreign = 0;
    }
    void take(const uint8_t* data, size_t size) {
        uint32_t card = 0, seq = 0;
        uint64_t ns = 0;
        const uint64_t now = monotonicNs();
        std::lock_guard<std::mutex> lock(mutex);
        if (!readStamp(data, size, &card, &seq, &ns) || seq == 0 || seq > seen.size()) {
            ++foreign;
            return;
        }
        if (seen[seq - 1]++ != 0) {
            ++duplicates;
            return;
        }
        ++count;
        if (keepLatency) latencyMs.push_back(static_cast<double>(now - ns) / 1e6);
    }
};

Delivery g_callback;
Delivery g_multicast;

void onData(TTERcvRawMessage& m) {
    const std::vector<uint8_t>& raw = m.data().raw_data();
    g_callback.take(raw.data(), raw.size());
}

// ---- the DDS application process ------------------------------------------

class AppProcess {
public:
    explicit AppProcess(const std::string& path, const std::string& mode = {}) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char* argv[] = {const_cast<char*>(path.c_str()), mode.empty() ? nullptr : const_cast<char*>(mode.c_str()),
                        nullptr};
        if (posix_spawn(&m_pid, path.c_str(), &fa, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        m_to = fdopen(in[1], "w");
        m_from = fdopen(out[0], "r");
    }
    ~AppProcess() {
        if (m_to != nullptr) {
            send("quit");
            std::fclose(m_to);
        }
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(50ms);
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
        if (m_from != nullptr) std::fclose(m_from);
    }
    bool ok() const { return m_pid > 0 && m_to != nullptr && m_from != nullptr; }
    void send(const std::string& text) {
        std::fputs((text + "\n").c_str(), m_to);
        std::fflush(m_to);
    }
    // The next line of the application (blocking); empty at its end.
    std::string receive() {
        char buf[512];
        if (std::fgets(buf, sizeof buf, m_from) == nullptr) return {};
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

private:
    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
};

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// ---- frames and their intervals -------------------------------------------

// Drains the boards' frame records while running; series by board and port.
class FrameCollector {
public:
    // With onFrame, every frame goes to it and no series is kept (a long run
    // would keep every time stamp).
    explicit FrameCollector(std::function<void(const k7sim_frame&)> onFrame = {})
        : m_onFrame(std::move(onFrame)) {
        for (uint32_t b = 0; b < kCards; ++b) k7sim_clear_tx(b);
        m_thread = std::thread([this] { loop(); });
    }
    ~FrameCollector() { stop(); }
    void stop() {
        if (!m_thread.joinable()) return;
        m_stop.store(true);
        m_thread.join();
    }
    std::map<uint32_t, std::vector<uint64_t>> series;  // board * 1000 + port -> commit ns

private:
    void loop() {
        std::vector<k7sim_frame> buf(1024);
        for (;;) {
            const bool last = m_stop.load();
            uint32_t got = 0;
            for (uint32_t b = 0; b < kCards; ++b) {
                uint32_t n;
                while ((n = k7sim_take_tx_frames(b, buf.data(), static_cast<uint32_t>(buf.size()))) > 0) {
                    got += n;
                    for (uint32_t i = 0; i < n; ++i) {
                        if (m_onFrame)
                            m_onFrame(buf[i]);
                        else if (buf[i].port < kMessagePort)
                            series[b * 1000 + buf[i].port].push_back(buf[i].time_ns);
                    }
                }
            }
            if (last) break;
            if (got == 0) std::this_thread::sleep_for(5ms);
        }
    }
    std::function<void(const k7sim_frame&)> m_onFrame;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Timing {
    double expectedFps = 0, fps = 0, meanErrUs = 0, p50Us = 0, p99Us = 0, maxUs = 0;
    std::vector<double> deviationsUs;  // interval - period
};

Timing analyse(std::map<uint32_t, std::vector<uint64_t>>& series, double periodMs, double seconds,
               double expectedFps) {
    Timing t;
    t.expectedFps = expectedFps;
    std::vector<double> jitter;
    double sum = 0;
    // Each VL's rate over the span of its own frames, so the window's edges do not count.
    double rate = 0;
    for (auto& entry : series) {
        std::vector<uint64_t>& ts = entry.second;
        std::sort(ts.begin(), ts.end());
        if (ts.size() >= 2)
            rate += static_cast<double>(ts.size() - 1) / (static_cast<double>(ts.back() - ts.front()) / 1e9);
        for (size_t i = 1; i < ts.size(); ++i) {
            const double d = (static_cast<double>(ts[i] - ts[i - 1]) - periodMs * 1e6) / 1e3;
            t.deviationsUs.push_back(d);
            jitter.push_back(std::fabs(d));
            sum += d;
        }
    }
    (void)seconds;
    t.fps = rate;
    if (!jitter.empty()) t.meanErrUs = sum / static_cast<double>(jitter.size());
    t.p50Us = percentile(jitter, 0.5);
    t.p99Us = percentile(jitter, 0.99);
    t.maxUs = jitter.empty() ? 0 : *std::max_element(jitter.begin(), jitter.end());
    return t;
}

// `threads` threads waking every periodMs to absolute deadlines: the floor.
// Each thread's grid starts when the thread does, so the grids are spread over
// the time it takes to start them all; `inPhase` starts every grid at one
// instant instead, as the service's VL threads start theirs when the start
// order reaches them, so that all of them wake at once every period.
Timing bareLoop(int threads, double periodMs, double seconds, bool inPhase = false) {
    std::vector<std::vector<uint64_t>> stamps(static_cast<size_t>(threads));
    std::atomic<bool> run{true};
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    timespec phase{};
    clock_gettime(CLOCK_MONOTONIC, &phase);
    phase.tv_nsec += 50000000L;  // time enough to start every thread
    if (phase.tv_nsec >= 1000000000L) {
        phase.tv_nsec -= 1000000000L;
        ++phase.tv_sec;
    }
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            timespec next{};
            clock_gettime(CLOCK_MONOTONIC, &next);
            if (inPhase) {
                next = phase;
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            while (run.load(std::memory_order_relaxed)) {
                stamps[static_cast<size_t>(i)].push_back(monotonicNs());
                next.tv_nsec += static_cast<long>(periodMs * 1e6);
                while (next.tv_nsec >= 1000000000L) {
                    next.tv_nsec -= 1000000000L;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    run.store(false);
    for (auto& th : pool) th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::map<uint32_t, std::vector<uint64_t>> series;
    for (int i = 0; i < threads; ++i)
        series[static_cast<uint32_t>(i)] = std::move(stamps[static_cast<size_t>(i)]);
    return analyse(series, periodMs, elapsed, threads * 1000.0 / periodMs);
}

// The same threads, each also moving one frame to its card per period the
// way the transmit path does (free space, 16 control words, the frame block,
// the status: 19 transfers under one lock per card), on card handles of its
// own, stamped after the last transfer as the card stamps a commit: what a
// sender costs that does nothing but its card's transfers.
Timing transferLoop(int vlsPerCard, double periodMs, double seconds, int payloadBytes) {
    const int threads = kCards * vlsPerCard;
    std::vector<device_t> cards(kCards, nullptr);
    for (uint32_t b = 0; b < kCards; ++b) cards[b] = v_open_card(K7SIM_VENDOR_ID, K7SIM_DEVICE_ID, b);
    std::vector<std::mutex> txLocks(kCards);
    std::vector<std::vector<uint64_t>> stamps(static_cast<size_t>(threads));
    std::atomic<bool> run{true};
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            const int card = i / vlsPerCard;
            const auto port = static_cast<uint32_t>(i % vlsPerCard);
            const device_t h = cards[static_cast<size_t>(card)];
            const auto length = static_cast<uint32_t>(payloadBytes);
            std::vector<uint8_t> frame((length + 3) & ~3u, static_cast<uint8_t>(i));
            const uint32_t control = __builtin_bswap32(es::txControlWord(port, 1, length));
            const uint32_t sfd = __builtin_bswap32(es::TX_CTRL_PREAMBLE_SFD);
            const uint32_t preamble = __builtin_bswap32(es::TX_CTRL_PREAMBLE);
            timespec next{};
            clock_gettime(CLOCK_MONOTONIC, &next);
            while (run.load(std::memory_order_relaxed)) {
                if (h != nullptr) {
                    std::lock_guard<std::mutex> tx(txLocks[static_cast<size_t>(card)]);
                    uint32_t word = 0;
                    RecvData(h, &word, 4, es::TX_FREE_SPACE);
                    SendData(h, const_cast<uint32_t*>(&control), 4, es::TX_CTRL_BLOCK);
                    SendData(h, const_cast<uint32_t*>(&sfd), 4, es::TX_CTRL_BLOCK + 4);
                    for (uint32_t off = 8; off < es::TX_FRAME_OFFSET; off += 4)
                        SendData(h, const_cast<uint32_t*>(&preamble), 4, es::TX_CTRL_BLOCK + off);
                    SendData(h, frame.data(), static_cast<uint32_t>(frame.size()),
                             es::TX_CTRL_BLOCK + es::TX_FRAME_OFFSET);
                    RecvData(h, &word, 4, es::TX_STATUS);
                }
                stamps[static_cast<size_t>(i)].push_back(monotonicNs());
                next.tv_nsec += static_cast<long>(periodMs * 1e6);
                while (next.tv_nsec >= 1000000000L) {
                    next.tv_nsec -= 1000000000L;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    run.store(false);
    for (auto& th : pool) th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    for (uint32_t b = 0; b < kCards; ++b) {
        if (cards[b] != nullptr) v_close_card(cards[b]);
        k7sim_clear_tx(b);  // the peer's frames are no one's to count
    }
    std::map<uint32_t, std::vector<uint64_t>> series;
    for (int i = 0; i < threads; ++i)
        series[static_cast<uint32_t>(i)] = std::move(stamps[static_cast<size_t>(i)]);
    return analyse(series, periodMs, elapsed, threads * 1000.0 / periodMs);
}

void report(const std::string& prefix, const Timing& t) {
    result(prefix + ".expected_fps", t.expectedFps);
    result(prefix + ".fps", t.fps);
    result(prefix + ".mean_err_us", t.meanErrUs);
    result(prefix + ".p50_us", t.p50Us);
    result(prefix + ".p99_us", t.p99Us);
    result(prefix + ".max_us", t.maxUs);
    result(prefix + ".intervals", static_cast<double>(t.deviationsUs.size()));
}

void dumpDeviations(const std::string& path, const std::vector<double>& v) {
    std::ofstream out(path);
    for (double d : v) out << d << "\n";
}

// ---- scenarios ------------------------------------------------------------

struct Service {
    Kalvor& k;
    std::string group;
    uint16_t port;
    WorkDir& dir;
};

bool allPresent() {
    return g_presentReported.load() == kCards;
}

int startService(Service& s) {
    return s.k.init_board("127.0.0.1", s.group.c_str(), s.port);
}

int scenarioStartup(Service& s) {
    const int threadsBefore = threadCount();
    const uint64_t t0 = monotonicNs();
    const int rc = startService(s);
    const uint64_t t1 = monotonicNs();
    result("startup.init_board_rc", rc);
    result("startup.init_board_ms", static_cast<double>(t1 - t0) / 1e6);
    // Bring-up sets a card present right after the status read that shows it
    // ready; the card counts those reads.
    const bool ready = waitFor(
        [] {
            for (uint32_t b = 0; b < kCards; ++b)
                if (k7sim_status_reads(b) == 0) return false;
            return true;
        },
        60s);
    result("startup.present_ms", ready ? static_cast<double>(monotonicNs() - t0) / 1e6 : -1);
    result("startup.reported_present", waitFor(allPresent, 10s) ? kCards : g_presentReported.load());

    // An idle service: cards present, nothing loaded beyond the schedule.
    std::this_thread::sleep_for(1s);
    const double cpu0 = processCpuSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(numArg("idle_seconds", 5)));
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    result("startup.idle_cpu_pct", (processCpuSeconds() - cpu0) / wall * 100.0);
    result("startup.threads", threadCount() - threadsBefore);
    result("startup.rss_mib", static_cast<double>(rssKiB()) / 1024.0);
    return 0;
}

// Messages each card dropped because the input port's queue was full, or
// frames because the output port's buffer was full, summed over the cards as
// the cards count them.
uint64_t cardOverflows(bool receive) {
    uint64_t n = 0;
    for (uint32_t b = 0; b < kCards; ++b) {
        k7sim_counters c{};
        k7sim_get_counters(b, &c);
        n += receive ? c.rx_overflows : c.tx_overflows;
    }
    return n;
}

// Loads the plan's tables in TT or sample mode and waits until every card
// has its VL threads.
bool loadPlan(Service& s, OrderWriter& orders, const Plan& plan, bool sample) {
    if (!writeWorkbooks(s.dir.tableDir(), plan)) return false;
    orders.order(TTE_ORDER_STOP);
    g_countSampleVls.store(sample);
    g_vlNumber.store(-1);
    s.k.load_config(0, 1);
    if (sample) {
        s.k.set_mode(0, TTE_CARD_MODE_HG, 0, 0);
        orders.order(TTE_ORDER_LOAD_HG, 1);  // HG_SEND_TIMES 1: keep sending
    } else {
        s.k.set_mode(0, TTE_CARD_MODE_INTERACTIVE, 0, 0);
        s.k.load_config(0, 2);
    }
    const bool armed = waitFor([&] { return g_vlNumber.load() == plan.vlsPerCard; }, 20s, 10ms);
    std::this_thread::sleep_for(300ms);  // VL threads report prepared 50 ms after the last one starts
    return armed;
}

int scenarioTT(Service& s) {
    // The cards as they come: the output buffers drain at line rate.
    result("tt.card_tx_port_bytes", K7SIM_DEFAULT_TX_PORT_BYTES);
    result("tt.card_line_bps", static_cast<double>(K7SIM_DEFAULT_LINE_BPS));
    if (startService(s) != 0 || !waitFor(allPresent, 60s)) return 2;
    OrderWriter orders;
    if (!orders.ready(30s)) return 3;
    const int runs = static_cast<int>(numArg("runs", 3));
    const double seconds = numArg("seconds", 1.5);
    const std::string out = arg("out", "");
    for (const bool sample : {false, true}) {
        for (double vls : listArg("vls", "1,16")) {
            for (double period : listArg("periods", "1,10,100")) {
                Plan plan;
                plan.vlsPerCard = static_cast<int>(vls);
                plan.periodMs = static_cast<int>(period);
                if (!loadPlan(s, orders, plan, sample)) {
                    line("# plan not armed: vls " + std::to_string(plan.vlsPerCard));
                    return 4;
                }
                const int threads = kCards * plan.vlsPerCard;
                for (int r = 0; r < runs; ++r) {
                    std::ostringstream key;
                    key << (sample ? "sample" : "tt") << ".p" << plan.periodMs << ".v" << plan.vlsPerCard
                        << ".r" << r;
                    orders.order(TTE_ORDER_START);
                    std::this_thread::sleep_for(300ms);  // warm-up
                    FrameCollector frames;
                    const uint64_t dropped0 = cardOverflows(false);
                    const auto t0 = Clock::now();
                    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
                    orders.order(TTE_ORDER_PAUSE);
                    frames.stop();
                    const Timing t = analyse(frames.series, period, elapsed, threads * 1000.0 / period);
                    report(key.str(), t);
                    // Frames a full output buffer of a card dropped are not in
                    // the intervals; the card counts them.
                    result(key.str() + ".card_dropped", static_cast<double>(cardOverflows(false) - dropped0));
                    // The floor, in the same run: as many bare threads as VL threads.
                    const Timing floor = bareLoop(threads, period, seconds);
                    report("bare_" + key.str(), floor);
                    report("phase_" + key.str(), bareLoop(threads, period, seconds, true));
                    report("xfer_" + key.str(), transferLoop(plan.vlsPerCard, period, seconds, plan.payloadBytes));
                    if (!out.empty() && r == 0 && plan.periodMs == 10) {
                        dumpDeviations(out + "/" + (sample ? "sample" : "tt") + "_v" +
                                           std::to_string(plan.vlsPerCard) + ".txt",
                                       t.deviationsUs);
                        dumpDeviations(out + "/bare_" + (sample ? "s" : "t") + "_v" +
                                           std::to_string(plan.vlsPerCard) + ".txt",
                                       floor.deviationsUs);
                    }
                }
            }
        }
    }
    orders.order(TTE_ORDER_STOP);
    return 0;
}

// Injects `total` stamped messages at `rate` per second, round robin over the
// cards' critical-traffic port and best-effort port. Returns the max backlog;
// `refused` counts the injections a card turned away.
uint64_t inject(uint32_t total, double rate, uint32_t firstSeq, uint64_t* refused = nullptr) {
    const uint64_t t0 = monotonicNs();
    uint64_t maxBacklog = 0;
    uint32_t done = 0;
    uint64_t lastBacklogCheck = 0;
    while (done < total) {
        const uint64_t now = monotonicNs();
        const auto due =
            std::min<uint64_t>(total, static_cast<uint64_t>(static_cast<double>(now - t0) / 1e9 * rate) + 1);
        while (done < due) {
            const uint32_t seq = firstSeq + done;
            const uint32_t card = seq % kCards;
            const QByteArray p = stampedPayload(64, card, seq, monotonicNs());
            if (k7sim_inject(card, (seq / kCards) % 2 ? kCtPort : K7SIM_BE_PORT, 2, 0, p.constData(),
                             static_cast<uint32_t>(p.size())) == 0 &&
                refused != nullptr)
                ++*refused;
            ++done;
        }
        if (now - lastBacklogCheck > 10000000ull) {
            uint64_t backlog = 0;
            for (uint32_t b = 0; b < kCards; ++b) backlog += k7sim_pending_total(b);
            maxBacklog = std::max(maxBacklog, backlog);
            lastBacklogCheck = now;
        }
        std::this_thread::sleep_for(200us);
    }
    return maxBacklog;
}

int scenarioRx(Service& s) {
    RecordReceiver receiver(s.group, s.port, [](const uint8_t* p, size_t n) { g_multicast.take(p, n); });
    if (!receiver.ok()) return 5;
    // The cards stay realistic but for their receive queues, which get room
    // for a whole burst: what is measured is the service, and whatever a card
    // still drops is counted beside it. 0 keeps the card's own default.
    const auto rxPortWords = static_cast<uint32_t>(numArg("rx_port_words", 1u << 22));
    if (rxPortWords != 0) k7sim_set_rx_capacity(K7SIM_ALL_BOARDS, rxPortWords);
    result("rx.card_rx_port_words", rxPortWords != 0 ? rxPortWords : K7SIM_DEFAULT_RX_PORT_WORDS);
    result("rx.card_default_rx_port_words", K7SIM_DEFAULT_RX_PORT_WORDS);
    result("rx.card_to_app_high_water", queue_bounds::kCardToAppHighWaterRecords);
    s.k.RegisterDataCallback(onData);
    if (startService(s) != 0 || !waitFor(allPresent, 60s)) return 2;
    const int runs = static_cast<int>(numArg("runs", 3));
    const double seconds = numArg("seconds", 2);
    for (double rate : listArg("rates", "2000,10000,40000,100000,200000")) {
        for (int r = 0; r < runs; ++r) {
            const auto total = static_cast<uint32_t>(rate * seconds);
            g_callback.reset(total, true);
            g_multicast.reset(total, false);
            const uint64_t overflows0 = cardOverflows(true);
            uint64_t refused = 0;
            const uint64_t t0 = monotonicNs();
            const uint64_t backlog = inject(total, rate, 1, &refused);
            const double injectSeconds = static_cast<double>(monotonicNs() - t0) / 1e9;
            const uint64_t tEnd = monotonicNs();
            const bool drained =
                waitFor([&] { return g_callback.count.load() >= total && g_multicast.count.load() >= total; },
                        10s, 2ms);
            const double drainMs = static_cast<double>(monotonicNs() - tEnd) / 1e6;
            std::this_thread::sleep_for(100ms);  // duplicates would come now
            std::ostringstream key;
            key << "rx.r" << static_cast<long>(rate) << ".run" << r;
            std::vector<double> latency;
            {
                std::lock_guard<std::mutex> lock(g_callback.mutex);
                latency = g_callback.latencyMs;
            }
            result(key.str() + ".injected_per_s", total / injectSeconds);
            result(key.str() + ".callback_lost", static_cast<double>(total - g_callback.count.load()));
            result(key.str() + ".multicast_lost", static_cast<double>(total - g_multicast.count.load()));
            result(key.str() + ".duplicates",
                   static_cast<double>(g_callback.duplicates.load() + g_multicast.duplicates.load()));
            result(key.str() + ".latency_p50_ms", percentile(latency, 0.5));
            result(key.str() + ".latency_p99_ms", percentile(latency, 0.99));
            result(key.str() + ".latency_max_ms", percentile(latency, 1.0));
            result(key.str() + ".backlog_max", static_cast<double>(backlog));
            // A message the card dropped never reaches the service; the two
            // counts are the card's own and the injections it refused.
            result(key.str() + ".card_dropped", static_cast<double>(cardOverflows(true) - overflows0));
            result(key.str() + ".inject_refused", static_cast<double>(refused));
            result(key.str() + ".drain_ms", drained ? drainMs : -1);
            if (!drained) {
                // Whatever is left would spill into the next run.
                waitFor(
                    [] {
                        uint64_t pending = 0;
                        for (uint32_t b = 0; b < kCards; ++b) pending += k7sim_pending_total(b);
                        return pending == 0;
                    },
                    60s, 10ms);
                std::this_thread::sleep_for(500ms);
            }
        }
    }
    s.k.RegisterDataCallback(nullptr);
    return 0;
}

uint64_t framesOnCards() {
    uint64_t n = 0;
    for (uint32_t b = 0; b < kCards; ++b) n += k7sim_tx_count(b);
    return n;
}

uint64_t configWrites() {
    uint64_t n = 0;
    for (uint32_t b = 0; b < kCards; ++b) n += k7sim_config_writes(b, nullptr, 0);
    return n;
}

std::vector<double> heartbeatIntervalsSince(uint64_t since) {
    std::lock_guard<std::mutex> lock(g_beatMutex);
    std::vector<double> out;
    for (size_t i = 1; i < g_cardStateStamps.size(); ++i)
        if (g_cardStateStamps[i - 1] >= since)
            out.push_back(static_cast<double>(g_cardStateStamps[i] - g_cardStateStamps[i - 1]) / 1e6);
    return out;
}

int scenarioDds(Service& s) {
    if (startService(s) != 0 || !waitFor(allPresent, 60s)) return 2;
    AppProcess app(arg("app", ""));
    if (!app.ok() || app.receive() != "ready") return 6;
    const int runs = static_cast<int>(numArg("runs", 3));
    const auto messages = static_cast<uint64_t>(numArg("messages", 20000));
    const auto ordersN = static_cast<uint64_t>(numArg("orders", 2000));
    app.send("heartbeats");
    app.receive();
    // The peer: the same application's writer to a bare reader of the same
    // type and QoS in a third process, on a topic of its own; warmed up once.
    AppProcess peer(arg("app", ""), "reader");
    if (!peer.ok() || peer.receive() != "ready") return 7;
    peer.send("expect 1000");
    app.send("peer 1000 " + std::to_string(kCards));
    app.receive();
    peer.receive();
    for (int r = 0; r < runs; ++r) {
        const std::string key = "dds.run" + std::to_string(r);
        const uint64_t since = monotonicNs();
        for (uint32_t b = 0; b < kCards; ++b) k7sim_clear_tx(b);
        const uint64_t t0 = monotonicNs();
        app.send("messages " + std::to_string(messages) + " " + std::to_string(kCards));
        // The reply comes once every message is acknowledged by the service's reader.
        const std::vector<std::string> w = words(app.receive());
        const uint64_t written = w.size() == 5 ? std::strtoull(w[2].c_str(), nullptr, 10) : 0;
        const bool all = waitFor([&] { return framesOnCards() >= written; }, 30s, 1ms);
        const double secs = static_cast<double>(monotonicNs() - t0) / 1e9;
        result(key + ".messages_per_s", all ? static_cast<double>(written) / secs : -1);
        result(key + ".messages_written_per_s",
               w.size() == 5 ? static_cast<double>(written) / std::atof(w[3].c_str()) : -1);
        result(key + ".messages_write_failures", w.size() == 5 ? std::atof(w[4].c_str()) : -1);
        result(key + ".messages_lost", static_cast<double>(written) -
                                           static_cast<double>(std::min<uint64_t>(framesOnCards(), written)));

        // The bare peer right after, timed the same way: command to last sample.
        peer.send("expect " + std::to_string(written));
        const uint64_t p0 = monotonicNs();
        app.send("peer " + std::to_string(written) + " " + std::to_string(kCards));
        app.receive();
        const std::vector<std::string> pr = words(peer.receive());
        const double psecs = static_cast<double>(monotonicNs() - p0) / 1e9;
        const uint64_t peerGot = pr.size() == 3 ? std::strtoull(pr[1].c_str(), nullptr, 10) : 0;
        result(key + ".peer_messages_per_s", peerGot >= written ? static_cast<double>(written) / psecs : -1);
        result(key + ".peer_messages_lost", static_cast<double>(written) - static_cast<double>(peerGot));

        const uint64_t base = configWrites();
        const uint64_t o0 = monotonicNs();
        app.send("orders " + std::to_string(ordersN));
        const bool orderDone = waitFor([&] { return configWrites() - base >= ordersN * kCards; }, 120s, 1ms);
        const double osecs = static_cast<double>(monotonicNs() - o0) / 1e9;
        app.receive();
        result(key + ".orders_per_s", orderDone ? static_cast<double>(ordersN) / osecs : -1);

        const std::vector<double> beats = heartbeatIntervalsSince(since);
        result(key + ".heartbeat_count", static_cast<double>(beats.size()));
        result(key + ".heartbeat_median_ms", median(beats));
        result(key + ".heartbeat_max_ms", beats.empty() ? 0 : *std::max_element(beats.begin(), beats.end()));
        app.send("heartbeats");
        const std::vector<std::string> hb = words(app.receive());
        if (hb.size() == 5) {
            result(key + ".app_heartbeat_median_ms", std::atof(hb[2].c_str()));
            result(key + ".app_heartbeat_max_ms", std::atof(hb[4].c_str()));
        }
    }
    return 0;
}

// ---- soak -----------------------------------------------------------------

int scenarioSoak(Service& s) {
    const double seconds = numArg("seconds", 600);
    const double rate = numArg("rate", 2000);
    const double msgRate = numArg("msgrate", 200);
    const auto total = static_cast<uint32_t>(rate * seconds);
    g_callback.reset(total, false);
    g_multicast.reset(total, false);
    RecordReceiver receiver(s.group, s.port, [](const uint8_t* p, size_t n) { g_multicast.take(p, n); });
    if (!receiver.ok()) return 5;
    s.k.RegisterDataCallback(onData);
    const int threadsBefore = threadCount();
    g_threadsBeforeStart.store(threadsBefore);
    if (startService(s) != 0 || !waitFor(allPresent, 60s)) return 2;
    OrderWriter orders;
    if (!orders.ready(30s)) return 3;
    Plan plan;
    plan.vlsPerCard = 4;
    plan.periodMs = 10;
    if (!loadPlan(s, orders, plan, false)) return 4;
    orders.order(TTE_ORDER_START);

    // Messages from the application are counted by their stamp at the card.
    const auto expectedMessages = static_cast<size_t>(msgRate * seconds * 1.1) + 1000;
    std::vector<uint8_t> messageSeen(expectedMessages, 0);
    std::atomic<uint64_t> messageFrames{0}, messageDuplicates{0}, sendFrames{0};
    FrameCollector frames([&](const k7sim_frame& f) {
        if (f.port != kMessagePort) {
            sendFrames.fetch_add(1);
            return;
        }
        uint32_t card = 0, seq = 0;
        uint64_t ns = 0;
        if (!readStamp(f.bytes, f.length, &card, &seq, &ns) || seq == 0 || seq > messageSeen.size()) return;
        if (messageSeen[seq - 1]++ != 0)
            messageDuplicates.fetch_add(1);
        else
            messageFrames.fetch_add(1);
    });

    AppProcess app(arg("app", ""));
    if (!app.ok() || app.receive() != "ready") return 6;
    app.send("soak " + std::to_string(msgRate) + " " + std::to_string(seconds) + " " +
             std::to_string(kCards));

    std::thread injector([&] { inject(total, rate, 1); });
    // TT and sample sending by turns, a minute each; memory every 10 s.
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    auto nextSwitch = t0 + std::chrono::seconds(60);
    auto nextRss = t0;
    bool sample = false;
    long rssAtMark = 0, rssMax = 0;
    const double mark = std::min(120.0, seconds / 5);
    while (Clock::now() < end) {
        const double at = std::chrono::duration<double>(Clock::now() - t0).count();
        if (Clock::now() >= nextRss) {
            const long rss = rssKiB();
            line("rss " + std::to_string(static_cast<int>(at)) + " " + std::to_string(rss));
            if (at >= mark && rssAtMark == 0) rssAtMark = rss;
            if (rssAtMark != 0) rssMax = std::max(rssMax, rss);
            nextRss += std::chrono::seconds(10);
        }
        if (Clock::now() >= nextSwitch) {
            sample = !sample;
            loadPlan(s, orders, plan, sample);
            orders.order(TTE_ORDER_START);
            nextSwitch += std::chrono::seconds(60);
        }
        std::this_thread::sleep_for(100ms);
    }
    injector.join();
    const std::vector<std::string> wrote = words(app.receive());  // "wrote soak <messages> <orders> <failed>"
    const uint64_t written = wrote.size() == 5 ? std::strtoull(wrote[2].c_str(), nullptr, 10) : 0;
    waitFor([&] { return g_callback.count.load() >= total && g_multicast.count.load() >= total; }, 30s, 10ms);
    waitFor([&] { return messageFrames.load() >= written; }, 30s, 10ms);
    orders.order(TTE_ORDER_STOP);
    std::this_thread::sleep_for(200ms);
    frames.stop();

    result("soak.seconds", seconds);
    result("soak.injected", total);
    result("soak.callback_delivered", static_cast<double>(g_callback.count.load()));
    result("soak.multicast_delivered", static_cast<double>(g_multicast.count.load()));
    result("soak.receive_duplicates",
           static_cast<double>(g_callback.duplicates.load() + g_multicast.duplicates.load()));
    result("soak.messages_written", static_cast<double>(written));
    result("soak.orders_written", wrote.size() == 5 ? std::atof(wrote[3].c_str()) : -1);
    result("soak.write_failures", wrote.size() == 5 ? std::atof(wrote[4].c_str()) : -1);
    result("soak.messages_on_cards", static_cast<double>(messageFrames.load()));
    result("soak.message_duplicates", static_cast<double>(messageDuplicates.load()));
    result("soak.send_frames", static_cast<double>(sendFrames.load()));
    result("soak.rss_mark_kib", static_cast<double>(rssAtMark));
    result("soak.rss_max_after_mark_kib", static_cast<double>(rssMax));
    result("soak.threads_running", threadCount() - threadsBefore);
    s.k.RegisterDataCallback(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s startup|tt|rx|dds|soak [key=value...]\n", argv[0]);
        return 2;
    }
    const std::string foreign = testsupport::foreignInterfaces();
    if (!foreign.empty()) {
        std::fprintf(stderr, "network interfaces besides lo exist (%s): run inside scripts/netns-run.sh\n",
                     foreign.c_str());
        return 2;
    }
    const std::string scenario = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const auto eq = a.find('=');
        if (eq != std::string::npos) g_args[a.substr(0, eq)] = a.substr(eq + 1);
    }
    // The working directory changes below; a vanished application must not
    // kill the host through its pipe.
    if (g_args.count("app") != 0) {
        char resolved[PATH_MAX];
        if (::realpath(g_args["app"].c_str(), resolved) != nullptr) g_args["app"] = resolved;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Results on the original standard output; the senders' progress lines
    // (one per frame) go nowhere.
    setResultStream(::dup(1));
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 2;

    // The extension reader echoes every cell to Qt's debug output.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    WorkDir dir;
    Plan plan;
    if (!dir.ok() || !writeWorkbooks(dir.tableDir(), plan)) {
        std::fprintf(stderr, "cannot lay out the working directory\n");
        return 2;
    }
    k7sim_reset(kCards);
    k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);

    Kalvor k;
    k.RegisterCardStateCallback(onCardState);
    Service s{k, arg("group", "239.255.42.1"), static_cast<uint16_t>(numArg("port", 42001)), dir};
    std::atomic<int> rc{0};
    std::atomic<double> quitMs{0};
    std::thread control([&] {
        // run(2) below makes the application object first.
        waitFor([] { return QCoreApplication::instance() != nullptr; }, 10s);
        if (scenario == "startup")
            rc = scenarioStartup(s);
        else if (scenario == "tt")
            rc = scenarioTT(s);
        else if (scenario == "rx")
            rc = scenarioRx(s);
        else if (scenario == "dds")
            rc = scenarioDds(s);
        else if (scenario == "soak")
            rc = scenarioSoak(s);
        else
            rc = 2;
        const uint64_t q0 = monotonicNs();
        k.quit();
        quitMs = static_cast<double>(monotonicNs() - q0) / 1e6;
    });
    k.run(2);
    control.join();
    result(scenario + ".quit_ms", quitMs.load());
    // Threads left beside those the host had before the start (Fast DDS keeps
    // a few process-wide ones once a participant existed).
    if (g_threadsBeforeStart.load() >= 0)
        result(scenario + ".threads_left", threadCount() - g_threadsBeforeStart.load());
    result(scenario + ".rc", rc.load());
    return rc.load();
}
