/*
 * Defines two CDR value types: TTESampleElement, with two strings and three uint16 fields, and
 * TTESampleData, a uint32 followed by a sequence of elements. getCdrSerializedSize, serialize and
 * deserialize walk the fields in the same order, and the byte layout depends on that order staying
 * identical in all three. Each field is padded to its own alignment, each string carries a 4-byte
 * length and a terminating NUL, and each sequence carries a 4-byte count. The element list is read
 * back through topic_cdr::readSequence.
 */
#include "protocol/TTESampleData.h"

#include <utility>

#include <fastcdr/Cdr.h>

#include "protocol/topic_cdr.h"

using eprosima::fastcdr::Cdr;

namespace {
// Fewest bytes one TTESampleElement can take on the wire: two empty strings (4 bytes each) and three uint16.
constexpr size_t kMinTTESampleElementCdrSize = 14;
}  // namespace

TTESampleElement::TTESampleElement() = default;

bool TTESampleElement::operator==(const TTESampleElement& x) const {
    return m_vlid == x.m_vlid && m_data_len == x.m_data_len && m_data_type == x.m_data_type &&
           m_period == x.m_period && m_data == x.m_data;
}

bool TTESampleElement::operator!=(const TTESampleElement& x) const {
    return !(*this == x);
}

void TTESampleElement::vlid(const std::string& _vlid) {
    m_vlid = _vlid;
}
void TTESampleElement::vlid(std::string&& _vlid) {
    m_vlid = std::move(_vlid);
}
const std::string& TTESampleElement::vlid() const {
    return m_vlid;
}
std::string& TTESampleElement::vlid() {
    return m_vlid;
}

void TTESampleElement::data_len(uint16_t _data_len) {
    m_data_len = _data_len;
}
uint16_t TTESampleElement::data_len() const {
    return m_data_len;
}
uint16_t& TTESampleElement::data_len() {
    return m_data_len;
}

void TTESampleElement::data_type(uint16_t _data_type) {
    m_data_type = _data_type;
}
uint16_t TTESampleElement::data_type() const {
    return m_data_type;
}
uint16_t& TTESampleElement::data_type() {
    return m_data_type;
}

void TTESampleElement::period(uint16_t _period) {
    m_period = _period;
}
uint16_t TTESampleElement::period() const {
    return m_period;
}
uint16_t& TTESampleElement::period() {
    return m_period;
}

void TTESampleElement::data(const std::string& _data) {
    m_data = _data;
}
void TTESampleElement::data(std::string&& _data) {
    m_data = std::move(_data);
}
const std::string& TTESampleElement::data() const {
    return m_data;
}
std::string& TTESampleElement::data() {
    return m_data;
}

// The value 528 is built like this: vlid takes 4+255+1=260, the three uint16 bring the total to
// 266, two padding bytes align data to 268, and data adds another 260. current_alignment is
// ignored, so the result assumes a start at alignment 0.
size_t TTESampleElement::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    return 528;
}

size_t TTESampleElement::getCdrSerializedSize(const TTESampleElement& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    // Cdr::alignment gives the padding needed to reach the next multiple of the field size, and
    // each string adds 1 for its NUL. For example, starting at 0 with vlid "VL1" and empty data:
    // vlid takes 4+3+1=8, the three uint16 reach 14, and data needs 2 padding bytes and then
    // 4+0+1, ending at 21 bytes.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.vlid().size() + 1;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.data().size() + 1;
    return current_alignment - initial_alignment;
}

// The field order here must match deserialize and getCdrSerializedSize, or a reader would take
// bytes as the wrong fields.
void TTESampleElement::serialize(Cdr& scdr) const {
    scdr << m_vlid;
    scdr << m_data_len;
    scdr << m_data_type;
    scdr << m_period;
    scdr << m_data;
}

void TTESampleElement::deserialize(Cdr& dcdr) {
    dcdr >> m_vlid;
    dcdr >> m_data_len;
    dcdr >> m_data_type;
    dcdr >> m_period;
    dcdr >> m_data;
}

size_t TTESampleElement::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTESampleElement::isKeyDefined() {
    return false;
}

// Writes nothing, which matches isKeyDefined returning false and a key size of 0.
void TTESampleElement::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}

TTESampleData::TTESampleData() = default;

bool TTESampleData::operator==(const TTESampleData& x) const {
    return m_number == x.m_number && m_data_list == x.m_data_list;
}

bool TTESampleData::operator!=(const TTESampleData& x) const {
    return !(*this == x);
}

void TTESampleData::number(uint32_t _number) {
    m_number = _number;
}
uint32_t TTESampleData::number() const {
    return m_number;
}
uint32_t& TTESampleData::number() {
    return m_number;
}

void TTESampleData::data_list(const std::vector<TTESampleElement>& _data_list) {
    m_data_list = _data_list;
}
void TTESampleData::data_list(std::vector<TTESampleElement>&& _data_list) {
    m_data_list = std::move(_data_list);
}
const std::vector<TTESampleElement>& TTESampleData::data_list() const {
    return m_data_list;
}
std::vector<TTESampleElement>& TTESampleData::data_list() {
    return m_data_list;
}

size_t TTESampleData::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    // The value 52808 is 4 bytes for number, 4 for the sequence count, and 100 elements of 528
    // each. Because 528 is a multiple of 4, every element starts aligned.
    return 52808;
}

size_t TTESampleData::getCdrSerializedSize(const TTESampleData& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    // These second 4 bytes are the element count that comes before the sequence.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    for (const TTESampleElement& element : data.data_list()) {
        // The element function returns only its own byte count, measured from the running offset,
        // so adding it moves the offset on by that element's padding and data. For example, after
        // the 8 header bytes, one element with vlid "VL1" and empty data starts at 8 and takes 21
        // bytes, for a total of 29.
        current_alignment += TTESampleElement::getCdrSerializedSize(element, current_alignment);
    }
    return current_alignment - initial_alignment;
}

void TTESampleData::serialize(Cdr& scdr) const {
    scdr << m_number;
    // Writes number before the list, in the same order deserialize reads them back.
    scdr << m_data_list;
}

void TTESampleData::deserialize(Cdr& dcdr) {
    dcdr >> m_number;
    // Reads the list with topic_cdr::readSequence instead of operator>>, passing 14 as the fewest
    // bytes any one element can take on the wire.
    topic_cdr::readSequence(dcdr, m_data_list, kMinTTESampleElementCdrSize);
}

size_t TTESampleData::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTESampleData::isKeyDefined() {
    return false;
}

void TTESampleData::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
