// Frame transmission: images of every port type, refusals, free space,
// transmit status, retries, and whole frames under concurrent senders.
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "pci_fixture.h"

namespace pcitest {
namespace {

// The count a limited line carries, 0 for a line without one.
uint64_t leftOutCount(const std::string& line) {
    const size_t end = line.rfind(" more like this left out)");
    const size_t start = line.rfind('(', end);
    if (end == std::string::npos || start == std::string::npos) return 0;
    return std::stoull(line.substr(start + 1, end - start - 1));
}

class SendTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        card.reset(new Card(0));
        ASSERT_TRUE(card->drv->openBare());
    }
    void TearDown() override {
        card.reset();
        CardTest::TearDown();
    }
    void send(uint32_t port, uint32_t porttype, const QByteArray& payload, int busType = 1,
              uint32_t count = 1) {
        EXPECT_EQ(card->drv->essend(port, porttype, payload, payload.size(), count, route, ext, busType), 0);
    }

    std::unique_ptr<Card> card;
    StructTTEScheduleElement route;
    StructTTEExtScheduleElement ext;
};

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

struct ImageCase {
    const char* name;
    uint32_t port;
    uint32_t porttype;
    int payloadSize;
    int busType;
    const char* recverIp;
    uint32_t udpPort;
    const char* recvMac;
    const char* sendMac;
    uint32_t length;
    std::function<QByteArray(QByteArray)> image;  // expected image from the payload
};

class ImageTest : public SendTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageTest, CardRecordsTheExpectedControlWordAndImage) {
    const ImageCase& c = GetParam();
    route.recver_ip = QString::fromLatin1(c.recverIp);
    route.ext_recv_udp_port = c.udpPort;
    ext.ext_recv_mac = QString::fromLatin1(c.recvMac);
    ext.ext_send_mac = QString::fromLatin1(c.sendMac);
    const QByteArray payload = pattern(c.payloadSize, 0x30);
    send(c.port, c.porttype, payload, c.busType);

    const auto sent = frames();
    ASSERT_EQ(sent.size(), 1u) << log.text();
    const k7sim_frame& f = sent[0];
    EXPECT_EQ(f.tx, c.port == 256 ? K7SIM_TX_BE : K7SIM_TX_CT);
    EXPECT_EQ(f.control, c.port | c.porttype << 13 | c.length << 16);
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(f.torn, 0u);
    EXPECT_EQ(f.nbytes, (c.length + 3) & ~3u);
    const QByteArray expected = c.image(payload);
    ASSERT_EQ(static_cast<uint32_t>(expected.size()), c.length);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(f.bytes), c.length).toHex(), expected.toHex());
    for (uint32_t i = c.length; i < f.nbytes; ++i) EXPECT_EQ(f.bytes[i], 0) << "padding byte " << i;
    EXPECT_EQ(log.count("essend:ok, port_id:" + std::to_string(c.port)), 1) << log.text();
    EXPECT_EQ(log.count("ERR:"), 0) << log.text();
}

QByteArray withHeader(QByteArray p, const QByteArray& front, int at = 0) {
    p.replace(at, front.size(), front);
    return p;
}

const QByteArray kMac = bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});

INSTANTIATE_TEST_SUITE_P(
    PortTypes, ImageTest,
    ::testing::Values(ImageCase{"Udp0", 5, 0, 100, 1, "", 0, "", "", 58,
                                [](QByteArray p) { return p.mid(42); }},
                      ImageCase{"Udp1", 200, 1, 60, 1, "", 0, "", "", 18,
                                [](QByteArray p) { return p.mid(42); }},
                      ImageCase{"Eth2", 7, 2, 100, 1, "", 0, "", "", 86,
                                [](QByteArray p) { return p.mid(14); }},
                      ImageCase{"Prefix3", 9, 3, 100, 1, "192.168.1.20", 8080, "", "", 66,
                                [](QByteArray p) {
                                    return bytes({0, 0, 0x1F, 0x90, 0xC0, 0xA8, 0x01, 0x14}) + p.mid(42);
                                }},
                      // A workbook cell may carry blanks around the address.
                      ImageCase{"Prefix3BlanksAroundParts", 9, 3, 100, 1, " 192.168.1.20 ", 8080, "", "", 66,
                                [](QByteArray p) {
                                    return bytes({0, 0, 0x1F, 0x90, 0xC0, 0xA8, 0x01, 0x14}) + p.mid(42);
                                }},
                      ImageCase{"Mac4Bus3", 1, 4, 64, 3, "", 0, "00-11-22-33-44-55", "", 64,
                                [](QByteArray p) {
                                    p = withHeader(p, kMac);
                                    p[11] = 0x20;
                                    return withHeader(p, bytes({0x88, 0xD7}), 12);
                                }},
                      ImageCase{"Mac4Bus1", 256, 4, 64, 1, "", 0, "001122334455", "", 64,
                                [](QByteArray p) {
                                    p = withHeader(p, kMac);
                                    p[11] = 0x20;
                                    return withHeader(p, bytes({0x08, 0x00}), 12);
                                }},
                      ImageCase{"Mac4Bus2", 1, 4, 64, 2, "", 0, "00-11-22-33-44-55", "", 64,
                                [](QByteArray p) {
                                    p = withHeader(p, kMac);
                                    p[11] = 0x20;
                                    return withHeader(p, bytes({0x08, 0x88}), 12);
                                }},
                      ImageCase{"Mac4Bus4", 1, 4, 64, 4, "", 0, "00-11-22-33-44-55", "", 64,
                                [](QByteArray p) {
                                    p = withHeader(p, kMac);
                                    p[11] = 0x20;
                                    return withHeader(p, bytes({0x89, 0x1D}), 12);
                                }},
                      ImageCase{"Mac4Bus7KeepsEtherType", 1, 4, 64, 7, "", 0, "00-11-22-33-44-55", "", 64,
                                [](QByteArray p) {
                                    p = withHeader(p, kMac);
                                    p[11] = 0x20;
                                    return p;
                                }},
                      ImageCase{"Mac4ColonTextIgnored", 1, 4, 64, 7, "", 0, "00:11:22:33:44:55", "", 64,
                                [](QByteArray p) {
                                    p[11] = 0x20;
                                    return p;
                                }},
                      ImageCase{"Mac5", 3, 5, 64, 3, "", 0, "0A-0B-0C-0D-0E-0F", "A1B2C3D4E5F6", 64,
                                [](QByteArray p) {
                                    p = withHeader(p, bytes({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
                                    p = withHeader(p, bytes({0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}), 6);
                                    return withHeader(p, bytes({0x08, 0x00}), 12);
                                }},
                      ImageCase{"OtherTypeUnchanged", 4, 6, 77, 3, "", 0, "00-11-22-33-44-55", "", 77,
                                [](QByteArray p) { return p; }},
                      // A full-size Ethernet frame keeps its last bytes.
                      ImageCase{"FullFrameKeepsItsTail", 2, 6, 1520, 1, "", 0, "", "", 1520,
                                [](QByteArray p) { return p; }},
                      ImageCase{"Prefix3Longest", 9, 3, 1554, 1, "10.0.0.1", 1, "", "", 1520,
                                [](QByteArray p) {
                                    return bytes({0, 0, 0, 1, 10, 0, 0, 1}) + p.mid(42);
                                }}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    uint32_t porttype;
    int payloadSize;
    const char* recverIp;
    const char* line;
};

class RefusalTest : public SendTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, NothingReachesTheCard) {
    const RefusalCase& c = GetParam();
    route.recver_ip = QString::fromLatin1(c.recverIp);
    route.ext_recv_udp_port = 80;
    send(5, c.porttype, pattern(c.payloadSize));

    EXPECT_EQ(k7sim_tx_count(0), 0u);
    EXPECT_EQ(k7sim_reg_writes(0, es::TX_CTRL_BLOCK), 0u);
    EXPECT_EQ(k7sim_reg_reads(0, es::TX_FREE_SPACE), 0u);
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(log.count("ERR:"), 1) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RefusalTest,
    ::testing::Values(
        RefusalCase{"Udp0Short", 0, 41, "", "ERR: tte_index:1, payload of 41 bytes shorter than the 42"},
        RefusalCase{"Udp1Empty", 1, 0, "", "payload of 0 bytes shorter than the 42"},
        RefusalCase{"Eth2Short", 2, 13, "", "payload of 13 bytes shorter than the 14"},
        // Headers alone would make a frame of length 0.
        RefusalCase{"Eth2OnlyHeader", 2, 14, "",
                    "payload of 14 bytes is only the header bytes of port type 2"},
        RefusalCase{"Udp0OnlyHeader", 0, 42, "",
                    "payload of 42 bytes is only the header bytes of port type 0"},
        RefusalCase{"Prefix3Short", 3, 41, "10.0.0.1", "shorter than the 42"},
        RefusalCase{"Prefix3TooLong", 3, 1555, "10.0.0.1", "frame of 1521 bytes longer than 1520"},
        RefusalCase{"OtherTooLong", 4, 1521, "", "frame of 1521 bytes longer than 1520"},
        RefusalCase{"IpEmpty", 3, 100, "", "ERR: tte_index:1, Target IP IS NULL!"},
        RefusalCase{"IpThreeParts", 3, 100, "10.0.1", "Target IP IS NULL!"},
        RefusalCase{"IpPartAbove255", 3, 100, "192.168.1.300", "Target IP invalid: 192.168.1.300"},
        RefusalCase{"IpNotANumber", 3, 100, "192.168.x.1", "Target IP invalid"},
        RefusalCase{"IpFiveParts", 3, 100, "1.2.3.4.5", "Target IP invalid"},
        RefusalCase{"IpEmptyPart", 3, 100, "1..3.4", "Target IP invalid"},
        RefusalCase{"IpNegative", 3, 100, "1.2.3.-4", "Target IP invalid"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(SendTest, SendLengthBeyondThePayloadIsRefused) {
    EXPECT_EQ(card->drv->essend(5, 6, pattern(10), 11, 1, route, ext, 1), 0);
    EXPECT_EQ(k7sim_tx_count(0), 0u);
    EXPECT_EQ(log.count("send_len:11 larger than the 10 payload bytes"), 1) << log.text();
}

TEST_F(SendTest, MacPairThatDoesNotConvertGivesZeroAndStillSends) {
    ext.ext_recv_mac = "00-11-22-zz-44-55";
    send(1, 4, pattern(64), 3);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(sent[0].bytes), 6).toHex(),
              QByteArray("001122004455"));
    EXPECT_EQ(log.count("ERR: tte_index:1, MAC convert err!"), 1) << log.text();
}

struct SpaceCase {
    const char* name;
    uint32_t port;
    int frameLen;                 // port type 6: the payload is the frame
    std::function<void()> setup;  // faults on board 0
    bool ok;
    uint32_t committed;                // frames the card saw
    std::map<std::string, int> lines;  // log text -> count
};

class SpaceTest : public SendTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(SpaceTest, FreeSpaceStatusAndRetry) {
    const SpaceCase& c = GetParam();
    c.setup();
    send(c.port, 6, pattern(c.frameLen));
    EXPECT_EQ(k7sim_tx_count(0), c.committed) << log.text();
    EXPECT_EQ(log.count(c.ok ? "essend:ok" : "essend:failed"), 1) << log.text();
    for (const auto& line : c.lines)
        EXPECT_EQ(log.count(line.first), line.second) << line.first << "\n" << log.text();
}

const auto kNoFault = [] {};

INSTANTIATE_TEST_SUITE_P(
    Cases, SpaceTest,
    ::testing::Values(
        SpaceCase{"FreeExactlyEnough", 5, 128, [] { k7sim_set_tx_free(0, 2); }, true, 1, {}},
        SpaceCase{"FreeOneShort",
                  5,
                  129,
                  [] { k7sim_set_tx_free(0, 2); },
                  false,
                  0,
                  {{"memory out, buffer not enough, port_id:5,mem_free:128,frame_len:129", 2},
                   {"tx tte_es_get_oport_status not ready,port_id[5] frame_len[129]", 2}}},
        SpaceCase{"FreeMaskedToFourteenBits", 5, 64, [] { k7sim_set_tx_free(0, 0xFFFFC000); }, false, 0, {}},
        SpaceCase{"BeFillLeavesRoom", 256, 128, [] { k7sim_set_be_fill(0, 0x7F80); }, true, 1, {}},
        SpaceCase{"BeFillFull",
                  256,
                  4,
                  [] { k7sim_set_be_fill(0, 0x8000); },
                  false,
                  0,
                  {{"mem_free:0,frame_len:4", 2}}},
        SpaceCase{"BeFillAboveCapacityIsFull",
                  256,
                  4,
                  [] { k7sim_set_be_fill(0, 0x9000); },
                  false,
                  0,
                  {{"mem_free:0,frame_len:4", 2}}},
        SpaceCase{"PortAboveBe",
                  257,
                  64,
                  kNoFault,
                  false,
                  0,
                  {{"ERR: tte_index:1, cannot get be buffer info, port_id:257", 2},
                   {"tx tte_es_get_oport_status not ready,port_id[257]", 2}}},
        SpaceCase{"StatusBitOutsideErrorMask",
                  5,
                  64,
                  [] { k7sim_set_tx_status(0, K7SIM_TX_CT, 4, 4, 1); },
                  true,
                  1,
                  {}},
        SpaceCase{"ErrorClearedAtRecheck",
                  5,
                  64,
                  [] { k7sim_set_tx_status(0, K7SIM_TX_CT, 8, 0, 1); },
                  true,
                  1,
                  {{"tx warning", 0}}},
        SpaceCase{"TooLongThenRetryOk",
                  5,
                  64,
                  [] { k7sim_set_tx_status(0, K7SIM_TX_CT, 8, 8, 1); },
                  true,
                  2,
                  {{"ERR: tte_index:1, tx warning status:[0x8][8] length too long", 1},
                   {"tx tte_es_write_data failed, port_id[5] frame_len[64]", 1}}},
        SpaceCase{"OtherErrorTwice",
                  256,
                  64,
                  [] { k7sim_set_tx_status(0, K7SIM_TX_BE, 0x0A, 0x0A, 2); },
                  false,
                  2,
                  {{"tx warning status:[0xa][10] other error, maybe port error", 2},
                   {"tx tte_es_write_data failed, port_id[256]", 2}}},
        SpaceCase{"ControlBlockTransferFailsOnce",
                  5,
                  64,
                  [] { k7sim_fail_transfers(0, es::TX_CTRL_BLOCK, es::TX_CTRL_BLOCK + 0x40, 1); },
                  true,
                  1,
                  {{"tx transfer failed, port_id[5]", 1}}},
        SpaceCase{"FrameTransferFailsTwice",
                  256,
                  64,
                  [] { k7sim_fail_transfers(0, 0x201800, 0x201800 + 2048, 2); },
                  false,
                  0,
                  {{"tx transfer failed, port_id[256]", 2}}},
        SpaceCase{"FreeSpaceReadFails",
                  256,
                  64,
                  [] { k7sim_fail_transfers(0, es::TX_BE_FILL, es::TX_BE_FILL + 4, 2); },
                  false,
                  0,
                  {{"tx free space read failed, port_id:256", 2}}}),
    [](const ::testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.name); });

TEST_F(SendTest, ClosedCardFailsOnEveryPort) {
    card->drv->close();
    for (uint32_t port : {5u, 256u}) send(port, 6, pattern(64));
    EXPECT_EQ(log.count("essend:failed"), 2) << log.text();
    EXPECT_EQ(log.count("essend:ok"), 0);
    EXPECT_EQ(counters().frames, 0u);
}

TEST_F(SendTest, CountRepeatsTheFrame) {
    send(5, 6, pattern(64), 1, 3);
    EXPECT_EQ(k7sim_tx_count(0), 3u);
    EXPECT_EQ(log.count("essend:ok, port_id:5, porttype:6, send_len:64, count:3"), 3) << log.text();

    log.clear();
    send(5, 6, pattern(64), 1, 0);
    EXPECT_EQ(k7sim_tx_count(0), 3u);
    EXPECT_EQ(log.count("essend:"), 0);
    EXPECT_EQ(log.count("essend request, port_id:5, porttype:6, send_len:64, count:0"), 1) << log.text();
}

// Eight threads on one card, seven sharing the control block of ports 0-255:
// every frame the card commits must be whole and belong to its port.
TEST_F(SendTest, ConcurrentSendersNeverTearAFrame) {
    constexpr int kThreads = 8;
    constexpr int kFrames = 150;
    k7sim_set_tx_capacity(0, kThreads * kFrames);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            const uint32_t port = t == kThreads - 1 ? 256 : static_cast<uint32_t>(t);
            for (int i = 0; i < kFrames; ++i) {
                QByteArray payload = pattern(60 + 8 * t, t * 17);
                payload[0] = static_cast<char>(t);
                payload[1] = static_cast<char>(i);
                payload[2] = static_cast<char>(i >> 8);
                card->drv->essend(port, 6, payload, payload.size(), 1, route, ext, 1);
            }
        });
    }
    for (auto& th : threads) th.join();

    const auto sent = frames();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kThreads * kFrames));
    EXPECT_EQ(counters().torn_frames, 0u);
    std::map<uint32_t, int> next;
    for (const k7sim_frame& f : sent) {
        ASSERT_EQ(f.torn, 0u);
        const int t = f.bytes[0];
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(f.port, t == kThreads - 1 ? 256u : static_cast<uint32_t>(t));
        EXPECT_EQ(f.length, static_cast<uint32_t>(60 + 8 * t));
        const int seq = f.bytes[1] | f.bytes[2] << 8;
        EXPECT_EQ(seq, next[f.port]++) << "port " << f.port;
        const QByteArray expected = pattern(60 + 8 * t, t * 17).mid(3);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(f.bytes) + 3, f.length - 3), expected);
    }
    EXPECT_EQ(log.count("essend:failed"), 0);
}

// A card reset while a frame is being written would leave half a control
// block behind and tear the frame: resets wait for the frame in flight. Each
// frame gets at most one reset, asked for at a different moment of it, and
// the run goes on until enough frames had one: a loaded machine makes it
// longer instead of the check weaker.
TEST_F(SendTest, CardResetsNeverTearAFrameInFlight) {
    constexpr uint64_t kTarget = 500;   // frames that met a reset asked for while in flight
    constexpr uint64_t kAtLeast = 100;  // what a machine too busy for kTarget in 20 s must still reach
    k7sim_fail_bus_check(0, K7SIM_FOREVER, 0);  // every best-effort poll resets the card
    std::atomic<int> inFlight{0};               // 1 + the frame being sent, 0 between frames
    std::atomic<bool> sending{true};
    std::atomic<uint64_t> met{0};
    std::thread resets([&] {
        int last = 0;
        for (uint32_t n = 0; sending.load(); ++n) {
            const int frame = inFlight.load();
            if (frame == 0 || frame == last) {
                std::this_thread::yield();
                continue;
            }
            last = frame;
            const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(n % 13);
            while (std::chrono::steady_clock::now() < at) {
            }
            if (inFlight.load() != frame) continue;
            card->drv->recv_be_ext_data_hasdata(0x55, 0x55);
            met.fetch_add(1);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int sent = 0;
    while (met.load() < kTarget && std::chrono::steady_clock::now() < deadline) {
        QByteArray payload = pattern(64, sent);
        inFlight.store(sent + 1);
        send(static_cast<uint32_t>(sent % 8), 6, payload);
        inFlight.store(0);
        ++sent;
    }
    sending.store(false);
    resets.join();
    k7sim_fail_bus_check(0, 0, 0);
    const k7sim_counters k = counters();
    EXPECT_GE(met.load(), kAtLeast) << "only " << met.load() << " of " << sent
                                    << " frames met a reset within 20 s";
    EXPECT_GE(k.resets, met.load());
    EXPECT_EQ(k.frames, static_cast<uint64_t>(sent));
    EXPECT_EQ(k.torn_frames, 0u) << k.resets << " resets, " << sent << " frames";
}

// A burst faster than the line fills the port's buffer: the driver sees the
// free space run out and refuses the frame itself, so the card never has to
// drop one it was handed.
TEST_F(SendTest, ABurstBeyondTheLineRateRunsOutOfRoomAndNothingIsDroppedByTheCard) {
    k7sim_set_tx_drain(0, 1000000, 16 * 1024);  // 1 Mbit/s, 16 KiB per port
    for (int i = 0; i < 40; ++i) send(4, 6, pattern(1400, i));
    const k7sim_counters k = counters();
    EXPECT_EQ(k.tx_overflows, 0u) << "the driver wrote a frame the card had no room for";
    EXPECT_GE(k.frames, 11u);
    EXPECT_LT(k.frames, 40u);
    EXPECT_GE(log.count("memory out, buffer not enough, port_id:4"), 1) << log.text();
    // Once the line has drained the buffer, frames go out again.
    const uint64_t before = k.frames;
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return k7sim_tx_buffered(0, 4) == 0; }, std::chrono::seconds(5)));
    send(4, 6, pattern(1400));
    EXPECT_EQ(counters().frames, before + 1);
}

TEST_F(SendTest, FramesToAGoneCardFailWithOneLineInsteadOfOnePerFrame) {
    k7sim_set_gone(0, 1);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t port : {3u, 256u})
        for (int i = 0; i < 20; ++i) send(port, 6, pattern(64));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(log.count("reads all ones"), 1) << log.text();
    EXPECT_EQ(log.count("tx warning status"), 0);
    EXPECT_EQ(log.count("memory out"), 0);
    EXPECT_EQ(log.count("essend:failed"), 40);
    k7sim_set_gone(0, 0);
    send(3, 6, pattern(64));
    EXPECT_EQ(counters().frames, 1u);
}

// A card that drops off the bus during a flood of application messages:
// after the first few, the refusals of each site are counted into one line
// a second instead of being written one per frame.
TEST_F(SendTest, CardGoneDuringAFloodGivesAFewLinesThatCountTheRest) {
    constexpr int kBefore = 100;
    constexpr int kMessages = 20000;
    const QByteArray payload = pattern(64);
    auto sendOne = [&] {
        card->drv->essend(5, 6, payload, payload.size(), 1, route, ext, 1, PCI_DMA_Driver::kTxRoomWait);
    };
    for (int i = 0; i < kMessages; ++i) {
        if (i == kBefore) k7sim_set_gone(0, 1);
        sendOne();
    }
    // One more once the interval has passed: its line, or the count line
    // written when the second passed, reports what was left out.
    std::this_thread::sleep_for(common::LogRepeatLimit::kInterval + std::chrono::milliseconds(100));
    sendOne();
    EXPECT_EQ(counters().frames, static_cast<uint64_t>(kBefore));

    // Each refused message tries twice; every try is a written line or in a
    // count, the last ones once their second has passed.
    const std::string site = "tx tte_es_get_oport_status not ready,port_id[5] frame_len[64]";
    const std::string countLine = "ERR: \"tte_index:%d, tx tte_es_get_oport_status not ready,port_id[%d]";
    const auto tries = [&] {
        uint64_t n = 0;
        for (const std::string& line : log.matching(site)) n += 1 + leftOutCount(line);
        for (const std::string& line : log.matching(countLine)) n += leftOutCount(line);
        return n;
    };
    EXPECT_TRUE(testsupport::waitUntil([&] { return tries() == 2u * (kMessages - kBefore + 1); }))
        << tries() << "\n" << log.text().substr(0, 4000);
    EXPECT_LT(log.count("ERR:"), 300) << log.text().substr(0, 4000);
    EXPECT_GE(log.count("more like this left out"), 1) << "no line carries a count";
    EXPECT_EQ(log.count("essend:failed"), kMessages - kBefore + 1);
}

}  // namespace
}  // namespace pcitest
