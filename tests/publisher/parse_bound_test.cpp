// The card-to-application queue's high-water mark as a card's parse worker
// meets it: the worker waits, says so once a second, and gives up at close.
#include <map>
#include <thread>
#include <utility>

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

// While the worker waits, the receive polls leave the frames on the card:
// the work-item list does not grow with every poll, and once there is room
// every frame the card held is delivered once.
TEST_F(ParseBoundTest, PollsLeaveFramesOnTheCardWhileTheWorkerWaits) {
    queueItem(7);
    ASSERT_TRUE(testsupport::waitUntil([&] { return card.drv->m_parseWaiting.load(); }));

    const std::vector<std::pair<uint32_t, QByteArray>> sent = {
        {3, pattern(16, 1)}, {40, pattern(24, 2)}, {512, pattern(32, 3)}};
    for (const auto& frame : sent)
        ASSERT_NE(k7sim_inject(0, frame.first, 5, 1, frame.second.constData(), frame.second.size()), 0u);
    for (int i = 0; i < 50; ++i) {
        card.drv->recv_ct_data_hasdata(card.drv->readMode.load(), 0x55);
        card.drv->recv_be_ext_data_hasdata(card.drv->readMode.load(), 0x55);
    }
    {
        std::lock_guard<std::mutex> lock(card.drv->m_workMutex);
        EXPECT_TRUE(card.drv->m_workDatas.empty()) << card.drv->m_workDatas.size() << " work items";
    }
    EXPECT_EQ(k7sim_pending_total(0), sent.size());

    {
        SharedQueueLock lock(&card.queueMutex);
        card.queue.clear();
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return !card.drv->m_parseWaiting.load(); }));
    card.drv->recv_ct_data_hasdata(card.drv->readMode.load(), 0x55);
    card.drv->recv_be_ext_data_hasdata(card.drv->readMode.load(), 0x55);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return card.recordCount() == 1 + static_cast<int>(sent.size());
    })) << card.recordCount();
    EXPECT_EQ(k7sim_pending_total(0), 0u);
    std::map<uint32_t, QByteArray> got;
    for (const QByteArray& record : card.records()) {
        const CardRecord decoded = decodeCardRecord(record);
        EXPECT_TRUE(got.emplace(decoded.msg.port, decoded.msg.msg).second) << "port " << decoded.msg.port;
    }
    EXPECT_EQ(got.count(7), 1u);
    for (const auto& frame : sent) EXPECT_EQ(got[frame.first], frame.second) << "port " << frame.first;
    EXPECT_EQ(counters().rx_overflows, 0u);
}

}  // namespace
}  // namespace pcitest
