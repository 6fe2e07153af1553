// The card-to-application queue's high-water mark as a card's parse worker
// meets it: the worker waits, says so once a second, and gives up at close.
#include <thread>

#include "com/QueueBounds.h"
#include "pci/pci_fixture.h"

namespace pcitest {
namespace {

constexpr int kHigh = 8;

// One work item holding one 4-byte message, read in single mode.
PCI_DMA_Driver::DATA_INFO oneMessageItem(uint32_t port) {
    PCI_DMA_Driver::DATA_INFO item;
    item.Read_Mode = 0xAA;
    item.Port_ID = port;
    item.Recv_Addr = {0x100u << 3 | 1, 0x77, 4u << 18 | 5, 0xA1B2C3D4};
    item.Recv_Addr.insert(item.Recv_Addr.end(), 128, 0);
    item.Num_Of_Msgs = 1;
    item.datatype = 2;
    return item;
}

class ParseBoundTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        queue_bounds::setCardToAppHighWaterForTests(kHigh);
        card.drv->init_pci();
        ASSERT_TRUE(card.drv->workerRunning());
        SharedQueueLock lock(&card.queueMutex);
        for (int i = 0; i < kHigh; ++i) card.queue.enqueue(QByteArray("held"));
    }
    void TearDown() override {
        card.drv->close();
        queue_bounds::setCardToAppHighWaterForTests(0);
        CardTest::TearDown();
    }
    void queueItem(uint32_t port) {
        {
            std::lock_guard<std::mutex> lock(card.drv->m_workMutex);
            card.drv->m_workDatas.push_back(oneMessageItem(port));
        }
        card.drv->m_semWork.release(1);
    }
    Card card{0};
};

TEST_F(ParseBoundTest, WorkerWaitsAtTheMarkSaysSoAndGoesOnOnceThereIsRoom) {
    queueItem(7);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return log.contains("card-to-application queue at 8 records: parse worker waits 1 s"); },
        std::chrono::seconds(5)))
        << log.text();
    EXPECT_EQ(card.recordCount(), kHigh);  // nothing was added above the mark
    {
        SharedQueueLock lock(&card.queueMutex);
        card.queue.dequeue();
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return card.recordCount() == kHigh; }));
    const auto out = card.records();
    EXPECT_EQ(decodeCardRecord(out.back()).msg.port, 7);
}

// A close while the worker waits ends it at once, and the records it held are
// counted, not dropped silently.
TEST_F(ParseBoundTest, CloseEndsTheWaitAndCountsTheRecordsInHand) {
    queueItem(7);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> lock(card.drv->m_workMutex);
        return card.drv->m_workDatas.empty();
    }));
    const auto start = std::chrono::steady_clock::now();
    card.drv->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(card.drv->workerRunning());
    EXPECT_EQ(card.recordCount(), kHigh);
    EXPECT_TRUE(
        log.contains("tte_index:1, 1 records not handled at close, the queue being full"))
        << log.text();
}

}  // namespace
}  // namespace pcitest
