/*
 * Defines the CDR form of one video record: three uint16 fields followed by a vlid string and a
 * content string. serialize, deserialize and getCdrSerializedSize all follow that order, which
 * differs from TTETTElement, where vlid comes first, so the three must change together. The type
 * has no key.
 */
#include "protocol/TTEVideoData.h"

#include <utility>

#include <fastcdr/Cdr.h>

using eprosima::fastcdr::Cdr;

TTEVideoData::TTEVideoData() = default;

bool TTEVideoData::operator==(const TTEVideoData& x) const {
    return m_data_len == x.m_data_len && m_data_type == x.m_data_type && m_period == x.m_period &&
           m_vlid == x.m_vlid && m_data_content == x.m_data_content;
}

bool TTEVideoData::operator!=(const TTEVideoData& x) const {
    return !(*this == x);
}

void TTEVideoData::data_len(uint16_t _data_len) {
    m_data_len = _data_len;
}
uint16_t TTEVideoData::data_len() const {
    return m_data_len;
}
uint16_t& TTEVideoData::data_len() {
    return m_data_len;
}

void TTEVideoData::data_type(uint16_t _data_type) {
    m_data_type = _data_type;
}
uint16_t TTEVideoData::data_type() const {
    return m_data_type;
}
uint16_t& TTEVideoData::data_type() {
    return m_data_type;
}

void TTEVideoData::period(uint16_t _period) {
    m_period = _period;
}
uint16_t TTEVideoData::period() const {
    return m_period;
}
uint16_t& TTEVideoData::period() {
    return m_period;
}

void TTEVideoData::vlid(const std::string& _vlid) {
    m_vlid = _vlid;
}
void TTEVideoData::vlid(std::string&& _vlid) {
    m_vlid = std::move(_vlid);
}
const std::string& TTEVideoData::vlid() const {
    return m_vlid;
}
std::string& TTEVideoData::vlid() {
    return m_vlid;
}

void TTEVideoData::data_content(const std::string& _data_content) {
    m_data_content = _data_content;
}
void TTEVideoData::data_content(std::string&& _data_content) {
    m_data_content = std::move(_data_content);
}
const std::string& TTEVideoData::data_content() const {
    return m_data_content;
}
std::string& TTEVideoData::data_content() {
    return m_data_content;
}

size_t TTEVideoData::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    // 528 is 6 for the three uint16, plus 2 padding, plus 260 for vlid (length word, 255
    // characters, NUL), plus 260 for data_content.
    return 528;
}

size_t TTEVideoData::getCdrSerializedSize(const TTEVideoData& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    // Example from 0 with vlid "ab" and data_content "xyz": the uint16 fields reach 6; 2 padding
    // and vlid's 4+2+1 bytes reach 15; then 1 padding and 4+3+1 bytes reach 24.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.vlid().size() + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.data_content().size() + 1;
    return current_alignment - initial_alignment;
}

void TTEVideoData::serialize(Cdr& scdr) const {
    scdr << m_data_len;
    scdr << m_data_type;
    scdr << m_period;
    scdr << m_vlid;
    scdr << m_data_content;
}

// Reads in the order serialize writes. A short stream makes Fast CDR throw partway through,
// leaving the earlier fields already overwritten.
void TTEVideoData::deserialize(Cdr& dcdr) {
    dcdr >> m_data_len;
    dcdr >> m_data_type;
    dcdr >> m_period;
    dcdr >> m_vlid;
    dcdr >> m_data_content;
}

size_t TTEVideoData::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTEVideoData::isKeyDefined() {
    return false;
}

void TTEVideoData::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
