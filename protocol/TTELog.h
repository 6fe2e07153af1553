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

// A log record of a card, written on "TTELog".
class TTELog {
public:
    TTELog();
    ~TTELog() = default;
    TTELog(const TTELog& x) = default;
    TTELog(TTELog&& x) noexcept = default;
    TTELog& operator=(const TTELog& x) = default;
    TTELog& operator=(TTELog&& x) noexcept = default;

    void tte_index(uint32_t _tte_index);
    uint32_t tte_index() const;
    uint32_t& tte_index();

    void port(uint32_t _port);
    uint32_t port() const;
    uint32_t& port();

    void porttype(uint32_t _porttype);
    uint32_t porttype() const;
    uint32_t& porttype();

    void msg_len(uint32_t _msg_len);
    uint32_t msg_len() const;
    uint32_t& msg_len();

    void data_time(uint32_t _data_time);
    uint32_t data_time() const;
    uint32_t& data_time();

    void msg(const std::string& _msg);
    void msg(std::string&& _msg);
    const std::string& msg() const;
    std::string& msg();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTELog& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint32_t m_tte_index = 0;
    uint32_t m_port = 0;
    uint32_t m_porttype = 0;
    uint32_t m_msg_len = 0;
    uint32_t m_data_time = 0;
    std::string m_msg;
};
