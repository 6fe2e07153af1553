// An application in a process of its own that publishes orders on "TT_ORDER"
// with a reliable keep-all writer.
//
//   subscriber_peer <writer-id> <count> <hold|ack>
//
// Waits until its writer has matched a reader, prints "ready", waits for a line
// on standard input, then writes <count> orders {cmd 9, param1 writer-id,
// param2/param3 the high/low half of the sequence number 0..count-1}.
//   hold: then waits for another line before it leaves;
//   ack:  then waits (at most a few seconds) until the readers have
//         acknowledged the orders and leaves at once.
// Leaving means deleting the writer and the participant, then exiting.
//
//   subscriber_peer <writer-id> <count> <hold|ack> flood
//
// Writes <count> messages on "TTE_MSG" instead (1,400 payload bytes, VL id the
// sequence number 0..count-1) and, once half of them are written, one stop
// order (code 5) on "TT_ORDER"; prints "order <ns>" with the steady clock's
// reading just before that order was written.
//
//   subscriber_peer <writer-id> <count> <hold|ack> flood <big-count> <big-bytes>
//
// As flood, then <big-count> more messages of <big-bytes> payload bytes each
// (VL id "big") and one last message as those of the flood, with the next
// sequence number as its VL id; prints "written" once every write has
// returned.
//
//   subscriber_peer <writer-id> <count> <hold|ack> flood measure
//
// As flood, without the stop order, with VL id writer-id * 10,000,000 + the
// sequence number: a write that times out (the writer's default blocking
// time of 100 ms) is counted and written again, so nothing is lost. Prints
// "written <failed writes> <longest block in ms>" once every write has
// returned; a block is the time from one successful write to the next.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "protocol/TTEMessage.h"
#include "protocol/TTEMessagePubSubTypes.h"
#include "protocol/TTEOrderData.h"
#include "protocol/TTEOrderDataPubSubTypes.h"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "subscriber_peer: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !((argc >= 5 && argc <= 7) && std::string(argv[4]) == "flood"))
        return fail(
            "usage: subscriber_peer <writer-id> <count> <hold|ack> [flood [measure | <big-count> "
            "<big-bytes>]]");
    const int writerId = std::atoi(argv[1]);
    const long count = std::atol(argv[2]);
    const std::string mode = argv[3];
    const bool flood = argc >= 5;
    const bool measure = argc == 6 && std::string(argv[5]) == "measure";
    if (argc == 6 && !measure) return fail("bad arguments");
    const long bigCount = argc == 7 ? std::atol(argv[5]) : 0;
    const long bigBytes = argc == 7 ? std::atol(argv[6]) : 0;
    if (count < 0 || count > 0xffffffffL || (mode != "hold" && mode != "ack")) return fail("bad arguments");

    DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
    DomainParticipant* participant = factory->create_participant(0, PARTICIPANT_QOS_DEFAULT);
    if (participant == nullptr) return fail("no participant");
    TypeSupport type(new TTEOrderDataPubSubType());
    type.register_type(participant);
    Topic* topic = participant->create_topic("TT_ORDER", type.get_type_name(), TOPIC_QOS_DEFAULT);
    Publisher* publisher = participant->create_publisher(PUBLISHER_QOS_DEFAULT);
    if (topic == nullptr || publisher == nullptr) return fail("no topic or publisher");

    DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
    wqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    wqos.history().kind = KEEP_ALL_HISTORY_QOS;
    // KALVOR_PEER_HEARTBEAT_MS: the writers' heartbeat period instead of
    // Fast DDS's 3 s.
    if (const char* hb = std::getenv("KALVOR_PEER_HEARTBEAT_MS")) {
        const long ms = std::atol(hb);
        if (ms > 0)
            wqos.reliable_writer_qos().times.heartbeatPeriod = eprosima::fastrtps::Duration_t(
                static_cast<int32_t>(ms / 1000), static_cast<uint32_t>((ms % 1000) * 1000000));
    }
    DataWriter* writer = publisher->create_datawriter(topic, wqos);
    if (writer == nullptr) return fail("no writer");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    PublicationMatchedStatus status;
    while (writer->get_publication_matched_status(status) != ReturnCode_t::RETCODE_OK ||
           status.current_count < 1) {
        if (std::chrono::steady_clock::now() > deadline) return fail("no reader matched");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::cout << "ready" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line)) return fail("no go line");

    TTEOrderData order;
    order.cmd(9);
    order.param1(static_cast<uint16_t>(writerId));
    DataWriter* msgWriter = nullptr;
    Topic* msgTopic = nullptr;
    if (flood) {
        TypeSupport msgType(new TTEMessagePubSubType());
        msgType.register_type(participant);
        msgTopic = participant->create_topic("TTE_MSG", msgType.get_type_name(), TOPIC_QOS_DEFAULT);
        if (msgTopic == nullptr) return fail("no message topic");
        msgWriter = publisher->create_datawriter(msgTopic, wqos);
        if (msgWriter == nullptr) return fail("no message writer");
        while (msgWriter->get_publication_matched_status(status) != ReturnCode_t::RETCODE_OK ||
               status.current_count < 1) {
            if (std::chrono::steady_clock::now() > deadline) return fail("no message reader matched");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        TTEMessage msg;
        msg.tte_index(1);
        msg.port(5);
        msg.porttype(1);
        msg.msg_len(1400);
        msg.send_type(1);
        long failedWrites = 0;
        std::chrono::steady_clock::duration longestBlock{};
        auto lastWritten = std::chrono::steady_clock::now();
        for (long seq = 0; seq < count; ++seq) {
            msg.msg(std::vector<uint8_t>(1400, static_cast<uint8_t>(seq)));
            msg.vlid(std::to_string(measure ? writerId * 10000000L + seq : seq));
            ReturnCode_t rc;
            while ((rc = msgWriter->write(&msg, HANDLE_NIL)) == ReturnCode_t::RETCODE_TIMEOUT) {
                ++failedWrites;
            }
            if (rc != ReturnCode_t::RETCODE_OK) return fail("message write failed");
            const auto now = std::chrono::steady_clock::now();
            longestBlock = std::max(longestBlock, now - lastWritten);
            lastWritten = now;
            if (measure) continue;
            if (seq == count / 2) {
                order.cmd(5);
                order.param1(0);
                const auto at = std::chrono::steady_clock::now().time_since_epoch();
                std::cout << "order " << std::chrono::duration_cast<std::chrono::nanoseconds>(at).count()
                          << std::endl;
                if (writer->write(&order, HANDLE_NIL) != ReturnCode_t::RETCODE_OK)
                    return fail("order write failed");
            }
        }
        if (measure)
            std::cout << "written " << failedWrites << " "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(longestBlock).count()
                      << std::endl;
        msg.vlid("big");
        msg.msg(std::vector<uint8_t>(static_cast<size_t>(bigBytes), 0xb1));
        for (long n = 0; n < bigCount; ++n) {
            ReturnCode_t rc;
            while ((rc = msgWriter->write(&msg, HANDLE_NIL)) == ReturnCode_t::RETCODE_TIMEOUT) {
            }
            if (rc != ReturnCode_t::RETCODE_OK) return fail("large message write failed");
        }
        if (bigCount > 0) {
            msg.msg(std::vector<uint8_t>(1400, static_cast<uint8_t>(count)));
            msg.vlid(std::to_string(count));
            ReturnCode_t rc;
            while ((rc = msgWriter->write(&msg, HANDLE_NIL)) == ReturnCode_t::RETCODE_TIMEOUT) {
            }
            if (rc != ReturnCode_t::RETCODE_OK) return fail("last message write failed");
        }
        if (!measure) std::cout << "written" << std::endl;
    }
    for (long seq = 0; !flood && seq < count; ++seq) {
        order.param2(static_cast<uint16_t>(seq >> 16));
        order.param3(static_cast<uint16_t>(seq & 0xffff));
        // A full keep-all history makes write time out until the reader
        // acknowledges; that is back-pressure, not a loss, so write again.
        ReturnCode_t rc;
        while ((rc = writer->write(&order, HANDLE_NIL)) == ReturnCode_t::RETCODE_TIMEOUT) {
        }
        if (rc != ReturnCode_t::RETCODE_OK) return fail("write failed");
    }

    if (mode == "hold") {
        if (!std::getline(std::cin, line)) return fail("no end line");
    } else {
        // This Fast DDS release sometimes reports a timeout here although the
        // reader has everything; the caller checks what arrived, so go on.
        if (writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(5, 0)) !=
            ReturnCode_t::RETCODE_OK)
            std::fprintf(stderr, "subscriber_peer: acknowledgement not confirmed\n");
    }
    if (msgWriter != nullptr) publisher->delete_datawriter(msgWriter);
    if (msgTopic != nullptr) participant->delete_topic(msgTopic);

    publisher->delete_datawriter(writer);
    participant->delete_publisher(publisher);
    participant->delete_topic(topic);
    factory->delete_participant(participant);
    return 0;
}
