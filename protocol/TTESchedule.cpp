/*
 * Defines the two schedule records and their CDR encoding with Fast CDR. A TTEScheduleElement
 * holds one uint32, eleven strings and five uint16 fields. A TTESchedule holds a count and a
 * vector of elements. For each type, serialize, deserialize and getCdrSerializedSize walk the
 * fields in the same order, so a field added or moved in one of them must be added or moved in all
 * three, or sizes and decoded values go wrong. The max-size functions return precomputed
 * constants, and neither type has a key.
 */
#include "protocol/TTESchedule.h"

#include <utility>

#include <fastcdr/Cdr.h>

#include "protocol/topic_cdr.h"

using eprosima::fastcdr::Cdr;

namespace {
// Fewest bytes one TTEScheduleElement can take on the wire: one uint32, eleven empty strings (4 bytes each)
// and five uint16.
constexpr size_t kMinTTEScheduleElementCdrSize = 58;
}  // namespace

TTEScheduleElement::TTEScheduleElement() = default;

// Every field takes part, so two elements from the same wire bytes compare equal.
bool TTEScheduleElement::operator==(const TTEScheduleElement& x) const {
    return m_index == x.m_index && m_business_type == x.m_business_type && m_udp_port == x.m_udp_port &&
           m_sender_equip == x.m_sender_equip && m_sender_ip == x.m_sender_ip &&
           m_sender_switchboard == x.m_sender_switchboard &&
           m_switchboard_cascade_1 == x.m_switchboard_cascade_1 &&
           m_switchboard_cascade_2 == x.m_switchboard_cascade_2 && m_recver_equip == x.m_recver_equip &&
           m_recver_ip == x.m_recver_ip && m_recver_switchboard == x.m_recver_switchboard &&
           m_msg_type == x.m_msg_type && m_msg_len == x.m_msg_len && m_msg_period == x.m_msg_period &&
           m_vlid == x.m_vlid && m_sender_port_type == x.m_sender_port_type &&
           m_recver_port_type == x.m_recver_port_type;
}

bool TTEScheduleElement::operator!=(const TTEScheduleElement& x) const {
    return !(*this == x);
}

void TTEScheduleElement::index(uint32_t _index) {
    m_index = _index;
}
uint32_t TTEScheduleElement::index() const {
    return m_index;
}
uint32_t& TTEScheduleElement::index() {
    return m_index;
}

void TTEScheduleElement::business_type(const std::string& _business_type) {
    m_business_type = _business_type;
}
void TTEScheduleElement::business_type(std::string&& _business_type) {
    m_business_type = std::move(_business_type);
}
const std::string& TTEScheduleElement::business_type() const {
    return m_business_type;
}
std::string& TTEScheduleElement::business_type() {
    return m_business_type;
}

void TTEScheduleElement::udp_port(uint16_t _udp_port) {
    m_udp_port = _udp_port;
}
uint16_t TTEScheduleElement::udp_port() const {
    return m_udp_port;
}
uint16_t& TTEScheduleElement::udp_port() {
    return m_udp_port;
}

void TTEScheduleElement::sender_equip(const std::string& _sender_equip) {
    m_sender_equip = _sender_equip;
}
void TTEScheduleElement::sender_equip(std::string&& _sender_equip) {
    m_sender_equip = std::move(_sender_equip);
}
const std::string& TTEScheduleElement::sender_equip() const {
    return m_sender_equip;
}
std::string& TTEScheduleElement::sender_equip() {
    return m_sender_equip;
}

void TTEScheduleElement::sender_ip(const std::string& _sender_ip) {
    m_sender_ip = _sender_ip;
}
void TTEScheduleElement::sender_ip(std::string&& _sender_ip) {
    m_sender_ip = std::move(_sender_ip);
}
const std::string& TTEScheduleElement::sender_ip() const {
    return m_sender_ip;
}
std::string& TTEScheduleElement::sender_ip() {
    return m_sender_ip;
}

void TTEScheduleElement::sender_switchboard(const std::string& _sender_switchboard) {
    m_sender_switchboard = _sender_switchboard;
}
void TTEScheduleElement::sender_switchboard(std::string&& _sender_switchboard) {
    m_sender_switchboard = std::move(_sender_switchboard);
}
const std::string& TTEScheduleElement::sender_switchboard() const {
    return m_sender_switchboard;
}
std::string& TTEScheduleElement::sender_switchboard() {
    return m_sender_switchboard;
}

void TTEScheduleElement::switchboard_cascade_1(const std::string& _switchboard_cascade_1) {
    m_switchboard_cascade_1 = _switchboard_cascade_1;
}
void TTEScheduleElement::switchboard_cascade_1(std::string&& _switchboard_cascade_1) {
    m_switchboard_cascade_1 = std::move(_switchboard_cascade_1);
}
const std::string& TTEScheduleElement::switchboard_cascade_1() const {
    return m_switchboard_cascade_1;
}
std::string& TTEScheduleElement::switchboard_cascade_1() {
    return m_switchboard_cascade_1;
}

void TTEScheduleElement::switchboard_cascade_2(const std::string& _switchboard_cascade_2) {
    m_switchboard_cascade_2 = _switchboard_cascade_2;
}
void TTEScheduleElement::switchboard_cascade_2(std::string&& _switchboard_cascade_2) {
    m_switchboard_cascade_2 = std::move(_switchboard_cascade_2);
}
const std::string& TTEScheduleElement::switchboard_cascade_2() const {
    return m_switchboard_cascade_2;
}
std::string& TTEScheduleElement::switchboard_cascade_2() {
    return m_switchboard_cascade_2;
}

void TTEScheduleElement::recver_equip(const std::string& _recver_equip) {
    m_recver_equip = _recver_equip;
}
void TTEScheduleElement::recver_equip(std::string&& _recver_equip) {
    m_recver_equip = std::move(_recver_equip);
}
const std::string& TTEScheduleElement::recver_equip() const {
    return m_recver_equip;
}
std::string& TTEScheduleElement::recver_equip() {
    return m_recver_equip;
}

void TTEScheduleElement::recver_ip(const std::string& _recver_ip) {
    m_recver_ip = _recver_ip;
}
void TTEScheduleElement::recver_ip(std::string&& _recver_ip) {
    m_recver_ip = std::move(_recver_ip);
}
const std::string& TTEScheduleElement::recver_ip() const {
    return m_recver_ip;
}
std::string& TTEScheduleElement::recver_ip() {
    return m_recver_ip;
}

void TTEScheduleElement::recver_switchboard(const std::string& _recver_switchboard) {
    m_recver_switchboard = _recver_switchboard;
}
void TTEScheduleElement::recver_switchboard(std::string&& _recver_switchboard) {
    m_recver_switchboard = std::move(_recver_switchboard);
}
const std::string& TTEScheduleElement::recver_switchboard() const {
    return m_recver_switchboard;
}
std::string& TTEScheduleElement::recver_switchboard() {
    return m_recver_switchboard;
}

void TTEScheduleElement::msg_type(const std::string& _msg_type) {
    m_msg_type = _msg_type;
}
void TTEScheduleElement::msg_type(std::string&& _msg_type) {
    m_msg_type = std::move(_msg_type);
}
const std::string& TTEScheduleElement::msg_type() const {
    return m_msg_type;
}
std::string& TTEScheduleElement::msg_type() {
    return m_msg_type;
}

void TTEScheduleElement::msg_len(uint16_t _msg_len) {
    m_msg_len = _msg_len;
}
uint16_t TTEScheduleElement::msg_len() const {
    return m_msg_len;
}
uint16_t& TTEScheduleElement::msg_len() {
    return m_msg_len;
}

void TTEScheduleElement::msg_period(uint16_t _msg_period) {
    m_msg_period = _msg_period;
}
uint16_t TTEScheduleElement::msg_period() const {
    return m_msg_period;
}
uint16_t& TTEScheduleElement::msg_period() {
    return m_msg_period;
}

void TTEScheduleElement::vlid(const std::string& _vlid) {
    m_vlid = _vlid;
}
void TTEScheduleElement::vlid(std::string&& _vlid) {
    m_vlid = std::move(_vlid);
}
const std::string& TTEScheduleElement::vlid() const {
    return m_vlid;
}
std::string& TTEScheduleElement::vlid() {
    return m_vlid;
}

void TTEScheduleElement::sender_port_type(uint16_t _sender_port_type) {
    m_sender_port_type = _sender_port_type;
}
uint16_t TTEScheduleElement::sender_port_type() const {
    return m_sender_port_type;
}
uint16_t& TTEScheduleElement::sender_port_type() {
    return m_sender_port_type;
}

void TTEScheduleElement::recver_port_type(uint16_t _recver_port_type) {
    m_recver_port_type = _recver_port_type;
}
uint16_t TTEScheduleElement::recver_port_type() const {
    return m_recver_port_type;
}
uint16_t& TTEScheduleElement::recver_port_type() {
    return m_recver_port_type;
}

size_t TTEScheduleElement::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    // Worked from alignment 0: the eleven strings take 260 bytes each (4 length + 255 + 1
    // terminator), which is 2860. The six integers add 4 + 5×2 = 14, and 2 padding bytes before
    // sender_equip, which starts at offset 266, make 2876.
    return 2876;
}

size_t TTEScheduleElement::getCdrSerializedSize(const TTEScheduleElement& data, size_t current_alignment) {
    // The result is the byte count from the starting offset, not an absolute position. That is why
    // the start is kept and subtracted at the end.
    const size_t initial_alignment = current_alignment;
    // Each step adds the field's width plus Cdr::alignment's padding to reach a multiple of that
    // width. The padding depends on where the previous field ended, so these lines must keep
    // serialize's order.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    // A string costs a 4-byte length, its characters, and 1 terminator byte. Worked example: with
    // every string empty and starting at 0, the element totals 98 bytes, including 1 pad before
    // udp_port and 3 pads before most later strings.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.business_type().size() + 1;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.sender_equip().size() + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.sender_ip().size() + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.sender_switchboard().size() + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.switchboard_cascade_1().size() + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.switchboard_cascade_2().size() + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.recver_equip().size() + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.recver_ip().size() + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.recver_switchboard().size() + 1;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.msg_type().size() + 1;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.vlid().size() + 1;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    // With a non-zero start the padding shifts, so the same element can report a different size at
    // a different offset.
    return current_alignment - initial_alignment;
}

// The write order here sets the wire layout. deserialize and getCdrSerializedSize must list the
// fields in exactly this order.
void TTEScheduleElement::serialize(Cdr& scdr) const {
    scdr << m_index;
    scdr << m_business_type;
    scdr << m_udp_port;
    scdr << m_sender_equip;
    scdr << m_sender_ip;
    scdr << m_sender_switchboard;
    scdr << m_switchboard_cascade_1;
    scdr << m_switchboard_cascade_2;
    scdr << m_recver_equip;
    scdr << m_recver_ip;
    scdr << m_recver_switchboard;
    scdr << m_msg_type;
    scdr << m_msg_len;
    scdr << m_msg_period;
    scdr << m_vlid;
    scdr << m_sender_port_type;
    scdr << m_recver_port_type;
}

// Fields are read straight into members. If the stream throws partway, the earlier fields already
// hold new values while the later ones keep their old ones.
void TTEScheduleElement::deserialize(Cdr& dcdr) {
    dcdr >> m_index;
    dcdr >> m_business_type;
    dcdr >> m_udp_port;
    dcdr >> m_sender_equip;
    dcdr >> m_sender_ip;
    dcdr >> m_sender_switchboard;
    dcdr >> m_switchboard_cascade_1;
    dcdr >> m_switchboard_cascade_2;
    dcdr >> m_recver_equip;
    dcdr >> m_recver_ip;
    dcdr >> m_recver_switchboard;
    dcdr >> m_msg_type;
    dcdr >> m_msg_len;
    dcdr >> m_msg_period;
    dcdr >> m_vlid;
    dcdr >> m_sender_port_type;
    dcdr >> m_recver_port_type;
}

// With no key, the key size is 0 whatever the alignment.
size_t TTEScheduleElement::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTEScheduleElement::isKeyDefined() {
    return false;
}

// Writes nothing to scdr, since the type defines no key fields.
void TTEScheduleElement::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}

TTESchedule::TTESchedule() = default;

bool TTESchedule::operator==(const TTESchedule& x) const {
    // Vector equality checks the length first, then each element with
    // TTEScheduleElement::operator==.
    return m_number == x.m_number && m_schedule_list == x.m_schedule_list;
}

bool TTESchedule::operator!=(const TTESchedule& x) const {
    return !(*this == x);
}

void TTESchedule::number(uint32_t _number) {
    m_number = _number;
}
uint32_t TTESchedule::number() const {
    return m_number;
}
uint32_t& TTESchedule::number() {
    return m_number;
}

void TTESchedule::schedule_list(const std::vector<TTEScheduleElement>& _schedule_list) {
    m_schedule_list = _schedule_list;
}
void TTESchedule::schedule_list(std::vector<TTEScheduleElement>&& _schedule_list) {
    m_schedule_list = std::move(_schedule_list);
}
const std::vector<TTEScheduleElement>& TTESchedule::schedule_list() const {
    return m_schedule_list;
}
std::vector<TTEScheduleElement>& TTESchedule::schedule_list() {
    return m_schedule_list;
}

size_t TTESchedule::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    // Worked: 4 bytes of number plus a 4-byte sequence length, then 100 elements of 2876 bytes
    // each. Since 2876 is a multiple of 4, every element starts aligned, giving 8 + 287600 =
    // 287608.
    return 287608;
}

size_t TTESchedule::getCdrSerializedSize(const TTESchedule& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    // First the number field, then the next line counts the uint32 length that prefixes the
    // sequence on the wire.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    // Each element is sized at the running offset, because its internal padding depends on where
    // it begins. An empty list from offset 0 gives 8.
    for (const TTEScheduleElement& element : data.schedule_list()) {
        current_alignment += TTEScheduleElement::getCdrSerializedSize(element, current_alignment);
    }
    return current_alignment - initial_alignment;
}

void TTESchedule::serialize(Cdr& scdr) const {
    scdr << m_number;
    // Fast CDR's vector operator writes the element count, then calls each element's serialize in
    // order.
    scdr << m_schedule_list;
}

void TTESchedule::deserialize(Cdr& dcdr) {
    dcdr >> m_number;
    // Reading uses topic_cdr::readSequence with kMinTTEScheduleElementCdrSize rather than the >>
    // operator that serialize's counterpart would use. Both sides still agree on the
    // count-then-elements layout.
    topic_cdr::readSequence(dcdr, m_schedule_list, kMinTTEScheduleElementCdrSize);
}

size_t TTESchedule::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTESchedule::isKeyDefined() {
    // Fixed false, which the PubSubType wrapper copies into its key flag.
    return false;
}

void TTESchedule::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
