/*
 * Encodes and decodes the records of protocol.h as QDataStream bytes for queue entries. An
 * application message is an eight-byte header of two 32-bit words followed by a body, and each
 * body is a fixed run of fields that BodyWriter writes and BodyReader reads back in the same
 * order. Integers travel as big-endian 16- and 32-bit words, and texts and byte arrays in
 * QDataStream's length-prefixed form. Decoders report no error: a short body yields zeros, empty
 * or null values, and the list decoders keep only the elements read whole.
 */
#include "protocol/queue_codec.h"

#include <QBuffer>
#include <QDataStream>
#include <QString>

#include <climits>
#include <cstring>

namespace {

constexpr quint32 kNullLength = 0xFFFFFFFFu;

// Chains writes into m_bytes through a QDataStream in its default big-endian order; casting
// unsigned values to signed types of the same width leaves the bits unchanged.
class BodyWriter {
public:
    // m_bytes is declared before m_stream, so it exists when the stream binds to it; swapping the
    // two members would bind the stream to an unbuilt array.
    BodyWriter() : m_stream(&m_bytes, QIODevice::WriteOnly) {}

    BodyWriter& u16(quint16 v) {
        m_stream << static_cast<qint16>(v);
        return *this;
    }
    BodyWriter& u32(quint32 v) {
        m_stream << static_cast<qint32>(v);
        return *this;
    }
    BodyWriter& text(const QString& s) {
        m_stream << s;
        return *this;
    }
    BodyWriter& bytes(const QByteArray& b) {
        m_stream << b;
        return *this;
    }
    QByteArray take() { return m_bytes; }

private:
    QByteArray m_bytes;
    QDataStream m_stream;
};

// Reads a body with the same field calls BodyWriter uses. A failed read leaves the stream status
// non-Ok, and callers test that with ok() after a whole record.
class BodyReader {
public:
    // The reader copies the body into m_body and reads that copy, so the caller's array may go
    // away while the reader lives; the buffer must be open before the stream reads.
    explicit BodyReader(const QByteArray& body) : m_body(body), m_buffer(&m_body) {
        m_buffer.open(QIODevice::ReadOnly);
        m_stream.setDevice(&m_buffer);
    }

    bool ok() const { return m_stream.status() == QDataStream::Ok; }

    quint16 u16() {
        qint16 v = 0;
        m_stream >> v;
        return static_cast<quint16>(v);
    }
    quint32 u32() {
        qint32 v = 0;
        m_stream >> v;
        return static_cast<quint32>(v);
    }
    QString text() {
        QString s;
        if (lengthFits(/*unitSize=*/2)) m_stream >> s;
        return s;
    }
    QByteArray bytes() {
        QByteArray b;
        if (lengthFits(/*unitSize=*/1)) m_stream >> b;
        return b;
    }

private:
    // The stream sizes a text or byte array from its length word before it
    // finds out how much is left. A length beyond the rest of the body is
    // refused here with the stream's own outcome (a null value, the rest of
    // the body used up, ReadPastEnd); everything else the stream reads itself,
    // so a field past the end reads as empty and an odd text length as null.
    bool lengthFits(quint32 unitSize) {
        const qint64 left = m_buffer.bytesAvailable();
        // With fewer than four bytes left, the stream fails on the length word itself.
        if (left < 4) return true;
        const QByteArray word = m_buffer.peek(4);
        quint32 len = 0;
        // Rebuilds the length word most significant byte first, the order in which QDataStream
        // writes it.
        for (char c : word) len = (len << 8) | static_cast<quint8>(c);
        if (len == kNullLength) return true;
        if (len % unitSize != 0) return true;  // refused by the stream before it sizes anything
        // Example: a text announcing 10 bytes with 6 left after its length word is refused here,
        // so text() returns a null QString and ok() stays false from then on.
        if (static_cast<qint64>(len) > left - 4) {
            m_buffer.seek(m_buffer.size());
            m_stream.setStatus(QDataStream::ReadPastEnd);
            return false;
        }
        return true;
    }

    QByteArray m_body;
    QBuffer m_buffer;
    QDataStream m_stream;
};

// The body has no tags, so the field order here and in readScheduleElement must match exactly;
// period_refused is not written and reads back as false.
void writeScheduleElement(BodyWriter& w, const StructTTEScheduleElement& e) {
    w.u32(e.index)
        .text(e.business_type)
        .u16(e.udp_port)
        .text(e.sender_equip)
        .text(e.sender_ip)
        .u32(e.sender_udp_port)
        .text(e.sender_switchboard)
        .text(e.recver_equip)
        .text(e.recver_ip)
        .text(e.recver_switchboard)
        .text(e.msg_type)
        .u16(e.msg_len)
        .u16(e.msg_period)
        .u16(e.sender_port_type)
        .u16(e.recver_port_type)
        .text(e.vlid)
        .u32(e.ext_slot_no)
        .text(e.ext_tte_ip)
        .text(e.ext_send_mac)
        .u32(e.ext_send_port)
        .u32(e.ext_send_ch)
        .text(e.ext_recv_mac)
        .u32(e.ext_recv_udp_port)
        .text(e.ext_vlid);
}

// Reads every field without checking ok(); the caller tests it once after the whole element.
StructTTEScheduleElement readScheduleElement(BodyReader& r) {
    StructTTEScheduleElement e;
    e.index = r.u32();
    e.business_type = r.text();
    e.udp_port = r.u16();
    e.sender_equip = r.text();
    e.sender_ip = r.text();
    e.sender_udp_port = r.u32();
    e.sender_switchboard = r.text();
    e.recver_equip = r.text();
    e.recver_ip = r.text();
    e.recver_switchboard = r.text();
    e.msg_type = r.text();
    e.msg_len = r.u16();
    e.msg_period = r.u16();
    e.sender_port_type = r.u16();
    e.recver_port_type = r.u16();
    e.vlid = r.text();
    e.ext_slot_no = r.u32();
    e.ext_tte_ip = r.text();
    e.ext_send_mac = r.text();
    e.ext_send_port = r.u32();
    e.ext_send_ch = r.u32();
    e.ext_recv_mac = r.text();
    e.ext_recv_udp_port = r.u32();
    e.ext_vlid = r.text();
    return e;
}

template <typename Record>
QByteArray encodeCmdLike(const Record& r) {
    BodyWriter w;
    w.u16(r.data_len).u16(r.data_type).u16(r.period).text(r.vlid).text(r.data_content);
    return w.take();
}

template <typename Record>
Record decodeCmdLike(const QByteArray& body) {
    BodyReader r(body);
    Record rec;
    rec.data_len = r.u16();
    rec.data_type = r.u16();
    rec.period = r.u16();
    rec.vlid = r.text();
    rec.data_content = r.text();
    return rec;
}

}  // namespace

QByteArray encodeMsgHeader(const StructMsgHeader& header) {
    BodyWriter w;
    w.u32(header.msg_type).u32(header.msg_len);
    return w.take();
}

// msgLen is written as given; nothing here derives it from body.size().
QByteArray encodeAppMessage(quint32 msgType, quint32 msgLen, const QByteArray& body) {
    StructMsgHeader header;
    header.msg_type = msgType;
    header.msg_len = msgLen;
    return encodeMsgHeader(header) + body;
}

// Reads the two words at the start of the entry; a word the entry is too short for reads as 0.
StructMsgHeader decodeMsgHeader(const QByteArray& entry) {
    BodyReader r(entry);
    StructMsgHeader header;
    header.msg_type = r.u32();
    header.msg_len = r.u32();
    return header;
}

QByteArray appMessageBody(const QByteArray& entry) {
    // An entry no longer than the header has no body, so the result is an empty array.
    if (entry.size() <= kAppMessageHeaderSize) return QByteArray();
    return entry.mid(kAppMessageHeaderSize);
}

QByteArray encodeCmdBody(const StructTTECmdData& cmd) {
    return encodeCmdLike(cmd);
}
QByteArray encodeVideoBody(const StructTTEVideoData& video) {
    return encodeCmdLike(video);
}
StructTTECmdData decodeCmdBody(const QByteArray& body) {
    return decodeCmdLike<StructTTECmdData>(body);
}
StructTTEVideoData decodeVideoBody(const QByteArray& body) {
    return decodeCmdLike<StructTTEVideoData>(body);
}

QByteArray encodeOrderBody(const StructTTEOrderData& order) {
    BodyWriter w;
    w.u16(order.cmd).u16(order.param1).u16(order.param2).u16(order.param3);
    return w.take();
}

StructTTEOrderData decodeOrderBody(const QByteArray& body) {
    BodyReader r(body);
    StructTTEOrderData order;
    order.cmd = r.u16();
    order.param1 = r.u16();
    order.param2 = r.u16();
    order.param3 = r.u16();
    return order;
}

QByteArray encodeMessageBody(const StructTTEMessage& msg) {
    BodyWriter w;
    w.u16(msg.tte_index).u16(msg.port).u16(msg.porttype).u16(msg.msg_len);
    // msg_len is written beside msg, not derived from it.
    w.bytes(msg.msg).u16(msg.send_type).text(msg.vlid);
    return w.take();
}

StructTTEMessage decodeMessageBody(const QByteArray& body) {
    BodyReader r(body);
    StructTTEMessage msg;
    msg.tte_index = r.u16();
    msg.port = r.u16();
    msg.porttype = r.u16();
    msg.msg_len = r.u16();
    msg.msg = r.bytes();
    msg.send_type = r.u16();
    msg.vlid = r.text();
    return msg;
}

QByteArray encodeSampleListBody(const StructTTESampleData& samples) {
    BodyWriter w;
    w.u32(samples.number).u32(static_cast<quint32>(samples.data_list.size()));
    for (const StructTTESampleElement& e : samples.data_list)
        w.u32(e.index).text(e.vlid).bytes(e.data).u32(e.CardId).u32(e.period);
    return w.take();
}

StructTTESampleData decodeSampleListBody(const QByteArray& body) {
    BodyReader r(body);
    StructTTESampleData samples;
    samples.number = r.u32();
    const quint32 count = r.u32();
    // The count comes from the body, so an element is appended only after it reads whole, and the
    // loop stops at the first failure. Example: a count of 5 over a body holding two whole
    // elements gives a two-element list.
    for (quint32 i = 0; i < count && r.ok(); ++i) {
        StructTTESampleElement e;
        e.index = r.u32();
        e.vlid = r.text();
        e.data = r.bytes();
        e.CardId = r.u32();
        e.period = r.u32();
        if (r.ok()) samples.data_list.push_back(e);
    }
    return samples;
}

QByteArray encodeScheduleListBody(const StructTTESchedule& schedule) {
    BodyWriter w;
    w.u32(schedule.number).u32(static_cast<quint32>(schedule.schedule_list.size()));
    for (const StructTTEScheduleElement& e : schedule.schedule_list) writeScheduleElement(w, e);
    return w.take();
}

StructTTESchedule decodeScheduleListBody(const QByteArray& body) {
    BodyReader r(body);
    StructTTESchedule schedule;
    schedule.number = r.u32();
    const quint32 count = r.u32();
    for (quint32 i = 0; i < count && r.ok(); ++i) {
        StructTTEScheduleElement e = readScheduleElement(r);
        if (r.ok()) schedule.schedule_list.push_back(e);
    }
    return schedule;
}

QByteArray encodeTTListBody(const StructTTETTData& tt) {
    BodyWriter w;
    w.u32(tt.number).u32(static_cast<quint32>(tt.schedule_list.size()));
    for (const StructTTETTElement& e : tt.schedule_list) {
        w.text(e.vlid).u16(e.data_index).u16(e.data_type).u16(e.dataCardId).u16(e.beport).u16(e.betime);
        w.bytes(e.data);
    }
    return w.take();
}

StructTTETTData decodeTTListBody(const QByteArray& body) {
    BodyReader r(body);
    StructTTETTData tt;
    tt.number = r.u32();
    const quint32 count = r.u32();
    for (quint32 i = 0; i < count && r.ok(); ++i) {
        StructTTETTElement e;
        e.vlid = r.text();
        e.data_index = r.u16();
        e.data_type = r.u16();
        e.dataCardId = r.u16();
        e.beport = r.u16();
        e.betime = r.u16();
        e.data = r.bytes();
        if (r.ok()) tt.schedule_list.push_back(e);
    }
    return tt;
}

// A card record is one byte for the card, one byte for the data type, then the message body.
QByteArray encodeCardRecord(quint8 card, quint8 dataType, const StructTTEMessage& msg) {
    QByteArray record;
    record.append(static_cast<char>(card));
    record.append(static_cast<char>(dataType));
    record.append(encodeMessageBody(msg));
    return record;
}

CardRecord decodeCardRecord(const QByteArray& record) {
    CardRecord out;
    // A record shorter than two bytes keeps CardRecord's defaults for the missing bytes; mid(2)
    // then gives an empty body, so the message decodes with zero and null fields.
    if (record.size() > 0) out.card = static_cast<quint8>(record.at(0));
    if (record.size() > 1) out.dataType = static_cast<quint8>(record.at(1));
    out.msg = decodeMessageBody(record.mid(2));
    return out;
}

QByteArray bytesOf(const void* data, std::size_t size) {
    // Returns an empty array that is not null, so streaming it writes length 0 rather than the
    // null marker.
    if (size == 0 || data == nullptr) return QByteArray("", 0);
    // A QByteArray holds at most INT_MAX bytes; nothing we carry comes near.
    if (size > static_cast<std::size_t>(INT_MAX)) return QByteArray("", 0);
    return QByteArray(static_cast<const char*>(data), static_cast<int>(size));
}
