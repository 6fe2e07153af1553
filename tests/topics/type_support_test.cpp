/*
 * Runs every topic type support in AllTypeSupports through the same typed checks: its registered
 * name, size and kind, key handling, truncated payloads and a payload one byte too small. Plain
 * tests then pin down single types: big-endian reads, which encapsulation headers are accepted,
 * short, empty and null payloads, the size provider and construct_sample. The registrations table
 * is the expected answer for each registered name. Body builds wire bytes field by field, and
 * serialized, deserialized and payloadOf move samples between Bytes and Payload.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "topics/topic_payloads.h"
#include "topics/topic_samples.h"

using namespace topic_test;
using eprosima::fastrtps::rtps::InstanceHandle_t;

namespace {

// The fixture holds nothing; TYPED_TEST_SUITE instantiates each typed test once per type in
// AllTypeSupports, and TypeName names each instance.
template <class Support>
class TypeSupportOf : public ::testing::Test {};
TYPED_TEST_SUITE(TypeSupportOf, AllTypeSupports, TypeName);

// typeSize is the value m_typeSize must equal. plain is the expected result of both is_bounded and
// is_plain, and only TTEOrderData and TTEServiceState have it set.
struct Registration {
    uint32_t typeSize;
    bool plain;
};

// A function-local static built on first use and shared by all instances; a registered name absent
// from it fails the registration test rather than being skipped.
const std::map<std::string, Registration>& registrations() {
    static const std::map<std::string, Registration> table = {
        {"TTECmdData", {532, false}},
        {"TTEVideoData", {532, false}},
        {"TTEOrderData", {12, true}},
        {"TTESampleElement", {532, false}},
        {"TTESampleData", {52812, false}},
        {"TTETTElement", {532, false}},
        {"TTETTData", {52812, false}},
        {"TTEScheduleElement", {2880, false}},
        {"TTESchedule", {287612, false}},
        {"TTEMessage", {388, false}},
        {"HeartBeat", {268, false}},
        {"TTECardStateElement", {288, false}},
        {"TTECardState", {2280, false}},
        {"TTEServiceState", {20, true}},
        {"TTELog", {284, false}},
        {"TTERcvRawData", {108, false}},
        {"TTEFrame", {204, false}},
        {"TTERcvRawMessage", {492, false}},
        {"TTERcvRawMessageQueue", {48808, false}},
    };
    return table;
}

TYPED_TEST(TypeSupportOf, RegistersItsNameSizeAndKind) {
    TypeParam support;
    // The lookup uses getName, so a key must match the registered name exactly; the ASSERT ends
    // the test before end() would be dereferenced.
    const auto it = registrations().find(support.getName());
    ASSERT_NE(it, registrations().end()) << support.getName();
    EXPECT_EQ(support.m_typeSize, it->second.typeSize);
    // No type in the table defines a key.
    EXPECT_FALSE(support.m_isGetKeyDefined);
    EXPECT_EQ(support.is_bounded(), it->second.plain);
    EXPECT_EQ(support.is_plain(), it->second.plain);
}

TYPED_TEST(TypeSupportOf, GetKeyLeavesTheHandleAlone) {
    TypeParam support;
    typename TypeParam::type sample = topic_samples::full<typename TypeParam::type>();
    InstanceHandle_t handle;
    // Distinct bytes 0xA0 to 0xAF make any write to the handle show up in the comparison, instead
    // of relying on a default value.
    for (size_t i = 0; i < 16; ++i) handle.value[i] = static_cast<uint8_t>(0xA0 + i);
    const InstanceHandle_t before = handle;
    EXPECT_FALSE(support.getKey(&sample, &handle, false));
    EXPECT_FALSE(support.getKey(&sample, &handle, true));
    EXPECT_EQ(handle, before);
}

// Every cut of a sample's payload fails cleanly, whatever member it cuts through.
TYPED_TEST(TypeSupportOf, EveryTruncatedPayloadIsRefused) {
    using Data = typename TypeParam::type;
    const Bytes wire = serialized<TypeParam>(topic_samples::full<Data>());
    // Wires under 3000 bytes get a step of 1, so every length is tried; for a 300000-byte wire the
    // step is 200, about 1500 reads.
    const size_t step = std::max<size_t>(1, wire.size() / 1500);
    // Near the end the increment drops to 1. For 3000 bytes and step 2 the lengths run 0, 2, …,
    // 2996, 2998, 2999, so the last cuts are all tried, and every length is at least one byte
    // short.
    for (size_t length = 0; length < wire.size(); length += (length + step < wire.size() ? step : 1)) {
        Data sample;
        ASSERT_FALSE(deserialized<TypeParam>(Bytes(wire.begin(), wire.begin() + length), sample))
            << "length " << length << " of " << wire.size();
    }
}

TYPED_TEST(TypeSupportOf, SerializeIntoAPayloadOneByteShortFails) {
    using Data = typename TypeParam::type;
    Data sample = topic_samples::full<Data>();
    const Bytes wire = serialized<TypeParam>(sample);
    TypeParam support;
    // The capacity is one byte less than the serialized size. A length of 3 is preset so that the
    // final check shows a failed serialize leaves length unchanged.
    Payload payload(static_cast<uint32_t>(wire.size() - 1));
    payload.length = 3;
    EXPECT_FALSE(support.serialize(&sample, &payload));
    EXPECT_EQ(payload.length, 3u);
}

// Even a default TTECardState is expected not to fit in 100 bytes, and the failure leaves the
// fresh payload's length at 0.
TEST(TypeSupport, CardStateDoesNotFitInAHundredBytes) {
    TTECardStatePubSubType support;
    TTECardState state;
    Payload payload(100);
    EXPECT_FALSE(support.serialize(&state, &payload));
    EXPECT_EQ(payload.length, 0u);
}

TEST(TypeSupport, BigEndianPayloadsAreSwappedOnRead) {
    TTEServiceState state;
    // The fields follow TTEServiceState's member order, 16 bytes in all. 0xFFFFFFF0 has four
    // different bytes, so a missed or partial swap would show.
    Payload payload = payloadOf(Body(true).u32(42).u16(5).u16(2).u32(17).u32(0xFFFFFFF0).payload());
    TTEServiceStatePubSubType support;
    ASSERT_TRUE(support.deserialize(&payload, &state));
    // The encapsulation read from the header is stored back into the payload.
    EXPECT_EQ(payload.encapsulation, CDR_BE);
    EXPECT_EQ(state.tte_time(), 42u);
    EXPECT_EQ(state.state(), 5);
    EXPECT_EQ(state.work_mode(), 2);
    EXPECT_EQ(state.recv_queue_number(), 17u);
    EXPECT_EQ(state.send_queue_number(), 0xFFFFFFF0u);

    // Strings and sequences of structs too.
    TTESampleData data;
    // number is 2 while the sequence count is 1, so the list length comes from the sequence's own
    // count, not from number.
    const Bytes big = Body(true).u32(2).u32(1).str("VL").u16(3).u16(4).u16(5).str("xyz").payload();
    ASSERT_TRUE(deserialized<TTESampleDataPubSubType>(big, data));
    EXPECT_EQ(data.number(), 2u);
    ASSERT_EQ(data.data_list().size(), 1u);
    TTESampleElement expected;
    expected.vlid("VL");
    expected.data_len(3);
    expected.data_type(4);
    expected.period(5);
    expected.data("xyz");
    EXPECT_EQ(data.data_list()[0], expected);

    // The same sample read from little-endian bytes sets the little-endian encapsulation.
    Payload little = payloadOf(serialized<TTEServiceStatePubSubType>(state));
    // Presetting CDR_BE shows that deserialize overwrites the encapsulation from the header.
    little.encapsulation = CDR_BE;
    ASSERT_TRUE(support.deserialize(&little, &state));
    EXPECT_EQ(little.encapsulation, CDR_LE);
}

// In each header the first two bytes select the representation and the last two are options. Only
// representations 0x0000 and 0x0001 are accepted, and the options are ignored.
TEST(TypeSupport, OnlyPlainCdrHeadersAreAccepted) {
    const Bytes body = Body().u32(7).str("hb").bytes();
    struct Case {
        const char* name;
        Bytes header;
        bool accepted;
    };
    const Case cases[] = {
        {"CDR_BE", {0x00, 0x00, 0x00, 0x00}, true},      {"CDR_LE", {0x00, 0x01, 0x00, 0x00}, true},
        {"options set", {0x00, 0x01, 0x12, 0x34}, true}, {"PL_CDR_BE", {0x00, 0x02, 0x00, 0x00}, false},
        {"PL_CDR_LE", {0x00, 0x03, 0x00, 0x00}, false},  {"CDR2_LE", {0x00, 0x11, 0x00, 0x00}, false},
        {"XML", {0x00, 0x04, 0x00, 0x00}, false},        {"first byte set", {0x01, 0x01, 0x00, 0x00}, false},
    };
    for (const Case& c : cases) {
        Bytes wire = c.header;
        wire.insert(wire.end(), body.begin(), body.end());
        // The case's header is dropped here; the whole wire becomes Body's own big-endian payload,
        // which carries its own header.
        if (c.header[1] == 0x00) {  // a big-endian body for the big-endian header
            wire = Body(true).u32(7).str("hb").payload();
        }
        HeartBeat beat;
        EXPECT_EQ(deserialized<HeartBeatPubSubType>(wire, beat), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(beat.index(), 7u) << c.name;
            EXPECT_EQ(beat.message(), "hb") << c.name;
        }
    }
}

// Lengths 0, 1 and 3 are shorter than the header, 4 is a header with no body, and 11 is a header
// plus 7 body bytes, one short of TTEOrderData's 8.
TEST(TypeSupport, ShortOrMissingPayloadsAreRefused) {
    TTEOrderDataPubSubType support;
    TTEOrderData order;
    for (const Bytes& wire : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x01, 0x00}, Bytes{0x00, 0x01, 0x00, 0x00},
                              Bytes{0x00, 0x01, 0x00, 0x00, 1, 0, 2, 0, 3, 0, 4}}) {
        EXPECT_FALSE(deserialized<TTEOrderDataPubSubType>(wire, order)) << wire.size() << " bytes";
    }
    // A default Payload, a null payload and a null output payload are each refused.
    Payload empty;
    EXPECT_FALSE(support.deserialize(&empty, &order));
    EXPECT_FALSE(support.deserialize(nullptr, &order));
    EXPECT_FALSE(support.serialize(&order, nullptr));
}

TEST(TypeSupport, MessageCutInsideItsBytesIsRefused) {
    const Bytes wire = serialized<TTEMessagePubSubType>(topic_samples::full<TTEMessage>());
    TTEMessage msg;
    // header, vlid (4 + 7, one alignment byte), four uint32, count, then 1000 bytes of msg
    EXPECT_FALSE(
        deserialized<TTEMessagePubSubType>(Bytes(wire.begin(), wire.begin() + 4 + 12 + 16 + 4 + 500), msg));
    // The full wire is accepted, so the refusal above comes from the cut alone.
    EXPECT_TRUE(deserialized<TTEMessagePubSubType>(wire, msg));
}

TEST(TypeSupport, SizeProviderReadsTheSampleWhenCalled) {
    HeartBeatPubSubType support;
    HeartBeat beat;
    // The provider keeps a pointer to beat and sizes it at each call: 13 before and 30 after, the
    // 17 added bytes being the length of "service_heartbeat".
    const std::function<uint32_t()> size = support.getSerializedSizeProvider(&beat);
    EXPECT_EQ(size(), 13u);
    beat.message("service_heartbeat");
    EXPECT_EQ(size(), 30u);
}

TEST(TypeSupport, ConstructSampleOnlyForThePlainTypes) {
    // alignas(8) lets the buffer be read through reinterpret_cast as either type. The 0xA5 fill
    // means the zero-byte results prove construct_sample set every field.
    alignas(8) unsigned char memory[64];
    std::memset(memory, 0xA5, sizeof memory);
    ASSERT_TRUE(TTEServiceStatePubSubType().construct_sample(memory));
    const TTEServiceState& state = *reinterpret_cast<TTEServiceState*>(memory);
    EXPECT_EQ(serialized<TTEServiceStatePubSubType>(state), Body().zeros(16).payload());

    std::memset(memory, 0xA5, sizeof memory);
    ASSERT_TRUE(TTEOrderDataPubSubType().construct_sample(memory));
    EXPECT_EQ(serialized<TTEOrderDataPubSubType>(*reinterpret_cast<TTEOrderData*>(memory)),
              Body().zeros(8).payload());

    std::memset(memory, 0xA5, sizeof memory);
    // HeartBeat is not plain: construct_sample refuses it and leaves every byte at 0xA5.
    EXPECT_FALSE(HeartBeatPubSubType().construct_sample(memory));
    EXPECT_TRUE(std::all_of(std::begin(memory), std::end(memory), [](unsigned char b) { return b == 0xA5; }));
}

}  // namespace
