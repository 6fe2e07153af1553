// Period accuracy of the TT sender, measured from the software card's frame
// time stamps, beside a bare loop that sleeps to absolute deadlines (the floor
// this machine allows).
//
//   bench_tte [seconds per grid run, default 2] [seconds per drift run, default 10]
//
// For periods 1, 10, 100 ms with 1, 16, 128 VLs per card on 1 and 8 cards:
// achieved frame rate, mean interval error, p50/p99/max jitter (|interval -
// period|), drift (last frame against the first frame's grid, per 10 s), CPU
// per VL thread; the same figures for the bare loop with as many threads.
// Then the frame rate per card at which the 1 ms VLs fall behind, and the
// drift of 16 VLs over a longer run.
#include <QCoreApplication>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "com/log.h"
#include "k7sim.h"
#include "pci/PCI_DMA_Driver.h"
#include "tte/TTEDriver.h"
#include "tte/TTETTSender.h"
#include "tte/TTEWorkerThread.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stamp {
    uint64_t ns;
    uint32_t vl;  // card * 1000 + port
};

struct Figures {
    double expectedFps = 0, fps = 0;
    double meanErrUs = 0, p50Us = 0, p99Us = 0, maxUs = 0;
    double driftUsPer10s = 0;  // mean over VLs of |drift|, scaled to 10 s
    double cpuPerThreadPct = 0;
    size_t samples = 0;
};

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

// Interval statistics of per-VL time stamp series.
Figures analyse(std::map<uint32_t, std::vector<uint64_t>>& series, double periodMs, double seconds) {
    // Jitter collects |interval − period| in microseconds across every VL of the run, so the
    // percentiles describe all intervals together rather than one VL.
    Figures f;
    std::vector<double> jitter;
    double errSum = 0, driftSum = 0;
    size_t intervals = 0, driftVls = 0;
    const double periodNs = periodMs * 1e6;
    for (auto& [vl, ts] : series) {
        (void)vl;
        // Each VL's stamps are sorted before differencing, so stamps recorded out of order cannot
        // produce negative intervals.
        std::sort(ts.begin(), ts.end());
        f.samples += ts.size();
        for (size_t i = 1; i < ts.size(); ++i) {
            // Signed error of one interval. For example, with a 1 ms period, stamps 1,020,000 ns
            // apart give d = 20,000 ns, which is +20 us for the mean and 20 us of jitter.
            const double d = static_cast<double>(ts[i] - ts[i - 1]) - periodNs;
            errSum += d;
            jitter.push_back(std::fabs(d) / 1e3);
            ++intervals;
        }
        if (ts.size() >= 2) {
            const double span = static_cast<double>(ts.back() - ts.front());
            // Drift compares the first-to-last span with whole periods. For example, 1001 stamps
            // at 1 ms spanning 1,000,050,000 ns give 50 us, and the next line scales that by 10 s
            // / 1 s to 500 us per 10 s.
            const double drift = span - periodNs * static_cast<double>(ts.size() - 1);
            driftSum += std::fabs(drift) / 1e3 * (10e9 / span);
            ++driftVls;
        }
    }
    // The rate counts stamps, not intervals, over the measured elapsed time, so a VL that sends
    // nothing simply lowers the rate.
    f.fps = f.samples / seconds;
    if (intervals) f.meanErrUs = errSum / intervals / 1e3;
    if (driftVls) f.driftUsPer10s = driftSum / driftVls;
    f.p50Us = percentile(jitter, 0.50);
    f.p99Us = percentile(jitter, 0.99);
    f.maxUs = jitter.empty() ? 0 : *std::max_element(jitter.begin(), jitter.end());
    return f;
}

// The TT senders of `cards` cards, each with `vls` VLs of period `periodMs`.
Figures runSenders(int cards, int vls, int periodMs, double seconds) {
    // The simulated cards are reset to this run's count before any driver opens one, so each run
    // starts without frames or counters from the previous run.
    k7sim_reset(static_cast<uint32_t>(cards));
    std::vector<std::unique_ptr<TTEDriver>> drivers;
    std::vector<std::unique_ptr<TTEWorkerThread>> threads;
    for (int c = 0; c < cards; ++c) {
        drivers.emplace_back(new TTEDriver(c));
        threads.emplace_back(new TTEWorkerThread());
        threads.back()->start(drivers.back().get(), &TTEDriver::startLienter);
    }
    for (auto& d : drivers) {
        while (d->m_TTEPCI_present.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        TTERouteTable routes;
        TTETTTable tt;
        for (int v = 0; v < vls; ++v) {
            // Keys run 0x0001, 0x0002 and so on; v + 1 keeps the first key from being zero.
            const QString key = QString("0x%1").arg(v + 1, 4, 16, QChar('0'));
            StructTTEScheduleElement r{};
            r.vlid = key;
            r.msg_type = "TT";
            r.msg_period = static_cast<uint16_t>(periodMs);
            // The send port is the VL index, which separates the VLs in the stamp key card * 1000
            // + port; with at most 128 VLs per card, keys of different cards cannot collide.
            r.ext_send_port = static_cast<uint32_t>(v);
            r.sender_port_type = 7;
            routes.insert(key, r);
            StructTTETTElement row{};
            row.vlid = key;
            row.data = QByteArray(64, '\x5A');
            tt.insert(key, {row});
        }
        d->setRouteTable(routes);
        d->setTTTable(tt);
        d->SetTTData();
    }
    for (auto& d : drivers) {
        // Sending starts only once every VL thread exists and the sender is ready, so no VL starts
        // ahead of the others.
        while (d->ttVlThreadCount() != vls || d->m_TTETTSender.load()->threadSendState() != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        d->StartSendTTData();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up

    // Drain the card's frame record into compact stamps while the VLs send.
    std::map<uint32_t, std::vector<uint64_t>> series;
    std::atomic<bool> collecting{true};
    std::vector<k7sim_frame> buf(2048);
    double collectorCpu = 0;
    // Frames sent during warm-up are discarded here, after the 300 ms wait and before the clocks
    // start.
    for (int c = 0; c < cards; ++c) k7sim_clear_tx(static_cast<uint32_t>(c));
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = Clock::now();
    std::thread collector([&] {
        const double mine0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (;;) {
            // The stop flag is read before the drain, so the pass that sees the stop still empties
            // every card once more after the senders have paused.
            const bool last = !collecting.load();
            uint32_t got = 0;
            for (int c = 0; c < cards; ++c) {
                uint32_t n;
                while ((n = k7sim_take_tx_frames(static_cast<uint32_t>(c), buf.data(),
                                                 static_cast<uint32_t>(buf.size()))) > 0) {
                    got += n;
                    for (uint32_t i = 0; i < n; ++i) series[c * 1000 + buf[i].port].push_back(buf[i].time_ns);
                }
            }
            if (last) break;
            // The collector sleeps only after a pass that found nothing, so a busy card is drained
            // without delay.
            if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Collector CPU is taken away from the process CPU below so that the figure covers only
        // the VL threads.
        collectorCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - mine0;
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    // Senders are paused before the collector is told to stop, so its last drain catches every
    // frame already sent.
    for (auto& d : drivers) d->PauseSendTTData();
    collecting.store(false);
    collector.join();

    uint64_t dropped = 0;
    for (int c = 0; c < cards; ++c) {
        k7sim_counters k{};
        k7sim_get_counters(static_cast<uint32_t>(c), &k);
        // Torn frames are only reported on stderr; they are not taken out of the figures.
        dropped += k.torn_frames;
    }
    // Drivers are stopped before their worker threads quit and are joined, and only then
    // destroyed.
    for (auto& d : drivers) d->stop();
    for (auto& t : threads) {
        t->quit();
        t->join();
    }
    drivers.clear();
    threads.clear();

    Figures f = analyse(series, periodMs, elapsed);
    f.expectedFps = cards * vls * 1000.0 / periodMs;
    // For example, 0.40 s of process CPU over 2 s, less 0.08 s of collector, across 16 VLs gives
    // 0.32 / 2 / 16 × 100 = 1 %.
    f.cpuPerThreadPct = (cpu - collectorCpu) / elapsed / (cards * vls) * 100.0;
    if (dropped) std::fprintf(stderr, "  (%llu torn frames)\n", static_cast<unsigned long long>(dropped));
    return f;
}

// `threads` threads each waking every `periodMs` to absolute deadlines.
Figures runBareLoop(int threads, int periodMs, double seconds) {
    // Each thread writes only its own vector, so no lock is needed; the vectors are read only
    // after the join.
    std::vector<std::vector<uint64_t>> stamps(threads);
    std::atomic<bool> run{true};
    std::vector<std::thread> pool;
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t) {
        // Reserving the expected count plus a margin (2 s at 1 ms gives 2016) keeps reallocation
        // out of the timed loop.
        stamps[t].reserve(static_cast<size_t>(seconds * 1000.0 / periodMs) + 16);
        pool.emplace_back([&, t] {
            timespec next{};
            // Deadlines step on from the start time rather than from each wake-up, so lateness
            // does not add up into drift.
            clock_gettime(CLOCK_MONOTONIC, &next);
            while (run.load(std::memory_order_relaxed)) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                stamps[t].push_back(static_cast<uint64_t>(now.tv_sec) * 1000000000ull + now.tv_nsec);
                // Carry nanoseconds into seconds; a 100 ms period adds 100,000,000 ns, and any
                // excess over one second is carried.
                next.tv_nsec += static_cast<long>(periodMs) * 1000000L;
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
    // Elapsed is taken after the join, so it includes each thread's last sleep of up to one
    // period.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    std::map<uint32_t, std::vector<uint64_t>> series;
    for (int t = 0; t < threads; ++t) series[static_cast<uint32_t>(t)] = std::move(stamps[t]);
    Figures f = analyse(series, periodMs, elapsed);
    f.expectedFps = threads * 1000.0 / periodMs;
    f.cpuPerThreadPct = cpu / elapsed / threads * 100.0;
    return f;
}

// Points at a duplicate of the real standard output once main has redirected stdout.
FILE* g_out = stdout;  // the table; standard output itself carries the VL threads' progress lines

void printHeader() {
    std::fprintf(g_out, "%-5s %5s %6s %4s | %9s %9s %8s %8s %8s %9s %10s %7s\n", "what", "cards", "VLs/c",
                 "ms", "expect/s", "got/s", "meanErr", "p50", "p99", "max", "drift/10s", "cpu/th");
    std::fprintf(g_out, "%-5s %5s %6s %4s | %9s %9s %8s %8s %8s %9s %10s %7s\n", "", "", "", "", "", "", "us",
                 "us", "us", "us", "us", "%");
}

void printRow(const char* what, int cards, int vls, int period, const Figures& f) {
    std::fprintf(g_out, "%-5s %5d %6d %4d | %9.0f %9.0f %8.1f %8.1f %8.1f %9.1f %10.1f %7.2f\n", what, cards,
                 vls, period, f.expectedFps, f.fps, f.meanErrUs, f.p50Us, f.p99Us, f.maxUs, f.driftUsPer10s,
                 f.cpuPerThreadPct);
    std::fflush(g_out);
}

}  // namespace

int main(int argc, char** argv) {
    const double gridSeconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const double driftSeconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    QCoreApplication app(argc, argv);
    common::Logger::Instance()->m_iLevel = 1;  // the per-frame MSG lines would measure the logger
    if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;  // ERR lines of bring-up and shut-down
    // A 1 ms readiness poll keeps card bring-up short between the many runs.
    PCI_DMA_Driver::setReadyPollIntervalForTests(std::chrono::milliseconds(1));

    // The real standard output is duplicated before stdout is redirected, so the table still
    // reaches the terminal while the progress lines go to /dev/null.
    g_out = fdopen(dup(1), "w");
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

    std::fprintf(g_out,
                 "TT period accuracy, %.1f s per run (tt: frame commit stamps of the software card;"
                 " bare: wake-up stamps of clock_nanosleep to absolute deadlines, as many threads)\n",
                 gridSeconds);
    printHeader();
    // The grid covers 2 card counts × 3 VL counts × 3 periods, giving 18 configurations, each
    // measured with the senders and then with a bare loop of the same thread count.
    for (int cards : {1, 8}) {
        for (int vls : {1, 16, 128}) {
            for (int period : {1, 10, 100}) {
                printRow("tt", cards, vls, period, runSenders(cards, vls, period, gridSeconds));
                printRow("bare", cards, vls, period, runBareLoop(cards * vls, period, gridSeconds));
            }
        }
    }
    // Where jitter starts to grow: 1 ms VLs, more of them, until the rate falls behind.
    std::fprintf(g_out, "\nCapacity at 1 ms periods\n");
    printHeader();
    for (int cards : {1, 8}) {
        for (int vls : {24, 32, 48, 64, 96}) {
            // Runs of more than 512 VLs in total are skipped: with 8 cards, 64 VLs per card (512)
            // still runs, while 96 (768) does not.
            if (cards * vls > 512) continue;
            printRow("tt", cards, vls, 1, runSenders(cards, vls, 1, gridSeconds));
        }
    }

    std::fprintf(g_out, "\nDrift over %.0f s\n", driftSeconds);
    printHeader();
    for (int period : {1, 10, 100}) {
        // Drift runs use one card with 16 VLs for the longer driftSeconds, so small per-period
        // errors have time to add up.
        printRow("tt", 1, 16, period, runSenders(1, 16, period, driftSeconds));
        printRow("bare", 1, 16, period, runBareLoop(16, period, driftSeconds));
    }
    return 0;
}
