#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace eprosima {
namespace fastcdr {
class Cdr;
}  // namespace fastcdr
}  // namespace eprosima

// Raw received data ("TTERcvRawMsg", "TTERcvRawMsg2").
class TTERcvRawData {
public:
    TTERcvRawData();
    ~TTERcvRawData() = default;
    TTERcvRawData(const TTERcvRawData& x) = default;
    TTERcvRawData(TTERcvRawData&& x) noexcept = default;
    TTERcvRawData& operator=(const TTERcvRawData& x) = default;
    TTERcvRawData& operator=(TTERcvRawData&& x) noexcept = default;

    bool operator==(const TTERcvRawData& x) const;
    bool operator!=(const TTERcvRawData& x) const;

    void data(const std::vector<uint8_t>& _data);
    void data(std::vector<uint8_t>&& _data);
    const std::vector<uint8_t>& data() const;
    std::vector<uint8_t>& data();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTERcvRawData& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    std::vector<uint8_t> m_data;
};
