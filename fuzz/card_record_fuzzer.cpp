// Card-to-application records as the publisher takes them off its queue. The
// parse worker writes them, but a record is the boundary between the card
// layer and the applications, so the publisher must stand any bytes: every
// record decodes stably, a frame record becomes exactly one raw-data record
// with its payload and one data callback, and a log record becomes neither.

#include <cstdint>
#include <cstring>
#include <vector>

#include "dds/TTEMsgPublisher.h"
#include "fuzz_support.h"
#include "protocol/queue_codec.h"

namespace {

struct Seen {
    int calls = 0;
    std::vector<uint8_t> raw;
    std::string hex;
    uint16_t dataLen = 0;
} g_seen;

void onData(TTERcvRawMessage& message) {
    ++g_seen.calls;
    g_seen.raw = message.data().raw_data();
    g_seen.hex = message.ext_info();
    g_seen.dataLen = message.data_len();
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::quietLogging();
    // No init(): no participant, no socket; the log branch finds no writer.
    static TTEMsgPublisher* publisher = [] {
        auto* p = new TTEMsgPublisher();
        p->RegisterDataCallback(onData);
        return p;
    }();

    const QByteArray record(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const CardRecord decoded = decodeCardRecord(record);
    const QByteArray once = encodeCardRecord(decoded.card, decoded.dataType, decoded.msg);
    const CardRecord again = decodeCardRecord(once);
    if (encodeCardRecord(again.card, again.dataType, again.msg) != once) __builtin_trap();

    g_seen = Seen();
    bytes raw;
    const bool frame = publisher->publish(record, raw);
    if (size == 0 || decoded.dataType == CARD_RECORD_LOG) {
        if (raw.size() != 0 || g_seen.calls != 0) __builtin_trap();
        return 0;
    }
    if (!frame || g_seen.calls != 1) __builtin_trap();

    // Seven tagged words, then the tagged payload.
    const std::vector<uint8_t>& out = *raw.data();
    const size_t payload = static_cast<size_t>(decoded.msg.msg.size());
    if (out.size() != 7 * 5 + 5 + payload) __builtin_trap();
    for (int i = 0; i < 7; ++i)
        if (out[5 * i] != bytes::v_u32) __builtin_trap();
    if (out[35] != bytes::v_bytes || le32(&out[36]) != payload) __builtin_trap();
    if (payload != 0 && std::memcmp(&out[40], decoded.msg.msg.constData(), payload) != 0) __builtin_trap();
    if (le32(&out[5 * 5 + 1]) != decoded.msg.msg_len || g_seen.dataLen != decoded.msg.msg_len)
        __builtin_trap();
    if (g_seen.raw.size() != payload || g_seen.hex.size() != 2 * payload) __builtin_trap();
    return 0;
}
