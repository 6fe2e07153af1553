// The boards of the software card and the handles given out for them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "card_model.h"
#include "k7cmdboard_def.h"

namespace k7drv {

class Registry {
public:
    static Registry& instance();

    CardModel* card(uint32_t board) { return board < K7SIM_MAX_BOARDS ? &m_cards[board] : nullptr; }
    uint32_t boards() const { return m_boards.load(std::memory_order_relaxed); }

    device_t open(uint32_t vendor, uint32_t device, uint32_t board);
    void close(device_t dev);
    void resetModel(uint32_t boards);

    // Runs f(card) under the card's lock when dev is an open handle; otherwise
    // counts the call and gives `bad`. Safe with any pointer value: a handle is
    // looked up, never dereferenced.
    template <typename F>
    uint32_t withCard(device_t dev, uint32_t bad, F f, bool transfer = true) {
        const uint64_t id = reinterpret_cast<uintptr_t>(dev);
        if (id) {
            Slot& s = m_slots[id % kSlots];
            if (s.id.load(std::memory_order_acquire) == id) {
                CardModel& c = m_cards[s.board.load(std::memory_order_relaxed)];
                if (transfer) c.spinLatency();
                std::lock_guard<std::mutex> lk(c.mutex());
                if (s.id.load(std::memory_order_relaxed) == id) return f(c);
            }
        }
        m_badHandles.fetch_add(1, std::memory_order_relaxed);
        return bad;
    }

    uint64_t badHandleCalls() const { return m_badHandles.load(std::memory_order_relaxed); }

private:
    Registry();
    static constexpr uint64_t kSlots = 1024;
    struct Slot {
        std::atomic<uint64_t> id{0};  // 0: free; else generation * kSlots + slot index
        std::atomic<uint32_t> board{0};
    };

    std::array<CardModel, K7SIM_MAX_BOARDS> m_cards;
    // Lock order: a card's mutex (boards in ascending order) before m_mutex.
    std::mutex m_mutex;
    std::array<Slot, kSlots> m_slots;
    uint64_t m_generation = 1;
    std::atomic<uint32_t> m_boards{K7SIM_DEFAULT_BOARDS};
    std::atomic<uint64_t> m_badHandles{0};
    bool m_envLoopback = false;  // read at start and at every model reset
};

}  // namespace k7drv
