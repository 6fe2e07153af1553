// Fixtures of the card-driver tests: the software card, one opened card,
// table rows, frame read-back.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "k7sim.h"
#include "pci/PCI_DMA_Driver.h"
#include "protocol/protocol.h"
#include "tte/TTECardTables.h"
#include "support/log_capture.h"

namespace ttetest {

using namespace std::chrono_literals;

// Port type 7 sends the payload unchanged; 4 writes the EtherType of the bus type.
constexpr uint16_t kPlainPortType = 7;
constexpr uint16_t kEtherTypePortType = 4;

// Every test starts from a fresh software card model with fast bring-up.
class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        PCI_DMA_Driver::setReadyPollIntervalForTests(std::chrono::milliseconds(2));
    }
    testsupport::LogCapture log;
};

// One card's access object with its present flag, owned by the test.
class OpenCard {
public:
    explicit OpenCard(int index = 0) : pci(new PCI_DMA_Driver(index, &presentMutex, &present)) {}
    ~OpenCard() { pci->close(); }
    // Synchronous bring-up on the calling thread.
    void bringUp() { pci->init_pci(); }

    QMutex presentMutex;
    std::atomic<int> present{0};
    std::unique_ptr<PCI_DMA_Driver> pci;
};

// Runs a worker's blocking control loop on a thread of its own; ends it with
// `shutdown` and joins on destruction. A loop that does not return within
// kStopBound is left running (detached) and the runner reports it stuck, so
// that a fault fails its test instead of hanging the suite; whoever owns what
// the loop uses must then leave it allocated.
class LoopRunner {
public:
    static constexpr std::chrono::seconds kStopBound{5};

    LoopRunner(std::function<void()> loop, std::function<void()> shutdown)
        : m_shutdown(std::move(shutdown)), m_thread([this, loop] {
              loop();
              m_returned.store(true);
          }) {}
    ~LoopRunner() { stop(); }
    // True once the loop has returned and its thread is joined.
    bool stop() {
        if (m_stuck) return false;
        if (!m_thread.joinable()) return true;
        m_shutdown();
        const auto deadline = std::chrono::steady_clock::now() + kStopBound;
        while (!m_returned.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!m_returned.load()) {
            ADD_FAILURE() << "the control loop did not return within " << kStopBound.count()
                          << " s of its shut-down; its threads are left running";
            m_stuck = true;
            m_thread.detach();
            return false;
        }
        m_thread.join();
        return true;
    }
    bool returned() const { return m_returned.load(); }
    bool stuck() const { return m_stuck; }

private:
    std::atomic<bool> m_returned{false};
    bool m_stuck = false;
    std::function<void()> m_shutdown;
    std::thread m_thread;
};

// A sender on the software card with its control loop running. What the
// sender's threads use lives on the heap and is left there when the loop
// cannot be ended, since those threads still use it.
template <typename Sender>
class SenderTest : public CardTest {
protected:
    struct Rig {
        OpenCard card{0};
        TTECardTables tables;
        std::unique_ptr<Sender> sender;
        std::unique_ptr<LoopRunner> loop;
    };

    // Makes the sender on the card and its tables and starts its control loop.
    void startSender() {
        sender.reset(new Sender(card.pci.get(), &card.present));
        sender->InitTTE(&tables);
        loop.reset(new LoopRunner([r = &rig] { r->sender->StartListening(); },
                                  [r = &rig] { r->sender->shutdown(); }));
    }
    // Ends the loop and releases the rig, unless the loop is stuck (its
    // failure is then recorded already).
    void TearDown() override {
        if (!loop || loop->stop()) delete &rig;
    }

    Rig& rig = *new Rig;
    OpenCard& card = rig.card;
    TTECardTables& tables = rig.tables;
    std::unique_ptr<Sender>& sender = rig.sender;
    std::unique_ptr<LoopRunner>& loop = rig.loop;
};

// Threads of this process by id.
std::set<int> threadIds();
// The threads in `after` that are not in `before`.
std::vector<int> newThreads(const std::set<int>& before, const std::set<int>& after);

// What the kernel counts for one thread of this process: CPU time and
// context switches. A voluntary switch is the thread blocking (a sleep or a
// wait); being preempted on a busy machine counts as involuntary.
struct ThreadUsage {
    bool ok = false;  // the thread was found
    uint64_t cpuNs = 0;
    uint64_t voluntary = 0;
    uint64_t involuntary = 0;
};
ThreadUsage threadUsage(int tid);

inline StructTTEScheduleElement route(const QString& vlid, uint16_t periodMs, const QString& msgType = "TT",
                                      uint32_t port = 5, uint16_t portType = kPlainPortType) {
    StructTTEScheduleElement r{};
    r.vlid = vlid;
    r.msg_type = msgType;
    r.msg_period = periodMs;
    r.ext_send_port = port;
    r.sender_port_type = portType;
    return r;
}

inline StructTTETTElement ttRow(const QString& vlid, const QByteArray& data, uint16_t betime = 0,
                                uint16_t beport = 0) {
    StructTTETTElement row{};
    row.vlid = vlid;
    row.data = data;
    row.betime = betime;
    row.beport = beport;
    return row;
}

inline StructTTESampleElement sampleRow(const QString& vlid, const QByteArray& data, uint32_t periodMs) {
    StructTTESampleElement row{};
    row.vlid = vlid;
    row.data = data;
    row.period = periodMs;
    return row;
}

// A frame of `size` bytes whose first byte is `tag`; the rest counts up.
inline QByteArray frame(char tag, int size = 64) {
    QByteArray f(size, '\0');
    f[0] = tag;
    for (int i = 1; i < size; ++i) f[i] = static_cast<char>(i);
    return f;
}

// Every frame the card has recorded since the last clear, oldest first.
inline std::vector<k7sim_frame> sentFrames(uint32_t board) {
    std::vector<k7sim_frame> out(k7sim_tx_count(board) + 16);
    out.resize(k7sim_tx_frames(board, out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

inline uint16_t etherType(const k7sim_frame& f) {
    return static_cast<uint16_t>((f.bytes[12] << 8) | f.bytes[13]);
}

// Mean interval between consecutive frames, in milliseconds.
inline double meanIntervalMs(const std::vector<k7sim_frame>& frames) {
    if (frames.size() < 2) return 0;
    return (frames.back().time_ns - frames.front().time_ns) / 1e6 / static_cast<double>(frames.size() - 1);
}

// Median interval between consecutive frames, in milliseconds.
inline double medianIntervalMs(const std::vector<k7sim_frame>& frames) {
    if (frames.size() < 2) return 0;
    std::vector<double> gaps;
    for (size_t i = 1; i < frames.size(); ++i)
        gaps.push_back((frames[i].time_ns - frames[i - 1].time_ns) / 1e6);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

// Whether frames written to absolute deadlines keep `periodMs` (-10%, +20%).
// The period is estimated two ways that a busy machine disturbs differently:
// the median interval (a frame held up makes one interval longer and the
// next one shorter by as much) and the mean over the window (a lag that
// builds up over several frames spreads over all of them). A wrong period
// moves both, so one of them within bounds is enough.
inline ::testing::AssertionResult keepsPeriodMs(const std::vector<k7sim_frame>& frames, double periodMs) {
    const double median = medianIntervalMs(frames), mean = meanIntervalMs(frames);
    auto within = [&](double v) { return v >= periodMs * 0.9 && v <= periodMs * 1.2; };
    if (frames.size() >= 3 && (within(median) || within(mean))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << frames.size() << " frames of period " << periodMs << " ms: median interval " << median
           << " ms, mean " << mean << " ms";
}

// Frames sent with first byte `tag`.
inline std::vector<k7sim_frame> withTag(const std::vector<k7sim_frame>& frames, char tag) {
    std::vector<k7sim_frame> out;
    for (const k7sim_frame& f : frames)
        if (f.bytes[0] == static_cast<uint8_t>(tag)) out.push_back(f);
    return out;
}

// Number of threads of this process.
int processThreadCount();
// The same once threads of earlier tests have finished exiting.
int settledThreadCount();

}  // namespace ttetest
