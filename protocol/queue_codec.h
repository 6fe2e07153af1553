// Byte encoding of the entries of the two internal queues.
//
// Application message (application-to-card queue): msg_type and msg_len as
// 32-bit big-endian words, then the body of that message type. Card record
// (card-to-application queue): card number byte, data-type byte, then a
// StructTTEMessage encoded as the body of message type 7.
//
// Every part is written and read with QDataStream in its default settings,
// and decodes exactly as the stream reads it: a field past the end of a short
// body reads as 0 (integers) or empty (texts, byte arrays), and a text or byte
// array whose length word claims more bytes than are left reads as null and
// uses up the rest of the body. Such a length is caught before the stream
// could size a buffer from it.
#ifndef PROTOCOL_QUEUE_CODEC_H
#define PROTOCOL_QUEUE_CODEC_H

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>

#include "protocol/protocol.h"

// Data-type byte of a card record.
enum {
    CARD_RECORD_BE_FRAME = 1,  // frame from the best-effort port
    CARD_RECORD_CT_FRAME = 2,  // frame from a critical-traffic port
    CARD_RECORD_LOG = 3,       // log text in msg
};

// Length of the application-message header; the body starts here.
constexpr int kAppMessageHeaderSize = 8;

QByteArray encodeMsgHeader(const StructMsgHeader& header);
// Header first, then the body.
QByteArray encodeAppMessage(quint32 msgType, quint32 msgLen, const QByteArray& body);
StructMsgHeader decodeMsgHeader(const QByteArray& entry);
// Bytes 8 to the end; empty when the entry is shorter.
QByteArray appMessageBody(const QByteArray& entry);

QByteArray encodeCmdBody(const StructTTECmdData& cmd);
QByteArray encodeVideoBody(const StructTTEVideoData& video);
QByteArray encodeOrderBody(const StructTTEOrderData& order);
QByteArray encodeMessageBody(const StructTTEMessage& msg);
QByteArray encodeSampleListBody(const StructTTESampleData& samples);
QByteArray encodeScheduleListBody(const StructTTESchedule& schedule);
QByteArray encodeTTListBody(const StructTTETTData& tt);

StructTTECmdData decodeCmdBody(const QByteArray& body);
StructTTEVideoData decodeVideoBody(const QByteArray& body);
StructTTEOrderData decodeOrderBody(const QByteArray& body);
StructTTEMessage decodeMessageBody(const QByteArray& body);
// List bodies keep only the elements that are wholly inside the body.
StructTTESampleData decodeSampleListBody(const QByteArray& body);
StructTTESchedule decodeScheduleListBody(const QByteArray& body);
StructTTETTData decodeTTListBody(const QByteArray& body);

struct CardRecord {
    quint8 card = 0;
    quint8 dataType = 0;
    StructTTEMessage msg;
};

QByteArray encodeCardRecord(quint8 card, quint8 dataType, const StructTTEMessage& msg);
CardRecord decodeCardRecord(const QByteArray& record);

// A byte array that is empty but never null for size 0 (QByteArray(ptr, 0)
// is null when ptr is, as it is for an empty std::vector); null and empty
// encode differently.
QByteArray bytesOf(const void* data, std::size_t size);
template <typename Container>
QByteArray bytesOf(const Container& c) {
    return bytesOf(static_cast<const void*>(c.data()), c.size() * sizeof(*c.data()));
}

#endif
