// A DDS application in a process of its own, talking to the service the way
// applications do: it publishes orders on "TT_ORDER" and messages on
// "TTE_MSG", and reads the heartbeat, card-state and service-state topics.
//
// Standard input, one command per line:
//   order <cmd> <param1> <param2> <param3>
//   msg <tte_index> <port> <porttype> <vlid|-> <payload hex>
//   quit
// Standard output, one line each:
//   matched order | matched msg             a writer matched the service's reader
//   wrote <order|msg> <ok|failed>
//   heartbeat <index> <message>
//   cardstate <present cards> <state of each present card...>
//   servicestate <state>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "dds/HeartBeat.h"
#include "dds/HeartBeatPubSubTypes.h"
#include "protocol/TTECardState.h"
#include "protocol/TTECardStatePubSubTypes.h"
#include "protocol/TTEMessage.h"
#include "protocol/TTEMessagePubSubTypes.h"
#include "protocol/TTEOrderData.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "protocol/TTEServiceState.h"
#include "protocol/TTEServiceStatePubSubTypes.h"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

std::mutex g_out;

// Prints one whole line under g_out and flushes at once, so the parent process sees each line as
// soon as it is written, and lines from listener callbacks on DDS threads never interleave with
// main's "wrote" lines.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class MatchListener : public DataWriterListener {
public:
    explicit MatchListener(std::string name) : m_name(std::move(name)) {}
    // Only a change of +1 prints, so a lost match prints nothing and every new match prints
    // another "matched" line.
    void on_publication_matched(DataWriter*, const PublicationMatchedStatus& info) override {
        if (info.current_count_change == 1) say("matched " + m_name);
    }

private:
    std::string m_name;
};

// Prints one line per sample of T.
template <typename T>
class PrintListener : public DataReaderListener {
public:
    explicit PrintListener(std::string (*format)(const T&)) : m_format(format) {}
    void on_data_available(DataReader* reader) override {
        T sample;
        SampleInfo info;
        // Takes samples until the reader reports anything other than OK, since one notification
        // can cover several samples; samples without valid data are still taken but not printed.
        while (reader->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK)
            if (info.valid_data) say(m_format(sample));
    }

private:
    // A plain function pointer, so each instantiation is given one of the line formatters below.
    std::string (*m_format)(const T&);
};

std::string heartbeatLine(const HeartBeat& s) {
    return "heartbeat " + std::to_string(s.index()) + " " + s.message();
}

// Counts only elements whose pci_tte_present is 1 and lists their states in element order; for
// example, present flags 1,0,1 with states 4,9,7 give "cardstate 2 4 7".
std::string cardStateLine(const TTECardState& s) {
    std::string states;
    int present = 0;
    for (const TTECardStateElement& c : s.card()) {
        if (c.pci_tte_present() != 1) continue;
        ++present;
        states += " " + std::to_string(c.state());
    }
    return "cardstate " + std::to_string(present) + states;
}

std::string serviceStateLine(const TTEServiceState& s) {
    return "servicestate " + std::to_string(s.state());
}

// Reads the string two hex digits at a time and drops an odd trailing digit; "abc" gives {0xab},
// and an empty string gives an empty vector.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Owns every DDS entity of the process. The destructor body runs before the listener members are
// destroyed, so the writers and readers that point at these listeners are deleted first.
struct Peer {
    DomainParticipant* participant = nullptr;
    Publisher* publisher = nullptr;
    Subscriber* subscriber = nullptr;
    DataWriter* orderWriter = nullptr;
    DataWriter* msgWriter = nullptr;
    MatchListener orderMatch{"order"};
    MatchListener msgMatch{"msg"};
    PrintListener<HeartBeat> heartbeat{heartbeatLine};
    PrintListener<TTECardState> cardState{cardStateLine};
    PrintListener<TTEServiceState> serviceState{serviceStateLine};

    template <typename Type>
    Topic* topic(const char* name) {
        // The type is registered before create_topic because the topic is created by the type's
        // registered name.
        TypeSupport type(new Type());
        type.register_type(participant);
        return participant->create_topic(name, type.get_type_name(), TOPIC_QOS_DEFAULT);
    }

    // The participant is created and checked first because every other entity, including the
    // topics made in topic(), is created from it. If any step fails, the entities created so far
    // are left for ~Peer to delete.
    bool open() {
        participant =
            DomainParticipantFactory::get_instance()->create_participant(0, PARTICIPANT_QOS_DEFAULT);
        if (participant == nullptr) return false;
        publisher = participant->create_publisher(PUBLISHER_QOS_DEFAULT);
        subscriber = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
        Topic* orders = topic<TTEOrderDataPubSubType>("TT_ORDER");
        Topic* msgs = topic<TTEMessagePubSubType>("TTE_MSG");
        Topic* hb = topic<HeartBeatPubSubType>("HeartBeatTopic");
        Topic* cs = topic<TTECardStatePubSubType>("TTECardStateTopic");
        Topic* ss = topic<TTEServiceStatePubSubType>("TTEServiceStateTopic");
        // Publisher, subscriber and topic failures are checked together, after all five topics
        // have been attempted.
        if (!publisher || !subscriber || !orders || !msgs || !hb || !cs || !ss) return false;
        DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
        // Reliable delivery with keep-all history, so each order or message is kept until it is
        // delivered instead of being replaced by a later write.
        wqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        wqos.history().kind = KEEP_ALL_HISTORY_QOS;
        orderWriter = publisher->create_datawriter(orders, wqos, &orderMatch);
        msgWriter = publisher->create_datawriter(msgs, wqos, &msgMatch);
        DataReaderQos rqos = DATAREADER_QOS_DEFAULT;
        rqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        // Reader pointers are not kept; delete_contained_entities in ~Peer removes the readers
        // with the rest.
        return orderWriter && msgWriter && subscriber->create_datareader(hb, rqos, &heartbeat) &&
               subscriber->create_datareader(cs, rqos, &cardState) &&
               subscriber->create_datareader(ss, rqos, &serviceState);
    }

    ~Peer() {
        // A null participant means open() failed before creating anything.
        if (participant == nullptr) return;
        participant->delete_contained_entities();
        DomainParticipantFactory::get_instance()->delete_participant(participant);
    }
};

}  // namespace

int main() {
    Peer peer;
    if (!peer.open()) {
        std::fprintf(stderr, "service_peer: DDS entities not created\n");
        return 1;
    }
    std::string line;
    // Every input line holds one command. Unknown words and empty lines are ignored, and end of
    // input stops the loop the same way "quit" does.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "quit") break;
        if (word == "order") {
            // Fields missing from the line leave 0. The casts below keep only the low 16 bits, so
            // 65537 is sent as 1.
            unsigned cmd = 0, p1 = 0, p2 = 0, p3 = 0;
            in >> cmd >> p1 >> p2 >> p3;
            TTEOrderData order;
            order.cmd(static_cast<uint16_t>(cmd));
            order.param1(static_cast<uint16_t>(p1));
            order.param2(static_cast<uint16_t>(p2));
            order.param3(static_cast<uint16_t>(p3));
            say(std::string("wrote order ") + (peer.orderWriter->write(&order) ? "ok" : "failed"));
        } else if (word == "msg") {
            unsigned index = 0, port = 0, porttype = 0;
            std::string vlid, hex;
            in >> index >> port >> porttype >> vlid >> hex;
            TTEMessage msg;
            msg.tte_index(index);
            msg.port(port);
            msg.porttype(porttype);
            // A vlid of "-" stands for an empty string, because a word read with >> can never be
            // empty.
            msg.vlid(vlid == "-" ? std::string() : vlid);
            msg.msg(fromHex(hex));
            // The length is the decoded byte count, not the hex length: "0a0b" gives 2.
            msg.msg_len(static_cast<uint32_t>(msg.msg().size()));
            msg.send_type(1);
            say(std::string("wrote msg ") + (peer.msgWriter->write(&msg) ? "ok" : "failed"));
        }
    }
    return 0;
}
