/*
 * Holds the frame-slot wait of the VL threads and the control-loop helpers that end, rebuild and
 * settle a set of VL threads through m_thead_send_state, sleeping on sending_state in between.
 */
#include "tte/TTEVlSender.h"

#include "com/log.h"

namespace tte_vl {

int waitNextSlot(const TTEStateWord& word, milliseconds period, bool present, SlotGrid& grid) {
    if (period <= milliseconds::zero()) {
        if (!present) return word.sleepWhileEquals(VL_SEND, kAbsentBackoff);
        std::this_thread::yield();
        return word.load();
    }
    grid.deadline += period;
    const Clock::time_point now = Clock::now();
    if (grid.deadline < now) {
        // Whole periods passed while the thread was held up: the next frame
        // takes the first slot still ahead on the same grid.
        const auto missed = static_cast<uint64_t>((now - grid.deadline) / period) + 1;
        grid.deadline += period * static_cast<int64_t>(missed);
        grid.skipped += missed;
        grid.unreported += missed;
    }
    if (grid.unreported != 0 && now - grid.lastReport >= kSkipReportInterval) {
        LOG_MSG("VL [%s]: %llu frame slots of %lld ms missed and skipped (%llu since sending began)",
                grid.vlid.c_str(), static_cast<unsigned long long>(grid.unreported),
                static_cast<long long>(period.count()), static_cast<unsigned long long>(grid.skipped));
        grid.unreported = 0;
        grid.lastReport = now;
    }
    return word.sleepWhileEquals(VL_SEND, grid.deadline);
}

}  // namespace tte_vl

using namespace tte_vl;

TTEVlSender::~TTEVlSender() {
    endVlThreads();
}

void TTEVlSender::shutdown() {
    m_shutdown.store(true);
    sending_state.wake();
}

void TTEVlSender::sleepStep(milliseconds step, unsigned long seenWakes) {
    // Pending new data or shutdown returns at once, so the loop reaches takeNewData or its exit
    // test without waiting a step.
    if (m_shutdown.load() || m_newData.load()) return;
    sending_state.sleepUntil(Clock::now() + step, seenWakes);
}

void TTEVlSender::setThreadWord(int value) {
    const int seen = m_thead_send_state.load();
    // The exchange expects the value just read, so a write by another thread in between makes it
    // fail; the next step tries again.
    if (seen != value && !m_newData.load()) m_thead_send_state.compareExchange(seen, value);
}

void TTEVlSender::beginVlThreads() {
    endVlThreads();
    m_thead_send_state.store(VL_PREPARE);
}

void TTEVlSender::settleVlThreads() {
    sleepStep(kSettle, sending_state.wakeCount());
    // On shutdown the word stays at VL_PREPARE until endVlThreads stores VL_STOP.
    if (!m_shutdown.load()) m_thead_send_state.store(VL_PREPARED);
}

void TTEVlSender::endVlThreads() {
    m_thead_send_state.store(VL_STOP);
    for (std::thread& t : sending_threads)
        if (t.joinable()) t.join();
    sending_threads.clear();
    m_vlThreadCount.store(0);
}

void TTEVlSender::stopVlThreads(int stopped, int notReady) {
    endVlThreads();
    sleepStep(kStep, sending_state.wakeCount());
    sending_state.compareExchange(stopped, notReady);
    m_thead_send_state.store(VL_PREPARE);
}
