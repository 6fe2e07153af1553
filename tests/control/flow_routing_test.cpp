// Routing of application messages to a card's output port, of commands and
// video to a card's workers, and the route lookup of the exported send call.
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "pci/DMA_Es.h"
#include "support/wait_until.h"

using namespace flowtest;

namespace {

const QString kIpA = "10.0.0.1";
const QString kIpB = "10.0.0.2";
// What a card's video worker logs for each video record it takes.
const char kVideoLine[] = "&&&&&&&&&&&&&&&&&&&& ========= TTEVideoSender thread launched! ";

class RoutingTest : public FlowTest {
protected:
    // VL 0x0001: a TT route with its extension row (MAC texts, UDP target).
    void addVl(const QString& vlid, const QString& msgType, bool withExt = true) {
        StructTTEScheduleElement r = route(vlid, kIpA, msgType);
        r.recver_ip = "192.168.1.20";
        r.ext_recv_udp_port = 8080;
        flow->m_mapRouteTable.insert(vlid, r);
        if (withExt) state().m_mapExtSchedule.insert(vlid, extRow(vlid, kIpA, 5, "02-00-00-00-00-0B"));
    }
    int framesOn(uint32_t board) { return static_cast<int>(k7sim_tx_count(board)); }
};

TEST_F(RoutingTest, TheCardIsChosenByCardNumber) {
    addCard(0, kIpA);
    addCard(1, kIpB);
    ASSERT_TRUE(waitCards());
    addVl("0x0001", "TT");

    message(2, "0x0001", 5, 2, payload('x', 40));
    ASSERT_EQ(framesOn(1), 1);
    EXPECT_EQ(framesOn(0), 0);
    const k7sim_frame f = sentFrames(1).at(0);
    EXPECT_EQ(f.port, 5u);
    EXPECT_EQ(f.porttype, 2u);
    EXPECT_EQ(frameBytes(f), payload('x', 40).mid(es::TX_DROP_ETH));

    // No card has number 9, and with every card present none has number 0:
    // refused, each with its line, and no record.
    log.clear();
    message(9, "0x0001", 5, 2, payload('y', 40));
    message(0, "0x0001", 5, 2, payload('z', 40));
    EXPECT_EQ(framesOn(0) + framesOn(1), 1);
    EXPECT_TRUE(takeRecords().empty());
    EXPECT_EQ(
        log.count("] ERR: TTE Message refused: no configured card has card number 9 (2 cards configured), "
                  "port[5], porttype[2], vlid[0x0001] (1 refused in all)"),
        1)
        << log.text();
    EXPECT_EQ(
        log.count("] ERR: TTE Message refused: no configured card has card number 0 (2 cards configured)"), 1)
        << log.text();
    EXPECT_EQ(log.count("not ready"), 0) << log.text();
    EXPECT_EQ(log.count("could not find"), 0) << log.text();
}

// Lines written plus the lines they say were left out, over the lines holding `needle`.
uint64_t accountedFor(const testsupport::LogCapture& log, const std::string& needle) {
    static const std::string kLeftOut = " more like this left out)";
    uint64_t n = 0;
    for (const std::string& line : log.matching(needle)) {
        ++n;
        const size_t tail = line.rfind(kLeftOut);
        if (tail == std::string::npos) continue;
        const size_t open = line.rfind('(', tail);
        if (open != std::string::npos) n += std::stoull(line.substr(open + 1, tail - open - 1));
    }
    return n;
}

// A burst for a card number that no configured card has: nothing reaches a
// card, and every message is counted, in lines or in the counts the limited
// lines carry.
TEST_F(RoutingTest, MessagesForACardNoOneHasAreRefusedAndCounted) {
    addCard(0, kIpA);
    addCard(1, kIpB);
    ASSERT_TRUE(waitCards());
    addVl("0x0001", "TT");
    log.clear();
    for (int i = 0; i < 30; ++i) message(9, "0x0001", 5, 4, payload('n', 60));
    EXPECT_EQ(framesOn(0) + framesOn(1), 0);
    EXPECT_TRUE(takeRecords().empty());
    EXPECT_EQ(state().m_noCardRefused, 30u);
    const std::string line = "] ERR: TTE Message refused: no configured card has card number 9";
    EXPECT_GE(log.count(line), 1) << log.text();
    EXPECT_EQ(
        log.count("] ERR: TTE Message refused: no configured card has card number 9 (2 cards configured), "
                  "port[5], porttype[4], vlid[0x0001] (1 refused in all)"),
        1)
        << log.text();
    // Lines written, counts reported, and the count still to be reported make 30.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return accountedFor(log, line) + state().noCardLinesPending() == 30; }, 5s))
        << accountedFor(log, line) << " + " << state().noCardLinesPending() << "\n"
        << log.text();
    EXPECT_EQ(log.count("not ready"), 0) << log.text();
}

// A configured card that is not present has card number 0; a message for its
// number is not "for no card": it gets the not-ready record and line.
TEST_F(RoutingTest, AMessageForAConfiguredAbsentCardIsNotReadyNotUnknown) {
    addCard(0, kIpA);
    addCard(1, kIpB, Card::Absent);
    ASSERT_TRUE(waitCards());
    addVl("0x0001", "TT");
    log.clear();
    message(2, "0x0001", 5, 4, QByteArray("abc"));
    const std::vector<CardRecord> records = takeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].card, 2);
    EXPECT_EQ(records[0].msg.msg, QByteArray("pci_driver_not_ready"));
    EXPECT_EQ(log.count("] MSG: pci driver not ready, could not send msg, tte_index[2]"), 1) << log.text();
    EXPECT_EQ(log.count("no configured card"), 0) << log.text();
    EXPECT_EQ(framesOn(0) + framesOn(1), 0);
}

// One rule for an empty payload at every stage: refused with a counted line,
// never put on the bus, so nothing comes back to the card-to-application side.
TEST_F(RoutingTest, AnEmptyPayloadIsRefusedAndNothingComesBack) {
    addCard(0, kIpA);
    ASSERT_TRUE(waitCards());
    addVl("0x0001", "TT");
    k7sim_set_loopback(0, 1);
    log.clear();
    for (int i = 0; i < 60; ++i)
        message(1, i % 2 == 0 ? "0x0001" : "", i % 2 == 0 ? 5 : 256, 4, QByteArray());
    EXPECT_EQ(framesOn(0), 0);
    EXPECT_EQ(state().m_emptyRefused, 60u);
    const std::string line = "] ERR: TTE Message refused: empty payload, tte_index[1]";
    EXPECT_EQ(log.count("] ERR: TTE Message refused: empty payload, tte_index[1], port[5], porttype[4], "
                        "vlid[0x0001] (1 refused in all)"),
              1)
        << log.text();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return accountedFor(log, line) + state().emptyLinesPending() == 60; }, 5s))
        << log.text();
    // A payload that is not empty takes the same way and comes back.
    message(1, "", 256, 4, payload('e', 60));
    EXPECT_EQ(framesOn(0), 1);
    std::vector<CardRecord> records;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        for (CardRecord& r : takeRecords()) records.push_back(r);
        return !records.empty();
    })) << log.text();
    for (const CardRecord& r : records)
        EXPECT_EQ(r.msg.msg.size(), 60) << "only the 60-byte frame comes back";
    EXPECT_EQ(log.count("Length Err"), 0) << log.text();
}

TEST_F(RoutingTest, CardNumberZeroPicksTheFirstAbsentCard) {
    addCard(0, kIpA);
    addCard(1, kIpB, Card::Absent);
    addCard(2, "10.0.0.3", Card::Absent);
    ASSERT_TRUE(waitCards());
    addVl("0x0001", "TT");

    message(0, "0x0001", 5, 4, QByteArray("abc"));
    const std::vector<CardRecord> records = takeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].card, 2) << "names the card by its index + 1";
    EXPECT_EQ(records[0].dataType, es::DATA_TYPE_LOG);
    EXPECT_EQ(records[0].msg.msg, QByteArray("pci_driver_not_ready"));
    EXPECT_EQ(
        log.count("] MSG: pci driver not ready, could not send msg, tte_index[0], port[5], porttype[4], "
                  "msglen:[3],msgbyte length:[3], msg[abc]"),
        1)
        << log.text();
    for (uint32_t board = 0; board < 3; ++board) EXPECT_EQ(framesOn(board), 0);

    // A card that has no access object yet cannot take a record; the line still comes.
    clearCards();
    addCard(3, kIpA, Card::Bare);
    log.clear();
    message(0, "0x0001", 5, 4, QByteArray("abc"));
    EXPECT_TRUE(takeRecords().empty());
    EXPECT_EQ(log.count("] MSG: pci driver not ready"), 1);
}

TEST_F(RoutingTest, PortTypesZeroToFiveAreSentWithTheirBusType) {
    addCard(0, kIpA);
    ASSERT_TRUE(waitCards());
    addVl("0x00TT", "TT");
    addVl("0x00RC", "RC");
    addVl("0x00tt", "tt");
    struct Case {
        const char* vlid;
        quint16 porttype;
        quint16 port;
        int etherType;  // bytes 12-13 of a port-type-4 frame, by bus type; -1 not checked
    };
    const std::vector<Case> cases = {
        {"0x00TT", 0, 5, -1},       {"0x00TT", 1, 5, -1},       {"0x00TT", 2, 5, -1},
        {"0x00TT", 3, 5, -1},       {"0x00TT", 4, 255, 0x88D7}, {"0x00RC", 4, 255, 0x0888},
        {"0x00tt", 4, 255, 0x0888}, {"0x00TT", 4, 256, 0x0800}, {"0x00RC", 5, 7, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vlid) + " port type " + std::to_string(c.porttype) + " port " +
                     std::to_string(c.port));
        k7sim_clear_tx(0);
        const QByteArray bytes = payload('p', 64);
        message(1, c.vlid, c.port, c.porttype, bytes);
        const std::vector<k7sim_frame> frames = sentFrames(0);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].port, c.port);
        EXPECT_EQ(frames[0].porttype, c.porttype);
        // Every port type carries the end of the payload unchanged.
        EXPECT_EQ(frameBytes(frames[0]).right(16), bytes.right(16));
        if (c.etherType >= 0) {
            EXPECT_EQ((frames[0].bytes[12] << 8) | frames[0].bytes[13], c.etherType);
        }
    }
    EXPECT_TRUE(takeRecords().empty());
}

TEST_F(RoutingTest, OtherPortTypesAreRefusedWithARecordAndAnErrLine) {
    addCard(0, kIpA);
    ASSERT_TRUE(waitCards());
    addVl("0x0001", "TT");
    for (quint16 porttype : {6, 7, 0xFFFF}) {
        SCOPED_TRACE("port type " + std::to_string(porttype));
        log.clear();
        message(1, "0x0001", 5, porttype, QByteArray("hi"));
        const std::vector<CardRecord> records = takeRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].card, 1);
        EXPECT_EQ(records[0].msg.msg, QByteArray("porttype-not-correct"));
        EXPECT_EQ(log.count("] ERR: porttype not correct, tte_index[1], port[5], porttype[" +
                            std::to_string(porttype) + "], msglen:[2],msgbyte length:[2], msg[hi]"),
                  1)
            << log.text();
    }
    EXPECT_EQ(framesOn(0), 0);
}

TEST_F(RoutingTest, AMissingRouteOrExtensionRowStillSends) {
    addCard(0, kIpA);
    ASSERT_TRUE(waitCards());
    addVl("0x0001", "TT", /*withExt=*/false);
    struct Case {
        const char* vlid;
        int lines;  // "could not find" lines
        int etherType;
    };
    for (const Case& c : std::vector<Case>{{"0x0001", 1, 0x88D7}, {"0x0009", 2, 0x0888}, {"", 0, 0x0888}}) {
        SCOPED_TRACE(std::string("vlid '") + c.vlid + "'");
        log.clear();
        k7sim_clear_tx(0);
        message(1, c.vlid, 3, 4, payload('m', 20));
        EXPECT_EQ(
            log.count(std::string("] MSG: could not find StructTTEScheduleElement:routetable size[1] vlid[") +
                      c.vlid + "]"),
            c.lines)
            << log.text();
        const std::vector<k7sim_frame> frames = sentFrames(0);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ((frames[0].bytes[12] << 8) | frames[0].bytes[13], c.etherType);
    }
}

TEST_F(RoutingTest, WithNoCardsEveryCardNumberIsRefused) {
    addVl("0x0009", "TT");
    message(1, "0x0001", 5, 4, QByteArray("abc"));
    message(0, "0x0001", 5, 9, QByteArray("abc"));
    EXPECT_EQ(
        log.count("] ERR: TTE Message refused: no configured card has card number 1 (0 cards configured)"), 1)
        << log.text();
    EXPECT_EQ(
        log.count("] ERR: TTE Message refused: no configured card has card number 0 (0 cards configured)"), 1)
        << log.text();
    EXPECT_EQ(log.lines().size(), 2u) << log.text();
}

TEST_F(RoutingTest, CommandsAndVideoGoToTheVlsCardOrNowhere) {
    addCard(0, kIpA, Card::Absent);
    addCard(1, kIpB);
    ASSERT_TRUE(waitCards());
    flow->m_mapVlDriver.insert("0x0001", cards[0]);
    flow->m_mapVlDriver.insert("0x0002", cards[1]);
    log.clear();

    StructTTECmdData cmd;
    cmd.vlid = "0x0003";
    state().sendCmdData(cmd);
    StructTTEVideoData video;
    video.vlid = "0x0003";
    state().sendVideoData(video);
    EXPECT_EQ(log.count("] MSG: TTECMDSender thread launched! "), 0) << log.text();
    EXPECT_EQ(log.count("SendCmdData"), 0) << log.text();
    EXPECT_EQ(log.count(kVideoLine), 0) << log.text();

    cmd.vlid = "0x0001";  // the absent card: its command worker says so
    state().sendCmdData(cmd);
    EXPECT_EQ(log.count("] ERR: SendCmdData m_PCIDriver DRIVER is NOT present ! "), 1) << log.text();
    cmd.vlid = "0x0002";
    state().sendCmdData(cmd);
    EXPECT_EQ(log.count("] MSG: TTECMDSender thread launched! "), 2);
    EXPECT_EQ(log.count("NOT present"), 1);
    video.vlid = "0x0002";
    state().sendVideoData(video);
    EXPECT_EQ(log.count(kVideoLine), 1);
}

TEST_F(RoutingTest, RouteLookupGivesPortAndPortTypeOfAUsablePort) {
    auto addRoute = [&](const QString& vlid, quint32 port, quint16 type) {
        StructTTEScheduleElement r = route(vlid, kIpA, "TT", 0, type);
        r.ext_send_port = port;
        flow->m_mapRouteTable.insert(vlid, r);
    };
    addRoute("0x0001", 7, 4);
    addRoute("0x0002", 65535, 2);
    addRoute("0x0003", 65537, 4);
    addRoute("0x0004", 0xFFFFFFFF, 4);  // a negative workbook value

    struct Case {
        const char* vlid;
        bool found;
        uint16_t port;
        uint16_t type;
        int errLines;
    };
    const std::vector<Case> cases = {
        {"0x0001", true, 7, 4, 0},      {"0x0002", true, 65535, 2, 0},  {"0X0001", false, 111, 222, 0},
        {"0x0099", false, 111, 222, 0}, {"0x0003", false, 111, 222, 1}, {"0x0004", false, 111, 222, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vlid);
        log.clear();
        uint16_t port = 111, type = 222;
        EXPECT_EQ(state().getPortAndPortType(c.vlid, port, type), c.found);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(log.count(std::string("] ERR: vlid[") + c.vlid + "] send port["), c.errLines) << log.text();
    }
}

}  // namespace
