// TT sender against the software card: key classification, frame counter,
// rotation, periods, pause, new data, stop, shut-down and a closed card.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "tte/TTETTSender.h"
#include "tte_fixture.h"

using namespace ttetest;
using testsupport::waitUntil;

namespace {

TEST(TTKeyClassification, BestEffortKeysAreEmptyOrStartWith0xfInAnyCase) {
    const struct {
        const char* key;
        bool bestEffort;
    } cases[] = {{"", true},      {"0xF1", true}, {"0XFF", true}, {"0xf", true},  {"0Xf0001", true},
                 {"0x1F", false}, {"0f", false},  {"0x", false},  {"x0f", false}, {"0x0001", false}};
    for (const auto& c : cases)
        EXPECT_EQ(isBestEffortKey(QString(c.key)), c.bestEffort) << "key '" << c.key << "'";
}

TEST(TTFrameCounter, StepsBytes19And20LittleEndianOnFramesLongerThan20Bytes) {
    const struct {
        int size;
        uint8_t low, high;          // bytes 19 and 20 before
        uint8_t wantLow, wantHigh;  // after
    } cases[] = {
        {21, 0xFF, 0xFF, 0x00, 0x00},  // wraps
        {21, 0x01, 0x00, 0x02, 0x00},
        {64, 0xFF, 0x00, 0x00, 0x01},  // carry into the high byte
        {64, 0x34, 0x12, 0x35, 0x12},
    };
    for (const auto& c : cases) {
        QByteArray f(c.size, '\x11');
        f[19] = static_cast<char>(c.low);
        f[20] = static_cast<char>(c.high);
        QByteArray want = f;
        want[19] = static_cast<char>(c.wantLow);
        want[20] = static_cast<char>(c.wantHigh);
        incrementFrameCount(f);
        EXPECT_EQ(f, want) << "size " << c.size << " bytes " << int(c.low) << "," << int(c.high);
    }
    QByteArray twenty(20, '\xFF');
    const QByteArray before = twenty;
    incrementFrameCount(twenty);
    EXPECT_EQ(twenty, before) << "a 20-byte frame carries no counter";
}

class TTSenderTest : public SenderTest<TTETTSender> {
protected:
    void SetUp() override {
        CardTest::SetUp();
        card.bringUp();
        ASSERT_EQ(card.present.load(), 1);
        startSender();
    }

    void load(const TTERouteTable& routes, const TTETTTable& tt) {
        tables.setRouteTable(routes);
        tables.setTTTable(tt);
        sender->SetTTData();
    }
    bool waitWord(int word, std::chrono::milliseconds timeout = 3s) {
        return waitUntil([&] { return sender->threadSendState() == word; }, timeout);
    }
    // Loads, waits for the new set to be prepared and starts it.
    void loadAndStart(const TTERouteTable& routes, const TTETTTable& tt) {
        load(routes, tt);
        ASSERT_TRUE(waitWord(1)) << "the new set never reached 'prepared'";
        sender->StartSendTTData();
    }
    uint32_t waitFrames(uint32_t count, uint32_t timeoutMs = 5000) {
        return k7sim_wait_tx(0, count, timeoutMs);
    }
};

TEST_F(TTSenderTest, RotatesTheKeysFramesOnePerPeriodEachWithItsStoredCounterPlusOne) {
    QByteArray a = frame('A'), b = frame('B'), c = frame('C');
    a[19] = '\xFF', a[20] = '\xFF';
    b[19] = '\x01', b[20] = '\x00';
    loadAndStart({{"0x0001", route("0x0001", 40, "TT", 5)}},
                 {{"0x0001", {ttRow("0x0001", a), ttRow("0x0001", b), ttRow("0x0001", c)}}});
    ASSERT_GE(waitFrames(13), 13u);
    sender->PauseSendTTData();
    ASSERT_TRUE(waitWord(3));

    const std::vector<k7sim_frame> sent = sentFrames(0);
    ASSERT_GE(sent.size(), 13u);
    const char order[] = "ABCABCA";
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].bytes[0], static_cast<uint8_t>(order[i]));
        EXPECT_EQ(sent[i].port, 5u);
        EXPECT_EQ(sent[i].porttype, kPlainPortType);
        EXPECT_EQ(sent[i].length, 64u);
    }
    // Not a running count: every transmission carries the stored value plus one.
    for (const k7sim_frame& f : withTag(sent, 'A')) EXPECT_EQ(f.bytes[19] | f.bytes[20] << 8, 0x0000);
    for (const k7sim_frame& f : withTag(sent, 'B')) EXPECT_EQ(f.bytes[19] | f.bytes[20] << 8, 0x0002);
    EXPECT_EQ(sender->vlThreadCount(), 1);
    EXPECT_TRUE(keepsPeriodMs(std::vector<k7sim_frame>(sent.begin(), sent.begin() + 13), 40.0));
}

TEST_F(TTSenderTest, BestEffortKeysUsePort256AndTheirFirstRowAndRouteKeysNeedARoute) {
    TTERouteTable routes{{"0x0003", route("0x0003", 30, "TT", 7, kEtherTypePortType)}};
    TTETTTable tt{
        {"", {ttRow("", frame('E'), 25, kEtherTypePortType), ttRow("", frame('F'), 999, 1)}},
        {"0xF1", {}},                               // best effort without rows: a thread that never sends
        {"0x0002", {ttRow("0x0002", frame('N'))}},  // no route: no thread at all
        {"0x0003", {ttRow("0x0003", frame('T'))}},
    };
    loadAndStart(routes, tt);
    EXPECT_EQ(sender->vlThreadCount(), 3);
    ASSERT_TRUE(waitUntil([] { return withTag(sentFrames(0), 'E').size() >= 12; }, 10s));
    sender->PauseSendTTData();
    ASSERT_TRUE(waitWord(3));

    const std::vector<k7sim_frame> sent = sentFrames(0);
    const auto be = withTag(sent, 'E'), be2 = withTag(sent, 'F'), tt3 = withTag(sent, 'T');
    EXPECT_FALSE(be.empty());
    EXPECT_FALSE(be2.empty());
    EXPECT_FALSE(tt3.empty());
    EXPECT_TRUE(withTag(sent, 'N').empty());
    EXPECT_EQ(be.size() + be2.size() + tt3.size(), sent.size()) << "nothing else may be sent";
    for (const auto* group : {&be, &be2}) {
        for (const k7sim_frame& f : *group) {
            EXPECT_EQ(f.port, 256u);
            EXPECT_EQ(f.tx, K7SIM_TX_BE);
            EXPECT_EQ(f.porttype, kEtherTypePortType) << "port type of the group's first row";
            EXPECT_EQ(etherType(f), 0x0800) << "bus type 1";
        }
    }
    for (const k7sim_frame& f : tt3) {
        EXPECT_EQ(f.port, 7u);
        EXPECT_EQ(etherType(f), 0x88D7) << "bus type 3";
    }
    // Both best-effort frames rotate with the first row's 25 ms, not 999 ms.
    std::vector<k7sim_frame> group;
    for (const k7sim_frame& f : sent)
        if (f.port == 256) group.push_back(f);
    ASSERT_GE(group.size(), 15u);
    EXPECT_TRUE(keepsPeriodMs(group, 25.0));
}

// A route whose period the workbook reader refused is kept with period 0 for
// its commands and samples; the TT sender must not send that VL back-to-back.
TEST_F(TTSenderTest, AVlWhoseSchedulePeriodWasRefusedIsNotSent) {
    StructTTEScheduleElement refused = route("0x0002", 0, "TT", 9);
    refused.period_refused = true;
    loadAndStart({{"0x0001", route("0x0001", 20, "TT", 5)}, {"0x0002", refused}},
                 {{"0x0001", {ttRow("0x0001", frame('A'))}}, {"0x0002", {ttRow("0x0002", frame('R'))}}});
    ASSERT_GE(waitFrames(5), 5u);
    sender->PauseSendTTData();
    ASSERT_TRUE(waitWord(3));

    const std::vector<k7sim_frame> sent = sentFrames(0);
    EXPECT_TRUE(withTag(sent, 'R').empty()) << withTag(sent, 'R').size() << " frames of the refused VL";
    EXPECT_EQ(withTag(sent, 'A').size(), sent.size());
    EXPECT_EQ(sender->vlThreadCount(), 1);
    EXPECT_EQ(log.count("ERR: TT VL [0x0002]: its schedule period was refused, VL not sent"), 1)
        << log.text();
}

struct PeriodCase {
    const char* name;
    uint16_t period;
    uint32_t frames;
};

class TTPeriodTest : public TTSenderTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(TTPeriodTest, OneFramePerPeriodToAbsoluteDeadlines) {
    const PeriodCase& c = GetParam();
    loadAndStart({{"0x0001", route("0x0001", c.period)}}, {{"0x0001", {ttRow("0x0001", frame('A'))}}});
    ASSERT_GE(waitFrames(c.frames, 10000), c.frames);
    sender->PauseSendTTData();
    ASSERT_TRUE(waitWord(3));
    const std::vector<k7sim_frame> sent = sentFrames(0);
    EXPECT_TRUE(keepsPeriodMs(std::vector<k7sim_frame>(sent.begin(), sent.begin() + c.frames), c.period));
}

INSTANTIATE_TEST_SUITE_P(Periods, TTPeriodTest,
                         ::testing::Values(PeriodCase{"Below100", 99, 12}, PeriodCase{"Above100", 250, 6}),
                         [](const ::testing::TestParamInfo<PeriodCase>& info) { return info.param.name; });

// Period 0 sends back to back: between two frames the VL thread never
// sleeps. What it did is counted rather than timed: a thread that blocks
// (sleeps or waits) makes a voluntary context switch each time, while being
// preempted on a busy machine is counted apart, so the figure holds at any load.
TEST_F(TTSenderTest, BackToBackFramesNeverWaitBetweenThem) {
    const std::set<int> before = threadIds();
    loadAndStart({{"0x0001", route("0x0001", 0)}},
                 {{"0x0001", {ttRow("0x0001", frame('A')), ttRow("0x0001", frame('B'))}}});
    const std::vector<int> vl = newThreads(before, threadIds());
    ASSERT_EQ(vl.size(), 1u) << "the VL thread is the one new thread";
    // Frames are counted by polling, not waited for on the card: a waiter
    // woken by every frame would contend with the VL thread for the card.
    ASSERT_TRUE(waitUntil([] { return k7sim_tx_count(0) >= 20; }, 10s, 10ms));
    const uint32_t firstCount = k7sim_tx_count(0);
    const ThreadUsage first = threadUsage(vl[0]);
    constexpr uint32_t kFrames = 300;
    const bool sent = waitUntil([&] { return k7sim_tx_count(0) >= firstCount + kFrames; }, 30s, 10ms);
    const ThreadUsage last = threadUsage(vl[0]);
    const uint32_t lastCount = k7sim_tx_count(0);
    sender->PauseSendTTData();
    ASSERT_TRUE(sent) << lastCount - firstCount << " of " << kFrames << " frames";
    ASSERT_TRUE(first.ok && last.ok);
    const uint64_t frames = lastCount - firstCount;
    EXPECT_LE(last.voluntary - first.voluntary, frames / 10)
        << "the VL thread blocked between back-to-back frames (" << frames << " frames, "
        << last.involuntary - first.involuntary << " preemptions)";
    ASSERT_TRUE(waitWord(3));
    const std::vector<k7sim_frame> all = sentFrames(0);
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i].bytes[0], i % 2 == 0 ? 'A' : 'B') << "rotation broken at frame " << i;
}

// A VL of period 0 on a card that has gone absent has nothing to write: it
// must wait a little each round instead of spinning on a core. Its CPU time
// over a second is checked against a bound a spinning thread cannot keep.
TEST_F(TTSenderTest, BackToBackVlOnAnAbsentCardDoesNotSpin) {
    const std::set<int> before = threadIds();
    loadAndStart({{"0x0001", route("0x0001", 0)}}, {{"0x0001", {ttRow("0x0001", frame('A'))}}});
    const std::vector<int> vl = newThreads(before, threadIds());
    ASSERT_EQ(vl.size(), 1u);
    ASSERT_GE(waitFrames(10), 10u);
    card.present.store(0);  // the card as the VL thread sees it once it left the bus
    std::this_thread::sleep_for(50ms);
    const uint32_t absentFrom = k7sim_tx_count(0);
    const ThreadUsage first = threadUsage(vl[0]);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const ThreadUsage last = threadUsage(vl[0]);
    const double windowNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    card.present.store(1);
    ASSERT_TRUE(first.ok && last.ok);
    EXPECT_EQ(k7sim_tx_count(0), absentFrom) << "frames written to an absent card";
    EXPECT_LT(static_cast<double>(last.cpuNs - first.cpuNs), windowNs / 4)
        << "the VL thread spins: " << (last.cpuNs - first.cpuNs) / 1000000 << " ms of CPU in "
        << windowNs / 1e6 << " ms";
    EXPECT_GT(last.voluntary - first.voluntary, 10u) << "it never waited";
    // Back on the bus, it sends again.
    EXPECT_GE(waitFrames(absentFrom + 10), absentFrom + 10);
}

// The VL threads of a card all sleep on one word, mostly to one deadline.
TEST(TTStateWord, OneStoreWakesEverySleeperAndAnUnchangedWordSleepsToItsDeadline) {
    TTEStateWord word(tte_vl::VL_SEND);
    std::atomic<int> woken{0};
    std::vector<std::thread> sleepers;
    const auto farDeadline = TTEStateWord::Clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 16; ++i)
        sleepers.emplace_back([&] {
            if (word.sleepWhileEquals(tte_vl::VL_SEND, farDeadline) == tte_vl::VL_PAUSE) ++woken;
        });
    std::this_thread::sleep_for(20ms);  // most are asleep by now; any later one sees the store
    word.store(tte_vl::VL_PAUSE);
    EXPECT_TRUE(waitUntil([&] { return woken.load() == 16; }, 10s)) << woken.load() << " of 16 woke";
    for (std::thread& t : sleepers) t.join();

    // A word that already differs returns at once; an unchanged one at the
    // deadline, not before it, also when the deadline has passed already.
    const auto t0 = TTEStateWord::Clock::now();
    EXPECT_EQ(word.sleepWhileEquals(tte_vl::VL_SEND, t0 + std::chrono::seconds(60)), tte_vl::VL_PAUSE);
    EXPECT_EQ(word.sleepWhileEquals(tte_vl::VL_PAUSE, t0 + 30ms), tte_vl::VL_PAUSE);
    EXPECT_GE(TTEStateWord::Clock::now() - t0, 30ms);
    EXPECT_EQ(word.sleepWhileEquals(tte_vl::VL_PAUSE, t0 - 1s), tte_vl::VL_PAUSE);
    EXPECT_EQ(word.sleepWhileEquals(tte_vl::VL_PAUSE, TTEStateWord::Clock::time_point{}), tte_vl::VL_PAUSE);
}

// Whole milliseconds from `from` to `to`.
long long msSince(tte_vl::Clock::time_point from, tte_vl::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Skipped slots as a VL thread counts and reports them, with the thread's
// clock taken out of play: each case holds the last frame's slot `missed`
// whole periods and a half in the past, as a write that stalled would leave
// it. The word says pause, so no case sleeps.
TEST(TTSlotGrid, MissedSlotsAreCountedOnceAndReportedWithTheirCountAtMostOncePerSecond) {
    using namespace tte_vl;
    testsupport::LogCapture log;
    constexpr milliseconds kPeriod{1000};  // half a period of room for a slow machine
    const struct {
        int missed;
        bool intervalPassed;  // a second has gone by since the last report
        const char* line;     // the report this wait writes, if any
    } cases[] = {
        {10, true, "VL [0x00aa]: 10 frame slots of 1000 ms missed and skipped (10 since sending began)"},
        {3, false, nullptr},  // counted, reported with the next line
        {0, false, nullptr},
        {2, true, "VL [0x00aa]: 5 frame slots of 1000 ms missed and skipped (15 since sending began)"},
        {0, true, nullptr},  // nothing left to report
        {1, true, "VL [0x00aa]: 1 frame slots of 1000 ms missed and skipped (16 since sending began)"},
    };
    TTEStateWord word(VL_PAUSE);
    SlotGrid grid("0x00aa");
    uint64_t skipped = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        const auto now = Clock::now();
        if (c.intervalPassed) grid.lastReport = now - kSkipReportInterval;
        grid.deadline = c.missed == 0 ? now : now - kPeriod * c.missed - kPeriod / 2;
        const auto slot = grid.deadline;
        log.clear();
        EXPECT_EQ(waitNextSlot(word, kPeriod, true, grid), VL_PAUSE);
        skipped += static_cast<uint64_t>(c.missed);
        EXPECT_EQ(grid.skipped, skipped);
        EXPECT_EQ(msSince(slot, grid.deadline), kPeriod.count() * (c.missed + 1)) << "off the grid of the VL";
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), 1) << log.text();
            EXPECT_EQ(grid.unreported, 0u);
        }
        EXPECT_EQ(log.count("missed and skipped"), c.line != nullptr ? 1 : 0) << log.text();
    }
}

// After a stall the next frame keeps to the first slot still ahead: no
// catch-up frame at once for the slots missed, and none of them sent late.
TEST(TTSlotGrid, AfterAStallTheNextFrameWaitsForTheNextSlotOfTheGrid) {
    using namespace tte_vl;
    testsupport::LogCapture log;
    constexpr milliseconds kPeriod{1000};
    TTEStateWord word(VL_SEND);
    const auto t0 = Clock::now();
    const auto start = t0 - kPeriod * 10 - kPeriod / 2;  // the stalled frame's slot
    SlotGrid grid("0x00ab", start);
    EXPECT_EQ(waitNextSlot(word, kPeriod, true, grid), VL_SEND);
    const auto t1 = Clock::now();
    EXPECT_GT(msSince(t0, grid.deadline), 0) << "the next frame goes out at once, for a slot already past";
    EXPECT_GE((t1 - grid.deadline).count(), 0) << "the wait ended before the next slot";
    EXPECT_EQ(msSince(start, grid.deadline), kPeriod.count() * 11);
    EXPECT_EQ(grid.skipped, 10u);
    // And the slot after that is one period on.
    const auto next = grid.deadline;
    word.store(VL_PAUSE);
    EXPECT_EQ(waitNextSlot(word, kPeriod, true, grid), VL_PAUSE);
    EXPECT_EQ(msSince(next, grid.deadline), kPeriod.count());
    EXPECT_EQ(grid.skipped, 10u);
}

// The same on the card: a frame whose write stalls for many periods is
// followed by frames one slot apart, never a burst for the slots missed, and
// the missed slots are reported with their number.
TEST_F(TTSenderTest, AStalledVlSkipsTheSlotsItMissedInsteadOfBurstingThem) {
    constexpr int kPeriodMs = 40;
    loadAndStart({{"0x0001", route("0x0001", kPeriodMs)}}, {{"0x0001", {ttRow("0x0001", frame('A'))}}});
    ASSERT_GE(waitFrames(3), 3u);
    // Every transfer slows down: the next frame's write takes far longer than
    // a dozen periods.
    k7sim_set_latency_ns(0, 25'000'000);
    const uint32_t before = k7sim_tx_count(0);
    ASSERT_GE(waitFrames(before + 1), before + 1);
    k7sim_set_latency_ns(0, 0);
    const uint32_t stalled = k7sim_tx_count(0);
    ASSERT_GE(waitFrames(stalled + 6), stalled + 6);

    const std::vector<k7sim_frame> sent = sentFrames(0);
    ASSERT_GE(sent.size(), stalled + 6u);
    // Frames on a grid of slots: no window holds more than one per period
    // (and one for the edges), however late any of them was written.
    const uint64_t stallEnd = sent[stalled - 1].time_ns;
    const double stallMs = (stallEnd - sent[before - 1].time_ns) / 1e6;
    ASSERT_GT(stallMs, 4.0 * kPeriodMs) << "the write did not stall";
    for (size_t i = stalled; i < sent.size(); ++i) {
        const double windowMs = (sent[i].time_ns - stallEnd) / 1e6;
        EXPECT_LE(static_cast<double>(i - (stalled - 1)), windowMs / kPeriodMs + 2)
            << "frames after the stall sent in a burst (" << i - (stalled - 1) << " in " << windowMs
            << " ms)";
    }

    // The report's total since sending began covers the slots the stall
    // missed. A report written just before the stall (a busy machine may
    // make a VL miss a slot now and then) holds the next one back for up to
    // a second, so the VL keeps sending meanwhile.
    double total = 0;
    std::string line;
    const bool reported = waitUntil(
        [&] {
            for (const std::string& l : log.matching("VL [0x0001]: ")) {
                const size_t open = l.find("missed and skipped (");
                if (open != std::string::npos && std::stod(l.substr(open + 20)) >= total) {
                    total = std::stod(l.substr(open + 20));
                    line = l;
                }
            }
            return total >= stallMs / kPeriodMs - 2;
        },
        5s, 20ms);
    const uint32_t framesSoFar = k7sim_tx_count(0);
    const auto nowNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                 .count());
    sender->PauseSendTTData();
    ASSERT_TRUE(waitWord(3));
    EXPECT_TRUE(reported) << "missed slots reported: " << total << " after a stall of " << stallMs << " ms\n"
                          << log.text();
    // Every slot so far either had its frame or was counted missed, never both.
    const double slotsSoFar = (nowNs - sent[0].time_ns) / 1e6 / kPeriodMs + 2;
    EXPECT_LE(total, slotsSoFar - framesSoFar) << line;
}

TEST_F(TTSenderTest, PauseTakesEffectDuringALongWaitAndRestartBeginsWithTheFirstFrame) {
    // A period long enough that "before the next frame is due" is a bound a
    // loaded machine keeps.
    loadAndStart({{"0x0001", route("0x0001", 1000)}},
                 {{"0x0001",
                   {ttRow("0x0001", frame('A')), ttRow("0x0001", frame('B')), ttRow("0x0001", frame('C'))}}});
    ASSERT_GE(waitFrames(2), 2u);
    sender->PauseSendTTData();
    EXPECT_TRUE(waitWord(3, 800ms)) << "the control loop must see the pause before the next frame is due";
    const uint32_t paused = k7sim_tx_count(0);
    // C would be due 1 s after B; the paused VL thread must not send it.
    EXPECT_EQ(k7sim_wait_tx(0, paused + 1, 1500), paused);

    sender->StartSendTTData();
    ASSERT_GE(waitFrames(paused + 1), paused + 1);
    EXPECT_EQ(sentFrames(0).at(paused).bytes[0], 'A');
}

TEST_F(TTSenderTest, NewDataWhileSendingEndsTheOldSetAndTheNewOneWaitsForStart) {
    loadAndStart({{"0x0001", route("0x0001", 10)}}, {{"0x0001", {ttRow("0x0001", frame('A'))}}});
    ASSERT_GE(waitFrames(3), 3u);

    testing::internal::CaptureStdout();
    load({{"0x0001", route("0x0001", 10)}, {"0x0002", route("0x0002", 10)}},
         {{"0x0001", {ttRow("0x0001", frame('X'))}}, {"0x0002", {ttRow("0x0002", frame('Y'))}}});
    EXPECT_NE(sender->threadSendState(), 2) << "new data must hold the running set at once";
    const bool prepared =
        waitUntil([&] { return sender->vlThreadCount() == 2 && sender->threadSendState() == 1; });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(prepared);
    EXPECT_NE(out.find("TT DataStop send message:\n"), std::string::npos) << "the old VL thread ends";
    EXPECT_NE(out.find("TT Data Preparing Data\n"), std::string::npos);
    const uint32_t before = k7sim_tx_count(0);
    EXPECT_EQ(k7sim_wait_tx(0, before + 1, 200), before) << "the new set waits for a start command";

    sender->StartSendTTData();
    ASSERT_GE(waitFrames(before + 6), before + 6);
    const std::vector<k7sim_frame> sent = sentFrames(0);
    for (size_t i = before; i < sent.size(); ++i)
        EXPECT_NE(sent[i].bytes[0], 'A') << "old frame after new data";
    EXPECT_FALSE(withTag(sent, 'X').empty());
    EXPECT_FALSE(withTag(sent, 'Y').empty());
}

TEST_F(TTSenderTest, NewDataArrivingWhileASetIsJoinedNeverHangsTheJoin) {
    TTERouteTable routes;
    TTETTTable tt;
    for (int v = 1; v <= 64; ++v) {
        const QString id = QString("0x%1").arg(v, 4, 16, QChar('0'));
        routes[id] = route(id, 1);
        tt[id] = {ttRow(id, frame('A'))};
    }
    loadAndStart(routes, tt);
    ASSERT_GE(waitFrames(200), 200u);
    // Every new data ends the running set: a burst of them keeps hitting joins.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) sender->SetTTData();
    EXPECT_TRUE(
        waitUntil([&] { return sender->vlThreadCount() == 64 && sender->threadSendState() == 1; }, 5s))
        << "the control loop hangs in a join";
}

TEST_F(TTSenderTest, ATableBeyondTheCardsVlLimitIsCutWithOneLineAndNeverHalfStarted) {
    const int before = settledThreadCount();
    TTERouteTable routes;
    TTETTTable tt;
    for (int v = 1; v <= 3000; ++v) {
        const QString id = QString("0x%1").arg(v, 4, 16, QChar('0'));
        routes[id] = route(id, 1000);
        StructTTETTElement row = ttRow(id, frame('A'));
        row.dataCardId = 1;
        tt[id] = {row};
    }
    load(routes, tt);
    EXPECT_EQ(tables.ttTableSize(), TTE_MAX_TT_VLS_PER_CARD);
    EXPECT_EQ(tables.ttTable()->lastKey(), tt.keys().at(TTE_MAX_TT_VLS_PER_CARD - 1))
        << "the first keys are kept";
    ASSERT_TRUE(waitUntil(
        [&] { return sender->vlThreadCount() == TTE_MAX_TT_VLS_PER_CARD && sender->threadSendState() == 1; },
        60s));
    EXPECT_LE(processThreadCount() - before, TTE_MAX_TT_VLS_PER_CARD);
    EXPECT_EQ(
        log.count(
            "ERR: card 1: TT table of 3000 VLs, 1976 from VL [0x0401] on refused, at most 1024 per card"),
        1)
        << log.text();
    EXPECT_EQ(log.count("ERR:"), 1) << log.text();
}

// The card's limits at their edge: a table of exactly the limit is kept
// whole and silently, one more is cut to the limit with one line naming what
// was refused.
TEST(TTECardTablesLimits, ExactlyTheLimitIsKeptAndOneMoreIsRefused) {
    const struct {
        int count;
        const char* line;  // the ERR line, if any
    } cases[] = {
        {TTE_MAX_TT_VLS_PER_CARD, nullptr},
        {TTE_MAX_TT_VLS_PER_CARD + 1,
         "ERR: card 1: TT table of 1025 VLs, 1 from VL [0x0401] on refused, at most 1024 per card"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        testsupport::LogCapture log;
        TTETTTable tt;
        for (int v = 1; v <= c.count; ++v) {
            const QString id = QString("0x%1").arg(v, 4, 16, QChar('0'));
            StructTTETTElement row = ttRow(id, frame('A'));
            row.dataCardId = 1;
            tt[id] = {row};
        }
        TTECardTables tables;
        tables.setTTTable(tt);
        EXPECT_EQ(tables.ttTableSize(), TTE_MAX_TT_VLS_PER_CARD);
        EXPECT_EQ(tables.ttTable()->size(), TTE_MAX_TT_VLS_PER_CARD);
        EXPECT_EQ(tables.ttTable()->lastKey(), "0x0400");
        EXPECT_EQ(log.count("ERR:"), c.line != nullptr ? 1 : 0) << log.text();
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), 1) << log.text();
        }
    }
    const struct {
        int count;
        const char* line;
    } sampleCases[] = {
        {TTE_MAX_SAMPLE_ROWS_PER_CARD, nullptr},
        {TTE_MAX_SAMPLE_ROWS_PER_CARD + 1,
         "ERR: card 2: 1025 sample rows, 1 from row 1025 on refused, at most 1024 per card"},
    };
    for (const auto& c : sampleCases) {
        SCOPED_TRACE(c.count);
        testsupport::LogCapture log;
        TTESampleRows rows;
        for (int r = 0; r < c.count; ++r) {
            StructTTESampleElement row = sampleRow("0x0001", frame('S'), 1000);
            row.CardId = 2;
            row.index = static_cast<uint32_t>(r);
            rows.push_back(row);
        }
        TTECardTables tables;
        tables.setSampleRows(rows);
        EXPECT_EQ(tables.sampleRowCount(), TTE_MAX_SAMPLE_ROWS_PER_CARD);
        EXPECT_EQ(tables.sampleRows()->size(), TTE_MAX_SAMPLE_ROWS_PER_CARD);
        EXPECT_EQ(tables.sampleRows()->last().index, static_cast<uint32_t>(TTE_MAX_SAMPLE_ROWS_PER_CARD - 1));
        EXPECT_EQ(log.count("ERR:"), c.line != nullptr ? 1 : 0) << log.text();
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), 1) << log.text();
        }
    }
}

TEST_F(TTSenderTest, NewDataFollowedAtOnceByStartSendsTheNewFrames) {
    loadAndStart({{"0x0001", route("0x0001", 10)}}, {{"0x0001", {ttRow("0x0001", frame('A'))}}});
    ASSERT_GE(waitFrames(2), 2u);
    load({{"0x0001", route("0x0001", 10)}}, {{"0x0001", {ttRow("0x0001", frame('X'))}}});
    sender->StartSendTTData();  // before the control loop has seen the new data
    ASSERT_TRUE(waitUntil([] { return !withTag(sentFrames(0), 'X').empty(); }, 5s));
    const std::vector<k7sim_frame> sent = sentFrames(0);
    size_t firstX = 0;
    while (sent[firstX].bytes[0] != 'X') ++firstX;
    for (size_t i = firstX; i < sent.size(); ++i) EXPECT_EQ(sent[i].bytes[0], 'X');
}

TEST_F(TTSenderTest, StopJoinsEveryVlThreadAndTheSenderReturnsToIdle) {
    // Start, pause and stop with no VL thread only move the words.
    sender->StartSendTTData();
    ASSERT_TRUE(waitWord(2));
    sender->StopSendTTData();
    ASSERT_TRUE(waitUntil([&] { return sender->sending_state.load() == TT_SEND_NOT_READY; }));
    EXPECT_EQ(sender->vlThreadCount(), 0);
    EXPECT_EQ(k7sim_tx_count(0), 0u);

    loadAndStart({{"0x0001", route("0x0001", 5)}, {"0x0002", route("0x0002", 5)}},
                 {{"0x0001", {ttRow("0x0001", frame('A'))}}, {"0x0002", {ttRow("0x0002", frame('B'))}}});
    ASSERT_GE(waitFrames(4), 4u);
    sender->StopSendTTData();
    ASSERT_TRUE(waitUntil([&] { return sender->vlThreadCount() == 0; }));
    const uint32_t stopped = k7sim_tx_count(0);
    EXPECT_EQ(k7sim_wait_tx(0, stopped + 1, 100), stopped) << "a frame after the VL threads were joined";
    // The state word moves first and the threads' word just after it.
    EXPECT_TRUE(waitUntil([&] { return sender->sending_state.load() == TT_SEND_NOT_READY; }));
    EXPECT_TRUE(waitUntil([&] { return sender->threadSendState() == 0; }))
        << "threads' word " << sender->threadSendState();
}

TEST_F(TTSenderTest, ShutDownIsPromptWhateverThePeriod) {
    loadAndStart({{"0x0001", route("0x0001", 65535)}}, {{"0x0001", {ttRow("0x0001", frame('A'))}}});
    ASSERT_GE(waitFrames(1), 1u);
    const auto start = std::chrono::steady_clock::now();
    loop->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(sender->vlThreadCount(), 0);
}

TEST_F(TTSenderTest, AClosedCardEndsTheControlLoopAndItsVlThreads) {
    loadAndStart({{"0x0001", route("0x0001", 5)}}, {{"0x0001", {ttRow("0x0001", frame('A'))}}});
    ASSERT_GE(waitFrames(2), 2u);
    card.pci->close();
    EXPECT_TRUE(waitUntil([&] { return loop->returned(); }, 5s));
    EXPECT_EQ(sender->vlThreadCount(), 0);
}

}  // namespace
