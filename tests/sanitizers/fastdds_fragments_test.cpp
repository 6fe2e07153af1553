// Fast DDS reassembling fragmented samples (larger than a datagram) between
// two participants, reliable and best effort: under ThreadSanitizer the
// library's reassembly must raise no report that tsan.supp leaves through,
// since our readers of large samples go through the same path.
#include <gtest/gtest.h>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastrtps/xmlparser/XMLProfileManager.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/netns_guard.h"
#include "support/wait_until.h"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

namespace {

// 1u << 20 is 1048576 bytes, far more than one datagram holds, so every sample the writer sends
// has to be split into fragments and put back together by the reader; the listener counts only
// samples of exactly this size, so a sample that comes back short does not count.
constexpr uint32_t kSampleBytes = 1u << 20;

// The sample type: one run of bytes whose size alone is checked on arrival.
struct Blob {
    std::vector<uint8_t> bytes;
};

// Encapsulation header, length, bytes.
class BlobType : public TopicDataType {
public:
    // The 8 added to m_typeSize is the 4-byte header plus the 4-byte length that serialize puts
    // before the bytes, so a full blob needs 1048584 bytes of payload; the name set here is the
    // one the test passes to create_topic, and the topic is keyless, matching getKey below.
    BlobType() {
        setName("FragmentBlob");
        m_typeSize = kSampleBytes + 8;
        m_isGetKeyDefined = false;
    }
    // The layout is a 4-byte header, then the byte count in host byte order, then the bytes. It
    // fails instead of writing when the count plus the 8-byte prefix exceeds payload->max_size.
    bool serialize(void* data, SerializedPayload_t* payload) override {
        const auto& b = static_cast<Blob*>(data)->bytes;
        const auto n = static_cast<uint32_t>(b.size());
        if (n + 8 > payload->max_size) return false;
        const uint8_t header[4] = {0, 1, 0, 0};
        std::memcpy(payload->data, header, 4);
        std::memcpy(payload->data + 4, &n, 4);
        std::memcpy(payload->data + 8, b.data(), n);
        payload->length = n + 8;
        return true;
    }
    // Rejects a payload shorter than the 8-byte prefix, or one whose stored count exceeds what
    // follows it; testing length < 8 first keeps length - 8 from wrapping. The count is read in
    // host byte order, as serialize wrote it.
    bool deserialize(SerializedPayload_t* payload, void* data) override {
        uint32_t n = 0;
        if (payload->length < 8) return false;
        std::memcpy(&n, payload->data + 4, 4);
        if (n > payload->length - 8) return false;
        static_cast<Blob*>(data)->bytes.assign(payload->data + 8, payload->data + 8 + n);
        return true;
    }
    // Gives the same size serialize writes, bytes.size() + 8; the lambda holds the data pointer,
    // so it is only good while that sample lives.
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
        return [data]() { return static_cast<uint32_t>(static_cast<Blob*>(data)->bytes.size() + 8); };
    }
    void* createData() override { return new Blob(); }
    void deleteData(void* data) override { delete static_cast<Blob*>(data); }
    bool getKey(void*, InstanceHandle_t*, bool) override { return false; }
};

// Runs on a library thread while the test thread polls received, which is why received is atomic.
// Each callback takes samples until take_next_sample stops returning OK, so samples that came in
// together are all counted; samples with valid_data false are skipped.
class Counter : public DataReaderListener {
public:
    void on_data_available(DataReader* reader) override {
        Blob b;
        SampleInfo info;
        while (reader->take_next_sample(&b, &info) == ReturnCode_t::RETCODE_OK)
            if (info.valid_data && b.bytes.size() == kSampleBytes) ++received;
    }
    std::atomic<int> received{0};
};

// name becomes the test-name suffix (Reliable, BestEffort) through the generator given to
// INSTANTIATE_TEST_SUITE_P.
struct Case {
    const char* name;
    ReliabilityQosPolicyKind reliability;
};

class FastDdsFragments : public ::testing::TestWithParam<Case> {
protected:
    // The setting is applied here, before the test body creates either participant.
    void SetUp() override {
        // Through the transports, as between processes, not handed over in memory.
        eprosima::fastrtps::LibrarySettingsAttributes settings;
        settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
        eprosima::fastrtps::xmlparser::XMLProfileManager::library_settings(settings);
    }
    // Skips a participant left null by a failed test, and removes each participant's entities
    // before the participant itself.
    void TearDown() override {
        auto* factory = DomainParticipantFactory::get_instance();
        for (DomainParticipant* p : {writerSide, readerSide}) {
            if (p == nullptr) continue;
            p->delete_contained_entities();
            factory->delete_participant(p);
        }
    }
    DomainParticipant* writerSide = nullptr;
    DomainParticipant* readerSide = nullptr;
    Counter counter;  // outlives the reader it listens to
};

TEST_P(FastDdsFragments, MegabyteSamplesArriveWhole) {
    REQUIRE_PRIVATE_NETWORK();
    auto* factory = DomainParticipantFactory::get_instance();
    // Two participants in the same process and domain 0; with intraprocess delivery off, samples
    // pass between them through the transports.
    writerSide = factory->create_participant(0, PARTICIPANT_QOS_DEFAULT);
    readerSide = factory->create_participant(0, PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(writerSide, nullptr);
    ASSERT_NE(readerSide, nullptr);
    // Each side registers its own BlobType under "FragmentBlob", the type name both topics use.
    TypeSupport writerType(new BlobType());
    TypeSupport readerType(new BlobType());
    ASSERT_EQ(writerType.register_type(writerSide), ReturnCode_t::RETCODE_OK);
    ASSERT_EQ(readerType.register_type(readerSide), ReturnCode_t::RETCODE_OK);
    Topic* writerTopic = writerSide->create_topic("fragment_blob", "FragmentBlob", TOPIC_QOS_DEFAULT);
    Topic* readerTopic = readerSide->create_topic("fragment_blob", "FragmentBlob", TOPIC_QOS_DEFAULT);

    DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
    wqos.reliability().kind = GetParam().reliability;
    wqos.history().kind = KEEP_ALL_HISTORY_QOS;  // a reliable writer then keeps every sample until acknowledged
    DataWriter* writer = writerSide->create_publisher(PUBLISHER_QOS_DEFAULT)->create_datawriter(writerTopic, wqos);
    DataReaderQos rqos = DATAREADER_QOS_DEFAULT;
    rqos.reliability().kind = GetParam().reliability;
    // Keep-all on the reader too, so received samples stay queued until the listener takes them.
    rqos.history().kind = KEEP_ALL_HISTORY_QOS;
    DataReader* reader =
        readerSide->create_subscriber(SUBSCRIBER_QOS_DEFAULT)->create_datareader(readerTopic, rqos, &counter);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    // Writing starts only once the writer counts at least one matched reader; otherwise the first
    // samples could go out before the reader is matched.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            PublicationMatchedStatus st;
            writer->get_publication_matched_status(st);
            return st.current_count > 0;
        },
        std::chrono::seconds(20)));

    Blob sample;
    // The fill value does not matter: only the size is checked on arrival.
    sample.bytes.assign(kSampleBytes, 0x5A);
    constexpr int kSamples = 10;
    // Ten samples 50 ms apart: about 10 MiB over half a second.
    for (int i = 0; i < kSamples; ++i) {
        EXPECT_TRUE(writer->write(&sample));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Best effort may lose fragments under load, but not every sample.
    const int expected = GetParam().reliability == RELIABLE_RELIABILITY_QOS ? kSamples : 1;
    EXPECT_TRUE(testsupport::waitUntil([&] { return counter.received.load() >= expected; },
                                       std::chrono::seconds(30)))
        << counter.received.load() << " of " << kSamples << " samples arrived";
}

// The two cases run the same test body, differing only in the reliability kind given to both
// writer and reader.
INSTANTIATE_TEST_SUITE_P(Readers, FastDdsFragments,
                         ::testing::Values(Case{"Reliable", RELIABLE_RELIABILITY_QOS},
                                           Case{"BestEffort", BEST_EFFORT_RELIABILITY_QOS}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
