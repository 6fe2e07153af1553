// The DDS input side: samples on the input topics become application messages
// on the application-to-card queue, one each, in order per writer.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QQueue>
#include <QSemaphore>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>

#include "com/QueueBounds.h"
#include "com/log.h"
#include "control/BaseFlowState.h"
#include "control/MsgFlowControl.h"
#include "dds/HeartBeatPubSubTypes.h"
#include "dds/TTEMsgSubscriber.h"
#include "protocol/TTECmdDataPubSubTypes.h"
#include "protocol/TTEMessagePubSubTypes.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "protocol/TTESampleDataPubSubTypes.h"
#include "protocol/TTESchedulePubSubTypes.h"
#include "protocol/TTETTDataPubSubTypes.h"
#include "protocol/TTEVideoDataPubSubTypes.h"
#include "protocol/protocol.h"
#include "protocol/queue_codec.h"
#include "support/netns_guard.h"
#include "support/wait_until.h"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;
using testsupport::waitUntil;
using namespace std::chrono_literals;

namespace {

// The application-to-card queue trio, as the service object holds it.
struct AppQueue {
    QQueue<QByteArray> queue;
    QMutex mutex;
    QSemaphore sem;

    int size() {
        QMutexLocker lock(&mutex);
        return queue.size();
    }
    // Waits for at least n entries and takes every entry out.
    std::vector<QByteArray> take(int n, std::chrono::milliseconds timeout = 10s) {
        waitUntil([&] { return size() >= n; }, timeout);
        QMutexLocker lock(&mutex);
        std::vector<QByteArray> out(queue.begin(), queue.end());
        queue.clear();
        return out;
    }
};

struct AppMessage {
    quint32 type = 0;
    quint32 len = 0;
    QByteArray body;
};

AppMessage split(const QByteArray& entry) {
    AppMessage m;
    QDataStream in(entry);
    in >> m.type >> m.len;
    m.body = entry.mid(8);
    return m;
}

// Log lines go to a file of this process; tests read what was written since
// they began.
class LogTail {
public:
    LogTail() : m_from(fileSize()) {}
    std::string text() const {
        common::Logger::Instance()->Flush();  // the library writes on a thread of its own
        std::ifstream f(path(), std::ios::binary);
        f.seekg(static_cast<std::streamoff>(m_from));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

    static std::string path() {
        static QTemporaryDir* dir = [] {
            auto* d = new QTemporaryDir();  // outlives every logging thread
            common::Logger::Instance()->Init((d->path() + "/log/subscriber").toUtf8().constData(), 2, 0, 0);
            return d;
        }();
        return (dir->path() + "/log/subscriber.log").toStdString();
    }

private:
    static size_t fileSize() {
        common::Logger::Instance()->Flush();
        std::ifstream f(path(), std::ios::binary | std::ios::ate);
        return f ? static_cast<size_t>(f.tellg()) : 0;
    }
    size_t m_from;
};

// Standard output redirected into a file that can be read at any time.
class StdoutCapture {
public:
    StdoutCapture() {
        std::cout.flush();
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        m_file = std::tmpfile();
        dup2(fileno(m_file), STDOUT_FILENO);
    }
    // Hands what was captured on to the real output, failure reports included.
    ~StdoutCapture() {
        std::cout.flush();
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        const std::string captured = text();
        std::fclose(m_file);
        std::fwrite(captured.data(), 1, captured.size(), stdout);
        std::fflush(stdout);
    }
    std::string text() const {
        std::string out;
        char buf[4096];
        off_t at = 0;
        ssize_t n;
        while ((n = pread(fileno(m_file), buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    int m_saved = -1;
    FILE* m_file = nullptr;
};

QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

TTEMessage makeMessage(uint32_t card, uint32_t port, uint32_t porttype, std::vector<uint8_t> payload,
                       const std::string& vlid) {
    TTEMessage m;
    m.tte_index(card);
    m.port(port);
    m.porttype(porttype);
    m.msg_len(static_cast<uint32_t>(payload.size()));
    m.msg(std::move(payload));
    m.send_type(1);
    m.vlid(vlid);
    return m;
}

// ---------------------------------------------------------------------------
// The writers called directly, as the exported class calls them.

class ListenerAppend : public ::testing::Test {
protected:
    void SetUp() override {
        LogTail::path();
        order.SetRecvFromAppParam(&q.queue, &q.mutex, &q.sem);
        msg.SetRecvFromAppParam(&q.queue, &q.mutex, &q.sem);
        cmd.SetRecvFromAppParam(&q.queue, &q.mutex, &q.sem);
    }
    AppQueue q;
    SubListenerTTEOrder order;
    SubListenerTTEMessage msg;
    SubListenerTTECmd cmd;
};

TEST_F(ListenerAppend, StartOrderIsSixteenBytesAndOnePermit) {
    TTEOrderData o;
    o.cmd(TTE_ORDER_START);
    order.add_order_data(o);
    const auto entries = q.take(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], hex("00000006 00000004 0003 0000 0000 0000"));
    EXPECT_EQ(q.sem.available(), 1);
}

TEST_F(ListenerAppend, MessageLengthWordIsTheBodyLength) {
    TTEMessage m = makeMessage(1, 5, 1, {0x61, 0x62, 0x63}, "0x001A");
    ASSERT_TRUE(msg.add_message_data(m));
    const auto entries = q.take(1);
    ASSERT_EQ(entries.size(), 1u);
    // 8 + (4 + 3) + 2 + (4 + 12) = 33 body bytes.
    EXPECT_EQ(entries[0], hex("00000007 00000021"
                              "0001 0005 0001 0003 00000003 616263 0001"
                              "0000000c 0030 0078 0030 0030 0031 0041"));
}

// A card cannot send a frame without payload: an empty one is refused and
// counted, on the host's path as on the topic's.
TEST_F(ListenerAppend, EmptyPayloadIsRefusedAndCounted) {
    LogTail log;
    for (int i = 0; i < 3; ++i) {
        TTEMessage m = makeMessage(2, 256, 4, {}, "0x0007");
        EXPECT_FALSE(msg.add_message_data(m));
    }
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.sem.available(), 0);
    EXPECT_EQ(msg.emptyRefused(), 3u);
    EXPECT_TRUE(
        log.has("ERR: TTE Message refused: empty payload, tte_index[2], port[256], porttype[4], "
                "vlid[0x0007] (3 refused in all)"))
        << log.text();
}

TEST_F(ListenerAppend, EmptyTextsAreEmptyNotNull) {
    TTEMessage m = makeMessage(2, 256, 4, {0x61}, "");
    ASSERT_TRUE(msg.add_message_data(m));
    TTECmdData c;
    c.data_len(5);
    c.data_type(7);
    c.period(10);
    c.vlid("");
    c.data_content(std::string("ab\0cd", 5));  // only the text before the NUL is meant
    cmd.add_cmd_data(c);
    const auto entries = q.take(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], hex("00000007 00000013 0002 0100 0004 0001 00000001 61 0001 00000000"));
    EXPECT_EQ(entries[1], hex("00000001 00000004 0005 0007 000a 00000000 00000004 0061 0062"));
}

TEST_F(ListenerAppend, MessageFieldBeyondSixteenBitsIsRefusedNotWrapped) {
    struct Case {
        const char* field;
        uint32_t card, port, porttype, len;
    } cases[] = {
        {"tte_index", 65537, 5, 1, 3},
        {"port", 1, 65538, 1, 3},
        {"porttype", 1, 5, 65536 + 4, 3},
        {"msg_len", 1, 5, 1, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        LogTail log;
        TTEMessage m = makeMessage(c.card, c.port, c.porttype, {1, 2, 3}, "0x0001");
        m.msg_len(c.len);
        EXPECT_FALSE(msg.add_message_data(m));
        EXPECT_EQ(q.size(), 0);
        EXPECT_EQ(q.sem.available(), 0);
        EXPECT_TRUE(log.has(std::string("ERR: TTE Message dropped: ") + c.field)) << log.text();
    }
    TTEMessage edge = makeMessage(65535, 65535, 65535, {1}, "");
    edge.msg_len(65535);
    EXPECT_TRUE(msg.add_message_data(edge));
    const auto entries = q.take(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(split(entries[0]).body.left(8), hex("ffff ffff ffff ffff"));
}

TEST_F(ListenerAppend, WithoutQueueNothingIsAppended) {
    LogTail log;
    SubListenerTTEOrder unset;
    TTEOrderData o;
    unset.add_order_data(o);
    EXPECT_TRUE(log.has("ERR: application queue not set")) << log.text();
}

// The host thread and several Fast DDS threads append at once.
TEST_F(ListenerAppend, ConcurrentWritersLoseNothingAndKeepTheirOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            TTEOrderData o;
            o.cmd(9);
            o.param1(static_cast<uint16_t>(t));
            for (int i = 0; i < kEach; ++i) {
                o.param3(static_cast<uint16_t>(i));
                order.add_order_data(o);
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto entries = q.take(kThreads * kEach);
    ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(q.sem.available(), kThreads * kEach);
    std::map<int, int> next;
    for (const QByteArray& e : entries) {
        QDataStream in(split(e).body);
        quint16 cmdCode, writer, hi, seq;
        in >> cmdCode >> writer >> hi >> seq;
        ASSERT_EQ(seq, next[writer]++) << "writer " << writer;
    }
}

// Every listener keeps the total count of a +1/-1 change; only the heartbeat
// and command listeners say so on standard output, and any other change value
// is printed as not valid.
TEST(ListenerMatch, NoticesOnStandardOutput) {
    SubListener heartbeat;
    SubListenerTTECmd command;
    SubListenerTTEOrder order;
    SubListenerTTEMessage message;
    SubListenerTTESample sample;
    SubListenerTTESchedule schedule;
    SubListenerTTETT tt;
    SubListenerTTEVideo video;
    const struct {
        SubListenerBase* listener;
        const char* expected;  // printed for the changes +1, -1, 2 in turn
    } cases[] = {
        {&heartbeat,
         "Subscriber matched.\nSubscriber unmatched.\n"
         "2 Subscriber is not a valid value for SubscriptionMatchedStatus current count change\n"},
        {&command,
         "SubListenerTTECmd matched.\nSubListenerTTECmd unmatched.\n"
         "2 SubListenerTTECmd is not a valid value for SubscriptionMatchedStatus current count change\n"},
        {&order, ""},
        {&message, ""},
        {&sample, ""},
        {&schedule, ""},
        {&tt, ""},
        {&video, ""},
    };
    for (const auto& c : cases) {
        std::string printed;
        {
            StdoutCapture out;
            SubscriptionMatchedStatus st;
            st.current_count_change = 1;
            st.total_count = 3;
            c.listener->on_subscription_matched(nullptr, st);
            EXPECT_EQ(c.listener->matched_, 3);
            st.current_count_change = -1;
            st.total_count = 4;
            c.listener->on_subscription_matched(nullptr, st);
            EXPECT_EQ(c.listener->matched_, 4);
            st.current_count_change = 2;
            st.total_count = 6;
            c.listener->on_subscription_matched(nullptr, st);
            EXPECT_EQ(c.listener->matched_, 4);
            std::cout.flush();
            printed = out.text();
        }
        EXPECT_EQ(printed, c.expected);
    }
}

// Stands in for a DataReader: hands out scripted samples, then no data.
struct ScriptedReader {
    struct Item {
        uint16_t cmd;
        InstanceStateKind state;
        bool valid;
    };
    std::deque<Item> items;
    int takes = 0;

    ReturnCode_t take_next_sample(void* data, SampleInfo* info) {
        ++takes;
        if (items.empty()) return ReturnCode_t::RETCODE_NO_DATA;
        const Item it = items.front();
        items.pop_front();
        static_cast<TTEOrderData*>(data)->cmd(it.cmd);
        info->instance_state = it.state;
        info->valid_data = it.valid;
        return ReturnCode_t::RETCODE_OK;
    }
};

class OrderListenerProbe : public SubListenerTTEOrder {
public:
    void notify(ScriptedReader* reader) {
        takeAll(reader, m_tte_tt_order, [this] { add_order_data(m_tte_tt_order); });
    }
};

// One notification drains the reader; a sample whose writer is gone or whose
// instance was disposed still counts, a state change without data does not.
TEST_F(ListenerAppend, OneNotificationTakesEverySampleWithData) {
    OrderListenerProbe probe;
    probe.SetRecvFromAppParam(&q.queue, &q.mutex, &q.sem);
    ScriptedReader reader;
    reader.items = {{1, ALIVE_INSTANCE_STATE, true},
                    {2, NOT_ALIVE_NO_WRITERS_INSTANCE_STATE, true},
                    {0, NOT_ALIVE_NO_WRITERS_INSTANCE_STATE, false},
                    {3, NOT_ALIVE_DISPOSED_INSTANCE_STATE, true},
                    {4, ALIVE_INSTANCE_STATE, true}};
    probe.notify(&reader);
    EXPECT_EQ(reader.takes, 6);
    EXPECT_EQ(probe.samples_, 4u);
    std::vector<quint16> cmds;
    for (const QByteArray& e : q.take(4)) cmds.push_back(decodeOrderBody(appMessageBody(e)).cmd);
    EXPECT_EQ(cmds, (std::vector<quint16>{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------
// Through DDS: an application participant in this process.

// One writer of an application on one input topic.
class AppWriter {
public:
    AppWriter(DomainParticipant* participant, Topic* topic, ReliabilityQosPolicyKind reliability)
        : m_participant(participant) {
        m_publisher = participant->create_publisher(PUBLISHER_QOS_DEFAULT);
        DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
        qos.reliability().kind = reliability;
        qos.history().kind = KEEP_ALL_HISTORY_QOS;
        m_writer = m_publisher->create_datawriter(topic, qos);
    }
    ~AppWriter() {
        if (m_writer) m_publisher->delete_datawriter(m_writer);
        m_participant->delete_publisher(m_publisher);
    }
    AppWriter(const AppWriter&) = delete;
    AppWriter& operator=(const AppWriter&) = delete;

    int matched() const {
        PublicationMatchedStatus st;
        m_writer->get_publication_matched_status(st);
        return st.current_count;
    }
    // Both ends matched, so the first sample is not written into the void.
    bool waitMatched(const SubListenerBase& listener) {
        return waitUntil([&] { return matched() >= 1 && listener.matched_ >= 1; });
    }
    bool write(void* sample) { return m_writer->write(sample); }

private:
    DomainParticipant* m_participant;
    Publisher* m_publisher = nullptr;
    DataWriter* m_writer = nullptr;
};

class SubscriberDds : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        LogTail::path();
        sub = std::make_unique<TTEMsgSubscriber>();
        ASSERT_TRUE(sub->init(false, &q.queue, &q.mutex, &q.sem));
        app = DomainParticipantFactory::get_instance()->create_participant(0, PARTICIPANT_QOS_DEFAULT);
        ASSERT_NE(app, nullptr);
    }
    void TearDown() override {
        writers.clear();
        for (auto& t : topics) app->delete_topic(t.second);
        // The service's readers go while the application's participant still
        // exists: Fast DDS 2.9 tells the participants of its own process about
        // a deleted reader directly, and one deleted first is not looked for
        // (a crash in StatefulWriter::intraprocess_gap).
        sub.reset();
        if (app) DomainParticipantFactory::get_instance()->delete_participant(app);
        // The participant goes only once every entity under it has gone.
        EXPECT_EQ(DomainParticipantFactory::get_instance()->lookup_participant(0), nullptr);
    }
    template <typename PubSubType>
    std::unique_ptr<AppWriter> makeWriter(const std::string& name,
                                          ReliabilityQosPolicyKind rel = RELIABLE_RELIABILITY_QOS) {
        Topic*& topic = topics[name];
        if (topic == nullptr) {
            TypeSupport type(new PubSubType());
            type.register_type(app);
            topic = app->create_topic(name, type.get_type_name(), TOPIC_QOS_DEFAULT);
        }
        return std::make_unique<AppWriter>(app, topic, rel);
    }
    template <typename PubSubType>
    AppWriter& writer(const std::string& name, ReliabilityQosPolicyKind rel = RELIABLE_RELIABILITY_QOS) {
        writers.push_back(makeWriter<PubSubType>(name, rel));
        return *writers.back();
    }

    AppQueue q;
    std::unique_ptr<TTEMsgSubscriber> sub;
    DomainParticipant* app = nullptr;
    std::map<std::string, Topic*> topics;
    std::vector<std::unique_ptr<AppWriter>> writers;
};

// The subscriber's thread is never started here: readers work from init on,
// and stop() does not end them.
TEST_F(SubscriberDds, OrdersAreQueuedFromInitUntilDestruction) {
    AppWriter& w = writer<TTEOrderDataPubSubType>("TT_ORDER");
    ASSERT_TRUE(w.waitMatched(sub->listener_tte_order));
    TTEOrderData o;
    o.cmd(TTE_ORDER_START);
    ASSERT_TRUE(w.write(&o));
    auto entries = q.take(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], hex("00000006 00000004 0003 0000 0000 0000"));

    sub->stop();
    o.cmd(TTE_ORDER_STOP);
    o.param1(1);
    o.param2(2);
    o.param3(3);
    ASSERT_TRUE(w.write(&o));
    entries = q.take(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], hex("00000006 00000004 0005 0001 0002 0003"));
    EXPECT_EQ(sub->listener_tte_order.samples_, 2u);
}

// UDP alone with a socket buffer that holds a writer's burst, where the kernel
// grants one: over shared memory every sample woke both ends (a writer mostly
// held about 7k samples/s) and the port queue of 512 datagrams overflowed
// behind a flood, and a lone order lost there waited for its writer's next
// periodic heartbeat.
struct Transports {
    bool builtin = true;
    bool sharedMemory = false;
    int udp = 0;
    uint32_t udpReceiveBuffer = 0;
};

Transports transportsOf(const eprosima::fastdds::dds::DomainParticipantQos& qos) {
    Transports t;
    t.builtin = qos.transport().use_builtin_transports;
    for (const auto& d : qos.transport().user_transports) {
        if (std::dynamic_pointer_cast<eprosima::fastdds::rtps::SharedMemTransportDescriptor>(d))
            t.sharedMemory = true;
        if (auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(d)) {
            ++t.udp;
            t.udpReceiveBuffer = udp->receiveBufferSize;
        }
    }
    return t;
}

uint64_t kernelReceiveBufferMax() {
    std::ifstream f("/proc/sys/net/core/rmem_max");
    uint64_t v = 0;
    return f >> v ? v : 0;
}

TEST(SubscriberTransports, UdpAloneWhereTheKernelGrantsTheBuffer) {
    // A keep-all writer's default history: 5,000 samples, most far below 1 KB.
    constexpr uint32_t kBurst = 4u << 20;
    for (uint64_t rmemMax : {uint64_t(kBurst), uint64_t(64u << 20)}) {
        const Transports t = transportsOf(TTEMsgSubscriber::participantQosFor(rmemMax));
        EXPECT_FALSE(t.builtin) << rmemMax;
        EXPECT_FALSE(t.sharedMemory) << rmemMax;
        EXPECT_EQ(t.udp, 1) << rmemMax;
        EXPECT_GE(t.udpReceiveBuffer, kBurst) << rmemMax;
    }
    // A kernel that caps the buffer lower (Debian's default) keeps Fast DDS's
    // own transports: UDP alone would lose most of a burst there.
    for (uint64_t rmemMax : {uint64_t(0), uint64_t(212992), uint64_t(kBurst - 1)}) {
        const Transports t = transportsOf(TTEMsgSubscriber::participantQosFor(rmemMax));
        EXPECT_TRUE(t.builtin) << rmemMax;
        EXPECT_EQ(t.udp, 0) << rmemMax;
    }
}

TEST_F(SubscriberDds, ParticipantUsesTheTransportsThisKernelAllows) {
    DomainParticipant* participant = nullptr;
    for (DomainParticipant* p : DomainParticipantFactory::get_instance()->lookup_participants(0))
        if (p->get_qos().name().to_string() == "Participant_sub") participant = p;
    ASSERT_NE(participant, nullptr);
    const Transports t = transportsOf(participant->get_qos());
    const bool udpAlone = kernelReceiveBufferMax() >= (4u << 20);
    EXPECT_EQ(t.builtin, !udpAlone) << "net.core.rmem_max " << kernelReceiveBufferMax();
    EXPECT_EQ(t.udp, udpAlone ? 1 : 0);
    EXPECT_FALSE(t.sharedMemory);
}

// A flooding writer held back at the mark keeps sending repairs the full
// reader refuses, and they overflow the socket they arrive on; an order
// dropped there would wait seconds for its writer's next periodic heartbeat.
// So orders arrive on a socket no other topic uses.
TEST_F(SubscriberDds, OrdersArriveOnASocketOfTheirOwn) {
    using eprosima::fastdds::rtps::LocatorList;
    auto udpPorts = [](DataReader* r) {
        LocatorList list;
        std::set<uint32_t> ports;
        if (r != nullptr && r->get_listening_locators(list) == ReturnCode_t::RETCODE_OK)
            for (const auto& l : list)
                if (l.kind == LOCATOR_KIND_UDPv4) ports.insert(l.port);
        return ports;
    };
    const std::set<uint32_t> orders = udpPorts(sub->readerOf("TT_ORDER"));
    ASSERT_FALSE(orders.empty());
    for (const char* topic : {"TTE_MSG", "TT_CMD", "TT_VIDEO", "TT_SAMPLE", "TT_TT", "TT_SCHEDULE"}) {
        const std::set<uint32_t> other = udpPorts(sub->readerOf(topic));
        ASSERT_FALSE(other.empty()) << topic;
        for (uint32_t port : other) EXPECT_EQ(orders.count(port), 0u) << topic << " shares port " << port;
    }
    // And orders still arrive there.
    AppWriter& w = writer<TTEOrderDataPubSubType>("TT_ORDER");
    ASSERT_TRUE(w.waitMatched(sub->listener_tte_order));
    TTEOrderData o;
    o.cmd(TTE_ORDER_STOP);
    ASSERT_TRUE(w.write(&o));
    EXPECT_EQ(q.take(1).size(), 1u);
}

// The application's writer stands for one in a process of its own: the
// participants exchange samples through the transports, as two processes do,
// instead of by Fast DDS's direct hand-over within one process.
class SubscriberDdsBetweenProcesses : public SubscriberDds {
protected:
    using Manager = eprosima::fastrtps::xmlparser::XMLProfileManager;
    void SetUp() override {
        eprosima::fastrtps::LibrarySettingsAttributes off = m_before;
        off.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
        Manager::library_settings(off);
        SubscriberDds::SetUp();
    }
    void TearDown() override {
        SubscriberDds::TearDown();
        Manager::library_settings(m_before);
    }

private:
    const eprosima::fastrtps::LibrarySettingsAttributes m_before = Manager::library_settings();
};

// Payload bytes of a sample as its writer sends it.
uint32_t payloadBytes(TTEMessage& m) {
    TTEMessagePubSubType type;
    return type.getSerializedSizeProvider(&m)();
}

// A "TTE_MSG" sample is refused, counted and reported once it is larger than
// anything a card can send: by the reader's payload size before it is stored
// (a payload past the largest usable sample; counted as that writer's next
// sample is taken) or by the listener (a short VL id with a payload past the
// longest frame). The writer goes on either way.
TEST_F(SubscriberDdsBetweenProcesses, OversizedMessagesAreRefusedAndCountedAtTheBound) {
    constexpr uint32_t kLongest = SubListenerTTEMessage::kLargestCardMessage;
    const std::string longestVlid(SubListenerTTEMessage::kLargestVlid, 'v');
    struct Case {
        const char* name;
        size_t payload;
        std::string vlid;
        bool arrives;
    };
    const Case cases[] = {
        {"largest sample", kLongest, longestVlid, true},
        {"longest payload, short VL id", kLongest, "0x0001", true},
        {"one payload byte past, short VL id", kLongest + 1, "0x0001", false},
        {"one payload byte past, longest VL id", kLongest + 1, longestVlid, false},
        {"one VL id byte past", kLongest, longestVlid + "v", false},
        {"1 MiB", 1u << 20, "0x0001", false},
        {"small after them", 16, "0x0002", true},
    };
    TTEMessage largest = makeMessage(1, 5, 3, std::vector<uint8_t>(kLongest, 1), longestVlid);
    ASSERT_EQ(payloadBytes(largest), SubListenerTTEMessage::largestSampleBytes());

    LogTail log;
    AppWriter& w = writer<TTEMessagePubSubType>("TTE_MSG");
    ASSERT_TRUE(w.waitMatched(sub->listener_tte_msg));
    std::vector<std::string> expected;
    uint64_t refused = 0;
    for (const Case& c : cases) {
        TTEMessage m = makeMessage(1, 5, 3, std::vector<uint8_t>(c.payload, 7), c.vlid);
        ASSERT_TRUE(w.write(&m)) << c.name;
        if (c.arrives) expected.push_back(c.name);
        if (!c.arrives) ++refused;
    }
    // A 1 MiB sample crosses in many fragments: on a busy machine their
    // repair takes the writer's heartbeats, so allow well past a few.
    ASSERT_TRUE(waitUntil([&] {
        return sub->oversizedMessages() >= refused && q.size() >= int(expected.size());
    }, 60s)) << sub->oversizedMessages() << " refused of " << refused << ", " << q.size() << " queued of "
             << expected.size();
    const auto entries = q.take(static_cast<int>(expected.size()));
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const StructTTEMessage m = decodeMessageBody(split(entries[i]).body);
        EXPECT_EQ(m.msg.size(), i + 1 < entries.size() ? int(kLongest) : 16) << expected[i];
    }
    EXPECT_FALSE(waitUntil([&] { return sub->oversizedMessages() > refused; }, 300ms))
        << "counted twice: " << sub->oversizedMessages();
    EXPECT_TRUE(log.has("ERR: topic [TTE_MSG]: sample of 1555 bytes refused, larger than the 1554 bytes"))
        << log.text();
    const std::string unseen = "ERR: topic [TTE_MSG]: 2 samples refused, larger than the " +
                               std::to_string(SubListenerTTEMessage::largestSampleBytes()) + " bytes";
    EXPECT_TRUE(log.has(unseen) || log.has("more like this left out"))
        << log.text();
}

// Lowers the application queue's high-water mark for one test.
struct LoweredHighWater {
    explicit LoweredHighWater(int entries, int64_t bytes = 0) {
        queue_bounds::setAppQueueHighWaterForTests(entries, bytes);
    }
    ~LoweredHighWater() { queue_bounds::setAppQueueHighWaterForTests(0, 0); }
};

// The host cannot be held back like a DDS writer: at the mark its message is
// refused, with a rate-limited ERR line; orders still have their headroom.
TEST_F(ListenerAppend, HostMessageIsRefusedAtTheHighWaterMark) {
    const LoweredHighWater lowered(2);
    LogTail log;
    TTEMessage m = makeMessage(1, 5, 1, {1, 2, 3}, "0x0001");
    EXPECT_TRUE(msg.add_message_data(m));
    EXPECT_TRUE(msg.add_message_data(m));
    EXPECT_FALSE(msg.add_message_data(m));
    EXPECT_FALSE(msg.add_message_data(m));
    TTEOrderData o;
    o.cmd(TTE_ORDER_STOP);
    order.add_order_data(o);
    EXPECT_EQ(q.size(), 3);
    EXPECT_TRUE(
        log.has("ERR: TTE Message refused: the application queue is full (1 refused since the last line)"))
        << log.text();
}

// Orders and commands the host posts meet the marks of their topics: a
// command stops at the high-water mark with messages, an order only past its
// headroom; each refusal leaves a rate-limited ERR line naming the call.
TEST_F(ListenerAppend, HostOrdersAndCommandsAreBoundedLikeTheirTopics) {
    const LoweredHighWater lowered(2);
    const int headroom = queue_bounds::appQueueMarks().orderHeadroom;
    LogTail log;
    TTEMessage m = makeMessage(1, 5, 1, {1, 2, 3}, "0x0001");
    ASSERT_TRUE(msg.add_message_data(m));
    ASSERT_TRUE(msg.add_message_data(m));
    EXPECT_FALSE(cmd.admitFromHost("start_send"));
    EXPECT_FALSE(cmd.admitFromHost("start_send"));
    TTEOrderData o;
    o.cmd(TTE_ORDER_STOP);
    for (int i = 0; i < headroom; ++i) {
        ASSERT_TRUE(order.admitFromHost("set_mode")) << "order " << i << " within the headroom";
        order.add_order_data(o);
    }
    EXPECT_FALSE(order.admitFromHost("set_mode"));
    EXPECT_EQ(q.size(), 2 + headroom);
    EXPECT_TRUE(
        log.has("ERR: start_send refused: the application queue is full (1 refused since the last line)"))
        << log.text();
    EXPECT_TRUE(
        log.has("ERR: set_mode refused: the application queue is full (1 refused since the last line)"))
        << log.text();
    // The second refused command fell within the same second: no second line.
    EXPECT_FALSE(log.has("(2 refused since the last line)")) << log.text();

    q.take(2 + headroom);
    EXPECT_TRUE(cmd.admitFromHost("start_send"));
    EXPECT_TRUE(order.admitFromHost("set_mode"));
}

// The flow control's state, slowed like a card: records what it is handed.
class SlowCardState : public BaseFlowState {
public:
    SlowCardState(MsgFlowControl& flow, std::chrono::microseconds perMessage)
        : BaseFlowState(nullptr, &flow.m_mapRouteTable, &flow.m_mapVlDriver, &flow.m_mapTTData,
                        &flow.m_mapSampleData, flow.m_pDriver),
          m_perMessage(perMessage.count()) {}
    // Puts a slow card in place of the flow control's state and hands it the
    // application queue; the flow control owns the state from then on.
    static SlowCardState* installIn(MsgFlowControl& flow, AppQueue& q, std::chrono::microseconds perMessage) {
        delete flow.currentState;
        auto* state = new SlowCardState(flow, perMessage);
        flow.currentState = state;
        flow.SetRecvFromAppParam(&q.queue, &q.mutex, &q.sem);
        return state;
    }
    void processMessage(const QByteArray& message) override {
        const AppMessage m = split(message);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m.type == MSG_TYPE_TTE_ORDER) {
            m_orderAt.push_back(m_seen.size());
            m_orderTime.push_back(std::chrono::steady_clock::now());
            return;
        }
        m_seen.push_back(decodeMessageBody(m.body).vlid.toInt());
        const long long perMessage = m_perMessage.load();
        if (perMessage > 0) std::this_thread::sleep_for(std::chrono::microseconds(perMessage));
    }
    // The card's time per message from now on.
    void setPace(std::chrono::microseconds perMessage) { m_perMessage.store(perMessage.count()); }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    std::vector<std::chrono::steady_clock::time_point> orderTimes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_orderTime;
    }

private:
    std::atomic<long long> m_perMessage;
    std::mutex m_mutex;
    std::vector<int> m_seen;
    std::vector<size_t> m_orderAt;
    std::vector<std::chrono::steady_clock::time_point> m_orderTime;
};

// Waits until count() reaches `target`, for as long as it keeps growing: gives
// up once it has stood still for `stall`.
template <typename Count>
bool waitWhileGrowing(Count count, size_t target, std::chrono::milliseconds stall) {
    size_t last = count();
    while (last < target) {
        if (!waitUntil([&] { return count() != last; }, stall)) return false;
        last = count();
    }
    return true;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The flow control's loop on a thread of its own, stopped and joined however
// the test ends: a failed ASSERT returns early, and a joinable std::thread
// destroyed then would end the whole test program.
class FlowLoop {
public:
    explicit FlowLoop(MsgFlowControl& flow) : m_flow(flow), m_thread([&flow] { flow.startLienter(); }) {}
    ~FlowLoop() { stop(); }
    FlowLoop(const FlowLoop&) = delete;
    FlowLoop& operator=(const FlowLoop&) = delete;
    void stop() {
        if (!m_thread.joinable()) return;
        m_flow.stop();
        m_thread.join();
    }

private:
    MsgFlowControl& m_flow;
    std::thread m_thread;
};

// The peaks of the queue's length and of this process's resident memory,
// sampled until stopped; joined however the test ends.
class PeakSampler {
public:
    PeakSampler(AppQueue& q, std::chrono::microseconds period)
        : m_thread([this, &q, period] {
              while (m_running.load()) {
                  m_maxQueued.store(std::max(m_maxQueued.load(), q.size()));
                  m_maxRss.store(std::max(m_maxRss.load(), residentKiB()));
                  std::this_thread::sleep_for(period);
              }
          }) {}
    ~PeakSampler() { stop(); }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;
    void stop() {
        m_running.store(false);
        if (m_thread.joinable()) m_thread.join();
    }
    int maxQueued() const { return m_maxQueued.load(); }
    long maxRssKiB() const { return m_maxRss.load(); }

private:
    std::atomic<bool> m_running{true};
    std::atomic<int> m_maxQueued{0};
    std::atomic<long> m_maxRss{0};
    std::thread m_thread;
};

// The byte mark counts what is in the queue, not what ever passed through it:
// the host's messages go on being taken, and reach the card in order, long
// after many times the mark has passed through the queue.
TEST_F(ListenerAppend, ByteMarkLetsManyTimesItsBytesThrough) {
    constexpr int64_t kMarkBytes = 64 * 1024;
    constexpr int kPayload = 1400;
    constexpr int kMessages = static_cast<int>(20 * kMarkBytes / kPayload);
    const LoweredHighWater lowered(0, kMarkBytes);
    std::vector<std::shared_ptr<TTEDriver>> cards;
    MsgFlowControl flow(&cards);
    SlowCardState* state = SlowCardState::installIn(flow, q, std::chrono::microseconds(20));
    FlowLoop consumer(flow);

    int refusals = 0;
    for (int i = 0; i < kMessages; ++i) {
        TTEMessage m = makeMessage(1, 5, 1, std::vector<uint8_t>(kPayload, 1), std::to_string(i));
        bool taken = msg.add_message_data(m);
        if (!taken) {
            ++refusals;
            taken = waitUntil([&] { return msg.add_message_data(m); }, 5s);
        }
        ASSERT_TRUE(taken) << "message " << i << " refused for 5 s after "
                           << static_cast<int64_t>(i) * kPayload << " bytes had passed a mark of "
                           << kMarkBytes;
    }
    ASSERT_TRUE(waitUntil([&] { return state->seen().size() == size_t(kMessages); }, 10s))
        << state->seen().size() << " of " << kMessages << " messages reached the card";
    consumer.stop();
    const std::vector<int> seen = state->seen();
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
    // The card is slower than the host here, so the mark was met on the way.
    EXPECT_GT(refusals, 0);
}

// An application writing faster than the card takes: the queue stays at its
// high-water mark, the listener leaves the rest in the reader and takes again
// once the flow control has drained; every message arrives once and in
// order, and an order written meanwhile passes the queued messages.
TEST_F(SubscriberDds, FloodIsHeldAtTheHighWaterMarkAndLosesNothing) {
    constexpr int kHigh = 64;
    constexpr int kMessages = 1500;
    const LoweredHighWater lowered(kHigh);
    std::vector<std::shared_ptr<TTEDriver>> cards;
    MsgFlowControl flow(&cards);
    // 5 ms a message: a writer under ThreadSanitizer on a loaded machine has
    // needed more than 2 ms for a write, and then never met the mark.
    SlowCardState* state = SlowCardState::installIn(flow, q, std::chrono::milliseconds(5));
    FlowLoop consumer(flow);
    PeakSampler sampler(q, 200us);

    AppWriter& w = writer<TTEMessagePubSubType>("TTE_MSG");
    AppWriter& orders = writer<TTEOrderDataPubSubType>("TT_ORDER");
    bool orderSent = false;
    ASSERT_TRUE(w.waitMatched(sub->listener_tte_msg));
    ASSERT_TRUE(orders.waitMatched(sub->listener_tte_order));
    std::chrono::steady_clock::time_point orderWritten;
    for (int i = 0; i < kMessages; ++i) {
        TTEMessage m =
            makeMessage(1, 5, 1, std::vector<uint8_t>(1400, static_cast<uint8_t>(i)), std::to_string(i));
        // A writer held back by the reliable protocol times out; it writes
        // again, for as long as the card takes messages.
        size_t taken = state->seen().size();
        auto progressAt = std::chrono::steady_clock::now();
        while (!w.write(&m)) {
            if (state->seen().size() != taken) {
                taken = state->seen().size();
                progressAt = std::chrono::steady_clock::now();
            }
            ASSERT_LT(std::chrono::steady_clock::now() - progressAt, 10s)
                << "message " << i << " not written, and the card took nothing for 10 s";
        }
        // The order goes once the second half is under way and the queue is
        // at its mark (a busy machine may slow the writer more than the card).
        if (!orderSent && i >= kMessages / 2 && q.size() >= kHigh - 1) {
            TTEOrderData o;
            o.cmd(TTE_ORDER_STOP);
            orderWritten = std::chrono::steady_clock::now();
            ASSERT_TRUE(orders.write(&o));
            orderSent = true;
        }
    }
    ASSERT_TRUE(orderSent) << "the queue never reached its mark in the second half: the writer was slower than the card";
    ASSERT_TRUE(waitWhileGrowing([&] { return state->seen().size(); }, size_t(kMessages), 10s))
        << state->seen().size() << " of " << kMessages << " messages reached the card";
    sampler.stop();
    consumer.stop();

    const std::vector<int> seen = state->seen();
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_LE(sampler.maxQueued(), kHigh + 1);  // the order may go beyond the mark
    const auto orderTimes = state->orderTimes();
    ASSERT_EQ(orderTimes.size(), 1u);
    const auto orderLatency =
        std::chrono::duration_cast<std::chrono::milliseconds>(orderTimes[0] - orderWritten);
    // With the whole queue ahead of it, the order would wait kHigh x 5 ms.
    std::printf("order behind a full queue acted after %lld ms; queue peak %d entries\n",
                static_cast<long long>(orderLatency.count()), sampler.maxQueued());
    EXPECT_LT(orderLatency, 5s);
}

// A broken application's type support: the sample whose VL id is "empty" goes
// out as a 0-byte payload, "garbage" as bytes no CDR reader accepts.
class BrokenMessageType : public TTEMessagePubSubType {
public:
    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override {
        const std::string vlid = static_cast<TTEMessage*>(data)->vlid();
        if (vlid == "empty") {
            payload->length = 0;
            return true;
        }
        if (vlid == "garbage") {
            const uint8_t bad[] = {0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
            std::memcpy(payload->data, bad, sizeof(bad));
            payload->length = sizeof(bad);
            return true;
        }
        return TTEMessagePubSubType::serialize(data, payload);
    }
};

// The readers keep their own copy of every sample. Borrowed from a writer's
// shared memory (Fast DDS's default for a bounded type such as the orders),
// a sample the reader has acknowledged but the listener has not yet taken can
// be overwritten by the writer; Fast DDS then drops it in the take with no
// more than "no data" to show, and on a busy machine orders went missing so.
TEST_F(SubscriberDds, ReadersNeverBorrowAWritersSamples) {
    for (const char* topic :
         {"HeartBeatTopic", "TT_SCHEDULE", "TT_TT", "TT_CMD", "TTE_MSG", "TT_ORDER", "TT_VIDEO", "TT_SAMPLE"}) {
        DataReader* reader = sub->readerOf(topic);
        ASSERT_NE(reader, nullptr) << topic;
        EXPECT_EQ(reader->get_qos().data_sharing().kind(), DataSharingKind::OFF) << topic;
    }
}

// A sample the type support cannot read is not handed on, is reported, and
// does not hold back that writer's later samples. (A 0-byte payload never
// reaches the type support: Fast DDS itself then holds every later sample of
// that writer back, reporting neither a lost nor a rejected sample; so it
// comes last here.)
TEST_F(SubscriberDds, UnreadablePayloadsDoNotStallTheirWriter) {
    DomainParticipant* broken =
        DomainParticipantFactory::get_instance()->create_participant(0, PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(broken, nullptr);
    TypeSupport type(new BrokenMessageType());
    type.register_type(broken);
    Topic* topic = broken->create_topic("TTE_MSG", type.get_type_name(), TOPIC_QOS_DEFAULT);
    ASSERT_NE(topic, nullptr);
    {
        AppWriter w(broken, topic, RELIABLE_RELIABILITY_QOS);
        ASSERT_TRUE(w.waitMatched(sub->listener_tte_msg));
        LogTail log;
        for (const char* vlid : {"1", "garbage", "2", "garbage", "3", "empty"}) {
            TTEMessage m = makeMessage(1, 5, 1, {1, 2, 3}, vlid);
            EXPECT_TRUE(w.write(&m)) << vlid;
        }
        const auto entries = q.take(3);
        std::vector<std::string> got;
        for (const QByteArray& e : entries)
            got.push_back(decodeMessageBody(split(e).body).vlid.toStdString());
        EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_TRUE(log.has("ERR: topic [TTE_MSG]: 1 samples with an unreadable payload dropped"))
            << log.text();
        // The sequence numbers they skip are not taken for samples refused for their size.
        EXPECT_EQ(sub->oversizedMessages(), 0u);
        EXPECT_FALSE(log.has("samples refused")) << log.text();
    }
    broken->delete_topic(topic);
    DomainParticipantFactory::get_instance()->delete_participant(broken);
}

// "NULL" is reported only while the reused sample's msg has never held
// storage: an empty msg after one with data is queued without it.
TEST_F(SubscriberDds, MessagesAreLoggedAndOutOfRangeOnesDropped) {
    LogTail log;
    AppWriter& w = writer<TTEMessagePubSubType>("TTE_MSG");
    ASSERT_TRUE(w.waitMatched(sub->listener_tte_msg));
    TTEMessage empty = makeMessage(2, 256, 4, {}, "");
    TTEMessage good = makeMessage(1, 5, 1, {0x61, 0x62, 0x63}, "0x001A");
    TTEMessage wrapped = makeMessage(1, 65536 + 2, 1, {0x61}, "0x001A");
    ASSERT_TRUE(w.write(&empty));
    ASSERT_TRUE(w.write(&good));
    ASSERT_TRUE(w.write(&wrapped));
    ASSERT_TRUE(w.write(&empty));

    // One writer's samples arrive in order, so once the last is refused the
    // others have been handled too. An empty payload is refused and counted.
    ASSERT_TRUE(waitUntil([&] { return sub->listener_tte_msg.emptyRefused() == 2; }, 10s));
    const auto entries = q.take(1);
    ASSERT_EQ(entries.size(), 1u);
    const AppMessage second = split(entries[0]);
    EXPECT_EQ(second.type, 7u);
    EXPECT_EQ(second.len, 33u);
    EXPECT_EQ(second.body.size(), 33);
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(sub->listener_tte_msg.samples_, 4u);

    const std::string text = log.text();
    EXPECT_NE(
        text.find("ERR: TTE Message refused: empty payload, tte_index[2], port[256], porttype[4], vlid[] "
                  "(2 refused in all)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("MSG: recive message.  SubListenerTTEMessage, msg len:[3] tte_msg size:[3]"),
              std::string::npos);
    EXPECT_NE(text.find("ERR: TTE Message dropped: port 65538"), std::string::npos) << text;
    EXPECT_NE(text.find("MSG: recive message.  SubListenerTTEMessage, msg len:[0] tte_msg size:[0]"),
              std::string::npos);
}

TEST_F(SubscriberDds, ScheduleCarriesTheListLengthAndTheRouteFields) {
    AppWriter& w = writer<TTESchedulePubSubType>("TT_SCHEDULE");
    ASSERT_TRUE(w.waitMatched(sub->listener_tte_schedule));
    TTESchedule s;
    s.number(9);
    for (uint32_t i = 0; i < 2; ++i) {
        TTEScheduleElement e;
        e.index(i + 1);
        e.business_type("biz");
        e.udp_port(static_cast<uint16_t>(5000 + i));
        e.sender_equip("eq");
        e.sender_ip("192.168.1." + std::to_string(i + 10));
        e.sender_switchboard("sw");
        e.switchboard_cascade_1("c1");
        e.switchboard_cascade_2("c2");
        e.recver_equip("req");
        e.recver_ip("192.168.2.1");
        e.recver_switchboard("rsw");
        e.msg_type("TT");
        e.msg_len(60);
        e.msg_period(8);
        e.vlid("0x000" + std::to_string(i + 1));
        e.sender_port_type(3);
        e.recver_port_type(4);
        s.schedule_list().push_back(e);
    }
    ASSERT_TRUE(w.write(&s));
    const auto entries = q.take(1);
    ASSERT_EQ(entries.size(), 1u);
    const AppMessage m = split(entries[0]);
    EXPECT_EQ(m.type, 3u);
    EXPECT_EQ(m.len, 4u);

    QDataStream in(m.body);
    qint32 number, count;
    in >> number >> count;
    EXPECT_EQ(number, 2);
    EXPECT_EQ(count, 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        StructTTEScheduleElement e;
        qint32 index, senderUdpPort, slot, sendPort, sendCh, recvUdpPort;
        qint16 udpPort, len, period, spt, rpt;
        in >> index >> e.business_type >> udpPort >> e.sender_equip >> e.sender_ip >> senderUdpPort >>
            e.sender_switchboard >> e.recver_equip >> e.recver_ip >> e.recver_switchboard >> e.msg_type >>
            len >> period >> spt >> rpt >> e.vlid >> slot >> e.ext_tte_ip >> e.ext_send_mac >> sendPort >>
            sendCh >> e.ext_recv_mac >> recvUdpPort >> e.ext_vlid;
        EXPECT_EQ(index, i + 1);
        EXPECT_EQ(e.business_type, "biz");
        EXPECT_EQ(udpPort, 5000 + i);
        EXPECT_EQ(e.sender_ip, QString("192.168.1.%1").arg(i + 10));
        EXPECT_EQ(e.sender_switchboard, "sw");
        EXPECT_EQ(e.recver_equip, "req");
        EXPECT_EQ(e.recver_ip, "192.168.2.1");
        EXPECT_EQ(e.recver_switchboard, "rsw");
        EXPECT_EQ(e.msg_type, "TT");
        EXPECT_EQ(len, 60);
        EXPECT_EQ(period, 8);
        EXPECT_EQ(spt, 3);
        EXPECT_EQ(rpt, 4);
        EXPECT_EQ(e.vlid, QString("0x000%1").arg(i + 1));
        EXPECT_TRUE(e.ext_tte_ip.isNull() && e.ext_send_mac.isNull() && e.ext_recv_mac.isNull() &&
                    e.ext_vlid.isNull());
    }
    EXPECT_EQ(in.status(), QDataStream::Ok);
    EXPECT_TRUE(in.atEnd());
}

// Sample and TT lists carry only their length; each element keeps its width.
TEST_F(SubscriberDds, SampleAndTTListsCarryOnlyTheirLength) {
    AppWriter& ws = writer<TTESampleDataPubSubType>("TT_SAMPLE");
    AppWriter& wt = writer<TTETTDataPubSubType>("TT_TT");
    ASSERT_TRUE(ws.waitMatched(sub->listener_tte_sample));
    ASSERT_TRUE(wt.waitMatched(sub->listener_tte_tt));

    TTESampleData samples;
    samples.number(5);
    ASSERT_TRUE(ws.write(&samples));
    samples.data_list().resize(2);
    samples.data_list()[0].vlid("0x0001");
    samples.data_list()[0].data("payload");
    ASSERT_TRUE(ws.write(&samples));
    TTETTData tt;
    tt.number(3);
    ASSERT_TRUE(wt.write(&tt));
    tt.schedule_list().resize(1);
    tt.schedule_list()[0].vlid("0x0002");
    ASSERT_TRUE(wt.write(&tt));

    std::map<quint32, std::vector<QByteArray>> byType;
    for (const QByteArray& e : q.take(4)) byType[split(e).type].push_back(e);
    const std::vector<QByteArray> sampleEntries = {hex("00000002 00000004 00000000 00000000"),
                                                   hex("00000002 00000004 00000002 00000002"
                                                       "00000000 ffffffff ffffffff 00000000 00000000"
                                                       "00000000 ffffffff ffffffff 00000000 00000000")};
    const std::vector<QByteArray> ttEntries = {
        hex("00000004 00000004 00000000 00000000"),
        hex("00000004 00000004 00000001 00000001 ffffffff 0000 0000 0000 0000 0000 ffffffff")};
    EXPECT_EQ(byType[MSG_TYPE_TTE_SAMPLE], sampleEntries);
    EXPECT_EQ(byType[MSG_TYPE_TTE_TT], ttEntries);
}

TEST_F(SubscriberDds, CommandsAndVideoKeepTheirFieldsAndText) {
    AppWriter& wc = writer<TTECmdDataPubSubType>("TT_CMD");
    AppWriter& wv = writer<TTEVideoDataPubSubType>("TT_VIDEO");
    ASSERT_TRUE(wc.waitMatched(sub->listener_tte_cmd));
    ASSERT_TRUE(wv.waitMatched(sub->listener_tte_video));
    TTECmdData c;
    c.data_len(3);
    c.data_type(7);
    c.period(10);
    c.vlid("0X001A");
    c.data_content("\xc3\xa9t\xc3\xa9");  // UTF-8 text
    ASSERT_TRUE(wc.write(&c));
    TTEVideoData v;
    v.data_len(1);
    v.data_type(2);
    v.period(40);
    v.vlid("");
    v.data_content("frame");
    ASSERT_TRUE(wv.write(&v));

    std::map<quint32, QByteArray> byType;
    for (const QByteArray& e : q.take(2)) byType[split(e).type] = e;
    EXPECT_EQ(byType[MSG_TYPE_TTE_CMD], hex("00000001 00000004 0003 0007 000a"
                                            "0000000c 0030 0058 0030 0030 0031 0041"
                                            "00000006 00e9 0074 00e9"));
    EXPECT_EQ(byType[MSG_TYPE_TTE_VIDEO], hex("00000005 00000004 0001 0002 0028 00000000"
                                              "0000000a 0066 0072 0061 006d 0065"));
}

// Only the heartbeat and command listeners announce matches; the heartbeat
// listener counts and queues nothing.
TEST_F(SubscriberDds, MatchNoticesAndHeartbeatCounting) {
    StdoutCapture out;
    auto cmdWriter = makeWriter<TTECmdDataPubSubType>("TT_CMD");
    AppWriter& hb = writer<HeartBeatPubSubType>("HeartBeatTopic");
    AppWriter& orders = writer<TTEOrderDataPubSubType>("TT_ORDER");
    ASSERT_TRUE(cmdWriter->waitMatched(sub->listener_tte_cmd));
    ASSERT_TRUE(hb.waitMatched(sub->listener_));
    ASSERT_TRUE(orders.waitMatched(sub->listener_tte_order));
    EXPECT_EQ(sub->listener_tte_cmd.matched_, 1);

    HeartBeat beat;
    beat.index(1);
    beat.message("HelloWorld");
    ASSERT_TRUE(hb.write(&beat));
    ASSERT_TRUE(hb.write(&beat));
    EXPECT_TRUE(waitUntil([&] { return sub->listener_.samples_ == 2u; }));
    EXPECT_EQ(q.size(), 0);

    cmdWriter.reset();
    EXPECT_TRUE(waitUntil([&] { return out.has("SubListenerTTECmd unmatched.\n"); })) << out.text();
    const std::string text = out.text();
    EXPECT_NE(text.find("SubListenerTTECmd matched.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Subscriber matched.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Order"), std::string::npos) << text;
    EXPECT_EQ(sub->listener_tte_cmd.matched_, 1);  // the total count, not the current one
}

// Reliable keep-all readers: a best-effort writer does not match them, and
// the service says so in an ERR line naming the topic and the policy.
TEST_F(SubscriberDds, BestEffortWriterDoesNotMatchAndIsReported) {
    LogTail log;
    AppWriter& bestEffort = writer<TTEOrderDataPubSubType>("TT_ORDER", BEST_EFFORT_RELIABILITY_QOS);
    AppWriter& bestEffortMessages = writer<TTEMessagePubSubType>("TTE_MSG", BEST_EFFORT_RELIABILITY_QOS);
    for (const char* topic : {"TT_ORDER", "TTE_MSG"}) {
        const std::string line = std::string("ERR: topic [") + topic +
                                 "]: a writer does not match the service's reader, incompatible QoS policy "
                                 "RELIABILITY";
        EXPECT_TRUE(waitUntil([&] { return log.has(line); }, 5s)) << topic << ":\n" << log.text();
    }
    EXPECT_EQ(bestEffortMessages.matched(), 0);
    AppWriter& reliable = writer<TTEOrderDataPubSubType>("TT_ORDER");
    ASSERT_TRUE(reliable.waitMatched(sub->listener_tte_order));
    EXPECT_EQ(bestEffort.matched(), 0);
    TTEOrderData o;
    o.cmd(1);
    bestEffort.write(&o);
    o.cmd(2);
    ASSERT_TRUE(reliable.write(&o));
    const auto entries = q.take(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], hex("00000006 00000004 0002 0000 0000 0000"));
    EXPECT_FALSE(waitUntil([&] { return q.size() > 0; }, 200ms));
}

// ---------------------------------------------------------------------------
// init failing halfway, with every QoS taken from XML profiles. Profiles are
// global to a process, so each case runs in a child process of its own.

struct BrokenProfile {
    const char* name;
    const char* xml;   // the default profile that makes creation fail
    bool createdSome;  // whether init got as far as the participant and the topics
};

class SubscriberInitFailure : public ::testing::TestWithParam<BrokenProfile> {};

// Exit code: 0 when every expectation held, otherwise the number of the first
// one that failed.
int initFailsAndCleansUp(const BrokenProfile& p) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/profiles.xml";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write(QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
                       "<dds xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\"><profiles>") +
            p.xml + "</profiles></dds>");
    f.close();
    DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
    if (factory->load_XML_profiles_file(path.toStdString()) != ReturnCode_t::RETCODE_OK) return 2;

    AppQueue q;
    auto sub = std::make_unique<TTEMsgSubscriber>();
    if (sub->init(true, &q.queue, &q.mutex, &q.sem)) return 3;
    DomainParticipant* participant = factory->lookup_participant(0);
    if ((participant != nullptr) != p.createdSome) return 4;
    if (participant != nullptr && (participant->lookup_topicdescription("HeartBeatTopic") == nullptr ||
                                   participant->lookup_topicdescription("TT_SAMPLE") == nullptr))
        return 5;
    sub.reset();
    if (factory->lookup_participant(0) != nullptr) return 6;  // something was left behind
    return 0;
}

TEST_P(SubscriberInitFailure, WhatWasCreatedIsReleasedByTheDestructor) {
    REQUIRE_PRIVATE_NETWORK();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(initFailsAndCleansUp(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, SubscriberInitFailure,
    ::testing::Values(BrokenProfile{"ParticipantRefused",
                                    "<participant profile_name=\"p\" is_default_profile=\"true\"><rtps>"
                                    "<useBuiltinTransports>false</useBuiltinTransports></rtps></participant>",
                                    false},
                      BrokenProfile{"ReaderRefused",
                                    "<data_reader profile_name=\"r\" is_default_profile=\"true\"><qos>"
                                    "<durability><kind>PERSISTENT</kind></durability></qos></data_reader>",
                                    true}),
    [](const ::testing::TestParamInfo<BrokenProfile>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Applications in other processes.

class PeerProcesses : public SubscriberDds {
protected:
    void TearDown() override {
        for (auto& p : peers) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        peers.clear();
        SubscriberDds::TearDown();
    }
    // Starts one order writer per id; returns once each has matched our reader
    // and ours has matched each of them, then lets them all write.
    void runPeers(const std::vector<int>& ids, long count, const char* mode, const QStringList& more = {}) {
        for (int id : ids) {
            peers.push_back(std::make_unique<QProcess>());
            peers.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QStringList args{QString::number(id), QString::number(count), mode};
            args << more;
            peers.back()->start(SUBSCRIBER_PEER, args);
            ASSERT_TRUE(peers.back()->waitForStarted(10000));
        }
        for (auto& p : peers) {
            // Fast DDS may print its own notices before our line.
            for (bool ready = false; !ready;) {
                while (!p->canReadLine()) ASSERT_TRUE(p->waitForReadyRead(30000)) << "peer never matched";
                ready = p->readLine().trimmed() == "ready";
            }
        }
        ASSERT_TRUE(
            waitUntil([&] { return sub->listener_tte_order.matched_ >= static_cast<int>(ids.size()); }));
        tellPeers("go\n");
    }
    // Reads a peer's lines until one starts with `prefix`, and hands on the
    // rest of it; gives up after `quiet` without a line. With `progress`, the
    // quiet time runs from its last change instead: a peer that can finish
    // only as fast as the card takes is waited for while the card takes.
    template <typename Use>
    void readPeerLine(const char* prefix, Use&& use, size_t peer = 0, std::chrono::milliseconds quiet = 30s,
                      const std::function<size_t()>& progress = nullptr) {
        QProcess* p = peers.at(peer).get();
        for (;;) {
            size_t last = progress ? progress() : 0;
            auto quietSince = std::chrono::steady_clock::now();
            while (!p->canReadLine()) {
                if (p->waitForReadyRead(progress ? 1000 : static_cast<int>(quiet.count()))) continue;
                const size_t now = progress ? progress() : last;
                if (now != last) {
                    last = now;
                    quietSince = std::chrono::steady_clock::now();
                }
                ASSERT_TRUE(progress && std::chrono::steady_clock::now() - quietSince < quiet)
                    << "no line \"" << prefix << "\" for " << quiet.count() << " ms";
            }
            const QByteArray line = p->readLine().trimmed();
            if (line.startsWith(prefix)) return use(line.mid(static_cast<int>(std::strlen(prefix))));
        }
    }
    void tellPeers(const char* line) {
        for (auto& p : peers) {
            p->write(line);
            p->waitForBytesWritten(5000);
        }
    }
    void expectPeersSucceeded() {
        for (auto& p : peers) {
            ASSERT_TRUE(p->waitForFinished(30000)) << "peer still running after 30 s";
            EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(p->exitCode(), 0);
        }
    }
    // Every (writer, sequence) exactly once, in sequence order per writer.
    void expectEveryOrderOnceInOrder(const std::vector<QByteArray>& entries, const std::vector<int>& ids,
                                     long count) {
        ASSERT_EQ(entries.size(), ids.size() * static_cast<size_t>(count));
        std::map<int, long> next;
        for (const QByteArray& e : entries) {
            const AppMessage m = split(e);
            ASSERT_EQ(m.type, 6u);
            QDataStream in(m.body);
            quint16 cmdCode, writer, hi, lo;
            in >> cmdCode >> writer >> hi >> lo;
            const long seq = (static_cast<long>(hi) << 16) | lo;
            ASSERT_EQ(seq, next[writer]) << "writer " << writer;
            ++next[writer];
        }
        for (int id : ids) EXPECT_EQ(next[id], count) << "writer " << id;
        EXPECT_FALSE(waitUntil([&] { return q.size() > 0; }, 300ms)) << "duplicates after the last sample";
    }

    std::vector<std::unique_ptr<QProcess>> peers;
};

// Fast DDS notifies once for many samples; none of them may be stranded.
TEST_F(PeerProcesses, BurstOfTwentyThousandOrders) {
    constexpr long kOrders = 20000;
    ASSERT_NO_FATAL_FAILURE(runPeers({1}, kOrders, "hold"));
    const auto entries = q.take(kOrders, 60s);
    expectEveryOrderOnceInOrder(entries, {1}, kOrders);
    EXPECT_EQ(q.sem.available(), kOrders);
    tellPeers("end\n");
    expectPeersSucceeded();
}

// The same burst on "TTE_MSG", 1,400-byte messages from another process to
// a card that takes them as they come: every one arrives once, in order, and
// none is reported unreadable.
TEST_F(PeerProcesses, BurstOfTwentyThousandMessages) {
    constexpr long kMessages = 20000;
    std::vector<std::shared_ptr<TTEDriver>> cards;
    MsgFlowControl flow(&cards);
    SlowCardState* state = SlowCardState::installIn(flow, q, std::chrono::microseconds(0));
    FlowLoop consumer(flow);
    LogTail log;
    ASSERT_NO_FATAL_FAILURE(runPeers({1}, kMessages, "hold", {"flood", "measure"}));
    ASSERT_NO_FATAL_FAILURE(readPeerLine(
        "written ", [](const QByteArray&) {}, 0, 60s, [&] { return state->seen().size(); }));
    EXPECT_TRUE(waitWhileGrowing([&] { return state->seen().size(); }, size_t(kMessages), 10s));
    tellPeers("end\n");
    ASSERT_NO_FATAL_FAILURE(expectPeersSucceeded());
    consumer.stop();

    const std::vector<int> seen = state->seen();
    ASSERT_EQ(seen.size(), size_t(kMessages));
    for (long i = 0; i < kMessages; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], 10000000 + i);
    EXPECT_FALSE(log.has("unreadable")) << log.text().substr(0, 2000);
}

// Writers that leave as soon as their samples are acknowledged: the samples
// are handled with their writers gone, and every one of them counts.
TEST_F(PeerProcesses, WritersLeavingRightAfterWritingLoseNothing) {
    const std::vector<int> ids = {11, 12, 13, 14};
    constexpr long kEach = 5;
    ASSERT_NO_FATAL_FAILURE(runPeers(ids, kEach, "ack"));
    ASSERT_NO_FATAL_FAILURE(expectPeersSucceeded());
    const auto entries = q.take(static_cast<int>(ids.size() * kEach), 30s);
    expectEveryOrderOnceInOrder(entries, ids, kEach);
}

// An application in another process floods "TTE_MSG" at a card slower than
// it: the queue stays at its high-water mark while the reliable protocol
// holds the writer back, every message reaches the card once and in order,
// and a stop order written in the middle passes the backlog.
TEST_F(PeerProcesses, FloodFromAnotherProcessIsHeldBackAndAStopPassesIt) {
    constexpr int kHigh = 256;
    constexpr long kCount = 20000;
    const LoweredHighWater lowered(kHigh);
    std::vector<std::shared_ptr<TTEDriver>> cards;
    MsgFlowControl flow(&cards);
    SlowCardState* state = SlowCardState::installIn(flow, q, std::chrono::microseconds(100));
    FlowLoop consumer(flow);
    const long rssBefore = residentKiB();
    PeakSampler sampler(q, 1ms);

    LogTail log;
    ASSERT_NO_FATAL_FAILURE(runPeers({1}, kCount, "hold", {"flood"}));
    long long orderWrittenNs = 0;
    ASSERT_NO_FATAL_FAILURE(
        readPeerLine("order ", [&](const QByteArray& rest) { orderWrittenNs = rest.toLongLong(); }));
    ASSERT_TRUE(waitWhileGrowing([&] { return state->seen().size(); }, size_t(kCount), 10s))
        << state->seen().size() << " of " << kCount << " messages reached the card";
    tellPeers("end\n");
    ASSERT_NO_FATAL_FAILURE(expectPeersSucceeded());
    sampler.stop();
    consumer.stop();

    const std::vector<int> seen = state->seen();
    for (long i = 0; i < kCount; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_LE(sampler.maxQueued(), kHigh + 1);  // the order may go beyond the mark
    const auto orderTimes = state->orderTimes();
    ASSERT_EQ(orderTimes.size(), 1u);
    const long long latencyMs =
        (std::chrono::duration_cast<std::chrono::nanoseconds>(orderTimes[0].time_since_epoch()).count() -
         orderWrittenNs) /
        1000000;
    std::printf(
        "flood of %ld messages: queue peak %d entries, resident %ld -> peak %ld KiB; stop order acted "
        "after %lld ms\n",
        kCount, sampler.maxQueued(), rssBefore, sampler.maxRssKiB(), latencyMs);
    EXPECT_LT(latencyMs, 5000);
    // Samples the full reader refused for a while are back-pressure, not loss.
    EXPECT_FALSE(log.has("ERR:")) << log.text().substr(0, 2000);
}

// Samples far larger than any card frame behind a flood that the queue holds
// back at its mark: the small ones all reach the card once and in order, each
// large one is refused and counted before it is stored, and the held-back
// reader's memory stays within its bound (a few MiB of small samples) where
// the large ones used to pile up in it by the GiB. KALVOR_FULL_FLOOD=1 runs
// 70,000 small and 3,000 large ones.
TEST_F(PeerProcesses, LargeSamplesBehindAHeldFloodAreRefusedWithinTheReaderBound) {
    const bool full = std::getenv("KALVOR_FULL_FLOOD") != nullptr;
#if defined(__SANITIZE_THREAD__)
    // Hundreds of MiB through an instrumented receive path take minutes; the
    // races are the same with fewer.
    constexpr bool kInstrumented = true;
#else
    constexpr bool kInstrumented = false;
#endif
    const long kSmall = full ? 70000 : kInstrumented ? 5000 : 20000;
    const long kLarge = full ? 3000 : kInstrumented ? 30 : 300;
    constexpr long kLargeBytes = 1 << 20;
    constexpr int kHigh = 256;
    // The bounded history (5,000 payloads of 1,847 bytes) and the lowered
    // queue, with room to spare.
    constexpr long kBoundKiB = 48 * 1024;
    const LoweredHighWater lowered(kHigh);
    std::vector<std::shared_ptr<TTEDriver>> cards;
    MsgFlowControl flow(&cards);
    SlowCardState* state = SlowCardState::installIn(flow, q, std::chrono::microseconds(100));
    FlowLoop consumer(flow);
    const long rssBefore = residentKiB();
    PeakSampler sampler(q, 1ms);

    LogTail log;
    ASSERT_NO_FATAL_FAILURE(
        runPeers({1}, kSmall, "hold", {"flood", QString::number(kLarge), QString::number(kLargeBytes)}));
    ASSERT_NO_FATAL_FAILURE(readPeerLine(
        "written", [](const QByteArray&) {}, 0, full ? 300s : 60s));
    // Repairs of the small ones compete with the large ones' fragments for
    // the socket: under a sanitizer on a loaded machine they may wait many
    // heartbeats.
    // The writer's last message, after the large ones, is small again.
    ASSERT_TRUE(waitWhileGrowing([&] { return state->seen().size(); }, size_t(kSmall + 1), 30s))
        << state->seen().size() << " of " << kSmall + 1 << " small messages reached the card";
    ASSERT_TRUE(waitWhileGrowing([&] { return sub->oversizedMessages(); }, uint64_t(kLarge), 30s))
        << sub->oversizedMessages() << " of " << kLarge << " large messages counted";
    tellPeers("end\n");
    ASSERT_NO_FATAL_FAILURE(expectPeersSucceeded());
    sampler.stop();
    consumer.stop();

    const std::vector<int> seen = state->seen();
    ASSERT_EQ(seen.size(), size_t(kSmall + 1));
    for (long i = 0; i <= kSmall; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_EQ(sub->oversizedMessages(), uint64_t(kLarge));
    EXPECT_TRUE(log.has("samples refused, larger than the " +
                        std::to_string(SubListenerTTEMessage::largestSampleBytes()) + " bytes"))
        << log.text().substr(0, 2000);
    std::printf("%ld small and %ld large messages: resident %ld -> peak %ld KiB, queue peak %d entries\n",
                kSmall, kLarge, rssBefore, sampler.maxRssKiB(), sampler.maxQueued());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // AddressSanitizer keeps freed memory aside (up to 256 MiB) and
    // ThreadSanitizer shadows every byte, so the resident figure says nothing
    // here.
    static_cast<void>(kBoundKiB);
#else
    EXPECT_LT(sampler.maxRssKiB() - rssBefore, kBoundKiB);
#endif
}

// Writers with Fast DDS's default blocking time (100 ms) flooding a card of
// about 330 frames/s, one alone and four at once: the queue holds them back at
// its mark and lets them go as the card drains, and every message reaches the
// card once and in order per writer. Each writer's failed writes and longest
// block are printed. KALVOR_FULL_FLOOD=1 runs them for about 60 s at the
// service's own marks, where a lone writer must see no failed write.
TEST_F(PeerProcesses, WritersAtASlowCardAdvanceAtItsPace) {
    const bool full = std::getenv("KALVOR_FULL_FLOOD") != nullptr;
    constexpr auto kCardPace = std::chrono::microseconds(3000);
    // Enough to fill the queue, the reader's history and each writer's own
    // before a writer is held back at all, and then a while more.
    const struct {
        std::vector<int> ids;
        long each;
    } runs[] = {{{1}, full ? 80000 : 12000}, {{11, 12, 13, 14}, full ? 23000 : 7000}};
    const LoweredHighWater lowered(full ? 0 : 256);
    for (const auto& run : runs) {
        SCOPED_TRACE(std::to_string(run.ids.size()) + " writers");
        std::vector<std::shared_ptr<TTEDriver>> cards;
        MsgFlowControl flow(&cards);
        SlowCardState* state = SlowCardState::installIn(flow, q, kCardPace);
        FlowLoop consumer(flow);
        LogTail log;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(runPeers(run.ids, run.each, "hold", {"flood", "measure"}));
        for (size_t w = 0; w < peers.size(); ++w) {
            ASSERT_NO_FATAL_FAILURE(readPeerLine(
                "written ",
                [&](const QByteArray& rest) {
                    const QList<QByteArray> f = rest.split(' ');
                    const long failed = f.value(0).toLong();
                    std::printf("writer %d: %ld failed writes, longest block %ld ms, done after %lld s\n",
                                run.ids[w], failed, f.value(1).toLong(),
                                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                           std::chrono::steady_clock::now() - start)
                                                           .count()));
                    // A short run on a loaded machine may see one write
                    // wait past 100 ms; the long one must not.
                    if (full && run.ids.size() == 1) {
                        EXPECT_EQ(failed, 0) << "writer " << run.ids[w];
                    }
                },
                w, full ? 300s : 60s, [&] { return state->seen().size(); }));
        }
        // What is left waits for the card; a fast one checks it sooner.
        state->setPace(std::chrono::microseconds(0));
        const size_t total = run.ids.size() * static_cast<size_t>(run.each);
        ASSERT_TRUE(waitWhileGrowing([&] { return state->seen().size(); }, total, 10s))
            << state->seen().size() << " of " << total << " messages reached the card";
        tellPeers("end\n");
        ASSERT_NO_FATAL_FAILURE(expectPeersSucceeded());
        peers.clear();
        consumer.stop();

        std::map<int, long> next;
        for (int v : state->seen()) {
            const int writer = v / 10000000;
            ASSERT_EQ(v % 10000000, next[writer]) << "writer " << writer;
            ++next[writer];
        }
        for (int id : run.ids) EXPECT_EQ(next[id], run.each) << "writer " << id;
        EXPECT_FALSE(log.has("ERR:")) << log.text().substr(0, 2000);
    }
}

}  // namespace
