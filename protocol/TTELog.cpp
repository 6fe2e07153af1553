/*
 * Holds one log record: five 32-bit fields and a message string, each with setter, const getter
 * and mutable-reference accessors. Fields are written and read in one fixed order, and the two
 * size functions walk that same order, so all four must change together. The type defines no key.
 */
#include "protocol/TTELog.h"

#include <utility>

#include <fastcdr/Cdr.h>

using eprosima::fastcdr::Cdr;

TTELog::TTELog() = default;

void TTELog::tte_index(uint32_t _tte_index) {
    m_tte_index = _tte_index;
}
uint32_t TTELog::tte_index() const {
    return m_tte_index;
}
uint32_t& TTELog::tte_index() {
    return m_tte_index;
}

void TTELog::port(uint32_t _port) {
    m_port = _port;
}
uint32_t TTELog::port() const {
    return m_port;
}
uint32_t& TTELog::port() {
    return m_port;
}

void TTELog::porttype(uint32_t _porttype) {
    m_porttype = _porttype;
}
uint32_t TTELog::porttype() const {
    return m_porttype;
}
uint32_t& TTELog::porttype() {
    return m_porttype;
}

void TTELog::msg_len(uint32_t _msg_len) {
    m_msg_len = _msg_len;
}
uint32_t TTELog::msg_len() const {
    return m_msg_len;
}
uint32_t& TTELog::msg_len() {
    return m_msg_len;
}

void TTELog::data_time(uint32_t _data_time) {
    m_data_time = _data_time;
}
uint32_t TTELog::data_time() const {
    return m_data_time;
}
uint32_t& TTELog::data_time() {
    return m_data_time;
}

void TTELog::msg(const std::string& _msg) {
    m_msg = _msg;
}
void TTELog::msg(std::string&& _msg) {
    m_msg = std::move(_msg);
}
const std::string& TTELog::msg() const {
    return m_msg;
}
std::string& TTELog::msg() {
    return m_msg;
}

// Maximum body from offset 0: five 4-byte fields take 20 bytes with no padding, then the string's
// 4-byte length, up to 255 characters and its terminating zero bring the total to 280.
size_t TTELog::getMaxCdrSerializedSize(size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + 255 + 1;
    return current_alignment - initial_alignment;
}

size_t TTELog::getCdrSerializedSize(const TTELog& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    // Example from offset 0 with msg "hello": 20 + 4 + 5 + 1 = 30; an empty msg still costs 5
    // bytes.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.msg().size() + 1;
    return current_alignment - initial_alignment;
}

// msg_len is written as stored; nothing here sets it from msg, which carries its own length in the
// stream.
void TTELog::serialize(Cdr& scdr) const {
    scdr << m_tte_index;
    scdr << m_port;
    scdr << m_porttype;
    scdr << m_msg_len;
    scdr << m_data_time;
    scdr << m_msg;
}

// Reads in the same order serialize writes; a throw partway leaves the earlier fields already
// overwritten.
void TTELog::deserialize(Cdr& dcdr) {
    dcdr >> m_tte_index;
    dcdr >> m_port;
    dcdr >> m_porttype;
    dcdr >> m_msg_len;
    dcdr >> m_data_time;
    dcdr >> m_msg;
}

size_t TTELog::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    return current_alignment;
}

bool TTELog::isKeyDefined() {
    return false;
}

void TTELog::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
