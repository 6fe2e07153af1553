/*
 * Works out the queue marks in force: the defaults of QueueBounds.h, unless a test hook has stored
 * a positive override in one of three process-wide atomics, where zero stands for the default.
 */
#include "com/QueueBounds.h"

#include <atomic>

namespace queue_bounds {

namespace {

std::atomic<int> g_appEntries{0};
std::atomic<int64_t> g_appBytes{0};
std::atomic<int> g_cardToApp{0};

}  // namespace

AppQueueMarks appQueueMarks() {
    const int entries = g_appEntries.load(std::memory_order_relaxed);
    const int64_t bytes = g_appBytes.load(std::memory_order_relaxed);
    AppQueueMarks m;
    m.highEntries = entries > 0 ? entries : kAppQueueHighWaterEntries;
    m.highBytes = bytes > 0 ? bytes : kAppQueueHighWaterBytes;
    // The low mark sits one divisor-th below the high: with the default 65536 entries, 65536/4096
    // = 16, so listeners resume at 65520.
    m.lowEntries = m.highEntries - m.highEntries / kAppQueueResumeBandDivisor;
    m.lowBytes = m.highBytes - m.highBytes / kAppQueueResumeBandDivisor;
    // A mark too low for a band still resumes one entry below it.
    if (m.lowEntries >= m.highEntries) m.lowEntries = m.highEntries - 1;
    if (m.lowBytes >= m.highBytes) m.lowBytes = m.highBytes - 1;
    // A test mark of 100 entries caps the order headroom at 100 as well, so orders can at most
    // double a lowered queue.
    m.orderHeadroom =
        entries > 0 ? (entries < kAppQueueOrderHeadroomEntries ? entries : kAppQueueOrderHeadroomEntries)
                    : kAppQueueOrderHeadroomEntries;
    return m;
}

int cardToAppHighWater() {
    const int records = g_cardToApp.load(std::memory_order_relaxed);
    return records > 0 ? records : kCardToAppHighWaterRecords;
}

void setAppQueueHighWaterForTests(int entries, int64_t bytes) {
    g_appEntries.store(entries > 0 ? entries : 0);
    g_appBytes.store(bytes > 0 ? bytes : 0);
}

void setCardToAppHighWaterForTests(int records) {
    g_cardToApp.store(records > 0 ? records : 0);
}

}  // namespace queue_bounds
