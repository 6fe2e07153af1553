// What the TT and sample senders share: a control loop on the sender's own
// thread that follows the command word `sending_state`, and a set of VL
// threads it drives through one shared state word.
#ifndef TTE_TTEVLSENDER_H
#define TTE_TTEVLSENDER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tte/TTECardWorker.h"
#include "tte/TTEStateWord.h"

namespace tte_vl {

using Clock = TTEStateWord::Clock;
using std::chrono::milliseconds;

constexpr milliseconds kStep{500};
constexpr milliseconds kSettle{50};
constexpr milliseconds kSkipReportInterval{1000};
constexpr milliseconds kAbsentBackoff{1};

// Shared state word values as the VL threads read them.
enum VlWord { VL_PREPARE = 0, VL_PREPARED = 1, VL_SEND = 2, VL_PAUSE = 3, VL_STOP = 4 };

// One VL thread's frame slots: a grid of absolute deadlines, one period
// apart, from the moment sending began.
struct SlotGrid {
    explicit SlotGrid(std::string vlid_, Clock::time_point start = Clock::now())
        : vlid(std::move(vlid_)), deadline(start), lastReport(start - kSkipReportInterval) {}
    std::string vlid;            // names the VL in the skip report
    Clock::time_point deadline;  // slot of the frame just written
    uint64_t skipped = 0;        // slots missed since sending began
    uint64_t unreported = 0;     // of those, not yet in a report line
    Clock::time_point lastReport;
};

// Waits for a VL thread's next frame slot while `word` stays VL_SEND; returns
// the word then. Deadlines are absolute, so the time a write takes does not
// stretch the interval and nothing drifts. A slot that has already passed
// when the thread comes to wait is skipped, never caught up: two frames of a
// VL must not go out closer than the schedule spaces them. Skipped slots are
// counted and reported with one MSG line per VL per second at most. A period
// of zero or less sends back to back; without a card to write to (`present`
// false) it waits a little instead of spinning.
int waitNextSlot(const TTEStateWord& word, milliseconds period, bool present, SlotGrid& grid);

}  // namespace tte_vl

class TTEVlSender : public TTECardWorker {
    Q_OBJECT

public:
    // Ends and joins any VL thread still running.
    ~TTEVlSender() override;

    // Ends the control loop and every VL thread; the control loop returns
    // within milliseconds. Any thread; the owner then quits the sender's thread.
    void shutdown();

    // Number of running VL threads, as the heartbeat reports it. Any thread.
    int vlThreadCount() const { return m_vlThreadCount.load(); }
    // Shared state word as the VL threads read it. Any thread.
    int threadSendState() const { return m_thead_send_state.load(); }

    TTEStateWord sending_state{0};

protected:
    TTEVlSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
        : TTECardWorker(pCIDriver, tte_present) {}

    // New data is remembered apart from the command word, so a start, pause
    // or stop right after it cannot cancel it.
    void markNewData() { m_newData.store(true); }
    bool newDataPending() const { return m_newData.load(); }
    bool takeNewData() { return m_newData.exchange(false); }
    bool shuttingDown() const { return m_shutdown.load(); }

    // The running set stops sending at once. A set already told to stop
    // keeps its stop word, or the join waiting on it would never end.
    void holdVlThreads() { m_thead_send_state.storeUnless(tte_vl::VL_STOP, tte_vl::VL_PREPARE); }

    // Sleeps `step` on the command word unless it changes; new data and
    // shutdown cut every step short, also one begun before they came.
    void sleepStep(std::chrono::milliseconds step, unsigned long seenWakes);

    // Moves the VL threads to `value`, never over new data's hold: new data
    // raises its flag before it writes the word, so either the flag is seen
    // here or the exchange fails.
    void setThreadWord(int value);

    // Ends the running set, then makes a new one from startVlThread calls
    // closed by settleVlThreads, which tells the set it is prepared.
    void beginVlThreads();
    template <typename... Args>
    void startVlThread(Args&&... args) {  // std::system_error when no thread can be made
        sending_threads.emplace_back(std::forward<Args>(args)...);
        m_vlThreadCount.store(static_cast<int>(sending_threads.size()));
    }
    void settleVlThreads();
    void endVlThreads();

    // Ends the set on a stop command and, once a step has passed, returns the
    // command word from `stopped` to `notReady`; a command given during the
    // wait is kept.
    void stopVlThreads(int stopped, int notReady);

    TTEStateWord m_thead_send_state{0};

private:
    std::vector<std::thread> sending_threads;  // control loop's thread only
    std::atomic<bool> m_newData{false};
    std::atomic<bool> m_shutdown{false};
    std::atomic<int> m_vlThreadCount{0};
};

#endif
