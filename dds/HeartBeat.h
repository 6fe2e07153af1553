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

// The once-a-second heartbeat on "HeartBeatTopic".
class HeartBeat {
public:
    HeartBeat();
    ~HeartBeat() = default;
    HeartBeat(const HeartBeat& x) = default;
    HeartBeat(HeartBeat&& x) noexcept = default;
    HeartBeat& operator=(const HeartBeat& x) = default;
    HeartBeat& operator=(HeartBeat&& x) noexcept = default;

    bool operator==(const HeartBeat& x) const;
    bool operator!=(const HeartBeat& x) const;

    void index(uint32_t _index);
    uint32_t index() const;
    uint32_t& index();

    void message(const std::string& _message);
    void message(std::string&& _message);
    const std::string& message() const;
    std::string& message();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const HeartBeat& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint32_t m_index = 0;
    std::string m_message;
};
