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

// The payload of a message: plain bytes.
typedef std::vector<uint8_t> BinaryData;

// An application message for one VL, read from "TTE_MSG".
class TTEMessage {
public:
    TTEMessage();
    ~TTEMessage() = default;
    TTEMessage(const TTEMessage& x) = default;
    TTEMessage(TTEMessage&& x) noexcept = default;
    TTEMessage& operator=(const TTEMessage& x) = default;
    TTEMessage& operator=(TTEMessage&& x) noexcept = default;

    void vlid(const std::string& _vlid);
    void vlid(std::string&& _vlid);
    const std::string& vlid() const;
    std::string& vlid();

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

    void msg(const BinaryData& _msg);
    void msg(BinaryData&& _msg);
    const BinaryData& msg() const;
    BinaryData& msg();

    void send_type(uint32_t _send_type);
    uint32_t send_type() const;
    uint32_t& send_type();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTEMessage& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    std::string m_vlid;
    uint32_t m_tte_index = 0;
    uint32_t m_port = 0;
    uint32_t m_porttype = 0;
    uint32_t m_msg_len = 0;
    BinaryData m_msg;
    uint32_t m_send_type = 0;
};
