#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "topics/topic_payloads.h"
#include "topics/topic_samples.h"

using namespace topic_test;

namespace {

// The payload is sized from m_typeSize, and its length shows what serialize wrote: the header 00
// 01 00 00, which marks little-endian CDR, plus four zero uint16 members, 12 bytes in all.
TEST(TopicEncoding, DefaultOrderIsEightZeroBytesAfterALittleEndianHeader) {
    TTEOrderDataPubSubType support;
    TTEOrderData order;
    Payload payload(support.m_typeSize);
    ASSERT_TRUE(support.serialize(&order, &payload));
    EXPECT_EQ(payload.length, 12u);
    EXPECT_EQ(payload.encapsulation, CDR_LE);
    expectBytes(bytesOf(payload), "00 01 00 00  00 00 00 00 00 00 00 00");
}

// An empty string is still sent as length 1 and one NUL, so the body is the zero index, then 01 00
// 00 00 and 00.
TEST(TopicEncoding, DefaultHeartBeatIsIndexThenAnEmptyString) {
    expectBytes(serialized<HeartBeatPubSubType>(HeartBeat()), "00 01 00 00  00 00 00 00  01 00 00 00  00");
}

// The state time takes 4 bytes and each element 32. For the first, the uint16s end at body offset
// 20, the ip length and NUL end at 25, and one pad puts port and present at 26..30. Two pads then
// align the device id to 32. 4 + 8 × 32 = 260.
TEST(TopicEncoding, DefaultCardStateCarriesEightElementsWithoutACount) {
    std::string pattern = "00 01 00 00  00 00 00 00";
    for (int i = 0; i < 8; ++i) {
        // eight uint16, empty ip, alignment, port and present, alignment, device id
        pattern +=
            " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  01 00 00 00 00 ??  00 00 00 00 ?? ??"
            "  00 00 00 00";
    }
    const Bytes wire = serialized<TTECardStatePubSubType>(TTECardState());
    EXPECT_EQ(wire.size(), 4u + 260u);
    expectBytes(wire, pattern);
}

TEST(TopicEncoding, MembersSitAtTheirAlignedOffsets) {
    TTECmdData cmd;
    cmd.data_len(0x0102);
    cmd.data_type(3);
    cmd.period(4);
    cmd.vlid("V1");
    // Three uint16s fill offsets 0..6 and two pads bring the vlid length to 8. "V1" and its NUL
    // end at 15, and one pad aligns the empty data_content to 16.
    expectBytes(serialized<TTECmdDataPubSubType>(cmd),
                "00 01 00 00  02 01 03 00 04 00 ?? ??  03 00 00 00 56 31 00 ??  01 00 00 00 00");

    TTELog log;
    log.tte_index(1);
    log.port(2);
    log.porttype(3);
    log.msg_len(4);
    log.data_time(0x05060708);
    log.msg("ab");
    expectBytes(serialized<TTELogPubSubType>(log),
                "00 01 00 00  01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 08 07 06 05"
                "  03 00 00 00 61 62 00");

    TTEMessage msg;
    msg.vlid("V");
    msg.tte_index(1);
    msg.msg({0xAA, 0xBB, 0xCC});
    msg.send_type(9);
    // msg_len stays 0 although msg holds three octets: the sequence carries its own count 03,
    // apart from msg_len. Two pads follow the vlid "V", and one pad after CC aligns send_type.
    expectBytes(serialized<TTEMessagePubSubType>(msg),
                "00 01 00 00  02 00 00 00 56 00 ?? ??  01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                "  03 00 00 00 AA BB CC ??  09 00 00 00");
}

// Fast DDS may take these two types' object image as their body, so the image must be it.
TEST(TopicEncoding, PlainTypesImageEqualsTheirBody) {
    const TTEServiceState state = topic_samples::full<TTEServiceState>();
    const Bytes stateWire = serialized<TTEServiceStatePubSubType>(state);
    ASSERT_EQ(stateWire.size(), 4u + sizeof(TTEServiceState));
    EXPECT_EQ(std::memcmp(&state, stateWire.data() + 4, sizeof state), 0);

    const TTEOrderData order = topic_samples::full<TTEOrderData>();
    const Bytes orderWire = serialized<TTEOrderDataPubSubType>(order);
    ASSERT_EQ(orderWire.size(), 4u + sizeof(TTEOrderData));
    EXPECT_EQ(std::memcmp(&order, orderWire.data() + 4, sizeof order), 0);
}

TEST(TopicEncoding, StringIsSentUpToAnEmbeddedNulButSizedInFull) {
    TTELog log;
    log.msg(std::string("ab\0cd", 5));
    // The size counts 20 bytes of uint32 members, the 4-byte length, all five characters and a
    // NUL, 30 in all.
    EXPECT_EQ(TTELog::getCdrSerializedSize(log), 20u + 4u + 5u + 1u);

    const Bytes wire = serialized<TTELogPubSubType>(log);
    // serialized() trims to payload.length, so this shows that writing stops at the embedded NUL,
    // 3 bytes short of the computed size.
    EXPECT_EQ(wire, Body().zeros(20).str("ab").payload());
    TTELog back;
    ASSERT_TRUE(deserialized<TTELogPubSubType>(wire, back));
    EXPECT_EQ(back.msg(), "ab");
}

TEST(TopicEncoding, ReceivedStringOfLengthZeroOrOneIsEmpty) {
    for (const Bytes& body : {Bytes{0, 0, 0, 0}, Bytes{1, 0, 0, 0, 0}}) {
        HeartBeat beat;
        // The string is preset so the test shows that both bodies clear it. The first body is a
        // zero length with no characters; the second is length 1 with only its NUL.
        beat.message("earlier");
        ASSERT_TRUE(deserialized<HeartBeatPubSubType>(Body().u32(7).raw(body).payload(), beat));
        EXPECT_EQ(beat.index(), 7u);
        EXPECT_EQ(beat.message(), "");
    }
}

// A count that the bytes left cannot hold fails before the sequence is touched.
TEST(TopicEncoding, OverLongCountsFailWithoutTouchingTheSequence) {
    struct Case {
        const char* name;
        Bytes payload;
        std::function<bool(const Bytes&)> readKeepsSequence;
    };
    // Each checker starts from a filled sample and passes only if deserialize fails and the
    // sequence still equals the copy taken before. The queue and raw-data checkers compare the
    // whole object.
    auto sampleData = [](const Bytes& wire) {
        TTESampleData d = topic_samples::full<TTESampleData>();
        const TTESampleData before = d;
        return !deserialized<TTESampleDataPubSubType>(wire, d) && d.data_list() == before.data_list();
    };
    auto schedule = [](const Bytes& wire) {
        TTESchedule d = topic_samples::full<TTESchedule>();
        const TTESchedule before = d;
        return !deserialized<TTESchedulePubSubType>(wire, d) && d.schedule_list() == before.schedule_list();
    };
    auto queue = [](const Bytes& wire) {
        TTERcvRawMessageQueue d = topic_samples::full<TTERcvRawMessageQueue>();
        const TTERcvRawMessageQueue before = d;
        return !deserialized<TTERcvRawMessageQueuePubSubType>(wire, d) && d == before;
    };
    auto message = [](const Bytes& wire) {
        TTEMessage d = topic_samples::full<TTEMessage>();
        const BinaryData before = d.msg();
        return !deserialized<TTEMessagePubSubType>(wire, d) && d.msg() == before;
    };
    auto rawData = [](const Bytes& wire) {
        TTERcvRawData d = topic_samples::full<TTERcvRawData>();
        const TTERcvRawData before = d;
        return !deserialized<TTERcvRawDataPubSubType>(wire, d) && d == before;
    };
    // Each payload gives the members before the sequence, then a count too big for what follows.
    // The message case sends 11 octets after the vlid and four uint32s with only 10 bytes left.
    const Case cases[] = {
        {"largest count", Body().u32(1).u32(0xFFFFFFFF).zeros(4).payload(), sampleData},
        // 100 routes cannot fit in 200 bytes, though 100 bytes could
        {"count within the bytes but not the elements", Body().u32(100).u32(100).zeros(200).payload(),
         schedule},
        // two frames need at least 128 bytes
        {"count one byte past its smallest elements", Body().u32(2).zeros(2 * 64 - 1).payload(), queue},
        {"octets past the end", Body().str("V").u32(1).u32(2).u32(3).u32(4).u32(11).zeros(10).payload(),
         message},
        {"octet count only", Body().u32(0x7FFFFFFF).payload(), rawData},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.readKeepsSequence(c.payload)) << c.name;
}

// The alignment argument is the starting offset. From 2, TTECardStateElement's uint16s end at 18,
// and two pads before the ip length give 286. TTECmdData returns 528 from any start.
TEST(TopicEncoding, MaximaFollowTheMembers) {
    struct Case {
        const char* name;
        size_t (*maxSize)(size_t);
        size_t alignment;
        size_t expected;
    };
    // TTECmdData's 528 is three uint16s, two pads and two strings of 4 + 256. TTESampleData's
    // 52808 is 8 bytes before the elements plus 100 × 528.
    const Case cases[] = {
        {"TTECmdData", &TTECmdData::getMaxCdrSerializedSize, 0, 528},
        {"TTEVideoData", &TTEVideoData::getMaxCdrSerializedSize, 0, 528},
        {"TTEOrderData", &TTEOrderData::getMaxCdrSerializedSize, 0, 8},
        {"TTESampleElement", &TTESampleElement::getMaxCdrSerializedSize, 0, 528},
        {"TTESampleData", &TTESampleData::getMaxCdrSerializedSize, 0, 52808},
        {"TTETTElement", &TTETTElement::getMaxCdrSerializedSize, 0, 528},
        {"TTETTData", &TTETTData::getMaxCdrSerializedSize, 0, 52808},
        {"TTEScheduleElement", &TTEScheduleElement::getMaxCdrSerializedSize, 0, 2876},
        {"TTESchedule", &TTESchedule::getMaxCdrSerializedSize, 0, 287608},
        {"TTEMessage", &TTEMessage::getMaxCdrSerializedSize, 0, 384},
        {"HeartBeat", &HeartBeat::getMaxCdrSerializedSize, 0, 264},
        {"TTECardStateElement", &TTECardStateElement::getMaxCdrSerializedSize, 0, 284},
        {"TTECardState", &TTECardState::getMaxCdrSerializedSize, 0, 2276},
        {"TTEServiceState", &TTEServiceState::getMaxCdrSerializedSize, 0, 16},
        {"TTELog", &TTELog::getMaxCdrSerializedSize, 0, 280},
        {"TTERcvRawData", &TTERcvRawData::getMaxCdrSerializedSize, 0, 104},
        {"TTEFrame", &TTEFrame::getMaxCdrSerializedSize, 0, 200},
        {"TTERcvRawMessage", &TTERcvRawMessage::getMaxCdrSerializedSize, 0, 488},
        {"TTERcvRawMessageQueue", &TTERcvRawMessageQueue::getMaxCdrSerializedSize, 0, 48804},
        // walked from the alignment given
        {"TTECardStateElement", &TTECardStateElement::getMaxCdrSerializedSize, 2, 286},
        // fixed whatever the alignment
        {"TTECmdData", &TTECmdData::getMaxCdrSerializedSize, 1, 528},
        {"TTECmdData", &TTECmdData::getMaxCdrSerializedSize, 2, 528},
        {"TTECmdData", &TTECmdData::getMaxCdrSerializedSize, 7, 528},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.maxSize(c.alignment), c.expected) << c.name << " from alignment " << c.alignment;
    }
}

// TTECardStateElement hands back the alignment it is given, here 3; TTEMessage and TTECmdData
// return 0 whatever it is.
TEST(TopicEncoding, KeyMaximaOfTheTwoPatterns) {
    EXPECT_EQ(TTECardStateElement::getKeyMaxCdrSerializedSize(3), 3u);
    EXPECT_EQ(TTEMessage::getKeyMaxCdrSerializedSize(0), 0u);
    EXPECT_EQ(TTECmdData::getKeyMaxCdrSerializedSize(3), 0u);
    EXPECT_FALSE(TTECardState::isKeyDefined());
    EXPECT_FALSE(HeartBeat::isKeyDefined());
}

TEST(TopicEncoding, SizeFollowsTheRunningAlignment) {
    const TTECardStateElement element = topic_samples::full<TTECardStateElement>();  // ip "10.0.0.0"
    // 16 + (4 + 9) + 1 alignment + 4 + 2 alignment + 4
    EXPECT_EQ(TTECardStateElement::getCdrSerializedSize(element, 0), 40u);
    // from 2: 16 + 2 alignment + (4 + 9) + 1 alignment + 4 + 2 alignment + 4
    EXPECT_EQ(TTECardStateElement::getCdrSerializedSize(element, 2), 42u);
}

}  // namespace
