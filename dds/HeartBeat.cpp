/*
 * Holds a 32-bit index and a text message with getters, setters and equality, and encodes them
 * with Fast CDR. serialize and deserialize write and read the index first and then the message,
 * and the size functions count the same two fields in the same order. The type has no key, so the
 * key functions have nothing to encode.
 */
#include "dds/HeartBeat.h"

#include <utility>

#include <fastcdr/Cdr.h>

using eprosima::fastcdr::Cdr;

HeartBeat::HeartBeat() = default;

bool HeartBeat::operator==(const HeartBeat& x) const {
    return m_index == x.m_index && m_message == x.m_message;
}

bool HeartBeat::operator!=(const HeartBeat& x) const {
    return !(*this == x);
}

void HeartBeat::index(uint32_t _index) {
    m_index = _index;
}
uint32_t HeartBeat::index() const {
    return m_index;
}
uint32_t& HeartBeat::index() {
    return m_index;
}

void HeartBeat::message(const std::string& _message) {
    m_message = _message;
}
void HeartBeat::message(std::string&& _message) {
    m_message = std::move(_message);
}
const std::string& HeartBeat::message() const {
    return m_message;
}
std::string& HeartBeat::message() {
    return m_message;
}

size_t HeartBeat::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    // 264 is 4 bytes of index, 4 of string length, 255 characters and the closing NUL.
    return 264;
}

size_t HeartBeat::getCdrSerializedSize(const HeartBeat& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    // The string adds its 4-byte length, any padding, its characters and a NUL. From alignment 0
    // with "HeartBeat" this gives 4 + (4 + 9 + 1) = 18. From alignment 1 the index first needs 3
    // padding bytes, so the result is 21.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.message().size() + 1;
    return current_alignment - initial_alignment;
}

void HeartBeat::serialize(Cdr& scdr) const {
    scdr << m_index;
    scdr << m_message;
}

void HeartBeat::deserialize(Cdr& dcdr) {
    dcdr >> m_index;
    dcdr >> m_message;
}

size_t HeartBeat::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool HeartBeat::isKeyDefined() {
    return false;
}

void HeartBeat::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
