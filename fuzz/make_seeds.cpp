// Writes a small seed corpus, one folder per fuzzer under the given directory: the payload of
// a filled and of an empty sample of every topic type; application messages and card records
// of every kind; received buffers in both read modes; frames for every port type; and small
// workbooks of the four kinds written by an independent writer, whole and split into parts.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <vector>

#include "pci/DMA_Es.h"
#include "protocol/queue_codec.h"
#include "support/es_table.h"
#include "support/xlsx_fixture.h"
#include "topics/topic_samples.h"

#include "dds/HeartBeatPubSubTypes.h"
#include "protocol/TTECardStatePubSubTypes.h"
#include "protocol/TTECmdDataPubSubTypes.h"
#include "protocol/TTELogPubSubTypes.h"
#include "protocol/TTEMessagePubSubTypes.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "protocol/TTERcvRawDataPubSubTypes.h"
#include "protocol/TTERcvRawMessageQueuePubSubTypes.h"
#include "protocol/TTESampleDataPubSubTypes.h"
#include "protocol/TTESchedulePubSubTypes.h"
#include "protocol/TTEServiceStatePubSubTypes.h"
#include "protocol/TTETTDataPubSubTypes.h"
#include "protocol/TTEVideoDataPubSubTypes.h"

namespace {

// Writes the payload's first length bytes to a new file; the result is false when the file cannot
// be opened, the write comes up short or closing fails. fclose is tested before ok so that an
// opened file is closed even after a failed write.
bool writeSeed(const std::string& path, eprosima::fastrtps::rtps::SerializedPayload_t& payload) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(payload.data, 1, payload.length, f) == payload.length;
    return std::fclose(f) == 0 && ok;
}

// Makes a folder named by the type support's getName() and writes two seeds into it: a filled
// sample from topic_samples::full and a default-constructed one, each as that type's serialized
// payload.
template <class Support>
bool seeds(const std::string& dir) {
    using Data = typename Support::type;
    Support support;
    const std::string folder = dir + "/" + support.getName();
    ::mkdir(folder.c_str(), 0755);
    bool ok = true;
    Data samples[] = {topic_samples::full<Data>(), Data()};
    const char* names[] = {"full", "empty"};
    for (int i = 0; i < 2; ++i) {
        // The payload is sized by the type's own size provider for this sample, so the filled and
        // empty samples get buffers of different sizes.
        eprosima::fastrtps::rtps::SerializedPayload_t payload(
            support.getSerializedSizeProvider(&samples[i])());
        // Serializing comes first, so a seed is written only when serialization succeeded; ok is
        // tested last so the empty sample is still tried after the filled one fails.
        ok = support.serialize(&samples[i], &payload) && writeSeed(folder + "/" + names[i], payload) && ok;
    }
    return ok;
}

// True only when the file opens and every byte of the array is written.
bool writeBytes(const std::string& path, const QByteArray& bytes) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The mkdir result is not checked, so an existing folder is reused; a folder that cannot be made
// shows up later as failed writes.
std::string folder(const std::string& dir, const char* name) {
    const std::string f = dir + "/" + name;
    ::mkdir(f.c_str(), 0755);
    return f;
}

// Fields that a fuzzer takes from the end of its input with FuzzedDataProvider, in the order
// it takes them; the provider reads the last byte first.
class Tail {
public:
    // Pushes the value's low nbytes bytes, most significant first. That is the order in which the
    // provider consumes them from the end of the input, each byte shifted in below the earlier
    // ones.
    Tail& field(uint32_t value, int nbytes) {
        for (int i = nbytes - 1; i >= 0; --i) m_taken.push_back(static_cast<char>(value >> (8 * i)));
        return *this;
    }
    // Appends the taken bytes in reverse, so the first field ends up last in the input. Example:
    // field(5, 2) takes 0x00, 0x05; after() appends 0x05, 0x00; the provider reads 0x00, then
    // 0x05, and rebuilds 5.
    QByteArray after(const QByteArray& front) const {
        QByteArray out = front;
        for (auto it = m_taken.rbegin(); it != m_taken.rend(); ++it) out.append(*it);
        return out;
    }

private:
    std::vector<char> m_taken;
};

// A port-type-4 message with a 9-byte payload; msg_len is set from the payload size so the two
// agree.
StructTTEMessage sampleMessage() {
    StructTTEMessage m;
    m.tte_index = 1;
    m.port = 7;
    m.porttype = 4;
    m.msg = QByteArray("\x01\x02\x03\x04hello", 9);
    m.msg_len = static_cast<quint16>(m.msg.size());
    m.send_type = 1;
    m.vlid = QStringLiteral("0x0101");
    return m;
}

// The second argument to encodeAppMessage follows each body: 9 for the 9-byte message, 4 for the
// cmd's data_len, 5 for the five-letter video text, the list counts 2, 1 and 1, and 0 for the
// empty message.
bool appMessageSeeds(const std::string& dir) {
    const std::string f = folder(dir, "app_message");
    StructTTEOrderData order;
    order.cmd = TTE_ORDER_START;
    order.param2 = 3;
    StructTTECmdData cmd;
    cmd.data_len = 4;
    cmd.vlid = QStringLiteral("0x0101");
    cmd.data_content = QStringLiteral("ping");
    StructTTEVideoData video;
    video.vlid = QStringLiteral("0x0202");
    video.data_content = QStringLiteral("frame");
    StructTTESampleData samples;
    samples.number = 2;
    // Only the first element is filled; the second stays default, so the encoded list also holds a
    // default element and still matches number = 2.
    samples.data_list.resize(2);
    samples.data_list[0].vlid = QStringLiteral("0x0101");
    samples.data_list[0].data = QByteArray("\x0a\x0b", 2);
    StructTTESchedule schedule;
    schedule.number = 1;
    schedule.schedule_list.resize(1);
    schedule.schedule_list[0].vlid = QStringLiteral("0x0101");
    schedule.schedule_list[0].msg_type = QStringLiteral("TT");
    StructTTETTData tt;
    tt.number = 1;
    tt.schedule_list.resize(1);
    tt.schedule_list[0].vlid = QStringLiteral("0x0101");
    tt.schedule_list[0].data = QByteArray("\xff", 1);

    const std::pair<const char*, QByteArray> seeds[] = {
        {"order", encodeAppMessage(MSG_TYPE_TTE_ORDER, 4, encodeOrderBody(order))},
        {"message", encodeAppMessage(MSG_TYPE_TTE_MESSAGE, 9, encodeMessageBody(sampleMessage()))},
        {"cmd", encodeAppMessage(MSG_TYPE_TTE_CMD, 4, encodeCmdBody(cmd))},
        {"video", encodeAppMessage(MSG_TYPE_TTE_VIDEO, 5, encodeVideoBody(video))},
        {"samples", encodeAppMessage(MSG_TYPE_TTE_SAMPLE, 2, encodeSampleListBody(samples))},
        {"schedule", encodeAppMessage(MSG_TYPE_TTE_SCHEDULE, 1, encodeScheduleListBody(schedule))},
        {"tt", encodeAppMessage(MSG_TYPE_TTE_TT, 1, encodeTTListBody(tt))},
        {"empty_message", encodeAppMessage(MSG_TYPE_TTE_MESSAGE, 0, encodeMessageBody(StructTTEMessage()))},
    };
    bool ok = true;
    // ok is tested last so every seed is written even after one fails.
    for (const auto& s : seeds) ok = writeBytes(f + "/" + s.first, s.second) && ok;
    return ok;
}

bool cardRecordSeeds(const std::string& dir) {
    const std::string f = folder(dir, "card_record");
    StructTTEMessage log;
    log.tte_index = 2;
    log.msg = QByteArray("pci_driver_not_ready");
    log.msg_len = static_cast<quint16>(log.msg.size());
    // The writes are chained, so the first failure skips the seeds after it.
    return writeBytes(f + "/ct", encodeCardRecord(1, CARD_RECORD_CT_FRAME, sampleMessage())) &&
           writeBytes(f + "/be", encodeCardRecord(8, CARD_RECORD_BE_FRAME, sampleMessage())) &&
           writeBytes(f + "/log", encodeCardRecord(2, CARD_RECORD_LOG, log)) &&
           writeBytes(f + "/empty", encodeCardRecord(1, CARD_RECORD_CT_FRAME, StructTTEMessage()));
}

// One received message as the card's words: time stamp, sequence, length and port type, then
// the payload packed big-endian, then the 16-word trailer of the multi-message window.
void appendMessage(QByteArray& words, uint32_t seq, uint32_t ptype, const QByteArray& payload, bool trailer) {
    // Appends one word high byte first, the big-endian order of card memory.
    const auto word = [&words](uint32_t w) {
        for (int i = 3; i >= 0; --i) words.append(static_cast<char>(w >> (8 * i)));
    };
    // The time stamp sits in bits 3-31 of the first header word, so it is shifted past the channel
    // bits, which stay 0.
    word(0x1000u << 3);
    word(seq);
    // Payload length in bytes goes from bit 18, port type in the low bits. Example: "single
    // message" is 14 bytes with port type 4, giving 14 << 18 | 4 = 0x380004.
    word(static_cast<uint32_t>(payload.size()) << es::RX_LENGTH_SHIFT | ptype);
    QByteArray padded = payload;
    while (padded.size() % 4 != 0) padded.append('\0');
    words.append(padded);
    if (trailer)
        for (uint32_t i = 0; i < es::RX_TRAILER_WORDS; ++i) word(0);
}

// "multi" has trailers after its port-type-2 and port-type-0 messages but none after port type 4,
// and its third message has no payload.
bool recvParseSeeds(const std::string& dir) {
    const std::string f = folder(dir, "recv_parse");
    QByteArray single;
    appendMessage(single, 1, 4, QByteArray("single message"), false);
    QByteArray multi;
    appendMessage(multi, 1, 2, QByteArray("first"), true);
    appendMessage(multi, 2, 4, QByteArray("second, no trailer"), false);
    appendMessage(multi, 3, 0, QByteArray(), true);
    // Fields: multi-message mode, port, critical traffic, message count.
    return writeBytes(f + "/single", Tail().field(0, 1).field(5, 2).field(1, 1).field(1, 2).after(single)) &&
           writeBytes(f + "/multi", Tail().field(1, 1).field(9, 2).field(1, 1).field(3, 2).after(multi)) &&
           writeBytes(f + "/be", Tail().field(1, 1).field(512, 2).field(0, 1).field(3, 2).after(multi));
}

// One seed per port type 0 to 5, each with the same front texts and payload.
bool frameBuildSeeds(const std::string& dir) {
    const std::string f = folder(dir, "frame_build");
    // Fields: port, port type, bus type (+1), exact length, asked length, receiver UDP port;
    // texts at the front: receiver IP, receiver MAC, sender MAC, then the payload.
    QByteArray payload(64, 'x');
    // Payload byte i is i, so the 64 bytes cover 0 to 63, the NUL byte included.
    for (int i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
    const QByteArray front = "10.1.2.3\\ 00-11-22-33-44-55\\ 66-77-88-99-aa-bb\\ " + payload;
    bool ok = true;
    for (uint32_t porttype = 0; porttype <= 5; ++porttype) {
        // Port type 4 uses 256, the best-effort output port; the others use ports 3 to 8.
        const uint32_t port = porttype == 4 ? 256 : 3 + porttype;
        ok = writeBytes(f + "/porttype" + std::to_string(porttype), Tail()
                                                                        .field(port, 2)
                                                                        .field(porttype, 2)
                                                                        .field(4, 1)
                                                                        .field(1, 1)
                                                                        .field(0, 2)
                                                                        .field(5000, 4)
                                                                        .after(front)) &&
             ok;
    }
    return ok;
}

// The four workbooks, each with shared and with inline strings, whole (workbook) and as the
// NUL-separated parts the XML fuzzer takes (workbook_xml).
bool workbookSeeds(const std::string& dir) {
    const std::string whole = folder(dir, "workbook");
    const std::string parts = folder(dir, "workbook_xml");

    StructTTEScheduleElement route;
    route.index = 1;
    route.business_type = QStringLiteral("control");
    route.udp_port = 5000;
    route.sender_ip = QStringLiteral("192.168.1.10");
    route.recver_ip = QStringLiteral("192.168.1.20");
    route.msg_type = QStringLiteral("TT");
    route.msg_len = 60;
    route.msg_period = 10;
    route.vlid = QStringLiteral("0x0101");
    route.sender_port_type = 4;
    // Copies route and changes only its index, message type and vlid, so the schedule has one TT
    // and one RC row.
    StructTTEScheduleElement rc = route;
    rc.index = 2;
    rc.msg_type = QStringLiteral("RC");
    rc.vlid = QStringLiteral("0x0102");
    StructTTEExtScheduleElement ext = testsupport::cardRow(0, QStringLiteral("192.168.1.10"), 3, route.vlid);
    ext.ext_send_mac = QStringLiteral("00-11-22-33-44-55");
    ext.ext_recv_mac = QStringLiteral("66-77-88-99-AA-BB");
    StructTTETTElement frame;
    frame.vlid = route.vlid;
    frame.dataCardId = 1;
    frame.data = QByteArray("\x01\x02\x03", 3);
    // A second frame, a copy of the first, with vlid 0xffff and the beport and betime fields set.
    StructTTETTElement be = frame;
    be.vlid = QStringLiteral("0xffff");
    be.beport = 4;
    be.betime = 20;
    StructTTESampleElement sample;
    sample.index = 1;
    sample.vlid = rc.vlid;
    sample.CardId = 1;
    sample.period = 5;
    sample.data = QByteArray("\xaa\xbb", 2);

    const std::pair<const char*, testsupport::XlsxRows> books[] = {
        {"schedule", testsupport::scheduleSheet({route, rc})},
        {"ext", testsupport::extSheet({ext, testsupport::cardRow(1, QStringLiteral("192.168.1.11"))})},
        {"tt", testsupport::ttSheet({frame, be})},
        {"hg", testsupport::hgSheet({sample})},
    };
    // The same five part names in the same order as the XML fuzzer's list, so each joined part
    // lands on the same entry.
    const char* const partNames[] = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/workbook.xml",
                                     "xl/_rels/workbook.xml.rels", "_rels/.rels"};
    bool ok = true;
    for (const auto& book : books) {
        // Each of the four workbooks is written with shared and with inline strings, giving eight
        // files in each folder.
        for (const auto strings : {testsupport::XlsxStrings::Shared, testsupport::XlsxStrings::Inline}) {
            const std::string name = std::string(book.first) +
                                     (strings == testsupport::XlsxStrings::Shared ? "_shared" : "_inline");
            const QString path = QString::fromStdString(whole + "/" + name + ".xlsx");
            ok = testsupport::writeXlsx(path, book.second, strings) && ok;
            QByteArray joined;
            for (int i = 0; i < 5; ++i) {
                // NUL goes only between parts, so splitting the result on NUL gives back exactly
                // five parts.
                if (i != 0) joined.append('\0');
                joined.append(testsupport::readZipEntry(path, QLatin1String(partNames[i])));
            }
            ok = writeBytes(parts + "/" + name, joined) && ok;
        }
    }
    return ok;
}

}  // namespace

// Exits 2 on a wrong argument count, 1 when any seed was not written and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    ::mkdir(dir.c_str(), 0755);
    // The chain stops at the first group that fails, so the groups after it write nothing.
    const bool ok = seeds<TTECmdDataPubSubType>(dir) && seeds<TTEVideoDataPubSubType>(dir) &&
                    seeds<TTEOrderDataPubSubType>(dir) && seeds<TTESampleElementPubSubType>(dir) &&
                    seeds<TTESampleDataPubSubType>(dir) && seeds<TTETTElementPubSubType>(dir) &&
                    seeds<TTETTDataPubSubType>(dir) && seeds<TTEScheduleElementPubSubType>(dir) &&
                    seeds<TTESchedulePubSubType>(dir) && seeds<TTEMessagePubSubType>(dir) &&
                    seeds<HeartBeatPubSubType>(dir) && seeds<TTECardStateElementPubSubType>(dir) &&
                    seeds<TTECardStatePubSubType>(dir) && seeds<TTEServiceStatePubSubType>(dir) &&
                    seeds<TTELogPubSubType>(dir) && seeds<TTERcvRawDataPubSubType>(dir) &&
                    seeds<TTEFramePubSubType>(dir) && seeds<TTERcvRawMessagePubSubType>(dir) &&
                    seeds<TTERcvRawMessageQueuePubSubType>(dir) && appMessageSeeds(dir) &&
                    cardRecordSeeds(dir) && recvParseSeeds(dir) && frameBuildSeeds(dir) && workbookSeeds(dir);
    if (!ok) std::fprintf(stderr, "could not write every seed under %s\n", dir.c_str());
    return ok ? 0 : 1;
}
