#pragma once

// Payload helpers and the list of every type support, for the topic tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/rtps/common/SerializedPayload.h>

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

namespace topic_test {

using Payload = eprosima::fastrtps::rtps::SerializedPayload_t;
using Bytes = std::vector<uint8_t>;

using AllTypeSupports = ::testing::Types<
    TTECmdDataPubSubType, TTEVideoDataPubSubType, TTEOrderDataPubSubType, TTESampleElementPubSubType,
    TTESampleDataPubSubType, TTETTElementPubSubType, TTETTDataPubSubType, TTEScheduleElementPubSubType,
    TTESchedulePubSubType, TTEMessagePubSubType, HeartBeatPubSubType, TTECardStateElementPubSubType,
    TTECardStatePubSubType, TTEServiceStatePubSubType, TTELogPubSubType, TTERcvRawDataPubSubType,
    TTEFramePubSubType, TTERcvRawMessagePubSubType, TTERcvRawMessageQueuePubSubType>;

// Names typed test cases after the registered type name.
struct TypeName {
    template <class Support>
    static std::string GetName(int) {
        return Support().getName();
    }
};

inline Payload payloadOf(const Bytes& bytes) {
    Payload payload(static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), payload.data);
    payload.length = static_cast<uint32_t>(bytes.size());
    return payload;
}

inline Bytes bytesOf(const Payload& payload) {
    return Bytes(payload.data, payload.data + payload.length);
}

// Serialises through the type support into a payload sized by its size provider; the payload
// is pre-filled with 0xEE so alignment bytes show up as such.
template <class Support>
Bytes serialized(const typename Support::type& sample) {
    Support support;
    auto* data = const_cast<typename Support::type*>(&sample);
    Payload payload(support.getSerializedSizeProvider(data)());
    std::fill(payload.data, payload.data + payload.max_size, 0xEE);
    EXPECT_TRUE(support.serialize(data, &payload));
    return bytesOf(payload);
}

template <class Support>
bool deserialized(const Bytes& bytes, typename Support::type& sample) {
    Support support;
    Payload payload = payloadOf(bytes);
    return support.deserialize(&payload, &sample);
}

// Hex text such as "00 01 ?? 0a"; "??" marks an alignment byte whose value does not matter.
inline void expectBytes(const Bytes& actual, const std::string& pattern) {
    std::vector<int> want;
    for (size_t i = 0; i < pattern.size();) {
        while (i < pattern.size() && pattern[i] == ' ') ++i;
        if (i >= pattern.size()) break;
        const std::string token = pattern.substr(i, 2);
        want.push_back(token == "??" ? -1 : std::stoi(token, nullptr, 16));
        i += 2;
    }
    ASSERT_EQ(actual.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] >= 0) {
            EXPECT_EQ(actual[i], want[i]) << "byte " << i;
        }
    }
}

// Builds a CDR body by hand, aligning numbers from the body's first byte, and the payload
// with the matching encapsulation header.
class Body {
public:
    explicit Body(bool bigEndian = false) : m_big(bigEndian) {}

    Body& u16(uint16_t v) { return align(2).put(v, 2); }
    Body& u32(uint32_t v) { return align(4).put(v, 4); }
    // Length (counting the NUL), the characters, the NUL.
    Body& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size() + 1));
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        m_bytes.push_back(0);
        return *this;
    }
    Body& raw(const Bytes& b) {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    Body& zeros(size_t n) { return raw(Bytes(n, 0)); }

    const Bytes& bytes() const { return m_bytes; }
    Bytes payload() const {
        Bytes out{0x00, static_cast<uint8_t>(m_big ? 0x00 : 0x01), 0x00, 0x00};
        out.insert(out.end(), m_bytes.begin(), m_bytes.end());
        return out;
    }

private:
    Body& align(size_t n) {
        while (m_bytes.size() % n) m_bytes.push_back(0);
        return *this;
    }
    Body& put(uint32_t v, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = 8 * (m_big ? size - 1 - i : i);
            m_bytes.push_back(static_cast<uint8_t>(v >> shift));
        }
        return *this;
    }

    bool m_big;
    Bytes m_bytes;
};

}  // namespace topic_test
