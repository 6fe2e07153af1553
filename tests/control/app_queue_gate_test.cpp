// Where the application queue's gate holds listeners back and where it lets
// them take again: messages resume just below their mark, orders as soon as
// the queue is below the messages' mark; the byte mark counts what is in the
// queue, not what ever passed through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "com/QueueBounds.h"
#include "control/AppQueueGate.h"

namespace {

struct CountingWaiter : AppQueueGate::Waiter {
    int resumed = 0;
    void resumeTaking() override { ++resumed; }
};

class AppQueueGateTest : public ::testing::Test {
protected:
    void TearDown() override { queue_bounds::setAppQueueHighWaterForTests(0, 0); }

    // The consumer takes one entry of `bytes` at a time from `queued` entries
    // down to `until`; returns the backlog after the take that resumed `w`, or
    // -1 when none did.
    int drainUntilResumed(AppQueueGate& gate, CountingWaiter& w, int queued, int until, int64_t bytes = 1) {
        for (int left = queued - 1; left >= until; --left) {
            std::vector<AppQueueGate::Waiter*> resume;
            gate.takenLocked(bytes, left, resume);
            gate.resume(resume);
            if (w.resumed > 0) return left;
        }
        return -1;
    }
};

// The messages' lane stops at the mark and takes again a narrow band below it:
// a writer held back waits for a few entries to drain, not for half the queue.
TEST_F(AppQueueGateTest, MessagesResumeJustBelowTheirMark) {
    constexpr int kHigh = queue_bounds::kAppQueueHighWaterEntries;
    queue_bounds::setAppQueueHighWaterForTests(kHigh, 0);
    const queue_bounds::AppQueueMarks marks = queue_bounds::appQueueMarks();
    ASSERT_EQ(marks.lowEntries, kHigh - 16);
    ASSERT_LT(marks.lowEntries, marks.highEntries);

    AppQueueGate gate;
    CountingWaiter w;
    gate.attach(&w);
    EXPECT_TRUE(gate.admitLocked(kHigh - 1, AppQueueGate::Messages, &w));
    EXPECT_FALSE(gate.admitLocked(kHigh, AppQueueGate::Messages, &w));
    for (int i = 0; i < kHigh; ++i) gate.addedLocked(1);
    EXPECT_EQ(drainUntilResumed(gate, w, kHigh, 0), marks.lowEntries);
    EXPECT_EQ(w.resumed, 1);
    gate.detach(&w);
}

// Orders have headroom beyond the mark and resume at the first entry below
// the messages' mark, ahead of the messages.
TEST_F(AppQueueGateTest, OrdersResumeAsSoonAsTheQueueIsBelowTheMark) {
    constexpr int kHigh = queue_bounds::kAppQueueHighWaterEntries;
    queue_bounds::setAppQueueHighWaterForTests(kHigh, 0);
    const queue_bounds::AppQueueMarks marks = queue_bounds::appQueueMarks();
    const int full = kHigh + marks.orderHeadroom;

    AppQueueGate gate;
    CountingWaiter orders;
    CountingWaiter messages;
    gate.attach(&orders);
    gate.attach(&messages);
    EXPECT_TRUE(gate.admitLocked(full - 1, AppQueueGate::Orders, &orders));
    EXPECT_FALSE(gate.admitLocked(full, AppQueueGate::Orders, &orders));
    EXPECT_FALSE(gate.admitLocked(full, AppQueueGate::Messages, &messages));
    for (int i = 0; i < full; ++i) gate.addedLocked(1);
    EXPECT_EQ(drainUntilResumed(gate, orders, full, 0), kHigh - 1);
    EXPECT_EQ(messages.resumed, 0) << "messages resumed with orders, above their own resume mark";
    EXPECT_EQ(drainUntilResumed(gate, messages, kHigh - 1, 0), marks.lowEntries);
    gate.detach(&orders);
    gate.detach(&messages);
}

// The byte mark holds back at the bytes in the queue and lets go as the
// consumer gives them back: many times the mark passes through.
TEST_F(AppQueueGateTest, ByteMarkCountsOnlyWhatIsQueued) {
    constexpr int64_t kMarkBytes = int64_t{64} * 4096;
    constexpr int64_t kEntry = 1000;
    queue_bounds::setAppQueueHighWaterForTests(0, kMarkBytes);
    const queue_bounds::AppQueueMarks marks = queue_bounds::appQueueMarks();
    ASSERT_EQ(marks.lowBytes, kMarkBytes - 64);

    AppQueueGate gate;
    CountingWaiter w;
    gate.attach(&w);
    int queued = 0;
    int64_t passed = 0;
    while (passed < 20 * kMarkBytes) {
        // Fill to the mark, then drain until the gate lets go.
        while (gate.admitLocked(queued, AppQueueGate::Messages, &w)) {
            gate.addedLocked(kEntry);
            ++queued;
            ASSERT_LE(gate.bytes(), kMarkBytes + kEntry);
        }
        ASSERT_GE(gate.bytes(), kMarkBytes) << "held back below the byte mark";
        w.resumed = 0;
        const int bytesAtFull = static_cast<int>(gate.bytes());
        const int resumedAt = drainUntilResumed(gate, w, queued, 0, kEntry);
        ASSERT_GE(resumedAt, 0);
        EXPECT_LE(gate.bytes(), marks.lowBytes);
        EXPECT_GT(gate.bytes() + kEntry, marks.lowBytes) << "resumed late, at " << bytesAtFull;
        passed += (queued - resumedAt) * kEntry;
        queued = resumedAt;
    }
    EXPECT_GE(passed, 20 * kMarkBytes);
    gate.detach(&w);
}

// Each mark at its edge, for both lanes: one below is taken and the mark
// itself holds back; a held-back lane resumes exactly at its low mark, not
// one entry or one byte above it.
TEST_F(AppQueueGateTest, EachMarkAtItsEdge) {
    constexpr int kHigh = 1024;
    constexpr int64_t kHighBytes = 1 << 20;
    queue_bounds::setAppQueueHighWaterForTests(kHigh, kHighBytes);
    const queue_bounds::AppQueueMarks m = queue_bounds::appQueueMarks();
    ASSERT_LT(m.lowEntries, m.highEntries);
    ASSERT_LT(m.lowBytes, m.highBytes);
    const int ordersFull = kHigh + m.orderHeadroom;
    using Lane = AppQueueGate::Lane;

    // Admitted with (queued, bytes) in the queue; or, below, resumed when
    // one entry of one byte taken leaves (queued, bytes).
    struct Edge {
        const char* name;
        Lane lane;
        int queued;
        int64_t bytes;
        bool expected;
    };
    const Edge admits[] = {
        {"one entry below the mark", AppQueueGate::Messages, kHigh - 1, 0, true},
        {"at the entry mark", AppQueueGate::Messages, kHigh, 0, false},
        {"one byte below the byte mark", AppQueueGate::Messages, 1, kHighBytes - 1, true},
        {"at the byte mark", AppQueueGate::Messages, 1, kHighBytes, false},
        {"one byte past the byte mark", AppQueueGate::Messages, 1, kHighBytes + 1, false},
        {"order one below its headroom", AppQueueGate::Orders, ordersFull - 1, kHighBytes, true},
        {"order at its headroom", AppQueueGate::Orders, ordersFull, 0, false},
    };
    for (const Edge& c : admits) {
        AppQueueGate gate;
        gate.addedLocked(c.bytes);
        EXPECT_EQ(gate.admitLocked(c.queued, c.lane, nullptr), c.expected) << c.name;
    }

    const Edge resumes[] = {
        {"one entry above the low mark", AppQueueGate::Messages, m.lowEntries + 1, 0, false},
        {"at the low entry mark", AppQueueGate::Messages, m.lowEntries, 0, true},
        {"one byte above the low byte mark", AppQueueGate::Messages, 1, m.lowBytes + 1, false},
        {"at the low byte mark", AppQueueGate::Messages, 1, m.lowBytes, true},
        {"order at the messages' mark", AppQueueGate::Orders, kHigh, 0, false},
        {"order one below the messages' mark", AppQueueGate::Orders, kHigh - 1, kHighBytes, true},
    };
    for (const Edge& c : resumes) {
        AppQueueGate gate;
        CountingWaiter w;
        gate.attach(&w);
        gate.addedLocked(c.bytes + 1);
        ASSERT_FALSE(gate.admitLocked(ordersFull, c.lane, &w)) << c.name;
        std::vector<AppQueueGate::Waiter*> resume;
        gate.takenLocked(1, c.queued, resume);
        gate.resume(resume);
        EXPECT_EQ(w.resumed, c.expected ? 1 : 0) << c.name;
        gate.detach(&w);
    }
}

}  // namespace
