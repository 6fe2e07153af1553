/*
 * Implements TTEMessage and its CDR mapping. serialize and deserialize walk the seven fields in a
 * fixed order, and the two size functions add up the same fields in the same order, padding each
 * uint32 to a 4-byte boundary. Moving a field means changing all four methods together, or the
 * sizes and byte positions stop matching.
 */
#include "protocol/TTEMessage.h"

#include <utility>

#include <fastcdr/Cdr.h>

using eprosima::fastcdr::Cdr;

TTEMessage::TTEMessage() = default;

void TTEMessage::vlid(const std::string& _vlid) {
    m_vlid = _vlid;
}
void TTEMessage::vlid(std::string&& _vlid) {
    m_vlid = std::move(_vlid);
}
const std::string& TTEMessage::vlid() const {
    return m_vlid;
}
std::string& TTEMessage::vlid() {
    return m_vlid;
}

void TTEMessage::tte_index(uint32_t _tte_index) {
    m_tte_index = _tte_index;
}
uint32_t TTEMessage::tte_index() const {
    return m_tte_index;
}
uint32_t& TTEMessage::tte_index() {
    return m_tte_index;
}

void TTEMessage::port(uint32_t _port) {
    m_port = _port;
}
uint32_t TTEMessage::port() const {
    return m_port;
}
uint32_t& TTEMessage::port() {
    return m_port;
}

void TTEMessage::porttype(uint32_t _porttype) {
    m_porttype = _porttype;
}
uint32_t TTEMessage::porttype() const {
    return m_porttype;
}
uint32_t& TTEMessage::porttype() {
    return m_porttype;
}

void TTEMessage::msg_len(uint32_t _msg_len) {
    m_msg_len = _msg_len;
}
uint32_t TTEMessage::msg_len() const {
    return m_msg_len;
}
uint32_t& TTEMessage::msg_len() {
    return m_msg_len;
}

void TTEMessage::msg(const BinaryData& _msg) {
    m_msg = _msg;
}
void TTEMessage::msg(BinaryData&& _msg) {
    m_msg = std::move(_msg);
}
const BinaryData& TTEMessage::msg() const {
    return m_msg;
}
BinaryData& TTEMessage::msg() {
    return m_msg;
}

void TTEMessage::send_type(uint32_t _send_type) {
    m_send_type = _send_type;
}
uint32_t TTEMessage::send_type() const {
    return m_send_type;
}
uint32_t& TTEMessage::send_type() {
    return m_send_type;
}

// Worst case from alignment 0: vlid takes 4 + 255 + 1 = 260, the four uint32 reach 276, msg at its
// 100-byte budget reaches 380, and send_type ends at 384.
size_t TTEMessage::getMaxCdrSerializedSize(size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + 255 + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + 100;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    return current_alignment - initial_alignment;
}

// Sizes the actual contents. Example with vlid "AB" and a 3-byte msg from 0: vlid ends at 7, the
// next uint32 pads 1 and ends at 12, then 16, 20 and 24, msg reaches 31, and send_type pads 1 and
// ends at 36.
size_t TTEMessage::getCdrSerializedSize(const TTEMessage& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    // The +1 counts the terminating null byte that CDR stores after a string's characters.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.vlid().size() + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    // msg is an octet sequence, a 4-byte count then its bytes with no terminator; msg_len is a
    // separate field and nothing here ties it to msg().size().
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.msg().size();
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    return current_alignment - initial_alignment;
}

void TTEMessage::serialize(Cdr& scdr) const {
    scdr << m_vlid;
    scdr << m_tte_index;
    scdr << m_port;
    scdr << m_porttype;
    scdr << m_msg_len;
    scdr << m_msg;
    scdr << m_send_type;
}

// Reads straight into the members in serialize order, so if Fast CDR throws partway, the fields
// already read keep their new values.
void TTEMessage::deserialize(Cdr& dcdr) {
    dcdr >> m_vlid;
    dcdr >> m_tte_index;
    dcdr >> m_port;
    dcdr >> m_porttype;
    dcdr >> m_msg_len;
    dcdr >> m_msg;
    dcdr >> m_send_type;
}

size_t TTEMessage::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    return current_alignment;
}

bool TTEMessage::isKeyDefined() {
    return false;
}

void TTEMessage::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
