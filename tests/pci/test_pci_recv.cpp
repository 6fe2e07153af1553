// Receive polls: register reads of idle polls, port order, the lock protocol
// and its failures, both read modes, the work items, and polls after close.
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "pci_fixture.h"

namespace pcitest {
namespace {

constexpr uint32_t kMulti = 0x55;
constexpr uint32_t kSingle = 0xAA;

class RecvTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        card.reset(new Card(0));
        ASSERT_TRUE(card->drv->openBare());  // no parse worker: items stay queued
    }
    void TearDown() override {
        card.reset();
        CardTest::TearDown();
    }
    void inject(uint32_t port, const QByteArray& payload, uint32_t porttype = 5) {
        ASSERT_NE(k7sim_inject(0, port, porttype, 1, payload.constData(), payload.size()), 0u);
    }

    std::unique_ptr<Card> card;
};

TEST_F(RecvTest, IdlePollsReadOnlyTheirRegisters) {
    const uint64_t groupReads = k7sim_reg_reads(0, es::RX_CT_GROUP_HAS_DATA);
    EXPECT_EQ(card->drv->recv_ct_data_hasdata(kMulti, kMulti), 0x20);
    EXPECT_EQ(k7sim_reg_reads(0, es::RX_CT_GROUP_HAS_DATA) - groupReads, 16u);
    for (uint32_t g = 0; g < 16; ++g) EXPECT_EQ(k7sim_reg_reads(0, es::ctPortHasData(g)), 0u);

    EXPECT_EQ(card->drv->recv_be_ext_data_hasdata(kMulti, kMulti), 0x20);
    EXPECT_EQ(k7sim_reg_reads(0, es::ES_BUS_CHECK), 1u);
    EXPECT_EQ(k7sim_reg_reads(0, es::RX_BE_HAS_DATA), 1u);
    EXPECT_TRUE(portCommands(K7SIM_RX_CT).empty());
    EXPECT_TRUE(portCommands(K7SIM_RX_BE).empty());
    EXPECT_EQ(counters().resets, 0u);
    EXPECT_EQ(log.count("ERR:"), 0) << log.text();
}

TEST_F(RecvTest, PortsAreServedInAscendingOrderOncePerPoll) {
    inject(40, pattern(8));
    inject(3, pattern(8));
    EXPECT_EQ(card->drv->recv_ct_data_hasdata(kMulti, kMulti), 0x20);

    // Group 1's port register is read once per port index of that group.
    EXPECT_EQ(k7sim_reg_reads(0, es::ctPortHasData(0)), 32u);
    EXPECT_EQ(k7sim_reg_reads(0, es::ctPortHasData(1)), 32u);
    const std::vector<uint32_t> expected = {0x30000000 | 3, 0x48000000, 0x30000000 | 40, 0x48000000};
    EXPECT_EQ(portCommands(K7SIM_RX_CT), expected);
    const auto items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Port_ID, 3u);
    EXPECT_EQ(items[1].Port_ID, 40u);
    EXPECT_EQ(k7sim_pending_total(0), 0u);
}

TEST_F(RecvTest, PortThatNeverLocksIsReleasedAndResetsTheCard) {
    // What the card queued outlives the reset here only with the gentle
    // reset; the realistic one empties the queues.
    k7sim_set_reset_realism(0, 0, 0);
    k7sim_set_lock_fault(0, 3, K7SIM_LOCK_FAIL, K7SIM_FOREVER);
    inject(3, pattern(8));
    log.clear();
    inject(7, pattern(8));
    card->drv->recv_ct_data_hasdata(kMulti, kMulti);

    const std::vector<uint32_t> expected = {0x30000003, 0x30000003, 0x30000003,
                                            0x80000003, 0x30000007, 0x48000000};
    EXPECT_EQ(portCommands(K7SIM_RX_CT), expected);
    EXPECT_EQ(counters().resets, 1u);
    EXPECT_EQ(
        log.count("ERR: tte_index:1, Lock_Error,Err_Num=0x11,Port_ID=3,pPORT_CTR=0x400000,pSTATUS1=0x400110"),
        1)
        << log.text();
    EXPECT_EQ(log.count("ERR: tte_index:1, tte_es_open_oport Port_ID:[3] error!"), 1);
    EXPECT_EQ(log.count("Recv_Sta_Ok===Judge_sta :0x39===0x11"), 1);
    EXPECT_EQ(log.count("PORT_Value===CT_PORT_HAS_DATA(Group_Offset) ===PORT_ID:0x88===0x400050===0x3"), 1);
    const auto items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 1u);  // the next port is still served
    EXPECT_EQ(items[0].Port_ID, 7u);
}

// A lock that takes effect late: the driver tries again after its wait and,
// once its tries are spent, releases the port and resets the card.
struct LockDelayCase {
    uint32_t ignoredLocks;  // lock commands the card does not take
    std::vector<uint32_t> commands;
    size_t items;
    uint64_t resets;
};

TEST_F(RecvTest, ALateLockIsRetriedAndOneThatNeverComesIsReleased) {
    const LockDelayCase cases[] = {
        // Locks the card does not take rather than late ones: how late is
        // too late would depend on how long the driver's sleeps really last.
        {1, {0x30000003, 0x30000003, 0x48000000}, 1, 0},               // the second try takes
        {3, {0x30000003, 0x30000003, 0x30000003, 0x80000003}, 0, 1},  // all three tries spent
    };
    for (const LockDelayCase& c : cases) {
        SCOPED_TRACE(c.ignoredLocks);
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        card.reset(new Card(0));
        ASSERT_TRUE(card->drv->openBare());
        k7sim_set_lock_delay_us(0, 0);
        k7sim_set_lock_fault(0, 3, K7SIM_LOCK_FAIL, c.ignoredLocks);
        inject(3, pattern(8));
        card->drv->recv_ct_data_hasdata(kMulti, kMulti);
        EXPECT_EQ(portCommands(K7SIM_RX_CT), c.commands);
        EXPECT_EQ(card->drv->takeItems().size(), c.items);
        EXPECT_EQ(counters().resets, c.resets);
        EXPECT_EQ(counters().protocol_errors, 0u);
    }
}

TEST_F(RecvTest, LockedPortWithoutDataIsClosed) {
    // What the card queued outlives the reset here only with the gentle
    // reset; the realistic one empties the queues.
    k7sim_set_reset_realism(0, 0, 0);
    k7sim_set_lock_fault(0, 3, K7SIM_LOCK_EMPTY, 1);
    inject(3, pattern(8));
    EXPECT_EQ(card->drv->tte_es_open_oport(kSingle, 3, es::RX_CT_PORT_CTR, es::RX_CT_STATUS1), 0x12);
    const std::vector<uint32_t> expected = {0x20000003, 0x48000000};
    EXPECT_EQ(portCommands(K7SIM_RX_CT), expected);
    EXPECT_EQ(log.count("Lock Data_Sta_Error,Err_Num=0x12!!! pSTATUS1=0x400110"), 1) << log.text();
    EXPECT_EQ(log.count("Lock_Has_Data===Data_sta :0x13===0x12"), 1);

    // In a CT poll the same port also resets the card.
    k7sim_set_lock_fault(0, 3, K7SIM_LOCK_EMPTY, 1);
    card->drv->recv_ct_data_hasdata(kMulti, kMulti);
    EXPECT_EQ(counters().resets, 1u);
    EXPECT_TRUE(card->drv->takeItems().empty());
    EXPECT_EQ(k7sim_pending(0, 3), 1u);  // delivered by a later poll
    card->drv->recv_ct_data_hasdata(kMulti, kMulti);
    EXPECT_EQ(card->drv->takeItems().size(), 1u);
}

TEST_F(RecvTest, PortAboveTheBePortIsRefusedWithoutCardAccess) {
    k7sim_trace(0, 1);
    EXPECT_EQ(card->drv->tte_es_open_oport(kMulti, 513, es::RX_CT_PORT_CTR, es::RX_CT_STATUS1), 0x22);
    EXPECT_EQ(k7sim_trace_read(0, nullptr, 0), 0u);
    EXPECT_EQ(log.count("ERR: tte_index:1, Enter tte_es_open_oport Port_ID:[513], Lock_err!"), 1)
        << log.text();
}

TEST_F(RecvTest, BusCheckMismatchResetsAndStillServesTheBePort) {
    // What the card queued outlives the reset here only with the gentle
    // reset; the realistic one empties the queues.
    k7sim_set_reset_realism(0, 0, 0);
    k7sim_fail_bus_check(0, 1, 0x1234);
    inject(512, pattern(20));
    EXPECT_EQ(card->drv->recv_be_ext_data_hasdata(kMulti, kMulti), 0x18);
    EXPECT_EQ(counters().resets, 1u);
    EXPECT_EQ(log.count("ERR: tte_index:1, pci bus is not correct, Read_Mode:85 ,Recv_Mode:85 ,4660"), 1)
        << log.text();
    const auto items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Port_ID, 512u);
    EXPECT_EQ(items[0].datatype, 1u);
    const std::vector<uint32_t> expected = {0x30000200, 0x48000000};
    EXPECT_EQ(portCommands(K7SIM_RX_BE), expected);
}

TEST_F(RecvTest, BePortThatDoesNotLockReturnsTheStatusWithoutReset) {
    k7sim_set_lock_fault(0, 512, K7SIM_LOCK_FAIL, K7SIM_FOREVER);
    inject(512, pattern(20));
    EXPECT_EQ(card->drv->recv_be_ext_data_hasdata(kMulti, kMulti), 0x11);
    EXPECT_EQ(counters().resets, 0u);
    EXPECT_EQ(log.count("ERR: [be_hasdata]tte_index:1, Judge_Recv_Sta Err: 11    39"), 1) << log.text();
    const std::vector<uint32_t> expected = {0x30000200, 0x30000200, 0x30000200, 0x80000200};
    EXPECT_EQ(portCommands(K7SIM_RX_BE), expected);
}

TEST_F(RecvTest, SingleModeItemHoldsHeaderAndPayload) {
    const QByteArray payload = pattern(61, 0x40);
    inject(9, payload, 1);
    card->drv->recv_ct_data_hasdata(kSingle, kMulti);

    const auto items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 1u);
    const auto& item = items[0];
    EXPECT_EQ(item.Read_Mode, kSingle);
    EXPECT_EQ(item.Num_Of_Msgs, 1u);
    EXPECT_EQ(item.datatype, 2u);
    ASSERT_EQ(item.Recv_Addr.size(), 16u + 3);
    EXPECT_EQ(item.Recv_Addr[0] & 3u, 1u);        // channel
    EXPECT_EQ(item.Recv_Addr[2], 61u << 18 | 1);  // length and port type
    EXPECT_EQ(item.Recv_Addr[3], 0x40414243u);    // payload, most significant byte first
    EXPECT_EQ(item.Recv_Addr[18], 0x7C000000u);   // byte 60, then the rounding
    const std::vector<uint32_t> expected = {0x20000009, 0x48000000};
    EXPECT_EQ(portCommands(K7SIM_RX_CT), expected);
}

TEST_F(RecvTest, MultiModeItemTakesEveryQueuedMessage) {
    inject(88, pattern(8), 5);
    inject(88, pattern(6), 2);
    card->drv->recv_ct_data_hasdata(kMulti, kMulti);
    const auto items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Num_Of_Msgs, 2u);
    // 3 + 2 words, then 3 + 2 + 16 trailer words.
    ASSERT_EQ(items[0].Recv_Addr.size(), 26u);
    EXPECT_EQ(items[0].Recv_Addr[2], 8u << 18 | 5);
    EXPECT_EQ(items[0].Recv_Addr[7], 6u << 18 | 2);
}

TEST_F(RecvTest, ReportedTotalLengthDecidesTheItemSize) {
    // The item carries exactly what the card reports: none, or the whole buffer.
    k7sim_force_rx_counts(0, K7SIM_RX_CT, -1, 0);
    inject(1, pattern(8));
    card->drv->recv_ct_data_hasdata(kMulti, kMulti);
    auto items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].Recv_Addr.empty());

    k7sim_force_rx_counts(0, K7SIM_RX_CT, -1, 131071);
    inject(1, pattern(8));
    card->drv->recv_ct_data_hasdata(kMulti, kMulti);
    items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Recv_Addr.size(), 131071u);
    k7sim_force_rx_counts(0, K7SIM_RX_CT, -1, -1);
}

// A batch that fills the window's message area exactly is read and parsed
// whole; one message past it stays on the card for the next poll.
TEST_F(RecvTest, BatchThatFillsTheWindowExactlyAndOneMessagePast) {
    k7sim_set_rx_capacity(0, 0);
    constexpr uint32_t kMessageWords = 372;  // 3 header words and 369 payload words
    constexpr uint32_t kMessages = K7SIM_RX_BATCH_WORDS / kMessageWords;
    static_assert(kMessages * kMessageWords == K7SIM_RX_BATCH_WORDS, "the batch fills the window exactly");
    for (uint32_t i = 0; i < kMessages; ++i) inject(9, pattern(4 * (kMessageWords - 3), static_cast<int>(i)));
    inject(9, pattern(4, 99));  // the smallest message past it
    card->drv->recv_ct_data_hasdata(kMulti, kMulti);
    auto items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Recv_Addr.size(), K7SIM_RX_BATCH_WORDS);
    EXPECT_EQ(items[0].Num_Of_Msgs, kMessages);
    EXPECT_EQ(k7sim_pending(0, 9), 1u);
    std::vector<QByteArray> records;
    EXPECT_EQ(card->drv->parse_recv_data(kMulti, 9, items[0].Recv_Addr.data(), items[0].Recv_Addr.size(),
                                         items[0].Num_Of_Msgs, items[0].datatype, records),
              0);
    ASSERT_EQ(records.size(), kMessages);
    EXPECT_EQ(decodeCardRecord(records.back()).msg.msg, pattern(4 * (kMessageWords - 3), kMessages - 1));

    card->drv->recv_ct_data_hasdata(kMulti, kMulti);
    items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Num_Of_Msgs, 1u);
    EXPECT_EQ(items[0].Recv_Addr.size(), 4u);
    EXPECT_EQ(k7sim_pending_total(0), 0u);
    EXPECT_EQ(log.count("ERR:"), 0) << log.text();
}

TEST_F(RecvTest, FailedTransferDropsTheItemAndStillClosesThePort) {
    for (uint32_t mode : {kMulti, kSingle}) {
        k7sim_clear_port_commands(0);
        k7sim_fail_transfers(0, es::RX_CT_WINDOW, es::RX_CT_WINDOW + 0x100000, 1);
        inject(2, pattern(40));
        card->drv->recv_ct_data_hasdata(mode, kMulti);
        EXPECT_TRUE(card->drv->takeItems().empty()) << "mode " << mode;
        const uint32_t lock = mode == kMulti ? 0x30000002 : 0x20000002;
        EXPECT_EQ(portCommands(K7SIM_RX_CT), (std::vector<uint32_t>{lock, 0x48000000})) << "mode " << mode;
    }
    EXPECT_EQ(log.count("ERR: [ct_hasdata]tte_index:1, Recv Err:0x19"), 2) << log.text();

    k7sim_fail_transfers(0, es::RX_BE_WINDOW, es::RX_BE_WINDOW + 0x100000, 1);
    inject(512, pattern(40));
    EXPECT_EQ(card->drv->recv_be_ext_data_hasdata(kMulti, kMulti), 0x19);
    EXPECT_TRUE(card->drv->takeItems().empty());
    EXPECT_EQ(log.count("ERR: [be_hasdata]tte_index:1, Recv Err:0x19"), 1) << log.text();
    EXPECT_EQ(portCommands(K7SIM_RX_BE).back(), 0x48000000u);
}

// A reset brings a real card's configuration back to its power-on value: the
// driver that reset it puts its redundancy mode back.
TEST_F(CardTest, RedundancyModeSurvivesTheResetsOfBothPolls) {
    Card card(0);
    card.drv->set_redum_mode(1);
    card.drv->init_pci();
    ASSERT_EQ(card.present.load(), 1);
    ASSERT_EQ(k7sim_config_word(0) & es::ES_CONFIG_REDUNDANCY, es::ES_CONFIG_REDUNDANCY);

    k7sim_fail_bus_check(0, 1, 0);
    card.drv->recv_be_ext_data_hasdata(kMulti, kMulti);
    ASSERT_EQ(counters().resets, 2u);
    EXPECT_EQ(k7sim_config_word(0) & es::ES_CONFIG_REDUNDANCY, es::ES_CONFIG_REDUNDANCY)
        << "after the BE poll's reset";

    k7sim_set_lock_fault(0, 3, K7SIM_LOCK_FAIL, 3);
    ASSERT_NE(k7sim_inject(0, 3, 5, 0, pattern(8).constData(), 8), 0u);
    card.drv->recv_ct_data_hasdata(kMulti, kMulti);
    ASSERT_EQ(counters().resets, 3u);
    EXPECT_EQ(k7sim_config_word(0) & es::ES_CONFIG_REDUNDANCY, es::ES_CONFIG_REDUNDANCY)
        << "after the CT poll's reset";
    card.drv->close();
}

// A card that reports more messages than its window holds: only the messages
// that lie in the words read become records, whatever follows them in memory.
TEST_F(CardTest, OverReportedMessageCountGivesOnlyTheMessagesRead) {
    using namespace std::chrono_literals;
    Card card(0);
    card.drv->init_pci();
    ASSERT_TRUE(card.drv->workerRunning());
    k7sim_force_rx_counts(0, K7SIM_RX_CT, 7, -1);
    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_NE(k7sim_inject(0, 4, 5, 0, pattern(8).constData(), 8), 0u);
        ASSERT_NE(k7sim_inject(0, 4, 5, 0, pattern(12).constData(), 12), 0u);
        card.drv->recv_ct_data_hasdata(kMulti, kMulti);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.count("messages lie past the") >= 3; }, 5s))
        << log.text();
    ASSERT_TRUE(testsupport::waitUntil([&] { return card.recordCount() >= 6; }, 5s));
    card.drv->close();
    const auto out = card.records();
    ASSERT_EQ(out.size(), 6u) << "records made from words the card never delivered";
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(decodeCardRecord(out[i]).msg.msg, pattern(i % 2 ? 12 : 8)) << i;
    EXPECT_EQ(log.count("ERR: tte_index:1, Port_ID:[4] 5 of 7 messages lie past the 11 words read"), 3)
        << "one line per work item, with the excess count\n"
        << log.text();
    k7sim_force_rx_counts(0, K7SIM_RX_CT, -1, -1);
}

// A close the card never sees leaves the port locked with its batch latched:
// the batch must reach the parser once, from the poll whose close took effect.
TEST_F(RecvTest, FailedPortCloseLogsAndTheBatchIsDeliveredOnce) {
    for (const uint32_t port : {6u, 512u}) {
        SCOPED_TRACE(port);
        const uint32_t rx = port == 512 ? K7SIM_RX_BE : K7SIM_RX_CT;
        log.clear();
        inject(port, pattern(8, 1));
        inject(port, pattern(12, 2));
        k7sim_fail_port_command(0, rx, es::RX_CMD_CLOSE >> 24, 1);
        auto poll = [&] {
            if (port == 512)
                card->drv->recv_be_ext_data_hasdata(kMulti, kMulti);
            else
                card->drv->recv_ct_data_hasdata(kMulti, kMulti);
        };
        poll();
        EXPECT_EQ(log.count("ERR: tte_index:1, Port_ID:[" + std::to_string(port) + "] close failed"), 1)
            << log.text();
        EXPECT_EQ(k7sim_pending(0, port), 2u) << "the card still holds the batch";
        poll();
        poll();
        const auto items = card->drv->takeItems();
        ASSERT_EQ(items.size(), 1u) << "the batch was read again and delivered twice";
        EXPECT_EQ(items[0].Num_Of_Msgs, 2u);
        EXPECT_EQ(k7sim_pending(0, port), 0u);
    }
    EXPECT_EQ(counters().delivered, 4u);
}

// A port whose close failed is released: the next port's lock, and the
// same port's at the next poll, take. Left locked, the card would ignore the
// next lock and show the first port's batch under the second port's number.
TEST_F(RecvTest, PortReleasedAfterAFailedCloseLetsTheNextLocksTake) {
    inject(6, pattern(8, 1));
    inject(7, pattern(12, 2));
    k7sim_fail_port_command(0, K7SIM_RX_CT, es::RX_CMD_CLOSE >> 24, 1);
    card->drv->recv_ct_data_hasdata(kMulti, kMulti);
    auto items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Port_ID, 7u);
    ASSERT_GE(items[0].Recv_Addr.size(), 3u);
    EXPECT_EQ(items[0].Recv_Addr[2] >> 18, 12u) << "port 7's item holds another port's message";
    EXPECT_EQ(k7sim_pending(0, 6), 1u);
    EXPECT_EQ(k7sim_pending(0, 7), 0u);

    card->drv->recv_ct_data_hasdata(kMulti, kMulti);
    items = card->drv->takeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Port_ID, 6u);
    EXPECT_EQ(k7sim_pending_total(0), 0u);
    EXPECT_EQ(counters().protocol_errors, 0u) << "a lock came while the card still held a port";
}

// A card that has left the bus reads all ones: every group and port seems to
// hold data and every lock to take. The polls must see that, not read 512
// full windows per tick.
TEST_F(RecvTest, PollsOfAGoneCardReadNoDataAndSayWhyOnce) {
    inject(3, pattern(8));
    k7sim_set_gone(0, 1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        card->drv->recv_ct_data_hasdata(kMulti, kMulti);
        card->drv->recv_be_ext_data_hasdata(kMulti, kMulti);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(card->drv->takeItems().empty());
    EXPECT_TRUE(portCommands(K7SIM_RX_CT).empty());
    EXPECT_EQ(counters().resets, 0u) << "resetting a card that is not there does nothing";
    EXPECT_EQ(log.count("reads all ones"), 1) << log.text();

    k7sim_set_gone(0, 0);
    card->drv->recv_ct_data_hasdata(kMulti, kMulti);
    ASSERT_EQ(card->drv->takeItems().size(), 1u) << "served again once the card is back";
}

// A card pulled while a port is being read: the lock wait is where a poll
// spends its time, so the pull lands there. From then on every read gives all
// ones (a locked port holding 8191 messages of 16383 bytes), none of which
// may become a work item. Once the card answers, the port left locked is
// released and its messages are read once, with no reset.
struct PulledCase {
    const char* name;
    uint32_t port;
    uint32_t readMode;
};

class PulledDuringReadTest : public RecvTest, public ::testing::WithParamInterface<PulledCase> {
protected:
    uint8_t poll() {
        const uint32_t mode = GetParam().readMode;
        return GetParam().port == es::RX_BE_PORT ? card->drv->recv_be_ext_data_hasdata(mode, kMulti)
                                                 : card->drv->recv_ct_data_hasdata(mode, kMulti);
    }
    // Sequence numbers of the messages in the items queued so far; false
    // when an item holds a word of all ones.
    bool takeSeqs(std::vector<uint32_t>& seqs) {
        bool clean = true;
        for (const auto& item : card->drv->takeItems()) {
            for (uint32_t w : item.Recv_Addr) clean = clean && w != es::CARD_GONE_WORD;
            if (clean && item.Recv_Addr.size() >= 2) seqs.push_back(item.Recv_Addr[1]);
        }
        return clean;
    }
};

TEST_P(PulledDuringReadTest, NothingReadWhileGoneIsQueuedAndThePortIsServedOnceBack) {
    const uint32_t port = GetParam().port;
    const uint32_t ctr = port == es::RX_BE_PORT ? es::RX_BE_PORT_CTR : es::RX_CT_PORT_CTR;
    std::vector<uint32_t> injected, seqs;
    // A loaded machine may run the puller only after the port was read:
    // then the message simply arrives, and the pull is tried again.
    bool landed = false;
    for (int attempt = 0; attempt < 20 && !landed; ++attempt) {
        k7sim_set_gone(0, 0);
        const uint32_t seq = k7sim_inject(0, port, 5, 0, pattern(8).constData(), 8);
        ASSERT_NE(seq, 0u);
        injected.push_back(seq);
        const uint64_t writes = k7sim_reg_writes(0, ctr);
        std::atomic<bool> polled{false};
        std::thread puller([&] {
            while (!polled.load() && k7sim_reg_writes(0, ctr) == writes) std::this_thread::yield();
            if (!polled.load()) k7sim_set_gone(0, 1);
        });
        poll();
        polled.store(true);
        puller.join();
        ASSERT_TRUE(takeSeqs(seqs)) << "words of all ones queued as messages, attempt " << attempt;
        landed = card->drv->reads_all_ones();
    }
    ASSERT_TRUE(landed) << "the pull never came inside a port read";
    EXPECT_EQ(log.count("ERR: tte_index:1, card reads all ones: gone from the bus"), 1) << log.text();

    k7sim_set_gone(0, 0);
    for (int i = 0; i < 3; ++i) poll();
    EXPECT_FALSE(card->drv->reads_all_ones());
    EXPECT_EQ(log.count("MSG: tte_index:1, card answers again"), 1) << log.text();
    ASSERT_TRUE(takeSeqs(seqs));
    EXPECT_EQ(seqs, injected) << "each message read once, in order";
    EXPECT_EQ(counters().resets, 0u);
    EXPECT_EQ(counters().protocol_errors, 0u);
    for (const char* line : {"Lock_Error", "Data_Sta_Error", "Recv Err", "open_oport"})
        EXPECT_EQ(log.count(line), 0) << line << "\n" << log.text();
}

INSTANTIATE_TEST_SUITE_P(Ports, PulledDuringReadTest,
                         ::testing::Values(PulledCase{"CriticalMulti", 3, kMulti},
                                           PulledCase{"CriticalSingle", 3, kSingle},
                                           PulledCase{"BestEffortMulti", es::RX_BE_PORT, kMulti},
                                           PulledCase{"BestEffortSingle", es::RX_BE_PORT, kSingle}),
                         [](const ::testing::TestParamInfo<PulledCase>& info) {
                             return std::string(info.param.name);
                         });

// A port's lock, read and close are one piece under the whole-card lock: the
// best-effort poll's resets, its own port reads and a close wait for it. The
// resets here only end port locks and lose no data themselves, so a reset
// inside a port read shows as a message read twice or lost.
TEST_F(RecvTest, CtPollIsNeverCutByResetsBestEffortPollsOrClose) {
    k7sim_set_reset_realism(0, 0, 0);
    k7sim_fail_bus_check(0, K7SIM_FOREVER, 0);  // every best-effort poll resets the card
    constexpr int kPerPort = 10;
    const std::vector<uint32_t> ports = {3, 200, 512};
    std::map<uint32_t, std::vector<uint32_t>> injected;  // port -> sequence numbers
    for (int i = 0; i < kPerPort; ++i)
        for (uint32_t port : ports) {
            const uint32_t seq = k7sim_inject(0, port, 5, 0, pattern(8, i).constData(), 8);
            ASSERT_NE(seq, 0u);
            injected[port].push_back(seq);
        }
    std::atomic<bool> stop{false};
    std::thread be([&] {
        while (!stop.load()) card->drv->recv_be_ext_data_hasdata(kSingle, kSingle);
    });
    std::thread ct([&] {
        while (!stop.load()) card->drv->recv_ct_data_hasdata(kSingle, kSingle);
    });
    const bool drained = testsupport::waitUntil([] { return k7sim_pending_total(0) == 0; }, std::chrono::seconds(20));
    stop.store(true);
    be.join();
    ct.join();
    k7sim_fail_bus_check(0, 0, 0);
    EXPECT_TRUE(drained) << k7sim_pending_total(0) << " messages still on the card after 20 s";

    std::map<uint32_t, std::vector<uint32_t>> read;
    for (const auto& item : card->drv->takeItems()) {
        ASSERT_GE(item.Recv_Addr.size(), 2u);
        read[item.Port_ID].push_back(item.Recv_Addr[1]);  // the header's sequence word
    }
    EXPECT_EQ(read, injected) << "a reset inside a port read, or two port reads at once";
    const k7sim_counters k = counters();
    EXPECT_GT(k.resets, 0u);
    EXPECT_EQ(k.protocol_errors, 0u);
    EXPECT_EQ(k.empty_closes, 0u) << "a close after a reset ended the port's lock";
    EXPECT_EQ(log.count("Lock_Error"), 0) << "a reset ended a lock the poll was waiting for";

    // A close that comes while a poll waits for a port's lock waits for that
    // poll: nothing is read or queued, and nothing is logged, once it returned.
    log.clear();
    inject(7, pattern(8));
    const uint64_t lockWrites = k7sim_reg_writes(0, es::RX_CT_PORT_CTR);
    std::thread poll([&] { card->drv->recv_ct_data_hasdata(kSingle, kSingle); });
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return k7sim_reg_writes(0, es::RX_CT_PORT_CTR) > lockWrites; }, std::chrono::seconds(5)));
    card->drv->close();
    const uint64_t badCalls = k7sim_bad_handle_calls();
    const size_t linesAtClose = log.lines().size();
    poll.join();
    EXPECT_TRUE(card->drv->takeItems().empty()) << "the poll queued its read after the close";
    EXPECT_EQ(k7sim_bad_handle_calls(), badCalls);
    EXPECT_EQ(log.lines().size(), linesAtClose) << "the poll went on after the close\n" << log.text();
    EXPECT_EQ(log.count("ERR: tte_index:1, 1 frames read from the card not parsed at close"), 1) << log.text();
}

TEST_F(RecvTest, PollAfterCloseTouchesNothing) {
    inject(3, pattern(8));
    inject(512, pattern(8));
    card->drv->close();
    const uint64_t badCalls = k7sim_bad_handle_calls();

    EXPECT_EQ(card->drv->recv_ct_data_hasdata(kMulti, kMulti), 0x20);
    EXPECT_EQ(card->drv->recv_be_ext_data_hasdata(kMulti, kMulti), 0x20);
    EXPECT_EQ(k7sim_bad_handle_calls(), badCalls);
    EXPECT_EQ(counters().resets, 0u);
    EXPECT_EQ(k7sim_reg_reads(0, es::ES_BUS_CHECK), 0u);
    EXPECT_EQ(log.count("ERR:"), 0) << log.text();
}

}  // namespace
}  // namespace pcitest
