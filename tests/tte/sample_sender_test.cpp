// Sample sender against the software card: bus types by route, periods, the
// repeat switch, rows without a route, new data, stop, waiting for bring-up.
#include <gtest/gtest.h>

#include "support/wait_until.h"
#include "tte/TTESampleSender.h"
#include "tte_fixture.h"

using namespace ttetest;
using testsupport::waitUntil;

namespace {

// Runs a TTESampleSender on its control loop against the software card, with table loading and
// waiting for prepared VL threads wrapped for the tests.
class SampleSenderTest : public SenderTest<TTESampleSender> {
protected:
    // HG_SEND_TIMES is a global repeat switch that is set to 1 before the sender starts.
    // bringUpFirst lets a subclass start the sender before the card is open.
    void SetUp() override {
        CardTest::SetUp();
        HG_SEND_TIMES.store(1);
        if (bringUpFirst()) {
            card.bringUp();
            ASSERT_EQ(card.present.load(), 1);
        }
        startSender();
    }
    // The repeat switch is reset only after the sender has been torn down, so it does not change
    // while VL threads still run.
    void TearDown() override {
        SenderTest::TearDown();
        HG_SEND_TIMES.store(0);
    }
    virtual bool bringUpFirst() const { return true; }

    void load(const TTERouteTable& routes, const TTESampleRows& rows) {
        tables.setRouteTable(routes);
        tables.setSampleRows(rows);
        sender->SetSampleData();
    }
    // "Prepared" means the VL thread count matches and the shared word reads 1; until then, a
    // start could find no threads to release.
    bool waitPrepared(int threads) {
        return waitUntil(
            [&] { return sender->vlThreadCount() == threads && sender->threadSendState() == 1; });
    }
    void loadAndStart(const TTERouteTable& routes, const TTESampleRows& rows) {
        load(routes, rows);
        ASSERT_TRUE(waitPrepared(rows.size()));
        sender->StartSendSampleData();
    }
};

TEST_F(SampleSenderTest, EachRowGoesOutEveryPeriodWithTheBusTypeOfItsRoute) {
    // TT and RC are bus types; XX is neither, and the test expects it to get the same EtherType as
    // RC.
    const TTERouteTable routes{{"0x0001", route("0x0001", 0, "TT", 5, kEtherTypePortType)},
                               {"0x0002", route("0x0002", 0, "RC", 6, kEtherTypePortType)},
                               {"0x0003", route("0x0003", 0, "XX", 7, kEtherTypePortType)}};
    testing::internal::CaptureStdout();
    loadAndStart(routes, {sampleRow("0x0001", frame('T'), 30), sampleRow("0x0002", frame('R'), 90),
                          sampleRow("0x0003", frame('X'), 90)});
    // 12 frames at 90 ms is just over a second, enough for every row to pass its 6-frame minimum.
    // The wait for shared word 3 lets the pause take effect before the sent frames are collected.
    ASSERT_TRUE(waitUntil([] { return withTag(sentFrames(0), 'R').size() >= 12; }, 10s));
    sender->PauseSendSampleData();
    ASSERT_TRUE(waitUntil([&] { return sender->threadSendState() == 3; }));
    const std::string out = testing::internal::GetCapturedStdout();

    const std::vector<k7sim_frame> sent = sentFrames(0);
    const struct {
        char tag;
        uint32_t port;
        uint16_t etherType;
        double periodMs;
    } rows[] = {{'T', 5, 0x88D7, 30}, {'R', 6, 0x0888, 90}, {'X', 7, 0x0888, 90}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tag);
        const std::vector<k7sim_frame> mine = withTag(sent, r.tag);
        ASSERT_GE(mine.size(), 6u);
        for (const k7sim_frame& f : mine) {
            EXPECT_EQ(f.port, r.port);
            EXPECT_EQ(etherType(f), r.etherType);
            // The stored frame goes out as it is: no counter step.
            EXPECT_EQ(f.bytes[19], 19);
            EXPECT_EQ(f.bytes[20], 20);
        }
        EXPECT_TRUE(keepsPeriodMs(mine, r.periodMs));
    }
    // The printed line shows the VL thread read the switch value of 1 set in SetUp.
    EXPECT_NE(out.find("HG Data Sending message:HG_SEND_TIMES:1\n"), std::string::npos);
}

TEST_F(SampleSenderTest, RepeatSwitchZeroPausesTheSenderAfterTheFirstFrameOfEachStart) {
    // This overrides SetUp's 1 before the first start, so each start lets one frame through and
    // then the sender pauses itself.
    HG_SEND_TIMES.store(0);
    loadAndStart({{"0x0001", route("0x0001", 0)}}, {sampleRow("0x0001", frame('A'), 20)});
    ASSERT_GE(k7sim_wait_tx(0, 1, 5000), 1u);
    EXPECT_TRUE(waitUntil([&] { return sender->sending_state.load() == SAMPLE_SEND_PAUSE; }));
    EXPECT_TRUE(waitUntil([&] { return sender->threadSendState() == 3; }));
    // The 200 ms bound is ten periods of 20 ms, so a second frame would have shown up.
    EXPECT_EQ(k7sim_wait_tx(0, 2, 200), 1u) << "paused after one frame";

    sender->StartSendSampleData();
    ASSERT_GE(k7sim_wait_tx(0, 2, 5000), 2u);
    EXPECT_TRUE(waitUntil([&] { return sender->sending_state.load() == SAMPLE_SEND_PAUSE; }));
    EXPECT_EQ(k7sim_wait_tx(0, 3, 200), 2u) << "each start lets one frame through";
}

// With the repeat switch at 0 a VL thread pauses the sender after its frame.
// A stop given while that frame is being written must win: the pause may
// only replace a start, never the stop, or the stop is lost and its join
// waits for ever on a VL thread that went back to pause.
TEST_F(SampleSenderTest, AStopDuringTheFrameThatPausesTheSenderStillEndsEveryVlThread) {
    HG_SEND_TIMES.store(0);
    loadAndStart({{"0x0001", route("0x0001", 0)}},
                 {sampleRow("0x0001", frame('A'), 20), sampleRow("0x0001", frame('B'), 20)});
    k7sim_set_latency_ns(0, 10'000'000);  // each frame's write takes some 200 ms
    // A write to this card register is the sign that a frame has begun. The stop is given only
    // once that is seen.
    ASSERT_TRUE(waitUntil([&] { return k7sim_reg_writes(0, 0x2007C0) >= 1; }, 5s)) << "no frame begun";
    sender->StopSendSampleData();
    const bool stopped = waitUntil(
        [&] { return sender->vlThreadCount() == 0 && sender->sending_state.load() == SAMPLE_SEND_NOT_READY; },
        10s);
    // The latency is reset before the assert, so that a failure does not leave slow writes for
    // teardown.
    k7sim_set_latency_ns(0, 0);
    // A lost stop leaves the control loop in a join that cannot be ended
    // from outside: the test fails here and the rig is left to its threads.
    ASSERT_TRUE(stopped) << "the stop was lost: " << sender->vlThreadCount() << " VL threads, command word "
                         << sender->sending_state.load() << ", shared word " << sender->threadSendState();
    // The shared word moves just after the command word.
    EXPECT_TRUE(waitUntil([&] { return sender->threadSendState() == 0; }))
        << "shared word " << sender->threadSendState();
}

// One row has an unknown vlid and one an empty vlid. Both still get a VL thread, but only the
// unknown vlid is logged, and every frame sent carries 'A'.
TEST_F(SampleSenderTest, RowsWithoutARouteOrVlidGetAThreadButNeverSend) {
    loadAndStart({{"0x0001", route("0x0001", 0, "TT", 5)}},
                 {sampleRow("0x0009", frame('N'), 10), sampleRow("", frame('E'), 10),
                  sampleRow("0x0001", frame('A'), 10)});
    EXPECT_EQ(sender->vlThreadCount(), 3) << "the heartbeat counts every row";
    EXPECT_EQ(log.count("StructTTEScheduleElement  Hasn't The vlid :  [0x0009]"), 1);
    ASSERT_GE(k7sim_wait_tx(0, 10, 5000), 10u);
    const std::vector<k7sim_frame> sent = sentFrames(0);
    EXPECT_EQ(withTag(sent, 'A').size(), sent.size());
}

TEST_F(SampleSenderTest, OutOfRangePeriodIsRefusedAndNeverDelaysShutDown) {
    // 0xFFFFFFFF ms is refused. 2000000000 ms is accepted, and its first frame still goes out at
    // start, so stop must end a VL thread that is waiting out that period, which the test bounds
    // at 2 s.
    loadAndStart(
        {{"0x0001", route("0x0001", 0)}, {"0x0002", route("0x0002", 0)}},
        {sampleRow("0x0001", frame('A'), 0xFFFFFFFFu), sampleRow("0x0002", frame('B'), 2000000000u)});
    EXPECT_EQ(log.count("period 4294967295 ms out of range"), 1);
    ASSERT_GE(k7sim_wait_tx(0, 1, 5000), 1u);
    EXPECT_EQ(sentFrames(0).at(0).bytes[0], 'B');
    const auto start = std::chrono::steady_clock::now();
    loop->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(sender->vlThreadCount(), 0);
}

TEST_F(SampleSenderTest, RowsBeyondTheCardsLimitAreRefusedWithOneLine) {
    const int before = settledThreadCount();
    TTESampleRows rows;
    // All 3000 rows share card 2. index counts from 0 and the log numbers rows from 1, so the
    // first refused row is index 1024 or "row 1025", and 3000 − 1024 = 1976 rows are refused.
    for (int r = 0; r < 3000; ++r) {
        StructTTESampleElement row = sampleRow("0x0001", frame('S'), 1000);
        row.CardId = 2;
        row.index = static_cast<uint32_t>(r);
        rows.push_back(row);
    }
    load({{"0x0001", route("0x0001", 0)}}, rows);
    EXPECT_EQ(tables.sampleRowCount(), TTE_MAX_SAMPLE_ROWS_PER_CARD);
    EXPECT_EQ(tables.sampleRows()->last().index, static_cast<uint32_t>(TTE_MAX_SAMPLE_ROWS_PER_CARD - 1));
    // Up to 1024 VL threads have to start, hence the long bound.
    ASSERT_TRUE(waitUntil(
        [&] {
            return sender->vlThreadCount() == TTE_MAX_SAMPLE_ROWS_PER_CARD && sender->threadSendState() == 1;
        },
        60s));
    EXPECT_LE(processThreadCount() - before, TTE_MAX_SAMPLE_ROWS_PER_CARD);
    EXPECT_EQ(
        log.count("ERR: card 2: 3000 sample rows, 1976 from row 1025 on refused, at most 1024 per card"), 1)
        << log.text();
}

TEST_F(SampleSenderTest, NewDataWhileSendingReplacesTheSetAndWaitsForStart) {
    loadAndStart({{"0x0001", route("0x0001", 0)}}, {sampleRow("0x0001", frame('A'), 10)});
    ASSERT_GE(k7sim_wait_tx(0, 3, 5000), 3u);

    testing::internal::CaptureStdout();
    load({{"0x0001", route("0x0001", 0)}},
         {sampleRow("0x0001", frame('X'), 10), sampleRow("0x0001", frame('Y'), 10)});
    // Loading must take the shared word out of 2 (sending) at once, so the old set sends nothing
    // during the swap.
    EXPECT_NE(sender->threadSendState(), 2) << "new data must hold the running set at once";
    const bool prepared = waitPrepared(2);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(prepared);
    EXPECT_NE(out.find("HG Data  Stop send message:\n"), std::string::npos) << "the old VL thread ends";
    const uint32_t before = k7sim_tx_count(0);
    // After the swap, nothing is sent until the next start.
    EXPECT_EQ(k7sim_wait_tx(0, before + 1, 200), before);
    sender->StartSendSampleData();
    ASSERT_GE(k7sim_wait_tx(0, before + 6, 5000), before + 6);
    const std::vector<k7sim_frame> sent = sentFrames(0);
    for (size_t i = before; i < sent.size(); ++i) EXPECT_NE(sent[i].bytes[0], 'A');

    // An empty table still counts as prepared, with no VL thread at all.
    load({}, {});
    EXPECT_TRUE(waitPrepared(0)) << "an empty sample table leaves no VL thread";
}

TEST_F(SampleSenderTest, StopJoinsTheRowsThreadsAndReturnsToIdle) {
    loadAndStart({{"0x0001", route("0x0001", 0)}},
                 {sampleRow("0x0001", frame('A'), 5), sampleRow("0x0001", frame('B'), 5)});
    ASSERT_GE(k7sim_wait_tx(0, 4, 5000), 4u);
    sender->StopSendSampleData();
    ASSERT_TRUE(waitUntil([&] { return sender->vlThreadCount() == 0; }));
    const uint32_t stopped = k7sim_tx_count(0);
    // The 100 ms bound is twenty 5 ms periods with no frame.
    EXPECT_EQ(k7sim_wait_tx(0, stopped + 1, 100), stopped);
    EXPECT_TRUE(waitUntil([&] { return sender->sending_state.load() == SAMPLE_SEND_NOT_READY; }));
}

// The control loop starts before the card has been opened, as it does when the
// card driver starts its workers while bring-up runs.
class SampleSenderBeforeBringUpTest : public SampleSenderTest {
protected:
    // SetUp then starts the sender without opening the card, and the test opens it later.
    bool bringUpFirst() const override { return false; }
};

TEST_F(SampleSenderBeforeBringUpTest, WaitsForTheCardInsteadOfGivingUp) {
    load({{"0x0001", route("0x0001", 0)}}, {sampleRow("0x0001", frame('A'), 5)});
    ASSERT_TRUE(waitPrepared(1)) << "the control loop gave up on a card not yet open";
    // The control loop is still running while the card stays unopened.
    EXPECT_FALSE(loop->returned());
    card.bringUp();
    ASSERT_EQ(card.present.load(), 1);
    sender->StartSendSampleData();
    EXPECT_GE(k7sim_wait_tx(0, 3, 5000), 3u);
}

}  // namespace
