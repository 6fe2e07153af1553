#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Marks what libKalvor.so.1 exports to a host; everything else in it is hidden.
#ifndef KALVOR_EXPORT
#define KALVOR_EXPORT __attribute__((visibility("default")))
#endif

namespace eprosima {
namespace fastcdr {
class Cdr;
}  // namespace fastcdr
}  // namespace eprosima

// The parts of one received frame. No length is enforced on any part; the maximum of 200
// bytes only sizes buffers.
class KALVOR_EXPORT TTEFrame {
public:
    TTEFrame();
    ~TTEFrame() = default;
    TTEFrame(const TTEFrame& x) = default;
    TTEFrame(TTEFrame&& x) noexcept = default;
    TTEFrame& operator=(const TTEFrame& x) = default;
    TTEFrame& operator=(TTEFrame&& x) noexcept = default;

    bool operator==(const TTEFrame& x) const;
    bool operator!=(const TTEFrame& x) const;

    void pre_code(const std::vector<uint8_t>& _pre_code);
    void pre_code(std::vector<uint8_t>&& _pre_code);
    const std::vector<uint8_t>& pre_code() const;
    std::vector<uint8_t>& pre_code();

    void start(const std::vector<uint8_t>& _start);
    void start(std::vector<uint8_t>&& _start);
    const std::vector<uint8_t>& start() const;
    std::vector<uint8_t>& start();

    void dst_mac(const std::vector<uint8_t>& _dst_mac);
    void dst_mac(std::vector<uint8_t>&& _dst_mac);
    const std::vector<uint8_t>& dst_mac() const;
    std::vector<uint8_t>& dst_mac();

    void src_mac(const std::vector<uint8_t>& _src_mac);
    void src_mac(std::vector<uint8_t>&& _src_mac);
    const std::vector<uint8_t>& src_mac() const;
    std::vector<uint8_t>& src_mac();

    void bus_type(const std::vector<uint8_t>& _bus_type);
    void bus_type(std::vector<uint8_t>&& _bus_type);
    const std::vector<uint8_t>& bus_type() const;
    std::vector<uint8_t>& bus_type();

    void ip_v4(const std::vector<uint8_t>& _ip_v4);
    void ip_v4(std::vector<uint8_t>&& _ip_v4);
    const std::vector<uint8_t>& ip_v4() const;
    std::vector<uint8_t>& ip_v4();

    void udp_header(const std::vector<uint8_t>& _udp_header);
    void udp_header(std::vector<uint8_t>&& _udp_header);
    const std::vector<uint8_t>& udp_header() const;
    std::vector<uint8_t>& udp_header();

    void raw_data(const std::vector<uint8_t>& _raw_data);
    void raw_data(std::vector<uint8_t>&& _raw_data);
    const std::vector<uint8_t>& raw_data() const;
    std::vector<uint8_t>& raw_data();

    void fcs(const std::vector<uint8_t>& _fcs);
    void fcs(std::vector<uint8_t>&& _fcs);
    const std::vector<uint8_t>& fcs() const;
    std::vector<uint8_t>& fcs();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTEFrame& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    std::vector<uint8_t> m_pre_code;
    std::vector<uint8_t> m_start;
    std::vector<uint8_t> m_dst_mac;
    std::vector<uint8_t> m_src_mac;
    std::vector<uint8_t> m_bus_type;
    std::vector<uint8_t> m_ip_v4;
    std::vector<uint8_t> m_udp_header;
    std::vector<uint8_t> m_raw_data;
    std::vector<uint8_t> m_fcs;
};

// One frame received from a card, as the data callback gets it.
class KALVOR_EXPORT TTERcvRawMessage {
public:
    TTERcvRawMessage();
    ~TTERcvRawMessage() = default;
    TTERcvRawMessage(const TTERcvRawMessage& x) = default;
    TTERcvRawMessage(TTERcvRawMessage&& x) noexcept = default;
    TTERcvRawMessage& operator=(const TTERcvRawMessage& x) = default;
    TTERcvRawMessage& operator=(TTERcvRawMessage&& x) noexcept = default;

    bool operator==(const TTERcvRawMessage& x) const;
    bool operator!=(const TTERcvRawMessage& x) const;

    void tte_index(uint16_t _tte_index);
    uint16_t tte_index() const;
    uint16_t& tte_index();

    void sender_tte_index(uint16_t _sender_tte_index);
    uint16_t sender_tte_index() const;
    uint16_t& sender_tte_index();

    void sender_tte_port(uint16_t _sender_tte_port);
    uint16_t sender_tte_port() const;
    uint16_t& sender_tte_port();

    void sender_tte_porttype(uint16_t _sender_tte_porttype);
    uint16_t sender_tte_porttype() const;
    uint16_t& sender_tte_porttype();

    void data_type(uint16_t _data_type);
    uint16_t data_type() const;
    uint16_t& data_type();

    void dst_vlid(uint32_t _dst_vlid);
    uint32_t dst_vlid() const;
    uint32_t& dst_vlid();

    void src_vlid(uint32_t _src_vlid);
    uint32_t src_vlid() const;
    uint32_t& src_vlid();

    void data_len(uint16_t _data_len);
    uint16_t data_len() const;
    uint16_t& data_len();

    void data_time(uint32_t _data_time);
    uint32_t data_time() const;
    uint32_t& data_time();

    void ext_info(const std::string& _ext_info);
    void ext_info(std::string&& _ext_info);
    const std::string& ext_info() const;
    std::string& ext_info();

    void data(const TTEFrame& _data);
    void data(TTEFrame&& _data);
    const TTEFrame& data() const;
    TTEFrame& data();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTERcvRawMessage& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint16_t m_tte_index = 0;
    uint16_t m_sender_tte_index = 0;
    uint16_t m_sender_tte_port = 0;
    uint16_t m_sender_tte_porttype = 0;
    uint16_t m_data_type = 0;
    uint32_t m_dst_vlid = 0;
    uint32_t m_src_vlid = 0;
    uint16_t m_data_len = 0;
    uint32_t m_data_time = 0;
    std::string m_ext_info;
    TTEFrame m_data;
};

// A batch of received frames.
class TTERcvRawMessageQueue {
public:
    TTERcvRawMessageQueue();
    ~TTERcvRawMessageQueue() = default;
    TTERcvRawMessageQueue(const TTERcvRawMessageQueue& x) = default;
    TTERcvRawMessageQueue(TTERcvRawMessageQueue&& x) noexcept = default;
    TTERcvRawMessageQueue& operator=(const TTERcvRawMessageQueue& x) = default;
    TTERcvRawMessageQueue& operator=(TTERcvRawMessageQueue&& x) noexcept = default;

    bool operator==(const TTERcvRawMessageQueue& x) const;
    bool operator!=(const TTERcvRawMessageQueue& x) const;

    void msgs(const std::vector<TTERcvRawMessage>& _msgs);
    void msgs(std::vector<TTERcvRawMessage>&& _msgs);
    const std::vector<TTERcvRawMessage>& msgs() const;
    std::vector<TTERcvRawMessage>& msgs();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTERcvRawMessageQueue& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    std::vector<TTERcvRawMessage> m_msgs;
};
