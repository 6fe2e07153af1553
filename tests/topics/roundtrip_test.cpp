#include <gtest/gtest.h>

#include "topics/topic_payloads.h"
#include "topics/topic_samples.h"

using namespace topic_test;

namespace {

template <class Support>
class TopicRoundTrip : public ::testing::Test {};
TYPED_TEST_SUITE(TopicRoundTrip, AllTypeSupports, TypeName);

// Every type, filled and empty: what comes back writes the same bytes again, and the size
// provider covers what was written.
TYPED_TEST(TopicRoundTrip, FullAndEmptySamplesComeBackUnchanged) {
    using Data = typename TypeParam::type;
    for (const Data& sample : {topic_samples::full<Data>(), Data()}) {
        const Bytes wire = serialized<TypeParam>(sample);
        TypeParam support;
        EXPECT_LE(wire.size(), support.getSerializedSizeProvider(const_cast<Data*>(&sample))());

        Data back;
        ASSERT_TRUE(deserialized<TypeParam>(wire, back));
        EXPECT_EQ(serialized<TypeParam>(back), wire);
    }
}

// A sample object reused for a second, smaller sample holds nothing of the first.
TYPED_TEST(TopicRoundTrip, ReusedSampleTakesTheNewValuesOnly) {
    using Data = typename TypeParam::type;
    Data reused = topic_samples::full<Data>();
    ASSERT_TRUE(deserialized<TypeParam>(serialized<TypeParam>(Data()), reused));
    EXPECT_EQ(serialized<TypeParam>(reused), serialized<TypeParam>(Data()));
}

TYPED_TEST(TopicRoundTrip, CreateAndDeleteData) {
    TypeParam support;
    void* data = support.createData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(serialized<TypeParam>(*static_cast<typename TypeParam::type*>(data)),
              serialized<TypeParam>(typename TypeParam::type()));
    support.deleteData(data);
    support.deleteData(nullptr);
}

// The classes with equality compare whole samples, sequences and nested structs included.
TEST(TopicEquality, ComparesEveryMember) {
    const TTESchedule schedule = topic_samples::full<TTESchedule>();
    TTESchedule back;
    ASSERT_TRUE(deserialized<TTESchedulePubSubType>(serialized<TTESchedulePubSubType>(schedule), back));
    EXPECT_EQ(back, schedule);
    back.schedule_list()[3].recver_port_type(4);
    EXPECT_NE(back, schedule);

    const TTERcvRawMessageQueue queue = topic_samples::full<TTERcvRawMessageQueue>();
    TTERcvRawMessageQueue queueBack;
    ASSERT_TRUE(deserialized<TTERcvRawMessageQueuePubSubType>(
        serialized<TTERcvRawMessageQueuePubSubType>(queue), queueBack));
    EXPECT_EQ(queueBack, queue);
    queueBack.msgs()[2].data().fcs().back() ^= 1;
    EXPECT_NE(queueBack, queue);
}

}  // namespace
