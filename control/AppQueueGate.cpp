/*
 * Keeps one gate per queue and decides, for each sample a listener would take, whether the queue
 * has room. A refused listener is parked until takenLocked finds the queue drained far enough and
 * moves it out for the caller to pass to resume. m_attached tells resume whether a parked waiter
 * may still be called.
 */
#include "control/AppQueueGate.h"

#include <algorithm>
#include <map>

#include "com/QueueBounds.h"

std::shared_ptr<AppQueueGate> AppQueueGate::forQueue(const void* queue) {
    static std::mutex registryMutex;
    static std::map<const void*, std::weak_ptr<AppQueueGate> > registry;
    std::lock_guard<std::mutex> lock(registryMutex);
    // Entries whose gate every holder has released are pruned on each call, so the registry does
    // not grow with queues that are gone, and a queue at a reused address gets a fresh gate.
    for (auto it = registry.begin(); it != registry.end();) {
        if (it->second.expired())
            it = registry.erase(it);
        else
            ++it;
    }
    std::shared_ptr<AppQueueGate> gate = registry[queue].lock();
    if (!gate) {
        gate = std::make_shared<AppQueueGate>();
        registry[queue] = gate;
    }
    return gate;
}

bool AppQueueGate::admitLocked(int queued, Lane lane, Waiter* waiter) {
    const queue_bounds::AppQueueMarks marks = queue_bounds::appQueueMarks();
    // Orders look only at entries, against high plus headroom (65536 + 1024 by default); messages
    // need both entries and bytes under their high marks.
    const bool admitted = lane == Orders ? queued < marks.highEntries + marks.orderHeadroom
                                         : queued < marks.highEntries && bytes() < marks.highBytes;
    if (admitted || waiter == nullptr) return admitted;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A waiter refused twice before it is resumed is listed once, so it is resumed once.
    const bool known = std::any_of(m_waiting.begin(), m_waiting.end(),
                                   [waiter](const std::pair<Waiter*, Lane>& w) { return w.first == waiter; });
    if (!known) m_waiting.emplace_back(waiter, lane);
    return false;
}

void AppQueueGate::takenLocked(int64_t bytes, int queued, std::vector<Waiter*>& resume) {
    m_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waiting.empty()) return;
    const queue_bounds::AppQueueMarks marks = queue_bounds::appQueueMarks();
    const bool belowLow = queued <= marks.lowEntries && this->bytes() <= marks.lowBytes;
    const bool belowHigh = queued < marks.highEntries;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        // Orders resume as soon as entries drop under the high mark; messages wait until entries
        // and bytes are both at or below their low marks.
        if (it->second == Orders ? belowHigh : belowLow) {
            resume.push_back(it->first);
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
}

void AppQueueGate::resume(const std::vector<Waiter*>& waiters) {
    if (waiters.empty()) return;
    std::lock_guard<std::mutex> resumeLock(m_resumeMutex);
    for (Waiter* w : waiters) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // m_mutex is let go before resumeTaking, so a resumeTaking that reaches admitLocked
            // does not block on it.
            if (m_attached.count(w) == 0) continue;
        }
        w->resumeTaking();
    }
}

void AppQueueGate::attach(Waiter* waiter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attached.insert(waiter);
}

void AppQueueGate::detach(Waiter* waiter) {
    // Taking m_resumeMutex first waits out any resume in progress, so once detach returns no
    // resumeTaking of this waiter is running.
    std::lock_guard<std::mutex> resumeLock(m_resumeMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attached.erase(waiter);
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [waiter](const std::pair<Waiter*, Lane>& w) { return w.first == waiter; }),
                    m_waiting.end());
}
