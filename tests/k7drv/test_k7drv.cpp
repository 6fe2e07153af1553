// The software card, driven through the nine card calls the way the card
// driver drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "k7cmdboard_def.h"
#include "k7sim.h"
#include "support/wait_until.h"

namespace {

// Card addresses and the two identity values the tests open with; every expected value below is
// read against these, so a moved address changes which model register a test touches.
constexpr uint32_t kVendor = 0x1556, kDevice = 0x5555;
constexpr uint32_t ES_CONFIG = 0x203000, BUS_CHECK = 0x203028, ES_STATUS = 0x203040;
constexpr uint32_t TX_STATUS = 0x200000, TX_CTRL = 0x2007C0, TX_FRAME = 0x200800;
constexpr uint32_t BE_TX_STATUS = 0x201000, BE_TX_CTRL = 0x2017C0, BE_TX_FRAME = 0x201800;
constexpr uint32_t TX_FREE = 0x206800, BE_FILL = 0x20500C;
constexpr uint32_t CT_CTR = 0x400000, CT_GROUP = 0x40004C, CT_PORTS = 0x400050, CT_STATUS1 = 0x400110;
constexpr uint32_t BE_CTR = 0x401000, BE_HAS = 0x401038, BE_STATUS1 = 0x401060;
constexpr uint32_t CT_WINDOW = 0x500000, BE_WINDOW = 0x600000;
// Port commands written to a receive control register: a lock ORs the port number into the low
// bits, as in MULTI | 33, and CLOSE is written alone;
// StrayWordsForeignPortsAndSecondLocksAreProtocolErrors counts a CLOSE carrying a port as a
// protocol error.
constexpr uint32_t MULTI = 0x30000000, SINGLE = 0x20000000, RELEASE = 0x80000000, CLOSE = 0x48000000;

// The card keeps its words big-endian; the expectations built on this swap, such as 0x12345678
// landing as 0x78563412, hold on a little-endian host.
uint32_t swap32(uint32_t v) {
    return __builtin_bswap32(v);
}

// Takes a snapshot of the board's counters by value, so a test compares one moment and must call
// again to see later changes.
k7sim_counters counters(uint32_t board = 0) {
    k7sim_counters c;
    k7sim_get_counters(board, &c);
    return c;
}

// The card driver's access layer: single words byte-swapped, blocks as bytes,
// reads in pieces of at most 1024 bytes.
struct Card {
    // Null when the open was refused; the destructor then closes nothing, and tests that close the
    // handle themselves set it back to null to avoid a second close.
    device_t h = nullptr;
    explicit Card(uint32_t board = 0) : h(v_open_card(kVendor, kDevice, board)) {}
    ~Card() {
        if (h) v_close_card(h);
    }
    uint32_t read32(uint32_t a) {
        uint32_t v = 0;
        // 0xDEADBEEF marks a failed transfer, so a refused read cannot pass for the zero that
        // unmapped addresses return.
        return RecvData(h, &v, 4, a) ? swap32(v) : 0xDEADBEEF;
    }
    uint32_t write32(uint32_t a, uint32_t v) {
        uint32_t s = swap32(v);
        // Returns the transfer's result unchecked; a write the model refuses only shows up in its
        // counters.
        return SendData(h, &s, 4, a);
    }
    std::vector<uint32_t> readWords(uint32_t a, uint32_t words) {
        std::vector<uint32_t> out(words);
        auto* p = reinterpret_cast<uint8_t*>(out.data());
        // Splits the read into pieces of at most 1024 bytes: 300 words are 1200 bytes, read as
        // 1024 and then 176, which is why a window read counts twice in the gone-card test.
        for (uint32_t off = 0; off < words * 4; off += 1024)
            EXPECT_NE(0u, RecvData(h, p + off, std::min<uint32_t>(1024, words * 4 - off), a + off));
        for (auto& w : out) w = swap32(w);
        return out;
    }
    // One frame the way the transmit path writes it.
    void sendFrame(uint32_t port, uint32_t ptype, const std::vector<uint8_t>& frame, bool be = false) {
        const uint32_t ctrl = be ? BE_TX_CTRL : TX_CTRL;
        // Control word layout: port in the low bits, port type from bit 13, frame length from bit
        // 16; port 5, type 0, 58 bytes gives 58 << 16 | 5, the value the transmit test reads back.
        write32(ctrl, port | ptype << 13 | uint32_t(frame.size()) << 16);
        write32(ctrl + 4, 0x555555D5);
        // Words 2 to 15 complete the sixteen-word control block; a block missing any word, out of
        // order or written twice leaves the next frame torn.
        for (uint32_t k = 2; k < 16; ++k) write32(ctrl + 4 * k, 0x55555555);
        std::vector<uint8_t> padded(frame);
        // Rounds the length up to whole words: 58 bytes become 60, and an empty frame stays empty
        // yet is still written and commits.
        padded.resize((frame.size() + 3) & ~size_t(3));
        // The write to the frame address is what commits the frame against the control block
        // written just before it.
        SendData(h, padded.data(), uint32_t(padded.size()), be ? BE_TX_FRAME : TX_FRAME);
    }
};

std::vector<uint8_t> bytes(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    // The uint8_t cast wraps values past 255, so long frames such as bytes(1500) repeat the
    // pattern.
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
    return v;
}

std::vector<k7sim_frame> frames(uint32_t board = 0) {
    std::vector<k7sim_frame> out(k7sim_tx_count(board));
    // The committed count can exceed the records still held, after take_tx_frames or under a
    // capacity limit, so the vector shrinks to what was actually copied.
    out.resize(k7sim_tx_frames(board, out.data(), uint32_t(out.size())));
    return out;
}

// Payload bytes of message words, most significant byte first.
std::vector<uint8_t> payloadOf(const uint32_t* w, uint32_t len) {
    std::vector<uint8_t> out;
    // Byte i comes from word i / 4, shifted by 24, 16, 8 or 0: byte 5 is bits 23 to 16 of word 1;
    // bytes past len in the last word are ignored.
    for (uint32_t i = 0; i < len; ++i) out.push_back(uint8_t(w[i / 4] >> (24 - 8 * (i % 4))));
    return out;
}

// The mechanics of the model one at a time: buffers that never fill, locks
// that take effect at once, the gentle reset. The realistic traits have
// tests of their own below.
void idealModel(uint32_t boards = K7SIM_DEFAULT_BOARDS) {
    // Resets the model first, so every setting below starts from the defaults before ideal mode is
    // switched on for all boards.
    k7sim_reset(boards);
    k7sim_set_ideal(K7SIM_ALL_BOARDS);
}

class K7Sim : public ::testing::Test {
protected:
    void SetUp() override { idealModel(); }
    // Restores the default model so that faults or board counts set by one test never reach the
    // next.
    void TearDown() override { k7sim_reset(K7SIM_DEFAULT_BOARDS); }
};

// ---- handles ----------------------------------------------------------------

TEST_F(K7Sim, OpenRefusesWrongIdsBoardsAndFaults) {
    struct Case {
        uint32_t vendor, device, board;
    } refused[] = {{0x1557, kDevice, 0}, {kVendor, 0x5556, 0}, {kVendor, kDevice, 8}, {kVendor, kDevice, 99}};
    for (const auto& c : refused) EXPECT_EQ(nullptr, v_open_card(c.vendor, c.device, c.board)) << c.board;

    idealModel(9);
    device_t ninth = v_open_card(kVendor, kDevice, 8);
    EXPECT_NE(nullptr, ninth);
    v_close_card(ninth);

    // The first two opens of board 2 fail and the third succeeds; each refusal is counted as an
    // open failure.
    k7sim_fail_open(2, 2);
    EXPECT_EQ(nullptr, v_open_card(kVendor, kDevice, 2));
    EXPECT_EQ(nullptr, v_open_card(kVendor, kDevice, 2));
    device_t third = v_open_card(kVendor, kDevice, 2);
    EXPECT_NE(nullptr, third);
    v_close_card(third);
    EXPECT_EQ(2u, counters(2).open_failures);

    // With K7SIM_FOREVER the open keeps failing for every try, not just a fixed count.
    k7sim_fail_open(3, K7SIM_FOREVER);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(nullptr, v_open_card(kVendor, kDevice, 3));
}

TEST_F(K7Sim, SeveralHandlesOnOneCardShareIt) {
    Card a, b;
    ASSERT_TRUE(a.h && b.h);
    EXPECT_NE(a.h, b.h);
    EXPECT_EQ(2u, k7sim_open_handles(0));
    // A write through one handle is visible through the other, and closing the first leaves the
    // second working: handles share one card.
    a.write32(ES_CONFIG, 0x201);
    EXPECT_EQ(0x201u, b.read32(ES_CONFIG));
    v_close_card(a.h);
    a.h = nullptr;
    EXPECT_EQ(0x87654321u, b.read32(BUS_CHECK));
    EXPECT_EQ(1u, k7sim_open_handles(0));
}

TEST_F(K7Sim, ClosedNullAndForeignHandlesDoNothingAndAreCounted) {
    device_t h = v_open_card(kVendor, kDevice, 0);
    ASSERT_NE(nullptr, h);
    v_close_card(h);
    uint8_t frame[8] = {};
    // A closed handle, a null handle and a pointer the model never handed out are each expected to
    // be refused in the same way.
    for (device_t bad : {h, static_cast<device_t>(nullptr), reinterpret_cast<device_t>(uintptr_t(0x12345))}) {
        const uint64_t before = k7sim_bad_handle_calls();
        uint32_t v = 0xAA;
        EXPECT_EQ(0u, v_read_dword(bad, BUS_CHECK, &v));
        EXPECT_EQ(0xAAu, v);
        EXPECT_EQ(0u, RecvData(bad, &v, 4, BUS_CHECK));
        EXPECT_EQ(0u, RecvData32(bad, &v, BUS_CHECK));
        EXPECT_EQ(0u, v_write_dword(bad, ES_CONFIG, 1));
        EXPECT_EQ(0u, SendData32(bad, 1, ES_CONFIG));
        EXPECT_EQ(0u, SendData(bad, frame, 8, TX_FRAME));
        // The six transfer calls return 0, while v_reset_card returns 0 on success elsewhere, so a
        // refused reset must give a nonzero value.
        EXPECT_NE(0u, v_reset_card(bad)) << "a reset that did nothing must not look like success";
        v_close_card(bad);
        // Eight calls per handle: the six transfers, the reset and the close are each counted as a
        // bad-handle call.
        EXPECT_EQ(before + 8, k7sim_bad_handle_calls());
    }
    EXPECT_EQ(0u, k7sim_config_word(0));
    EXPECT_EQ(0u, k7sim_tx_count(0));
    // No reset and only the one valid close reached board 0; the bad calls left its state
    // untouched.
    EXPECT_EQ(0u, counters().resets);
    EXPECT_EQ(1u, counters().closes);
}

TEST_F(K7Sim, ModelResetInvalidatesOpenHandles) {
    device_t h = v_open_card(kVendor, kDevice, 1);
    ASSERT_NE(nullptr, h);
    // A model reset invalidates handles taken before it: the old handle reads nothing and its
    // close is not counted on board 1.
    k7sim_reset(K7SIM_DEFAULT_BOARDS);
    uint32_t v = 0;
    EXPECT_EQ(0u, v_read_dword(h, BUS_CHECK, &v));
    v_close_card(h);
    EXPECT_EQ(0u, counters(1).closes);
}

// ---- byte order, registers ----------------------------------------------------

TEST_F(K7Sim, CardWordsAreBigEndianAndTheLibrarySwapsNothing) {
    Card c;
    uint8_t raw[4];
    ASSERT_NE(0u, RecvData(c.h, raw, 4, BUS_CHECK));
    // RecvData moves bytes as the card holds them, so the bus-check word arrives most significant
    // byte first.
    EXPECT_EQ((std::vector<uint8_t>{0x87, 0x65, 0x43, 0x21}), std::vector<uint8_t>(raw, raw + 4));

    const uint8_t word[4] = {0x00, 0x00, 0x02, 0x01};
    ASSERT_NE(0u, SendData(c.h, const_cast<uint8_t*>(word), 4, ES_CONFIG));
    EXPECT_EQ(0x201u, k7sim_config_word(0));

    // The dword calls move the four bytes of the host value unchanged.
    ASSERT_NE(0u, v_write_dword(c.h, ES_CONFIG, 0x12345678));
    // v_write_dword stores the host's four bytes unchanged, so on a little-endian host 0x12345678
    // reads back swapped in the card's view.
    EXPECT_EQ(0x78563412u, k7sim_config_word(0));
    uint32_t v = 0;
    ASSERT_NE(0u, v_read_dword(c.h, ES_CONFIG, &v));
    EXPECT_EQ(0x12345678u, v);
    ASSERT_NE(0u, RecvData32(c.h, &v, BUS_CHECK));
    EXPECT_EQ(0x21436587u, v);
    ASSERT_NE(0u, SendData32(c.h, 0x01000000, ES_CONFIG));
    EXPECT_EQ(1u, k7sim_config_word(0));

    uint32_t writes[8];
    // Three configuration writes in order: the SendData, the v_write_dword and the SendData32
    // above.
    ASSERT_EQ(3u, k7sim_config_writes(0, writes, 8));
    EXPECT_EQ(0x201u, writes[0]);
    EXPECT_EQ(1u, writes[2]);
}

TEST_F(K7Sim, UnmappedAddressesReadZeroAndAreCounted) {
    Card c;
    // Includes a misaligned address, 0x203029, which is also unmapped; all five reads succeed with
    // zero and each is counted.
    for (uint32_t a : {0x0u, 0x203004u, 0x400118u, 0x700000u, 0x203029u}) {
        uint32_t v = 0xFFFFFFFF;
        EXPECT_NE(0u, RecvData(c.h, &v, 4, a));
        EXPECT_EQ(0u, v) << std::hex << a;
    }
    EXPECT_EQ(5u, counters().bad_addresses);
    c.write32(0x123450, 7);
    // CT_GROUP is read-only, so writing it counts as a bad address just like an unmapped one.
    c.write32(CT_GROUP, 7);  // read-only
    EXPECT_EQ(7u, counters().bad_addresses);

    // A block read across two registers yields both.
    k7sim_inject(0, 3, 0, 0, "ab", 2);
    c.write32(CT_CTR, MULTI | 3);
    auto w = c.readWords(CT_STATUS1, 2);
    // One message on port 3 after a multi lock: locked (0x80), data (0x100), count 1 from bit 9;
    // the next word is 3 header words, 1 payload word and a 16-word trailer.
    EXPECT_EQ(0x80u | 0x100u | 1u << 9, w[0]);
    EXPECT_EQ(3u + 1 + 16, w[1]);
    EXPECT_EQ(7u, counters().bad_addresses);
    // A null buffer is refused as a bad argument, not a bad address, since the address count stays
    // at 7.
    EXPECT_EQ(0u, RecvData(c.h, nullptr, 4, BUS_CHECK));
    EXPECT_EQ(1u, counters().bad_arguments);
}

TEST_F(K7Sim, ReadinessFollowsTheScriptAndRestartsAtReset) {
    struct Case {
        const char* name;
        uint32_t table, host, es;
        // Read n of ES_STATUS must give the nth word: in the staged case the three script values
        // 1, 2 and 4 turn on one byte each at reads 1, 2 and 4.
        std::vector<uint32_t> words;  // status word at reads 1, 2, ...
    } cases[] = {
        {"ready at once", 1, 1, 1, {0x5A5A5A, 0x5A5A5A}},
        {"zero means at once", 0, 0, 0, {0x5A5A5A}},
        {"staged", 1, 2, 4, {0x00005A, 0x005A5A, 0x005A5A, 0x5A5A5A}},
        {"bus never", 1, K7SIM_NEVER, 1, {0x5A005A, 0x5A005A, 0x5A005A}},
        {"never", K7SIM_NEVER, K7SIM_NEVER, K7SIM_NEVER, {0, 0, 0}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        idealModel();
        k7sim_set_ready_script(0, tc.table, tc.host, tc.es);
        Card c;
        EXPECT_EQ(0u, v_reset_card(c.h));
        for (uint32_t want : tc.words) EXPECT_EQ(want, c.read32(ES_STATUS));
        // Every ES_STATUS read advances the script, so the count of status reads equals the number
        // of expected words.
        EXPECT_EQ(tc.words.size(), k7sim_status_reads(0));
        EXPECT_EQ(0u, v_reset_card(c.h));
        // A second reset starts the script over, so the first word comes back.
        EXPECT_EQ(tc.words.front(), c.read32(ES_STATUS)) << "reset restarts the script";
    }
}

// ---- transmit -----------------------------------------------------------------

TEST_F(K7Sim, CommittedFrameCarriesControlWordAndBytes) {
    Card c;
    const auto f = bytes(58);
    c.sendFrame(5, 0, f);
    // Port 256 goes through the best-effort control block and is recorded with the BE side tag;
    // its control word carries port, type and 3 bytes the same way.
    c.sendFrame(256, 2, bytes(3, 0x80), true);
    const auto got = frames();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(uint32_t(K7SIM_TX_CT), got[0].tx);
    EXPECT_EQ(58u << 16 | 5u, got[0].control);
    EXPECT_EQ(5u, got[0].port);
    EXPECT_EQ(0u, got[0].porttype);
    EXPECT_EQ(58u, got[0].length);
    EXPECT_EQ(0u, got[0].torn);
    // 58 bytes were padded to 60, so the record holds 60 bytes while its length field keeps 58.
    ASSERT_EQ(60u, got[0].nbytes);
    EXPECT_EQ(0, std::memcmp(f.data(), got[0].bytes, 58));
    EXPECT_EQ(uint32_t(K7SIM_TX_BE), got[1].tx);
    EXPECT_EQ(256u, got[1].port);
    EXPECT_EQ(2u, got[1].porttype);
    EXPECT_EQ(3u, got[1].length);
    EXPECT_EQ(0x80, got[1].bytes[0]);
    EXPECT_EQ(0, got[1].torn);
    // Timestamps follow commit order: the second frame is never stamped before the first.
    EXPECT_LE(got[0].time_ns, got[1].time_ns);

    // An empty frame still commits.
    c.sendFrame(9, 2, {});
    ASSERT_EQ(3u, k7sim_tx_count(0));
    EXPECT_EQ(0u, frames()[2].nbytes);
    EXPECT_EQ(0u, frames()[2].torn);
}

TEST_F(K7Sim, IncompleteOrDisorderedControlBlockMarksTheFrameTorn) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> writes;  // (word index, value)
        bool resetBeforeFrame;
    };
    // 0x00040001 is a control word for port 1 and length 4, built as in sendFrame; each case below
    // alters this block once.
    std::vector<std::pair<uint32_t, uint32_t>> full{{0, 0x00040001}, {1, 0x555555D5}};
    for (uint32_t k = 2; k < 16; ++k) full.push_back({k, 0x55555555});
    auto without = [&](size_t i) {
        auto w = full;
        w.erase(w.begin() + std::ptrdiff_t(i));
        return w;
    };
    auto swapped = full;
    std::swap(swapped[3], swapped[4]);
    auto badPreamble = full;
    badPreamble[1].second = 0x55555555;
    auto twice = full;
    twice.insert(twice.end(), full.begin(), full.end());
    const Case cases[] = {
        {"complete", full, false},
        {"no block at all", {}, false},
        {"word 7 missing", without(7), false},
        {"control word missing", without(0), false},
        {"out of order", swapped, false},
        {"wrong fixed word", badPreamble, false},
        {"block written twice", twice, false},
        {"reset between block and frame", full, true},
    };
    Card c;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        k7sim_clear_tx(0);
        for (auto [k, v] : tc.writes) c.write32(TX_CTRL + 4 * k, v);
        // A reset between block and frame discards the block, so even a complete block then leaves
        // the frame torn.
        if (tc.resetBeforeFrame) v_reset_card(c.h);
        uint32_t word = 0;
        SendData(c.h, &word, 4, TX_FRAME);
        auto got = frames();
        ASSERT_EQ(1u, got.size());
        const bool wantTorn = std::string(tc.name) != "complete";
        EXPECT_EQ(wantTorn ? 1u : 0u, got[0].torn);
    }
    // Seven of the eight cases are torn; only the complete block commits cleanly.
    EXPECT_EQ(7u, counters().torn_frames);

    // A half-written block, then a reset, then a fresh full block: clean.
    k7sim_clear_tx(0);
    for (uint32_t k = 0; k < 8; ++k) c.write32(TX_CTRL + 4 * k, full[k].second);
    // The reset throws away the half-written block, so the full block that follows starts fresh
    // and the frame is clean.
    v_reset_card(c.h);
    c.sendFrame(1, 0, bytes(4));
    EXPECT_EQ(0u, frames()[0].torn);
}

TEST_F(K7Sim, FreeSpaceAndTransmitStatusFollowTheirFaults) {
    Card c;
    EXPECT_EQ(0x3FFFu, c.read32(TX_FREE));
    EXPECT_EQ(0u, c.read32(BE_FILL));
    EXPECT_EQ(0u, c.read32(TX_STATUS));
    // These setters fix the register values: free space reads 2 and the best-effort fill 0x9000
    // until changed.
    k7sim_set_tx_free(0, 2);
    k7sim_set_be_fill(0, 0x9000);
    EXPECT_EQ(2u, c.read32(TX_FREE));
    EXPECT_EQ(0x9000u, c.read32(BE_FILL));

    // For the next two committed CT frames, the first status read gives 0x0A and later reads 0x08;
    // the third frame reads clean and the BE status stays 0.
    k7sim_set_tx_status(0, K7SIM_TX_CT, 0x0A, 0x08, 2);
    for (int frame = 0; frame < 2; ++frame) {
        c.sendFrame(1, 0, bytes(8));
        EXPECT_EQ(0x0Au, c.read32(TX_STATUS));
        EXPECT_EQ(0x08u, c.read32(TX_STATUS));
        EXPECT_EQ(0x08u, c.read32(TX_STATUS));
        EXPECT_EQ(0u, c.read32(BE_TX_STATUS)) << "the other side is untouched";
    }
    c.sendFrame(1, 0, bytes(8));
    EXPECT_EQ(0u, c.read32(TX_STATUS)) << "after n frames the status is clean again";

    k7sim_set_tx_status(0, K7SIM_TX_BE, 4, 4, K7SIM_FOREVER);
    c.sendFrame(256, 0, bytes(8), true);
    EXPECT_EQ(4u, c.read32(BE_TX_STATUS));
    // With K7SIM_FOREVER the best-effort status stays set until the reset clears it.
    v_reset_card(c.h);
    EXPECT_EQ(0u, c.read32(BE_TX_STATUS)) << "reset clears the status";
}

TEST_F(K7Sim, WaitForFramesFromAnotherThread) {
    Card c;
    std::thread sender([&] {
        for (int i = 0; i < 5; ++i) c.sendFrame(uint32_t(i), 0, bytes(16));
    });
    // Blocks until five frames have committed or 10 s pass, returning the count reached.
    EXPECT_EQ(5u, k7sim_wait_tx(0, 5, 10000));
    sender.join();
    // With only five frames committed, a wait for six returns after its 20 ms timeout with 5.
    EXPECT_EQ(5u, k7sim_wait_tx(0, 6, 20)) << "times out with the count reached";

    k7sim_frame two[2];
    // Taking removes the two oldest records (ports 0 and 1), leaving ports 2 to 4, while the
    // committed count stays 5.
    EXPECT_EQ(2u, k7sim_take_tx_frames(0, two, 2));
    EXPECT_EQ(0u, two[0].port);
    EXPECT_EQ(3u, frames().size());
    EXPECT_EQ(2u, frames()[0].port);
    EXPECT_EQ(5u, k7sim_tx_count(0));

    // With room for two records, older ones are dropped: of ports 10 to 13 only 12 and 13 remain.
    k7sim_set_tx_capacity(0, 2);
    for (int i = 0; i < 4; ++i) c.sendFrame(uint32_t(10 + i), 0, bytes(4));
    auto kept = frames();
    ASSERT_EQ(2u, kept.size());
    EXPECT_EQ(12u, kept[0].port);
    EXPECT_EQ(13u, kept[1].port);
    EXPECT_EQ(4u, k7sim_tx_count(0));
}

TEST_F(K7Sim, ConcurrentSendersWithoutACommonLockLeaveCoherentRecords) {
    // Two threads writing whole frames to the shared ports 0-255 block: the
    // card cannot tell who wrote a complete block, but every frame it calls
    // clean carries one complete control word, and none is lost.
    Card c;
    std::atomic<bool> go{false};
    auto sender = [&](uint32_t port, uint8_t fill) {
        // Both threads spin until go is set, so their sends overlap as closely as possible.
        while (!go) {
        }
        for (int i = 0; i < 500; ++i) c.sendFrame(port, 2, std::vector<uint8_t>(32, fill));
    };
    std::thread a(sender, 1, 0x11), b(sender, 2, 0x22);
    go = true;
    a.join();
    b.join();
    for (const auto& f : frames()) {
        if (f.torn) continue;
        EXPECT_TRUE(f.port == 1 || f.port == 2);
        EXPECT_EQ(2u, f.porttype);
        EXPECT_EQ(32u, f.length);
    }
    // All 1000 writes commit, torn or not; none is lost even though clean ones cannot be traced to
    // their sender.
    EXPECT_EQ(1000u, counters().frames);
}

// ---- receive --------------------------------------------------------------------

TEST_F(K7Sim, HasDataRegistersFollowTheQueues) {
    Card c;
    // Port 3 sets group bit 0 and port 40 group bit 1 (40 / 32); in CT_PORTS + 4, port 40 is bit 8
    // (40 % 32); port 511 is group 15, bit 31 at CT_PORTS + 60; port 512 shows in BE_HAS.
    EXPECT_EQ(0u, c.read32(CT_GROUP));
    EXPECT_EQ(0u, c.read32(BE_HAS));
    k7sim_inject(0, 3, 0, 0, "x", 1);
    k7sim_inject(0, 40, 0, 0, "y", 1);
    k7sim_inject(0, 511, 0, 0, "z", 1);
    k7sim_inject(0, 512, 0, 0, "w", 1);
    EXPECT_EQ(1u | 2u | 1u << 15, c.read32(CT_GROUP));
    EXPECT_EQ(1u << 3, c.read32(CT_PORTS + 0));
    EXPECT_EQ(1u << 8, c.read32(CT_PORTS + 4));
    EXPECT_EQ(1u << 31, c.read32(CT_PORTS + 60));
    EXPECT_EQ(1u, c.read32(BE_HAS));
    EXPECT_EQ(1u, k7sim_pending(0, 40));
    EXPECT_EQ(4u, k7sim_pending_total(0));

    // A refused injection returns 0: port beyond 512, null data with a nonzero length, a payload
    // over K7SIM_MAX_PAYLOAD, or a board number out of range.
    EXPECT_EQ(0u, k7sim_inject(0, 513, 0, 0, "x", 1));
    EXPECT_EQ(0u, k7sim_inject(0, 1, 0, 0, nullptr, 5));
    std::vector<uint8_t> big(K7SIM_MAX_PAYLOAD + 1);
    EXPECT_EQ(0u, k7sim_inject(0, 1, 0, 0, big.data(), uint32_t(big.size())));
    EXPECT_EQ(0u, k7sim_inject(K7SIM_MAX_BOARDS, 1, 0, 0, "x", 1));
}

TEST_F(K7Sim, MultiMessageLockLatchesEveryQueuedMessage) {
    Card c;
    const auto a = bytes(8, 0x10), b = bytes(6, 0x20);
    const uint32_t s1 = k7sim_inject(0, 33, 5, 2, a.data(), 8);
    const uint32_t s2 = k7sim_inject(0, 33, 2, 1, b.data(), 6);
    // Injection returns the message's sequence number, and consecutive injections on a port are
    // numbered consecutively.
    ASSERT_EQ(s1 + 1, s2);

    EXPECT_EQ(0u, c.read32(CT_STATUS1)) << "unlocked";
    c.write32(CT_CTR, MULTI | 33);
    const uint32_t st = c.read32(CT_STATUS1);
    EXPECT_TRUE(st & 0x80);
    EXPECT_TRUE(st & 0x100);
    EXPECT_EQ(2u, (st & 0x3FFE00) >> 9);
    const uint32_t total = c.read32(CT_STATUS1 + 4) & 0x1FFFF;
    // Message a has port type 5, so 3 header words and 2 payload words; message b has type 2, so 3
    // + 2 plus the 16-word trailer: 26 words in all.
    ASSERT_EQ((3u + 2) + (3 + 2 + 16), total) << "trailer only after port types 0-3";

    // Injected after the lock: not part of this batch.
    k7sim_inject(0, 33, 1, 0, "late", 4);

    // The batch starts 0x0C bytes into the window: header words 0 to 2 hold channel, sequence and
    // length << 18 | port type, then the payload.
    const auto w = c.readWords(CT_WINDOW + 0x0C, total);
    EXPECT_EQ(2u, w[0] & 3) << "channel";
    EXPECT_EQ(s1, w[1]);
    EXPECT_EQ(8u << 18 | 5, w[2]);
    EXPECT_EQ(a, payloadOf(&w[3], 8));
    EXPECT_EQ(1u, w[5] & 3);
    EXPECT_EQ(s2, w[6]);
    EXPECT_EQ(6u << 18 | 2, w[7]);
    EXPECT_EQ(b, payloadOf(&w[8], 6));
    // The second payload is 6 bytes in two words; the last word's low 16 bits are zero padding.
    EXPECT_EQ(0u, w[9] & 0xFFFF) << "padding of the last payload word";

    c.write32(CT_CTR, CLOSE);
    // The close consumed the whole locked batch and unlocked the port; the late message waits for
    // the next lock.
    EXPECT_EQ(0u, c.read32(CT_STATUS1));
    EXPECT_EQ(1u, k7sim_pending(0, 33));
    c.write32(CT_CTR, MULTI | 33);
    EXPECT_EQ(1u, (c.read32(CT_STATUS1) >> 9) & 0x1FFF);
    c.write32(CT_CTR, CLOSE);
    EXPECT_EQ(0u, k7sim_pending(0, 33));
    EXPECT_EQ(0u, c.read32(CT_GROUP));
    // Three messages delivered across the two batches, with no protocol error.
    EXPECT_EQ(3u, counters().delivered);
    EXPECT_EQ(0u, counters().protocol_errors);
}

TEST_F(K7Sim, SingleMessageLockShowsTheHeadMessageAtTheWindowStart) {
    Card c;
    const auto p = bytes(61);
    const uint32_t s1 = k7sim_inject(0, 512, 1, 3, p.data(), 61);
    k7sim_inject(0, 512, 0, 0, "second", 6);
    EXPECT_EQ(1u, c.read32(BE_HAS));
    // A single lock shows only the head message, at the window start with its three header words;
    // 61 bytes fill 16 payload words.
    c.write32(BE_CTR, SINGLE | 512);
    const uint32_t st = c.read32(BE_STATUS1);
    EXPECT_EQ(0x180u | 1u << 9, st);
    EXPECT_EQ(3u + 16, c.read32(BE_STATUS1 + 4)) << "no trailer in single-message mode";
    EXPECT_EQ(3u, c.read32(BE_WINDOW) & 3);
    EXPECT_EQ(s1, c.read32(BE_WINDOW + 4));
    const uint32_t s4 = c.read32(BE_WINDOW + 8);
    EXPECT_EQ(61u, s4 >> 18);
    EXPECT_EQ(1u, s4 & 7);
    const auto w = c.readWords(BE_WINDOW + 0x0C, 16);
    EXPECT_EQ(p, payloadOf(w.data(), 61));
    c.write32(BE_CTR, CLOSE);
    // Each close after a single lock consumes just one message, so "second" is still queued.
    EXPECT_EQ(1u, k7sim_pending(0, 512));

    c.write32(BE_CTR, SINGLE | 512);
    EXPECT_EQ(6u, c.read32(BE_WINDOW + 8) >> 18);
    c.write32(BE_CTR, CLOSE);
    EXPECT_EQ(0u, c.read32(BE_HAS));
}

TEST_F(K7Sim, OnlyACloseAfterALockConsumes) {
    Card c;
    k7sim_inject(0, 7, 2, 0, "abcd", 4);
    k7sim_inject(0, 7, 2, 0, "efgh", 4);

    // A close with nothing locked consumes nothing and is counted as an empty close, not as an
    // error.
    c.write32(CT_CTR, CLOSE);  // nothing locked
    c.write32(CT_CTR, MULTI | 7);
    c.write32(CT_CTR, RELEASE | 7);
    EXPECT_EQ(0u, c.read32(CT_STATUS1));
    c.write32(CT_CTR, SINGLE | 7);
    // The reset drops the single lock, so the close that follows is the second empty close.
    v_reset_card(c.h);
    EXPECT_EQ(0u, c.read32(CT_STATUS1)) << "reset drops the lock";
    c.write32(CT_CTR, CLOSE);
    EXPECT_EQ(2u, k7sim_pending(0, 7));

    const auto cnt = counters();
    EXPECT_EQ(0u, cnt.delivered);
    EXPECT_EQ(2u, cnt.locks);
    EXPECT_EQ(1u, cnt.releases);
    EXPECT_EQ(2u, cnt.port_closes);
    EXPECT_EQ(2u, cnt.empty_closes);
    EXPECT_EQ(0u, cnt.protocol_errors);

    // A lock on a port without data: locked, no data, closes consuming nothing.
    c.write32(CT_CTR, MULTI | 8);
    // Locking a port with no data still locks: 0x80 without the data bit 0x100.
    EXPECT_EQ(0x80u, c.read32(CT_STATUS1));
    c.write32(CT_CTR, CLOSE);
    EXPECT_EQ(2u, k7sim_pending(0, 7));
}

TEST_F(K7Sim, StrayWordsForeignPortsAndSecondLocksAreProtocolErrors) {
    struct Case {
        const char* name;
        uint32_t ctr;
        std::vector<uint32_t> words;
    } cases[] = {
        {"stray word", CT_CTR, {0x12345678}},
        {"close with a port", CT_CTR, {CLOSE | 5}},
        {"best-effort port on the CT register", CT_CTR, {MULTI | 512}},
        {"CT port on the BE register", BE_CTR, {MULTI | 5}},
        {"port beyond 512", BE_CTR, {SINGLE | 513}},
        {"second lock", CT_CTR, {MULTI | 5, MULTI | 6}},
        {"same port locked twice", CT_CTR, {MULTI | 5, SINGLE | 5}},
        {"release of another port", CT_CTR, {MULTI | 5, RELEASE | 6}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        idealModel();
        k7sim_inject(0, 5, 2, 0, "data", 4);
        Card c;
        // Each sequence carries exactly one error word, after a fresh model with one message
        // queued on port 5.
        for (uint32_t w : tc.words) c.write32(tc.ctr, w);
        EXPECT_EQ(1u, counters().protocol_errors);
        c.write32(CT_CTR, CLOSE);
        c.write32(BE_CTR, CLOSE);
        // The clean-up closes may consume at most that one message, whether or not a lock held.
        EXPECT_LE(k7sim_pending(0, 5) + counters().delivered, 1u);
        uint32_t seen[4];
        // The port command log holds every word written, including the clean-up close on the same
        // register; its first entry is the first word written.
        EXPECT_EQ(tc.words.size() + 1,
                  k7sim_port_commands(0, tc.ctr == CT_CTR ? K7SIM_RX_CT : K7SIM_RX_BE, seen, 4));
        EXPECT_EQ(tc.words[0], seen[0]);
    }
}

TEST_F(K7Sim, LockFaults) {
    Card c;
    k7sim_inject(0, 20, 2, 0, "abcd", 4);

    // The next two locks on port 20 fail and the status stays unlocked; the third try locks.
    k7sim_set_lock_fault(0, 20, K7SIM_LOCK_FAIL, 2);
    for (int i = 0; i < 2; ++i) {
        c.write32(CT_CTR, SINGLE | 20);
        EXPECT_EQ(0u, c.read32(CT_STATUS1) & 0x80) << "try " << i;
    }
    c.write32(CT_CTR, SINGLE | 20);
    EXPECT_EQ(0x180u | 1u << 9, c.read32(CT_STATUS1)) << "locks at the third try";
    c.write32(CT_CTR, RELEASE | 20);

    // One lock that succeeds but reports no data: its close consumes nothing, so the message
    // stays.
    k7sim_set_lock_fault(0, 20, K7SIM_LOCK_EMPTY, 1);
    c.write32(CT_CTR, MULTI | 20);
    EXPECT_EQ(0x80u, c.read32(CT_STATUS1)) << "locked without data";
    c.write32(CT_CTR, CLOSE);
    EXPECT_EQ(1u, k7sim_pending(0, 20));

    k7sim_set_lock_fault(0, 20, K7SIM_LOCK_FAIL, K7SIM_FOREVER);
    for (int i = 0; i < 5; ++i) c.write32(CT_CTR, MULTI | 20);
    EXPECT_EQ(0u, c.read32(CT_STATUS1));
    // Two failures from the first fault and five from the K7SIM_FOREVER one; K7SIM_LOCK_NORMAL
    // then lets the next lock consume the message.
    EXPECT_EQ(2u + 5, counters().lock_failures);
    k7sim_set_lock_fault(0, 20, K7SIM_LOCK_NORMAL, 0);
    c.write32(CT_CTR, MULTI | 20);
    c.write32(CT_CTR, CLOSE);
    EXPECT_EQ(0u, k7sim_pending(0, 20));
    EXPECT_EQ(0u, counters().protocol_errors);
}

TEST_F(K7Sim, ForcedReceiveCountsReplaceOnlyTheReport) {
    Card c;
    k7sim_inject(0, 1, 2, 0, "abcd", 4);
    // Forces the reported count to 2 messages and 131071 words while only one real message is
    // queued.
    k7sim_force_rx_counts(0, K7SIM_RX_CT, 2, 131071);
    c.write32(CT_CTR, SINGLE | 1);
    EXPECT_EQ(0x180u | 2u << 9, c.read32(CT_STATUS1));
    EXPECT_EQ(131071u, c.read32(CT_STATUS1 + 4));
    // The window reads zeros beyond the batch, up to its end.
    std::vector<uint8_t> tail(4 * 131071);
    // Reads 4096 bytes past the first 64 bytes of the batch; beyond the real message the window
    // reads as zeros.
    EXPECT_NE(0u, RecvData(c.h, tail.data(), 4 * 1024, CT_WINDOW + 0x0C + 64));
    EXPECT_TRUE(std::all_of(tail.begin(), tail.begin() + 4096, [](uint8_t b) { return b == 0; }));
    c.write32(CT_CTR, CLOSE);
    EXPECT_EQ(1u, counters().delivered) << "a close consumes the batch, not the forced count";
    // -1 for both counts ends the override; the next lock reports the true count of 1.
    k7sim_force_rx_counts(0, K7SIM_RX_CT, -1, -1);
    k7sim_inject(0, 1, 2, 0, "abcd", 4);
    c.write32(CT_CTR, SINGLE | 1);
    EXPECT_EQ(0x180u | 1u << 9, c.read32(CT_STATUS1));
}

TEST_F(K7Sim, RawWordMessagesAppearAsGiven) {
    Card c;
    const uint32_t words[] = {0x11, 0x22, 2000u << 18 | 1, 0xAABBCCDD};
    // Raw words appear in the window exactly as given; the length field 2000 << 18 in the third
    // word does not change the reported total of 4 words.
    EXPECT_NE(0u, k7sim_inject_words(0, 9, words, 4));
    c.write32(CT_CTR, MULTI | 9);
    ASSERT_EQ(4u, c.read32(CT_STATUS1 + 4));
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), c.readWords(CT_WINDOW + 0x0C, 4));
}

TEST_F(K7Sim, MultiMessageBatchStopsAtTheWindowSize) {
    Card c;
    std::vector<uint8_t> p(16000);
    const uint32_t perMsg = 3 + 4000 + 16;
    // Only whole messages fit: with 4019 words per message (3 header, 4000 payload, 16 trailer)
    // the batch holds the integer quotient, and the remaining three stay queued.
    const uint32_t fit = K7SIM_RX_BATCH_WORDS / perMsg;
    for (uint32_t i = 0; i < fit + 3; ++i) k7sim_inject(0, 2, 0, 0, p.data(), uint32_t(p.size()));
    c.write32(CT_CTR, MULTI | 2);
    EXPECT_EQ(fit, (c.read32(CT_STATUS1) >> 9) & 0x1FFF);
    EXPECT_EQ(fit * perMsg, c.read32(CT_STATUS1 + 4));
    // The test requires at least 128 words of the 131072-word window to stay free past the batch.
    EXPECT_LE(c.read32(CT_STATUS1 + 4) + 128, 131072u);
    c.write32(CT_CTR, CLOSE);
    EXPECT_EQ(3u, k7sim_pending(0, 2));
}

// Polls like the receive path in either read mode while another thread
// injects: every message comes out exactly once, in order per port.
class K7SimExactlyOnce : public K7Sim, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(K7SimExactlyOnce, UnderConcurrentInjectionAndResets) {
    const bool multi = GetParam() == MULTI;
    Card c;
    constexpr uint32_t kMsgs = 3000;
    // Ports 0 and 31 sit in group 0, 32 in group 1, 300 and 511 further up, and 512 is the
    // best-effort port; message i goes to ports[i % 6] with port type i % 6.
    const uint32_t ports[] = {0, 31, 32, 300, 511, 512};
    std::atomic<bool> done{false};
    std::thread injector([&] {
        for (uint32_t i = 0; i < kMsgs; ++i) {
            uint32_t payload = i;
            k7sim_inject(0, ports[i % 6], i % 6, 0, &payload, 4);
        }
        done = true;
    });
    std::vector<uint32_t> seen;
    std::vector<std::vector<uint32_t>> perPort(513);
    auto serve = [&](uint32_t ctr, uint32_t status, uint32_t window, uint32_t port, int round) {
        // GetParam() is MULTI or SINGLE, so the lock follows the mode under test.
        c.write32(ctr, GetParam() | port);
        const uint32_t st = c.read32(status);
        ASSERT_TRUE(st & 0x80);
        if (!(st & 0x100)) {
            c.write32(ctr, CLOSE);
            return;
        }
        const uint32_t n = (st >> 9) & 0x1FFF;
        std::vector<uint32_t> w;
        if (multi) {
            w = c.readWords(window + 0x0C, c.read32(status + 4));
        } else {
            // A single lock reports exactly one message, read as its three header words and its
            // first payload word.
            ASSERT_EQ(1u, n);
            w = c.readWords(window, 4);
        }
        if (round % 7 == 3) {
            // Every round with round % 7 == 3 reads the batch and resets without closing; the
            // exactly-once checks show it is delivered again.
            v_reset_card(c.h);  // nothing consumed: the batch comes again
            return;
        }
        size_t at = 0;
        for (uint32_t m = 0; m < n; ++m) {
            const uint32_t ptype = w[at + 2] & 7;
            seen.push_back(w[at + 1]);
            perPort[port].push_back(w[at + 1]);
            // The payload of message i is i, and the test expects its sequence number to be i + 1,
            // so a payload paired with the wrong header fails here.
            EXPECT_EQ(w[at + 1] - 1, swap32(w[at + 3])) << "payload of another message";
            // Each message here has one payload word: 3 header words, the payload word, and in
            // multi mode 16 trailer words for port types 0 to 3.
            at += 4 + (multi && ptype <= 3 ? 16 : 0);
        }
        c.write32(ctr, CLOSE);
    };
    int round = 0;
    // Keeps polling after the injector stops until nothing is pending, so messages injected last
    // are still served.
    while (!done || k7sim_pending_total(0)) {
        ++round;
        const uint32_t groups = c.read32(CT_GROUP);
        for (uint32_t g = 0; g < 16; ++g) {
            if (!(groups >> g & 1)) continue;
            const uint32_t bits = c.read32(CT_PORTS + 4 * g);
            for (uint32_t q = 0; q < 32; ++q)
                if (bits >> q & 1) serve(CT_CTR, CT_STATUS1, CT_WINDOW, 32 * g + q, round);
        }
        if (c.read32(BE_HAS) & 1) serve(BE_CTR, BE_STATUS1, BE_WINDOW, 512, round);
        // Stops polling after a failed ASSERT inside serve, which only leaves the lambda.
        if (HasFatalFailure()) break;
    }
    injector.join();
    ASSERT_EQ(kMsgs, seen.size());
    // No sequence number appears twice, and each port's sequence is sorted: exactly once, in order
    // per port.
    EXPECT_EQ(kMsgs, std::set<uint32_t>(seen.begin(), seen.end()).size());
    for (const auto& pp : perPort) EXPECT_TRUE(std::is_sorted(pp.begin(), pp.end()));
    EXPECT_EQ(kMsgs, counters().delivered);
    EXPECT_EQ(0u, counters().protocol_errors);
}

INSTANTIATE_TEST_SUITE_P(ReadModes, K7SimExactlyOnce, ::testing::Values(MULTI, SINGLE),
                         [](const auto& info) { return info.param == MULTI ? "Multi" : "Single"; });

// ---- faults -------------------------------------------------------------------

TEST_F(K7Sim, BusCheckFaultsLastForReadsOrUntilReset) {
    Card c;
    // The next two reads of BUS_CHECK give 0x1234, then the normal value returns.
    k7sim_fail_bus_check(0, 2, 0x1234);
    EXPECT_EQ(0x1234u, c.read32(BUS_CHECK));
    EXPECT_EQ(0x1234u, c.read32(BUS_CHECK));
    EXPECT_EQ(0x87654321u, c.read32(BUS_CHECK));

    // K7SIM_UNTIL_RESET keeps the bad value for any number of reads until a reset; K7SIM_FOREVER
    // survives the reset until a count of 0 clears the fault.
    k7sim_fail_bus_check(0, K7SIM_UNTIL_RESET, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, c.read32(BUS_CHECK));
    v_reset_card(c.h);
    EXPECT_EQ(0x87654321u, c.read32(BUS_CHECK));

    k7sim_fail_bus_check(0, K7SIM_FOREVER, 7);
    v_reset_card(c.h);
    EXPECT_EQ(7u, c.read32(BUS_CHECK));
    k7sim_fail_bus_check(0, 0, 0);
    EXPECT_EQ(0x87654321u, c.read32(BUS_CHECK));
    // Two failed reads, then three, then one: six bus-check failures.
    EXPECT_EQ(6u, counters().bus_check_failures);
}

TEST_F(K7Sim, FailedTransfersMoveNothing) {
    Card c;
    k7sim_inject(0, 4, 2, 0, "abcd", 4);
    c.write32(CT_CTR, SINGLE | 4);
    // Two transfers within the window range fail and leave the buffer untouched; the third
    // succeeds, and addresses outside the range are unaffected.
    k7sim_fail_transfers(0, CT_WINDOW, CT_WINDOW + 0x100000, 2);
    uint32_t buf[2] = {0xEEEEEEEE, 0xEEEEEEEE};
    EXPECT_EQ(0u, RecvData(c.h, buf, 8, CT_WINDOW));
    EXPECT_EQ(0u, RecvData(c.h, buf, 8, CT_WINDOW + 8));
    EXPECT_EQ(0xEEEEEEEEu, buf[0]);
    EXPECT_NE(0u, RecvData(c.h, buf, 8, CT_WINDOW));
    EXPECT_NE(0xEEEEEEEEu, buf[0]);
    EXPECT_EQ(0x87654321u, c.read32(BUS_CHECK)) << "outside the range";

    // Only the frame address fails; the control blocks of both sends are written, so the commit
    // after the fault is cleared finds leftovers and is torn.
    k7sim_fail_transfers(0, TX_FRAME, TX_FRAME + 1, K7SIM_FOREVER);
    c.sendFrame(1, 0, bytes(8));
    c.sendFrame(1, 0, bytes(8));
    EXPECT_EQ(0u, k7sim_tx_count(0));
    k7sim_fail_transfers(0, 0, 0, 0);
    c.sendFrame(1, 0, bytes(8));
    EXPECT_EQ(1u, k7sim_tx_count(0));
    EXPECT_EQ(1u, frames()[0].torn) << "the failed commits left their blocks behind";
    // Two failed window reads and two failed frame commits.
    EXPECT_EQ(4u, counters().failed_transfers);
}

TEST_F(K7Sim, LatencyAndTrace) {
    Card c;
    k7sim_trace(0, 1);
    // Each transfer is delayed by 2 000 000 ns, so one read takes at least 2 ms.
    k7sim_set_latency_ns(0, 2000000);
    const auto t0 = std::chrono::steady_clock::now();
    c.read32(BUS_CHECK);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2));
    k7sim_set_latency_ns(0, 0);
    std::vector<uint8_t> buf(2500);
    RecvData(c.h, buf.data(), 1024, CT_WINDOW);
    SendData(c.h, buf.data(), 12, TX_FRAME);
    k7sim_transfer t[8];
    // The trace holds the three transfers made after tracing began, with direction, address and
    // length each.
    ASSERT_EQ(3u, k7sim_trace_read(0, t, 8));
    EXPECT_EQ(uint32_t(K7SIM_READ), t[0].dir);
    EXPECT_EQ(BUS_CHECK, t[0].addr);
    EXPECT_EQ(1024u, t[1].len);
    EXPECT_EQ(uint32_t(K7SIM_WRITE), t[2].dir);
    EXPECT_EQ(12u, t[2].len);
    EXPECT_EQ(1u, k7sim_reg_reads(0, BUS_CHECK));
    // Only the single BUS_CHECK read counts as a register read; the block read of the window does
    // not.
    EXPECT_EQ(0u, k7sim_reg_reads(0, CT_WINDOW));
}

// ---- loopback -------------------------------------------------------------------

TEST_F(K7Sim, LoopbackReturnsCommittedFramesOnTheSamePort) {
    Card c;
    k7sim_set_loopback(0, 1);
    EXPECT_EQ(0, k7sim_loopback(1));
    const auto f = bytes(10, 0x40);
    c.sendFrame(7, 2, f);
    // Loopback turns committed frames into received messages on the same port; best-effort port
    // 256 comes back on receive port 512.
    c.sendFrame(256, 5, bytes(3), true);
    EXPECT_EQ(1u, k7sim_pending(0, 7));
    EXPECT_EQ(1u, k7sim_pending(0, 512));

    c.write32(CT_CTR, MULTI | 7);
    const uint32_t total = c.read32(CT_STATUS1 + 4);
    // 10 bytes take 3 payload words, and port type 2 adds the trailer: 3 + 3 + 16.
    EXPECT_EQ(3u + 3 + 16, total);
    const auto w = c.readWords(CT_WINDOW + 0x0C, total);
    EXPECT_EQ(0u, w[0] & 3);
    EXPECT_EQ(10u << 18 | 2, w[2]);
    EXPECT_EQ(f, payloadOf(&w[3], 10));
    c.write32(CT_CTR, CLOSE);

    c.write32(BE_CTR, SINGLE | 512);
    EXPECT_EQ(3u << 18 | 5, c.read32(BE_WINDOW + 8));
    c.write32(BE_CTR, CLOSE);

    // A torn frame does not come back.
    uint32_t word = 0;
    // A single word with no control block commits a torn frame, and torn frames are not looped
    // back.
    SendData(c.h, &word, 4, TX_FRAME);
    EXPECT_EQ(0u, k7sim_pending_total(0));
    k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
    c.sendFrame(7, 2, f);
    EXPECT_EQ(0u, k7sim_pending_total(0));
}

TEST_F(K7Sim, LoopbackDefaultComesFromTheEnvironment) {
    for (const char* v : {"1", "0", ""}) {
        // The K7SIM_LOOPBACK variable is read at model reset: "1" switches loopback on for every
        // board, "0" and "" leave it off.
        setenv("K7SIM_LOOPBACK", v, 1);
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        for (uint32_t b = 0; b < K7SIM_MAX_BOARDS; ++b)
            EXPECT_EQ(std::string(v) == "1", k7sim_loopback(b) == 1) << v;
    }
    unsetenv("K7SIM_LOOPBACK");
    k7sim_reset(K7SIM_DEFAULT_BOARDS);
    EXPECT_EQ(0, k7sim_loopback(0));
}

// ---- a realistic card (the defaults) -------------------------------------------

class RealCard : public ::testing::Test {
protected:
    void SetUp() override { k7sim_reset(K7SIM_DEFAULT_BOARDS); }
    void TearDown() override { k7sim_reset(K7SIM_DEFAULT_BOARDS); }
};

TEST_F(RealCard, TransmitBuffersFillUnderABurstAndDrainAtTheLineRate) {
    Card c;
    // The free-space register counts 64-byte units, so an empty port reads its buffer size divided
    // by 64.
    const uint32_t emptyUnits = K7SIM_DEFAULT_TX_PORT_BYTES / 64;
    EXPECT_EQ(emptyUnits, c.read32(TX_FREE));
    // A slow line first (1 kbit/s: 12 s a 1500-byte frame), so the burst
    // fills the port however slowly a loaded machine writes it.
    k7sim_set_tx_drain(0, 1000, 8 * 1520);
    for (int i = 0; i < 12; ++i) c.sendFrame(3, 7, bytes(1500));
    const k7sim_counters k = counters();
    EXPECT_GE(k.frames, 7u);
    EXPECT_LE(k.frames, 9u);
    // Only 7 to 9 of the 12 frames fit the port buffer; every other frame is dropped by the card
    // and counted as a transmit overflow.
    EXPECT_EQ(12u, k.frames + k.tx_overflows) << "a frame without room is dropped by the card";
    // 1520 / 64 is 23, so a full port leaves less than one frame's worth of free space.
    EXPECT_LT(c.read32(TX_FREE), 1520u / 64) << "the fullest port decides the free space";
    EXPECT_GT(k7sim_tx_buffered(0, 3), 6u * 1520);
    EXPECT_EQ(0u, k7sim_tx_buffered(0, 4));
    // Port 256 has its own buffer, shown as its fill level.
    c.sendFrame(256, 7, bytes(1000), true);
    EXPECT_GT(c.read32(BE_FILL), 900u);
    // At 1 Mbit/s (12 ms a frame) the buffer drains: soon there is room for a frame again.
    k7sim_set_tx_drain(0, 1000000, 8 * 1520);
    // After the line rate is raised, free space must reach 1520 bytes within 2 s.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return c.read32(TX_FREE) * 64 >= 1520; }, std::chrono::seconds(2)));
    // A fixed register value still overrides the buffers, and can be given back.
    k7sim_set_tx_free(0, 2);
    EXPECT_EQ(2u, c.read32(TX_FREE));
    // K7SIM_TX_MODEL hands the register back to the buffer model, so the fixed value 2 no longer
    // shows.
    k7sim_set_tx_free(0, K7SIM_TX_MODEL);
    EXPECT_NE(2u, c.read32(TX_FREE));
}

TEST_F(RealCard, ReceiveQueuesAreBoundedAndCountWhatTheyDrop) {
    k7sim_set_rx_capacity(0, 100);                   // words per port
    const std::vector<uint8_t> payload = bytes(68);  // 3 + 17 words a message
    int accepted = 0;
    // At 100 words per port and 20 words a message, five messages fit and the other three are
    // dropped and counted.
    for (int i = 0; i < 8; ++i) accepted += k7sim_inject(0, 9, 5, 0, payload.data(), 68) != 0 ? 1 : 0;
    EXPECT_EQ(5, accepted);
    EXPECT_EQ(5u, k7sim_pending(0, 9));
    EXPECT_EQ(3u, counters().rx_overflows);
    EXPECT_NE(0u, k7sim_inject(0, 10, 5, 0, payload.data(), 68)) << "every port has a buffer of its own";
    // Once the driver takes the batch there is room again.
    k7sim_set_lock_delay_us(0, 0);
    Card c;
    c.write32(CT_CTR, MULTI | 9);
    c.write32(CT_CTR, CLOSE);
    EXPECT_EQ(0u, k7sim_pending(0, 9));
    EXPECT_NE(0u, k7sim_inject(0, 9, 5, 0, payload.data(), 68));
}

TEST_F(RealCard, ALockTakesEffectOnlyAfterItsDelay) {
    // A lock only takes effect 20000 us later; the status reads unlocked until then.
    k7sim_set_lock_delay_us(0, 20000);
    k7sim_inject(0, 9, 5, 0, "abcd", 4);
    Card c;
    c.write32(CT_CTR, MULTI | 9);
    EXPECT_EQ(0u, c.read32(CT_STATUS1)) << "not locked yet";
    // Repeating the same lock while it is pending is not a protocol error.
    c.write32(CT_CTR, MULTI | 9);  // a retry of the same lock changes nothing
    EXPECT_EQ(0u, counters().protocol_errors);
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return (c.read32(CT_STATUS1) & 0x80) != 0; }, std::chrono::seconds(2)));
    EXPECT_EQ(1u, c.read32(CT_STATUS1) >> 9 & 0x1FFF);
    c.write32(CT_CTR, CLOSE);
    EXPECT_EQ(0u, k7sim_pending(0, 9));

    // A release before the lock took effect cancels it.
    k7sim_inject(0, 9, 5, 0, "abcd", 4);
    c.write32(CT_CTR, MULTI | 9);
    c.write32(CT_CTR, RELEASE | 9);
    // Sleeps past the 20 ms delay to show the released lock never took effect and the message
    // stays queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(0u, c.read32(CT_STATUS1));
    EXPECT_EQ(1u, k7sim_pending(0, 9));
}

TEST_F(RealCard, AResetEmptiesTheCardRestoresItsConfigurationAndIsNotReadyForAMoment) {
    // 0x40 becomes the power-on configuration, restored by the reset below over the 0x240 written
    // later.
    k7sim_set_config_word(0, 0x40);
    k7sim_set_reset_realism(0, 1, 30000);
    Card c;
    c.write32(ES_CONFIG, 0x240);
    // Drains so slowly that the 1500-byte frame is still buffered when the reset comes.
    k7sim_set_tx_drain(0, 1000000, K7SIM_DEFAULT_TX_PORT_BYTES);
    k7sim_inject(0, 9, 5, 0, "abcd", 4);
    k7sim_inject(0, 512, 1, 0, "abcd", 4);
    c.sendFrame(3, 7, bytes(1500));
    ASSERT_GT(k7sim_tx_buffered(0, 3), 0u);
    EXPECT_EQ(0x5A5A5Au, c.read32(ES_STATUS));

    EXPECT_EQ(0u, v_reset_card(c.h));
    EXPECT_EQ(0u, k7sim_pending_total(0));
    EXPECT_EQ(0u, c.read32(CT_GROUP));
    EXPECT_EQ(0u, k7sim_tx_buffered(0, 3));
    EXPECT_EQ(0x40u, c.read32(ES_CONFIG)) << "back to the power-on configuration";
    // Right after the reset the status reads 0, and the test waits up to 2 s for it to turn ready.
    EXPECT_EQ(0u, c.read32(ES_STATUS)) << "not ready just after the reset";
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return c.read32(ES_STATUS) == 0x5A5A5Au; }, std::chrono::seconds(2)));
}

TEST_F(RealCard, AGoneCardReadsAllOnesAndDropsWrites) {
    Card c;
    k7sim_inject(0, 9, 5, 0, "abcd", 4);
    // While gone, every read returns all ones, writes are dropped and the queued message remains.
    k7sim_set_gone(0, 1);
    for (uint32_t a : {BUS_CHECK, ES_STATUS, CT_GROUP, CT_STATUS1, TX_FREE})
        EXPECT_EQ(0xFFFFFFFFu, c.read32(a)) << a;
    const std::vector<uint32_t> window = c.readWords(CT_WINDOW, 300);
    EXPECT_TRUE(std::all_of(window.begin(), window.end(), [](uint32_t w) { return w == 0xFFFFFFFFu; }));
    c.write32(ES_CONFIG, 0x200);
    c.sendFrame(3, 7, bytes(64));
    EXPECT_EQ(0u, k7sim_tx_count(0));
    EXPECT_NE(0u, v_reset_card(c.h)) << "the reset fails";
    // Five register reads plus the 300-word window read as two pieces: seven gone reads.
    EXPECT_EQ(7u, counters().gone_reads) << "five registers and the window in two pieces";

    k7sim_set_gone(0, 0);
    EXPECT_EQ(0x87654321u, c.read32(BUS_CHECK));
    // The configuration written while gone was lost, and it reads 0 once the card is back.
    EXPECT_EQ(0u, c.read32(ES_CONFIG)) << "the write while gone was lost";
    EXPECT_EQ(1u, k7sim_pending(0, 9));
}

}  // namespace
