// A DDS application in a process of its own, as the service's users run them:
// it publishes messages on "TTE_MSG" and orders on "TT_ORDER" and reads the
// heartbeat. The bench host and the soak drive it over standard input.
//
//   ready                                  printed once both writers matched
//   messages <n> <cards>                   n messages as fast as they go, round
//                                          robin over cards 1..cards
//                                          -> "wrote messages <n> <seconds> <failed>"
//   orders <n>                             n redundancy-mode orders (13),
//                                          param1 alternating 1, 0
//                                          -> "wrote orders <n> <seconds>"
//   soak <messages/s> <seconds> <cards>    paced messages, an order 13 every
//                                          second, TT reload and start (7, 3)
//                                          every 20 s
//                                          -> "wrote soak <messages> <orders>"
//   heartbeats                             -> "heartbeats <count> <median ms>
//                                          <min ms> <max ms>" since last asked
//   peer <n> <cards>                       as messages, on "TTE_MSG_PEER", once
//                                          a bare reader has matched
//                                          -> "wrote peer <n> <seconds> <failed>"
//   quit
//
// Run as "bench_dds_app reader" it is that bare reader instead: a reader of
// the same type and QoS as the service's on "TTE_MSG_PEER", in a participant
// set up as the service's, whose listener only takes and counts the samples.
// It says "ready" at once and answers
//   expect <n>                             -> "received <n> <seconds from the
//                                          first sample to the n-th>" once n
//                                          more samples came (or 60 s passed)
// Every message carries the stamp of svcbench::stampedPayload with its
// sequence number (from 1, over the whole run), so the host can count each at
// the card.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "dds/HeartBeat.h"
#include "dds/HeartBeatPubSubTypes.h"
#include "dds/TTEMsgSubscriber.h"
#include "protocol/TTEMessage.h"
#include "protocol/TTEMessagePubSubTypes.h"
#include "protocol/TTEOrderData.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "service_bench.h"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;
using svcbench::Clock;

namespace {

void say(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class HeartbeatListener : public DataReaderListener {
public:
    void on_data_available(DataReader* reader) override {
        HeartBeat sample;
        SampleInfo info;
        while (reader->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK) {
            if (!info.valid_data) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stamps.push_back(Clock::now());
        }
    }
    // Intervals between the heartbeats seen since the last call, in ms.
    std::vector<double> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<double> out;
        for (size_t i = 1; i < m_stamps.size(); ++i)
            out.push_back(std::chrono::duration<double, std::milli>(m_stamps[i] - m_stamps[i - 1]).count());
        if (!m_stamps.empty()) m_stamps.erase(m_stamps.begin(), m_stamps.end() - 1);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_stamps;
};

// Takes and counts, nothing else: the floor of a DDS listener.
class CountingListener : public DataReaderListener {
public:
    void on_data_available(DataReader* reader) override {
        TTEMessage sample;
        SampleInfo info;
        while (reader->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK) {
            if (!info.valid_data) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_count++ == m_base) m_first = Clock::now();
            m_last = Clock::now();
            m_changed.notify_all();
        }
    }
    // Waits for n samples after those counted so far; seconds from the first to the n-th.
    double expect(uint64_t n, uint64_t* got) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_base = m_count;
        const uint64_t target = m_base + n;
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_count >= target; });
        *got = m_count - m_base;
        return *got == 0 ? 0 : std::chrono::duration<double>(m_last - m_first).count();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_count = 0;
    uint64_t m_base = 0;
    Clock::time_point m_first, m_last;
};

int runPeerReader() {
    // The transports of the service's subscriber, so the peer is measured on the same path.
    DomainParticipantQos pqos = TTEMsgSubscriber::defaultParticipantQos();
    pqos.name("bench_dds_peer_reader");
    DomainParticipant* participant = DomainParticipantFactory::get_instance()->create_participant(0, pqos);
    if (participant == nullptr) {
        say("error no participant");
        return 1;
    }
    TypeSupport msgType(new TTEMessagePubSubType());
    msgType.register_type(participant);
    Topic* topic = participant->create_topic("TTE_MSG_PEER", msgType.get_type_name(), TOPIC_QOS_DEFAULT);
    Subscriber* sub = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    DataReaderQos rqos = DATAREADER_QOS_DEFAULT;
    rqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    rqos.history().kind = KEEP_ALL_HISTORY_QOS;
    rqos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    CountingListener listener;
    DataReader* reader = topic && sub ? sub->create_datareader(topic, rqos, &listener) : nullptr;
    if (reader == nullptr) {
        say("error no reader");
        return 1;
    }
    say("ready");
    std::string text;
    while (std::getline(std::cin, text)) {
        std::istringstream in(text);
        std::string cmd;
        in >> cmd;
        if (cmd == "expect") {
            uint64_t n = 0, got = 0;
            in >> n;
            const double seconds = listener.expect(n, &got);
            std::ostringstream out;
            out << "received " << got << " " << seconds;
            say(out.str());
        } else if (cmd == "quit") {
            break;
        }
    }
    participant->delete_contained_entities();
    DomainParticipantFactory::get_instance()->delete_participant(participant);
    return 0;
}

struct App {
    DomainParticipant* participant = nullptr;
    DataWriter* messages = nullptr;
    DataWriter* peerMessages = nullptr;
    DataWriter* orders = nullptr;
    HeartbeatListener heartbeats;
    uint32_t seq = 0;
    uint16_t redundancy = 0;

    bool init() {
        DomainParticipantQos pqos = PARTICIPANT_QOS_DEFAULT;
        pqos.name("bench_dds_app");
        participant = DomainParticipantFactory::get_instance()->create_participant(0, pqos);
        if (participant == nullptr) return false;
        TypeSupport msgType(new TTEMessagePubSubType());
        TypeSupport orderType(new TTEOrderDataPubSubType());
        TypeSupport beatType(new HeartBeatPubSubType());
        msgType.register_type(participant);
        orderType.register_type(participant);
        beatType.register_type(participant);
        Topic* msgTopic = participant->create_topic("TTE_MSG", msgType.get_type_name(), TOPIC_QOS_DEFAULT);
        Topic* peerTopic =
            participant->create_topic("TTE_MSG_PEER", msgType.get_type_name(), TOPIC_QOS_DEFAULT);
        Topic* orderTopic =
            participant->create_topic("TT_ORDER", orderType.get_type_name(), TOPIC_QOS_DEFAULT);
        Topic* beatTopic =
            participant->create_topic("HeartBeatTopic", beatType.get_type_name(), TOPIC_QOS_DEFAULT);
        Publisher* pub = participant->create_publisher(PUBLISHER_QOS_DEFAULT);
        Subscriber* sub = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
        if (!msgTopic || !peerTopic || !orderTopic || !beatTopic || !pub || !sub) return false;
        // Reliable and keeping everything: the service's readers are, and
        // nothing may be dropped on the way.
        DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
        wqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        wqos.history().kind = KEEP_ALL_HISTORY_QOS;
        wqos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
        // A full history makes write() wait for acknowledgements; wait long
        // enough that a burst is slowed down, never refused.
        wqos.reliability().max_blocking_time = eprosima::fastrtps::Duration_t(30, 0);
        messages = pub->create_datawriter(msgTopic, wqos);
        peerMessages = pub->create_datawriter(peerTopic, wqos);
        orders = pub->create_datawriter(orderTopic, wqos);
        DataReaderQos rqos = DATAREADER_QOS_DEFAULT;
        rqos.reliability().kind = BEST_EFFORT_RELIABILITY_QOS;
        DataReader* beats = sub->create_datareader(beatTopic, rqos, &heartbeats);
        return messages != nullptr && peerMessages != nullptr && orders != nullptr && beats != nullptr;
    }

    bool matched(DataWriter* w) {
        PublicationMatchedStatus st;
        return w->get_publication_matched_status(st) == ReturnCode_t::RETCODE_OK && st.current_count > 0;
    }

    bool message(int cards, DataWriter* writer = nullptr) {
        ++seq;
        const int card = static_cast<int>(seq % static_cast<uint32_t>(cards));
        const QByteArray p =
            svcbench::stampedPayload(64, static_cast<uint32_t>(card), seq, svcbench::monotonicNs());
        TTEMessage m;
        m.tte_index(static_cast<uint32_t>(card + 1));
        m.port(svcbench::kMessagePort);
        m.porttype(4);
        m.msg_len(static_cast<uint32_t>(p.size()));
        m.msg(BinaryData(p.begin(), p.end()));
        m.vlid(svcbench::vlId(card, 0).toStdString());
        return (writer != nullptr ? writer : messages)->write(&m);
    }

    bool order(uint16_t cmd, uint16_t param1) {
        TTEOrderData o;
        o.cmd(cmd);
        o.param1(param1);
        return orders->write(&o);
    }

    void settle(DataWriter* w) { w->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(60, 0)); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "reader") return runPeerReader();
    App app;
    if (!app.init()) {
        say("error no DDS entities");
        return 1;
    }
    if (!svcbench::waitFor([&] { return app.matched(app.messages) && app.matched(app.orders); },
                           std::chrono::seconds(60), std::chrono::milliseconds(10))) {
        say("error no match");
        return 1;
    }
    say("ready");

    std::string text;
    while (std::getline(std::cin, text)) {
        std::istringstream in(text);
        std::string cmd;
        in >> cmd;
        if (cmd == "messages") {
            long n = 0;
            int cards = 8;
            in >> n >> cards;
            const auto t0 = Clock::now();
            long failed = 0;
            for (long i = 0; i < n; ++i) failed += !app.message(cards);
            app.settle(app.messages);
            std::ostringstream out;
            out << "wrote messages " << n - failed << " "
                << std::chrono::duration<double>(Clock::now() - t0).count() << " " << failed;
            say(out.str());
        } else if (cmd == "peer") {
            long n = 0;
            int cards = 8;
            in >> n >> cards;
            if (!svcbench::waitFor([&] { return app.matched(app.peerMessages); }, std::chrono::seconds(30),
                                   std::chrono::milliseconds(10))) {
                say("wrote peer 0 0 0");
                continue;
            }
            const auto t0 = Clock::now();
            long failed = 0;
            for (long i = 0; i < n; ++i) failed += !app.message(cards, app.peerMessages);
            app.settle(app.peerMessages);
            std::ostringstream out;
            out << "wrote peer " << n - failed << " "
                << std::chrono::duration<double>(Clock::now() - t0).count() << " " << failed;
            say(out.str());
        } else if (cmd == "orders") {
            long n = 0;
            in >> n;
            const auto t0 = Clock::now();
            long failed = 0;
            for (long i = 0; i < n; ++i) {
                app.redundancy ^= 1;
                failed += !app.order(13, app.redundancy);
            }
            app.settle(app.orders);
            std::ostringstream out;
            out << "wrote orders " << n - failed << " "
                << std::chrono::duration<double>(Clock::now() - t0).count();
            say(out.str());
        } else if (cmd == "soak") {
            double rate = 100, seconds = 10;
            int cards = 8;
            in >> rate >> seconds >> cards;
            const auto t0 = Clock::now();
            const auto end = t0 + std::chrono::duration<double>(seconds);
            long sent = 0, orders = 0, failed = 0;
            auto nextOrder = t0 + std::chrono::seconds(1);
            auto nextReload = t0 + std::chrono::seconds(20);
            while (Clock::now() < end) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
                while (sent < static_cast<long>(elapsed * rate)) {
                    failed += !app.message(cards);
                    ++sent;
                }
                if (Clock::now() >= nextOrder) {
                    app.redundancy ^= 1;
                    failed += !app.order(13, app.redundancy);
                    ++orders;
                    nextOrder += std::chrono::seconds(1);
                }
                if (Clock::now() >= nextReload) {
                    failed += !app.order(7, 0);
                    failed += !app.order(3, 0);
                    orders += 2;
                    nextReload += std::chrono::seconds(20);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            app.settle(app.messages);
            app.settle(app.orders);
            std::ostringstream out;
            out << "wrote soak " << sent << " " << orders << " " << failed;
            say(out.str());
        } else if (cmd == "heartbeats") {
            std::vector<double> v = app.heartbeats.take();
            std::ostringstream out;
            out << "heartbeats " << v.size() << " " << svcbench::median(v) << " "
                << (v.empty() ? 0 : *std::min_element(v.begin(), v.end())) << " "
                << (v.empty() ? 0 : *std::max_element(v.begin(), v.end()));
            say(out.str());
        } else if (cmd == "quit") {
            break;
        }
    }
    app.participant->delete_contained_entities();
    DomainParticipantFactory::get_instance()->delete_participant(app.participant);
    return 0;
}
