// Application messages as a DDS peer or a host can make them: the header and
// every body decoder of the application-to-card queue. Whatever a decoder
// makes of hostile bytes must encode and decode again to the same bytes, and
// the header must be the two big-endian words it claims to be.

#include <cstdint>
#include <cstring>

#include "protocol/queue_codec.h"

namespace {

template <typename Record>
void stable(const QByteArray& body, Record (*decode)(const QByteArray&),
            QByteArray (*encode)(const Record&)) {
    const QByteArray once = encode(decode(body));
    const QByteArray twice = encode(decode(once));
    if (once != twice) __builtin_trap();
}

quint32 bigEndian(const uint8_t* p) {
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray entry(reinterpret_cast<const char*>(data), static_cast<int>(size));

    const StructMsgHeader header = decodeMsgHeader(entry);
    if (size >= 8 && (header.msg_type != bigEndian(data) || header.msg_len != bigEndian(data + 4)))
        __builtin_trap();
    const QByteArray body = appMessageBody(entry);
    if (body.size() != (size > 8 ? static_cast<int>(size) - 8 : 0)) __builtin_trap();

    // Every decoder sees every body: the type word is the sender's to choose.
    stable<StructTTECmdData>(body, decodeCmdBody, encodeCmdBody);
    stable<StructTTEVideoData>(body, decodeVideoBody, encodeVideoBody);
    stable<StructTTEOrderData>(body, decodeOrderBody, encodeOrderBody);
    stable<StructTTEMessage>(body, decodeMessageBody, encodeMessageBody);
    stable<StructTTESampleData>(body, decodeSampleListBody, encodeSampleListBody);
    stable<StructTTESchedule>(body, decodeScheduleListBody, encodeScheduleListBody);
    stable<StructTTETTData>(body, decodeTTListBody, encodeTTListBody);

    // A list never holds more elements than its body has room for (each
    // element takes at least a few bytes).
    if (decodeSampleListBody(body).data_list.size() * 20 > static_cast<size_t>(body.size())) __builtin_trap();
    if (decodeTTListBody(body).schedule_list.size() * 18 > static_cast<size_t>(body.size())) __builtin_trap();
    return 0;
}
