// The bound of the application-to-card queue, shared by everyone who touches
// that queue: the listeners ask it before they take a sample, the flow
// control tells it what it took, the heartbeat reads the backlog from it.
//
// A listener that finds the queue at its high-water mark stops taking and is
// remembered; the flow control resumes it, on its own thread, once it has
// drained the queue below the low-water mark. Fast DDS does not notify a
// reader again for samples it already holds, so the resume has to come from
// the consumer.
#ifndef CONTROL_APPQUEUEGATE_H
#define CONTROL_APPQUEUEGATE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class AppQueueGate {
public:
    // Orders have headroom beyond the marks of everything else.
    enum Lane { Messages, Orders };

    class Waiter {
    public:
        virtual ~Waiter() = default;
        // Takes again what the reader holds; called on the flow-control thread.
        virtual void resumeTaking() = 0;
    };

    // The one gate of `queue`, made on first use and kept while anyone holds it.
    static std::shared_ptr<AppQueueGate> forQueue(const void* queue);

    // ---- under the queue's mutex ------------------------------------------

    // True when one more entry of `lane` may be taken with `queued` entries in
    // the queue. False registers `waiter` to be resumed.
    bool admitLocked(int queued, Lane lane, Waiter* waiter);
    void addedLocked(int64_t bytes) { m_bytes.fetch_add(bytes, std::memory_order_relaxed); }
    // The consumer took an entry of `bytes`, leaving `queued`; the waiters that
    // may take again are moved to `resume`.
    void takenLocked(int64_t bytes, int queued, std::vector<Waiter*>& resume);

    // ---- any thread ---------------------------------------------------------

    // Calls resumeTaking of each waiter that is still attached. Flow-control thread.
    void resume(const std::vector<Waiter*>& waiters);
    void attach(Waiter* waiter);
    // After detach, resumeTaking of `waiter` is never called again (nor running).
    void detach(Waiter* waiter);

    // Bytes of the entries in the queue.
    int64_t bytes() const {
        const int64_t b = m_bytes.load(std::memory_order_relaxed);
        return b > 0 ? b : 0;
    }
    // Entries the consumer has taken out of the queue and not yet finished:
    // part of the backlog the service-state report shows.
    std::atomic<int> inHand{0};

private:
    std::atomic<int64_t> m_bytes{0};
    // Leaf lock: taken inside the queue's mutex, nothing inside it.
    std::mutex m_mutex;
    std::set<Waiter*> m_attached;
    std::vector<std::pair<Waiter*, Lane> > m_waiting;
    // Held while waiters are resumed and while one is detached.
    std::mutex m_resumeMutex;
};

#endif
