// Card driver on the software card: frames per second through essend (one
// thread, eight threads on one card), and the receive path from injection to
// the card-to-application queue (messages per second, latency) in both read
// modes. Log lines go to a file at level 2, as in the service, unless the
// log-level argument says 1 (no MSG lines).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QQueue>
#include <QSemaphore>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "com/log.h"
#include "k7sim.h"
#include "pci/PCI_DMA_Driver.h"
#include "com/SharedQueueLock.h"
#include "protocol/queue_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

void logTo(int level) {
    static QTemporaryDir dir;
    static bool once = [] {
        common::Logger::Instance()->Init((dir.path() + "/log/bench").toUtf8().constData(), 2, 1 << 30, 2);
        return true;
    }();
    (void)once;
    common::Logger::Instance()->m_iLevel = level;
}

struct Card {
    QMutex presentMutex;
    std::atomic<int> present{0};
    QQueue<QByteArray> queue;
    QMutex queueMutex;
    QSemaphore sem{0};
    std::unique_ptr<PCI_DMA_Driver> drv;

    explicit Card(int dmaMode) : drv(new PCI_DMA_Driver(0, &presentMutex, &present)) {
        drv->set_send_to_app_param(&queue, &queueMutex, &sem);
        drv->set_mode(dmaMode);
        drv->init_pci();
    }
};

// ---- transmission ----------------------------------------------------------

std::unique_ptr<Card> g_txCard;
StructTTEScheduleElement g_route;
StructTTEExtScheduleElement g_ext;

void BM_Essend(benchmark::State& state) {
    if (state.thread_index() == 0) {
        logTo(static_cast<int>(state.range(0)));
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        k7sim_set_tx_capacity(0, 256);
        // The host's cost per frame, not the line's: buffers that never fill.
        k7sim_set_tx_drain(K7SIM_ALL_BOARDS, 0, K7SIM_DEFAULT_TX_PORT_BYTES);
        PCI_DMA_Driver::setReadyPollIntervalForTests(std::chrono::milliseconds(1));
        g_txCard.reset(new Card(2));
        g_ext.ext_recv_mac = "00-11-22-33-44-55";
    }
    // Port type 4 (full frame, addresses rewritten), a typical 256-byte payload.
    const QByteArray payload(256, '\x5A');
    const uint32_t port = static_cast<uint32_t>(state.thread_index());
    for (auto _ : state) g_txCard->drv->essend(port, 4, payload, payload.size(), 1, g_route, g_ext, 3);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["torn"] = static_cast<double>([] {
            k7sim_counters c;
            k7sim_get_counters(0, &c);
            return c.torn_frames;
        }());
        g_txCard.reset();
    }
}
BENCHMARK(BM_Essend)->ArgName("log_level")->Arg(2)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// ---- receive path ----------------------------------------------------------

// The card's two receivers (1 ms cadence) and a consumer that wakes on the
// card-to-application semaphore and stamps each record's arrival.
class RecvRig {
public:
    explicit RecvRig(int dmaMode) {
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        PCI_DMA_Driver::setReadyPollIntervalForTests(std::chrono::milliseconds(1));
        card.reset(new Card(dmaMode));
        PCI_DMA_Driver* drv = card->drv.get();
        threads.emplace_back([this, drv] {
            while (!stop) {
                drv->recv_ct_data_hasdata(drv->readMode.load(), 0x55);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        threads.emplace_back([this, drv] {
            while (!stop) {
                drv->recv_be_ext_data_hasdata(drv->readMode.load(), 0x55);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        threads.emplace_back([this] {
            while (!stop) {
                if (!card->sem.tryAcquire(1, 20)) continue;
                QQueue<QByteArray> taken;
                {
                    SharedQueueLock lock(&card->queueMutex);
                    taken.swap(card->queue);
                }
                const auto now = Clock::now().time_since_epoch().count();
                for (const QByteArray& raw : taken) {
                    const QByteArray msg = decodeCardRecord(raw).msg.msg;
                    int64_t sent = 0;
                    if (msg.size() >= 8) std::memcpy(&sent, msg.constData(), 8);
                    latenciesNs.push_back(now - sent);
                }
                received += static_cast<int>(taken.size());
            }
        });
    }
    ~RecvRig() {
        stop = true;
        for (auto& t : threads) t.join();
        card.reset();
    }
    void inject(uint32_t port) {
        QByteArray payload(64, '\0');
        const int64_t now = Clock::now().time_since_epoch().count();
        std::memcpy(payload.data(), &now, 8);
        k7sim_inject(0, port, 5, 0, payload.constData(), payload.size());
    }
    bool waitFor(int count, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (received.load() < count) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    std::unique_ptr<Card> card;
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::vector<int64_t> latenciesNs;  // consumer thread only until the rig stops
    std::vector<std::thread> threads;
};

const uint32_t kPorts[] = {1, 40, 77, 130, 200, 333, 480, 512};

// A burst spread over eight ports, timed until every record is on the queue.
// Single-message mode pays one port lock (10 ms) per message.
void BM_RecvThroughput(benchmark::State& state) {
    logTo(2);
    const int dmaMode = static_cast<int>(state.range(0));
    const int perPort = dmaMode == 0 ? 20 : 500;
    int64_t total = 0;
    for (auto _ : state) {
        RecvRig rig(dmaMode);
        const int count = perPort * 8;
        const auto start = Clock::now();
        for (int i = 0; i < perPort; ++i)
            for (uint32_t port : kPorts) rig.inject(port);
        if (!rig.waitFor(count, std::chrono::seconds(60))) state.SkipWithError("records missing");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        total += count;
    }
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_RecvThroughput)
    ->ArgName("dma_mode")
    ->Arg(0)
    ->Arg(2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One message every 15 ms, rotating over the eight ports (within what one
// lock per message allows in single-message mode): latency from the injection
// to the moment the consumer finds the record.
void BM_RecvLatency(benchmark::State& state) {
    logTo(2);
    const int dmaMode = static_cast<int>(state.range(0));
    const int count = 400;
    std::vector<int64_t> all;
    for (auto _ : state) {
        RecvRig rig(dmaMode);
        for (int i = 0; i < count; ++i) {
            rig.inject(kPorts[i % 8]);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        if (!rig.waitFor(count, std::chrono::seconds(60))) state.SkipWithError("records missing");
        rig.stop = true;
        for (auto& t : rig.threads) t.join();
        rig.threads.clear();
        all.insert(all.end(), rig.latenciesNs.begin(), rig.latenciesNs.end());
    }
    std::sort(all.begin(), all.end());
    const auto pct = [&](double p) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))] / 1e3;
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p90_us"] = pct(0.90);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = all.empty() ? 0.0 : all.back() / 1e3;
    state.counters["min_us"] = all.empty() ? 0.0 : all.front() / 1e3;
}
BENCHMARK(BM_RecvLatency)->ArgName("dma_mode")->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
