/*
 * Declares the two schedule record types: plain value classes with defaulted copy and move and one
 * accessor trio per field. Each field has a setter, a const getter, and a non-const getter
 * returning a reference for in-place edits. Fast CDR's Cdr is only forward-declared, so including
 * this header does not pull in the CDR library. The private fields are listed in the same order in
 * which the .cpp writes them to the wire.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace eprosima {
namespace fastcdr {
// A forward declaration is enough here because Cdr appears only as a reference parameter.
class Cdr;
}  // namespace fastcdr
}  // namespace eprosima

// One route of the schedule, keyed by its VL id.
class TTEScheduleElement {
public:
    TTEScheduleElement();
    ~TTEScheduleElement() = default;
    TTEScheduleElement(const TTEScheduleElement& x) = default;
    // Being noexcept lets std::vector<TTEScheduleElement> move elements, rather than copy them,
    // when it grows.
    TTEScheduleElement(TTEScheduleElement&& x) noexcept = default;
    TTEScheduleElement& operator=(const TTEScheduleElement& x) = default;
    TTEScheduleElement& operator=(TTEScheduleElement&& x) noexcept = default;

    bool operator==(const TTEScheduleElement& x) const;
    bool operator!=(const TTEScheduleElement& x) const;

    void index(uint32_t _index);
    uint32_t index() const;
    // The returned reference stays valid only while this element lives and is not moved from.
    uint32_t& index();

    void business_type(const std::string& _business_type);
    // The rvalue overload moves the string in, so passing a temporary avoids a copy.
    void business_type(std::string&& _business_type);
    const std::string& business_type() const;
    std::string& business_type();

    void udp_port(uint16_t _udp_port);
    uint16_t udp_port() const;
    uint16_t& udp_port();

    void sender_equip(const std::string& _sender_equip);
    void sender_equip(std::string&& _sender_equip);
    const std::string& sender_equip() const;
    std::string& sender_equip();

    void sender_ip(const std::string& _sender_ip);
    void sender_ip(std::string&& _sender_ip);
    const std::string& sender_ip() const;
    std::string& sender_ip();

    void sender_switchboard(const std::string& _sender_switchboard);
    void sender_switchboard(std::string&& _sender_switchboard);
    const std::string& sender_switchboard() const;
    std::string& sender_switchboard();

    void switchboard_cascade_1(const std::string& _switchboard_cascade_1);
    void switchboard_cascade_1(std::string&& _switchboard_cascade_1);
    const std::string& switchboard_cascade_1() const;
    std::string& switchboard_cascade_1();

    void switchboard_cascade_2(const std::string& _switchboard_cascade_2);
    void switchboard_cascade_2(std::string&& _switchboard_cascade_2);
    const std::string& switchboard_cascade_2() const;
    std::string& switchboard_cascade_2();

    void recver_equip(const std::string& _recver_equip);
    void recver_equip(std::string&& _recver_equip);
    const std::string& recver_equip() const;
    std::string& recver_equip();

    void recver_ip(const std::string& _recver_ip);
    void recver_ip(std::string&& _recver_ip);
    const std::string& recver_ip() const;
    std::string& recver_ip();

    void recver_switchboard(const std::string& _recver_switchboard);
    void recver_switchboard(std::string&& _recver_switchboard);
    const std::string& recver_switchboard() const;
    std::string& recver_switchboard();

    void msg_type(const std::string& _msg_type);
    void msg_type(std::string&& _msg_type);
    const std::string& msg_type() const;
    std::string& msg_type();

    void msg_len(uint16_t _msg_len);
    uint16_t msg_len() const;
    uint16_t& msg_len();

    void msg_period(uint16_t _msg_period);
    uint16_t msg_period() const;
    uint16_t& msg_period();

    void vlid(const std::string& _vlid);
    void vlid(std::string&& _vlid);
    const std::string& vlid() const;
    std::string& vlid();

    void sender_port_type(uint16_t _sender_port_type);
    uint16_t sender_port_type() const;
    uint16_t& sender_port_type();

    void recver_port_type(uint16_t _recver_port_type);
    uint16_t recver_port_type() const;
    uint16_t& recver_port_type();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    // The size depends on the current string lengths. It is exact only for the current_alignment
    // at which serialize will start.
    static size_t getCdrSerializedSize(const TTEScheduleElement& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    // Numbers start at 0 and strings start empty, so a default element has the 98-byte encoding
    // traced in the .cpp.
    uint32_t m_index = 0;
    std::string m_business_type;
    uint16_t m_udp_port = 0;
    std::string m_sender_equip;
    std::string m_sender_ip;
    std::string m_sender_switchboard;
    std::string m_switchboard_cascade_1;
    std::string m_switchboard_cascade_2;
    std::string m_recver_equip;
    std::string m_recver_ip;
    std::string m_recver_switchboard;
    std::string m_msg_type;
    uint16_t m_msg_len = 0;
    uint16_t m_msg_period = 0;
    // Declared between msg_period and sender_port_type to match its place in the wire order.
    std::string m_vlid;
    uint16_t m_sender_port_type = 0;
    uint16_t m_recver_port_type = 0;
};

// Routes, read from "TT_SCHEDULE".
class TTESchedule {
public:
    TTESchedule();
    ~TTESchedule() = default;
    TTESchedule(const TTESchedule& x) = default;
    // The noexcept move makes returning or swapping a whole schedule cheap, since only the
    // vector's buffer changes hands.
    TTESchedule(TTESchedule&& x) noexcept = default;
    TTESchedule& operator=(const TTESchedule& x) = default;
    TTESchedule& operator=(TTESchedule&& x) noexcept = default;

    bool operator==(const TTESchedule& x) const;
    bool operator!=(const TTESchedule& x) const;

    void number(uint32_t _number);
    uint32_t number() const;
    uint32_t& number();

    void schedule_list(const std::vector<TTEScheduleElement>& _schedule_list);
    void schedule_list(std::vector<TTEScheduleElement>&& _schedule_list);
    const std::vector<TTEScheduleElement>& schedule_list() const;
    // Gives direct access for push_back or edits without copying the list through the setter.
    std::vector<TTEScheduleElement>& schedule_list();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTESchedule& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint32_t m_number = 0;
    // Elements are kept in wire order; the vector's size becomes the sequence length written
    // before them.
    std::vector<TTEScheduleElement> m_schedule_list;
};
