/*
 * Sends one filled sample of each type support through a real Fast DDS participant on domain 0 and
 * checks that the reader gets back the same bytes. The participant, publisher and subscriber are
 * created once per suite and torn down with everything they contain. For each type, exchange
 * registers the type on its own topic, waits until a reliable writer matches a reliable reader,
 * writes, takes, compares, and deletes reader, writer and topic.
 */
#include <gtest/gtest.h>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "support/netns_guard.h"
#include "support/wait_until.h"
#include "topics/topic_payloads.h"
#include "topics/topic_samples.h"

using namespace eprosima::fastdds::dds;
using namespace topic_test;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

// One participant on domain 0 for the whole suite; each type gets a topic, a writer and a reader.
class DdsExchange : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        s_participant =
            DomainParticipantFactory::get_instance()->create_participant(0, PARTICIPANT_QOS_DEFAULT);
        // On failure publisher and subscriber stay null, and SetUp's assertions fail each test.
        if (s_participant == nullptr) return;
        s_publisher = s_participant->create_publisher(PUBLISHER_QOS_DEFAULT);
        s_subscriber = s_participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    }

    static void TearDownTestSuite() {
        if (s_participant == nullptr) return;
        // Fast DDS refuses to delete a participant that still holds entities, so they go first.
        s_participant->delete_contained_entities();
        DomainParticipantFactory::get_instance()->delete_participant(s_participant);
        s_participant = nullptr;
    }

protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        ASSERT_NE(s_participant, nullptr);
        ASSERT_NE(s_publisher, nullptr);
        ASSERT_NE(s_subscriber, nullptr);
    }

    // Writes `sample` on a topic of its own and returns the bytes of what the reader took.
    template <class Support>
    void exchange(const typename Support::type& sample) {
        TypeSupport type(new Support());
        ASSERT_EQ(type.register_type(s_participant), ReturnCode_t::RETCODE_OK);
        const std::string name = std::string("kalvor_test_") + type.get_type_name();
        Topic* topic = s_participant->create_topic(name, type.get_type_name(), TOPIC_QOS_DEFAULT);
        ASSERT_NE(topic, nullptr);

        DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
        // The reader defaults to best effort; reliable on both ends gets a lost sample resent.
        wqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        DataReaderQos rqos = DATAREADER_QOS_DEFAULT;
        rqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        DataWriter* writer = s_publisher->create_datawriter(topic, wqos);
        DataReader* reader = s_subscriber->create_datareader(topic, rqos);
        ASSERT_NE(writer, nullptr);
        ASSERT_NE(reader, nullptr);

        PublicationMatchedStatus matched;
        // Writing before discovery matches the reader could send the sample to no one.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return writer->get_publication_matched_status(matched) == ReturnCode_t::RETCODE_OK &&
                   matched.current_count > 0;
        }));
        ASSERT_TRUE(writer->write(const_cast<typename Support::type*>(&sample)));

        typename Support::type received;
        SampleInfo info;
        // A take can succeed with valid_data false for a state change, so the wait runs until real
        // data arrives.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return reader->take_next_sample(&received, &info) == ReturnCode_t::RETCODE_OK && info.valid_data;
        }));
        // Comparing bytes works for every type, including those without operator==.
        EXPECT_EQ(serialized<Support>(received), serialized<Support>(sample));

        // An earlier ASSERT skips this cleanup; delete_contained_entities in suite teardown
        // removes what is left.
        s_subscriber->delete_datareader(reader);
        s_publisher->delete_datawriter(writer);
        s_participant->delete_topic(topic);
    }

    static DomainParticipant* s_participant;
    static Publisher* s_publisher;
    static Subscriber* s_subscriber;
};

DomainParticipant* DdsExchange::s_participant = nullptr;
Publisher* DdsExchange::s_publisher = nullptr;
Subscriber* DdsExchange::s_subscriber = nullptr;

template <class Support>
class DdsExchangeOf : public DdsExchange {};
TYPED_TEST_SUITE(DdsExchangeOf, AllTypeSupports, TypeName);

TYPED_TEST(DdsExchangeOf, WriterAndReaderShareASample) {
    // The fixture is a template, so its member needs this->, and exchange, a member template,
    // needs the template keyword.
    this->template exchange<TypeParam>(topic_samples::full<typename TypeParam::type>());
}

}  // namespace
