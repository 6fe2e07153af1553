/*
 * Test fixture for `PCI_DMA_Driver` against the k7sim card simulator. `TestDriver` exposes the
 * driver's protected members and opens a card without bring-up. `Card` holds the present flag,
 * queue, mutex and semaphore that the driver is given pointers to. `CardTest` resets the simulator
 * around each test and reads its counters, sent frames and port commands.
 */
#pragma once

#include <gtest/gtest.h>

#include <QMutex>
#include <QMutexLocker>
#include <QQueue>
#include <QSemaphore>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "k7sim.h"
#include "pci/PCI_DMA_Driver.h"
#include "com/LogRepeatLimit.h"
#include "com/SharedQueueLock.h"
#include "com/ThreadStart.h"
#include "protocol/queue_codec.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace pcitest {

// Reaches the driver's protected parts.
class TestDriver : public PCI_DMA_Driver {
public:
    using PCI_DMA_Driver::m_parseWaiting;
    using PCI_DMA_Driver::m_semWork;
    using PCI_DMA_Driver::m_work_thread;
    using PCI_DMA_Driver::m_workDatas;
    using PCI_DMA_Driver::m_workMutex;
    using PCI_DMA_Driver::PCI_DMA_Driver;
    using PCI_DMA_Driver::queue_work_item;
    using PCI_DMA_Driver::read;
    using PCI_DMA_Driver::read32;
    using PCI_DMA_Driver::tte_es_get_oport_status;
    using PCI_DMA_Driver::write;
    using PCI_DMA_Driver::write32;

    // Opens the card without bring-up: no reset, no parse worker, so work
    // items stay queued for the test to look at.
    bool openBare() {
        // The card is opened by the simulator's vendor and device ids at this driver's index.
        hdev.store(v_open_card(K7SIM_VENDOR_ID, K7SIM_DEVICE_ID, static_cast<uint32_t>(m_TTEIndex)));
        return hdev.load() != nullptr;
    }
    std::vector<DATA_INFO> takeItems() {
        std::lock_guard<std::mutex> lock(m_workMutex);
        std::vector<DATA_INFO> items;
        // Swapping under the driver's mutex empties its queue, so each call returns only the items
        // queued since the last call.
        items.swap(m_workDatas);
        return items;
    }
    // True while the worker thread has been started and not yet joined.
    bool workerRunning() const { return m_work_thread.joinable(); }
};

// One card as its per-card driver would hold it: present flag and its mutex,
// and the card-to-application trio.
struct Card {
    QMutex presentMutex;
    std::atomic<int> present{0};
    QQueue<QByteArray> queue;
    QMutex queueMutex;
    QSemaphore sem{0};
    // Declared last so it is destroyed first, before the mutex, flag and queue it points to.
    std::unique_ptr<TestDriver> drv;

    explicit Card(int index) : drv(new TestDriver(index, &presentMutex, &present)) {
        // Records the driver passes on to the application land in this queue, under this mutex,
        // with this semaphore.
        drv->set_send_to_app_param(&queue, &queueMutex, &sem);
    }

    std::vector<QByteArray> records() {
        SharedQueueLock lock(&queueMutex);
        return std::vector<QByteArray>(queue.begin(), queue.end());
    }
    int recordCount() {
        SharedQueueLock lock(&queueMutex);
        return queue.size();
    }
};

class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from fresh default boards and leaves them fresh for the next test.
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        // Keeps the driver's readiness polling at 1 ms so tests do not wait on it.
        PCI_DMA_Driver::setReadyPollIntervalForTests(std::chrono::milliseconds(1));
    }
    void TearDown() override { k7sim_reset(K7SIM_DEFAULT_BOARDS); }

    static k7sim_counters counters(uint32_t board = 0) {
        k7sim_counters c;
        k7sim_get_counters(board, &c);
        return c;
    }
    static std::vector<k7sim_frame> frames(uint32_t board = 0) {
        std::vector<k7sim_frame> out(k7sim_tx_count(board));
        // The vector is sized to the reported count, then shrunk to the number of frames actually
        // copied.
        out.resize(k7sim_tx_frames(board, out.data(), static_cast<uint32_t>(out.size())));
        return out;
    }
    static std::vector<uint32_t> portCommands(uint32_t rx, uint32_t board = 0) {
        std::vector<uint32_t> out(1024);
        // At most 1024 commands are read; the min keeps the size within the buffer even if a
        // larger count is returned.
        out.resize(std::min<uint32_t>(k7sim_port_commands(board, rx, out.data(), 1024), 1024));
        return out;
    }

    testsupport::LogCapture log;
};

// Payload whose byte i is (seed + i) & 0xFF.
inline QByteArray pattern(int size, int seed = 0) {
    QByteArray out(size, Qt::Uninitialized);
    // For example, seed 250 gives byte 10 the value (250 + 10) & 0xFF = 4.
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>((seed + i) & 0xFF);
    return out;
}

}  // namespace pcitest
