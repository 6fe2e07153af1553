/*
 * Keeps one registry of software boards and turns opens into handle numbers. open claims a free
 * slot, stores a generation-tagged id in it and returns that id cast to a pointer. close and the
 * card calls, through withCard, match the id against its slot before touching the card. Each path
 * takes a card's mutex before m_mutex. resetModel first takes every card mutex in ascending order,
 * then m_mutex, so all handles become invalid at once.
 */
#include "card_registry.h"

#include <cstdlib>
#include <cstring>

namespace k7drv {

namespace {
// Loopback is on only for the exact values 1, on or yes; unset or any other value gives off.
bool loopbackFromEnvironment() {
    const char* v = std::getenv("K7SIM_LOOPBACK");
    return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "on") == 0 || std::strcmp(v, "yes") == 0);
}
}  // namespace

Registry& Registry::instance() {
    // Never destroyed: card calls may still arrive from threads that outlive
    // static destruction.
    static Registry* r = new Registry;
    return *r;
}

Registry::Registry() : m_envLoopback(loopbackFromEnvironment()) {
    for (uint32_t b = 0; b < K7SIM_MAX_BOARDS; ++b) {
        std::lock_guard<std::mutex> lk(m_cards[b].mutex());
        // The first argument is true only for boards below K7SIM_DEFAULT_BOARDS; each board is set
        // up under its own lock.
        m_cards[b].powerOnLocked(b < K7SIM_DEFAULT_BOARDS, m_envLoopback);
    }
}

device_t Registry::open(uint32_t vendor, uint32_t device, uint32_t board) {
    if (vendor != K7SIM_VENDOR_ID || device != K7SIM_DEVICE_ID || board >= K7SIM_MAX_BOARDS) return nullptr;
    CardModel& c = m_cards[board];
    std::lock_guard<std::mutex> ck(c.mutex());
    std::lock_guard<std::mutex> rk(m_mutex);
    for (uint64_t i = 0; i < kSlots; ++i) {
        Slot& s = m_slots[i];
        if (s.id.load(std::memory_order_relaxed) != 0) continue;
        // The card is asked only once a free slot is found, and a refusal leaves that slot free.
        if (!c.tryOpenLocked()) return nullptr;
        // Example: generation 3 in slot 5 gives 3*1024+5 = 3077, and id % kSlots recovers 5. The
        // generation rises on every open, so a closed handle for the same slot no longer matches.
        // The generation starts at 1, so an id is never 0.
        const uint64_t id = m_generation++ * kSlots + i;
        s.board.store(board, std::memory_order_relaxed);
        // The release store of id publishes the board stored just before it, which withCard reads
        // after its acquire load.
        s.id.store(id, std::memory_order_release);
        return reinterpret_cast<device_t>(static_cast<uintptr_t>(id));
    }
    return nullptr;  // every slot holds an open handle
}

void Registry::close(device_t dev) {
    const uint64_t id = reinterpret_cast<uintptr_t>(dev);
    // A null, closed or stale handle is counted as a bad call here; false skips the card's
    // transfer latency.
    withCard(
        dev, 0,
        [&](CardModel& c) {
            std::lock_guard<std::mutex> rk(m_mutex);
            m_slots[id % kSlots].id.store(0, std::memory_order_release);
            c.noteClosedLocked();
            return 0u;
        },
        false);
}

void Registry::resetModel(uint32_t boards) {
    if (boards > K7SIM_MAX_BOARDS) boards = K7SIM_MAX_BOARDS;
    // Every card lock is held across the reset, so no card call on any board runs while slots are
    // cleared and boards power on again.
    std::unique_lock<std::mutex> locks[K7SIM_MAX_BOARDS];
    for (uint32_t b = 0; b < K7SIM_MAX_BOARDS; ++b)
        locks[b] = std::unique_lock<std::mutex>(m_cards[b].mutex());
    std::lock_guard<std::mutex> rk(m_mutex);
    for (auto& s : m_slots) s.id.store(0, std::memory_order_release);
    m_boards.store(boards, std::memory_order_relaxed);
    m_envLoopback = loopbackFromEnvironment();
    for (uint32_t b = 0; b < K7SIM_MAX_BOARDS; ++b) m_cards[b].powerOnLocked(b < boards, m_envLoopback);
    m_badHandles.store(0, std::memory_order_relaxed);
}

}  // namespace k7drv
