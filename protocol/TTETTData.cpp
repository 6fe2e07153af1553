/*
 * Defines the CDR form of a list of time-triggered frames: TTETTData carries a number word and a
 * sequence of TTETTElement entries, each made of a vlid string, three uint16 fields and a data
 * string. serialize and deserialize move the fields in declaration order, and getCdrSerializedSize
 * walks the same order so its padding matches what the stream writes; changing the order in one
 * means changing it in all three. Neither type has a key, so the key methods return 0 or false, or
 * write nothing.
 */
#include "protocol/TTETTData.h"

#include <utility>

#include <fastcdr/Cdr.h>

#include "protocol/topic_cdr.h"

using eprosima::fastcdr::Cdr;

namespace {
// Fewest bytes one TTETTElement can take on the wire: two empty strings (4 bytes each) and three uint16.
constexpr size_t kMinTTETTElementCdrSize = 14;
}  // namespace

TTETTElement::TTETTElement() = default;

bool TTETTElement::operator==(const TTETTElement& x) const {
    return m_vlid == x.m_vlid && m_data_len == x.m_data_len && m_data_type == x.m_data_type &&
           m_period == x.m_period && m_data == x.m_data;
}

bool TTETTElement::operator!=(const TTETTElement& x) const {
    return !(*this == x);
}

void TTETTElement::vlid(const std::string& _vlid) {
    m_vlid = _vlid;
}
void TTETTElement::vlid(std::string&& _vlid) {
    m_vlid = std::move(_vlid);
}
const std::string& TTETTElement::vlid() const {
    return m_vlid;
}
std::string& TTETTElement::vlid() {
    return m_vlid;
}

void TTETTElement::data_len(uint16_t _data_len) {
    m_data_len = _data_len;
}
uint16_t TTETTElement::data_len() const {
    return m_data_len;
}
uint16_t& TTETTElement::data_len() {
    return m_data_len;
}

void TTETTElement::data_type(uint16_t _data_type) {
    m_data_type = _data_type;
}
uint16_t TTETTElement::data_type() const {
    return m_data_type;
}
uint16_t& TTETTElement::data_type() {
    return m_data_type;
}

void TTETTElement::period(uint16_t _period) {
    m_period = _period;
}
uint16_t TTETTElement::period() const {
    return m_period;
}
uint16_t& TTETTElement::period() {
    return m_period;
}

void TTETTElement::data(const std::string& _data) {
    m_data = _data;
}
void TTETTElement::data(std::string&& _data) {
    m_data = std::move(_data);
}
const std::string& TTETTElement::data() const {
    return m_data;
}
std::string& TTETTElement::data() {
    return m_data;
}

size_t TTETTElement::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    // 528 is 260 for vlid (4-byte length word, 255 characters, NUL), plus 6 for the three uint16,
    // plus 2 padding to a 4-byte boundary, plus 260 for data.
    return 528;
}

size_t TTETTElement::getCdrSerializedSize(const TTETTElement& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    // Each string term is its length word, padding up to 4, its characters and the NUL that Fast
    // CDR adds. Example from 0 with vlid "abc" and empty data: 8 after vlid and 14 after the three
    // uint16; then 2 padding, 4 for the length word and 1 for the NUL give 21.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.vlid().size() + 1;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.data().size() + 1;
    return current_alignment - initial_alignment;
}

void TTETTElement::serialize(Cdr& scdr) const {
    scdr << m_vlid;
    scdr << m_data_len;
    scdr << m_data_type;
    scdr << m_period;
    scdr << m_data;
}

void TTETTElement::deserialize(Cdr& dcdr) {
    dcdr >> m_vlid;
    dcdr >> m_data_len;
    dcdr >> m_data_type;
    dcdr >> m_period;
    dcdr >> m_data;
}

size_t TTETTElement::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTETTElement::isKeyDefined() {
    return false;
}

void TTETTElement::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}

TTETTData::TTETTData() = default;

bool TTETTData::operator==(const TTETTData& x) const {
    return m_number == x.m_number && m_schedule_list == x.m_schedule_list;
}

bool TTETTData::operator!=(const TTETTData& x) const {
    return !(*this == x);
}

void TTETTData::number(uint32_t _number) {
    m_number = _number;
}
uint32_t TTETTData::number() const {
    return m_number;
}
uint32_t& TTETTData::number() {
    return m_number;
}

void TTETTData::schedule_list(const std::vector<TTETTElement>& _schedule_list) {
    m_schedule_list = _schedule_list;
}
void TTETTData::schedule_list(std::vector<TTETTElement>&& _schedule_list) {
    m_schedule_list = std::move(_schedule_list);
}
const std::vector<TTETTElement>& TTETTData::schedule_list() const {
    return m_schedule_list;
}
std::vector<TTETTElement>& TTETTData::schedule_list() {
    return m_schedule_list;
}

size_t TTETTData::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    // 52808 is 4 for number, plus 4 for the sequence length, plus 100 elements of 528 each. Each
    // 528 ends on a 4-byte boundary, so no padding falls between elements.
    return 52808;
}

size_t TTETTData::getCdrSerializedSize(const TTETTData& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    // The first word is number and the second is the element count that Fast CDR writes before a
    // sequence; nothing here ties number to the list length.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    for (const TTETTElement& element : data.schedule_list()) {
        // Each element is sized from the offset where it starts, because its padding depends on
        // that offset; the size, not an end offset, is what gets added.
        current_alignment += TTETTElement::getCdrSerializedSize(element, current_alignment);
    }
    return current_alignment - initial_alignment;
}

void TTETTData::serialize(Cdr& scdr) const {
    scdr << m_number;
    scdr << m_schedule_list;
}

void TTETTData::deserialize(Cdr& dcdr) {
    dcdr >> m_number;
    // The list is read through topic_cdr::readSequence with the per-element floor
    // kMinTTETTElementCdrSize, unlike serialize, which writes it with operator<<.
    topic_cdr::readSequence(dcdr, m_schedule_list, kMinTTETTElementCdrSize);
}

size_t TTETTData::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTETTData::isKeyDefined() {
    return false;
}

void TTETTData::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
