/*
 * Implements TTERcvRawData, one octet sequence held as std::vector<uint8_t>, with its CDR mapping:
 * a 4-byte element count followed by the bytes.
 */
#include "protocol/TTERcvRawData.h"

#include <utility>

#include <fastcdr/Cdr.h>

using eprosima::fastcdr::Cdr;

TTERcvRawData::TTERcvRawData() = default;

// Equality compares length and then every byte, so vectors of different lengths are never equal.
bool TTERcvRawData::operator==(const TTERcvRawData& x) const {
    return m_data == x.m_data;
}

bool TTERcvRawData::operator!=(const TTERcvRawData& x) const {
    return !(*this == x);
}

void TTERcvRawData::data(const std::vector<uint8_t>& _data) {
    m_data = _data;
}
void TTERcvRawData::data(std::vector<uint8_t>&& _data) {
    m_data = std::move(_data);
}
const std::vector<uint8_t>& TTERcvRawData::data() const {
    return m_data;
}
std::vector<uint8_t>& TTERcvRawData::data() {
    return m_data;
}

// 104 is the 4-byte count plus the 100-byte budget.
size_t TTERcvRawData::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    return 104;
}

// The count is padded to 4 from the start position. For example, 10 bytes from alignment 2 pad 2,
// then add 4 + 10, giving 16; from 0 they give 14.
size_t TTERcvRawData::getCdrSerializedSize(const TTERcvRawData& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.data().size();
    return current_alignment - initial_alignment;
}

void TTERcvRawData::serialize(Cdr& scdr) const {
    scdr << m_data;
}

void TTERcvRawData::deserialize(Cdr& dcdr) {
    dcdr >> m_data;
}

size_t TTERcvRawData::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTERcvRawData::isKeyDefined() {
    return false;
}

void TTERcvRawData::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
