/*
 * Holds the state values for each card and for a whole message, and converts them into and out of
 * Fast CDR streams. TTECardStateElement keeps twelve fields behind setter, const getter and
 * mutable-reference accessors, and TTECardState wraps a 32-bit time and a fixed array of eight
 * elements. Writing and reading go field by field in one fixed order. The size functions walk that
 * same order, adding CDR padding at each running offset, so all four functions must change
 * together. Neither type defines a key, so the key functions do nothing.
 */
#include "protocol/TTECardState.h"

#include <utility>

#include <fastcdr/Cdr.h>

using eprosima::fastcdr::Cdr;

TTECardStateElement::TTECardStateElement() = default;

// Each field has the same three accessors: a setter that copies the value, a const getter that
// returns it by value, and a non-const getter whose reference lets callers change the field in
// place.
void TTECardStateElement::tte_index(uint16_t _tte_index) {
    m_tte_index = _tte_index;
}
uint16_t TTECardStateElement::tte_index() const {
    return m_tte_index;
}
uint16_t& TTECardStateElement::tte_index() {
    return m_tte_index;
}

void TTECardStateElement::state(uint16_t _state) {
    m_state = _state;
}
uint16_t TTECardStateElement::state() const {
    return m_state;
}
uint16_t& TTECardStateElement::state() {
    return m_state;
}

void TTECardStateElement::work_mode(uint16_t _work_mode) {
    m_work_mode = _work_mode;
}
uint16_t TTECardStateElement::work_mode() const {
    return m_work_mode;
}
uint16_t& TTECardStateElement::work_mode() {
    return m_work_mode;
}

void TTECardStateElement::schedule_table_length(uint16_t _schedule_table_length) {
    m_schedule_table_length = _schedule_table_length;
}
uint16_t TTECardStateElement::schedule_table_length() const {
    return m_schedule_table_length;
}
uint16_t& TTECardStateElement::schedule_table_length() {
    return m_schedule_table_length;
}

void TTECardStateElement::tt_table_length(uint16_t _tt_table_length) {
    m_tt_table_length = _tt_table_length;
}
uint16_t TTECardStateElement::tt_table_length() const {
    return m_tt_table_length;
}
uint16_t& TTECardStateElement::tt_table_length() {
    return m_tt_table_length;
}

void TTECardStateElement::tt_vl_number(uint16_t _tt_vl_number) {
    m_tt_vl_number = _tt_vl_number;
}
uint16_t TTECardStateElement::tt_vl_number() const {
    return m_tt_vl_number;
}
uint16_t& TTECardStateElement::tt_vl_number() {
    return m_tt_vl_number;
}

void TTECardStateElement::sample_table_length(uint16_t _sample_table_length) {
    m_sample_table_length = _sample_table_length;
}
uint16_t TTECardStateElement::sample_table_length() const {
    return m_sample_table_length;
}
uint16_t& TTECardStateElement::sample_table_length() {
    return m_sample_table_length;
}

void TTECardStateElement::sample_vl_number(uint16_t _sample_vl_number) {
    m_sample_vl_number = _sample_vl_number;
}
uint16_t TTECardStateElement::sample_vl_number() const {
    return m_sample_vl_number;
}
uint16_t& TTECardStateElement::sample_vl_number() {
    return m_sample_vl_number;
}

void TTECardStateElement::ip(const std::string& _ip) {
    m_ip = _ip;
}
// The rvalue overload moves the caller's string in, leaving the argument valid but unspecified.
void TTECardStateElement::ip(std::string&& _ip) {
    m_ip = std::move(_ip);
}
const std::string& TTECardStateElement::ip() const {
    return m_ip;
}
std::string& TTECardStateElement::ip() {
    return m_ip;
}

void TTECardStateElement::port(uint16_t _port) {
    m_port = _port;
}
uint16_t TTECardStateElement::port() const {
    return m_port;
}
uint16_t& TTECardStateElement::port() {
    return m_port;
}

void TTECardStateElement::pci_tte_present(uint16_t _pci_tte_present) {
    m_pci_tte_present = _pci_tte_present;
}
uint16_t TTECardStateElement::pci_tte_present() const {
    return m_pci_tte_present;
}
uint16_t& TTECardStateElement::pci_tte_present() {
    return m_pci_tte_present;
}

void TTECardStateElement::pci_device_id(uint32_t _pci_device_id) {
    m_pci_device_id = _pci_device_id;
}
uint32_t TTECardStateElement::pci_device_id() const {
    return m_pci_device_id;
}
uint32_t& TTECardStateElement::pci_device_id() {
    return m_pci_device_id;
}

// Gives the largest body one element can take from current_alignment, counting ip at 255
// characters.
size_t TTECardStateElement::getMaxCdrSerializedSize(size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    // Each line adds the padding Cdr::alignment reports for the field's size boundary, then the
    // field's bytes; eight 2-byte fields starting at offset 0 fill bytes 0 to 15 with no padding.
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    // A CDR string is a 4-byte aligned length, its characters and a terminating zero: at offset 16
    // that is 0 padding plus 4 + 255 + 1, reaching 276, then port and pci_tte_present reach 280
    // and pci_device_id 284.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + 255 + 1;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    // Returning the difference rather than the end offset lets a larger type add this into its own
    // running sum.
    return current_alignment - initial_alignment;
}

size_t TTECardStateElement::getCdrSerializedSize(const TTECardStateElement& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    // Example from offset 0 with an 8-character ip: 16 + 4 + 8 + 1 reaches 29, port pads to 30 and
    // ends at 32, pci_tte_present ends at 34, and pci_device_id pads to 36 and ends at 40.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.ip().size() + 1;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    return current_alignment - initial_alignment;
}

// Deserialize and both size functions must list the same fields in this order with the same types,
// or readers misparse and buffers are sized wrong.
void TTECardStateElement::serialize(Cdr& scdr) const {
    scdr << m_tte_index;
    scdr << m_state;
    scdr << m_work_mode;
    scdr << m_schedule_table_length;
    scdr << m_tt_table_length;
    scdr << m_tt_vl_number;
    scdr << m_sample_table_length;
    scdr << m_sample_vl_number;
    scdr << m_ip;
    scdr << m_port;
    scdr << m_pci_tte_present;
    scdr << m_pci_device_id;
}

// Overwrites fields in place; if Fast CDR throws partway, fields already read keep their new
// values and the rest keep their old ones.
void TTECardStateElement::deserialize(Cdr& dcdr) {
    dcdr >> m_tte_index;
    dcdr >> m_state;
    dcdr >> m_work_mode;
    dcdr >> m_schedule_table_length;
    dcdr >> m_tt_table_length;
    dcdr >> m_tt_vl_number;
    dcdr >> m_sample_table_length;
    dcdr >> m_sample_vl_number;
    dcdr >> m_ip;
    dcdr >> m_port;
    dcdr >> m_pci_tte_present;
    dcdr >> m_pci_device_id;
}

// Returns the offset it was given, so from the default 0 the reported key size is zero.
size_t TTECardStateElement::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    return current_alignment;
}

bool TTECardStateElement::isKeyDefined() {
    return false;
}

// No key fields exist, so nothing is written; the cast only silences the unused-parameter warning.
void TTECardStateElement::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}

TTECardState::TTECardState() = default;

void TTECardState::state_time(uint32_t _state_time) {
    m_state_time = _state_time;
}
uint32_t TTECardState::state_time() const {
    return m_state_time;
}
uint32_t& TTECardState::state_time() {
    return m_state_time;
}

void TTECardState::card(const std::array<TTECardStateElement, 8>& _card) {
    m_card = _card;
}
void TTECardState::card(std::array<TTECardStateElement, 8>&& _card) {
    m_card = std::move(_card);
}
const std::array<TTECardStateElement, 8>& TTECardState::card() const {
    return m_card;
}
std::array<TTECardStateElement, 8>& TTECardState::card() {
    return m_card;
}

// Worked total from offset 0: state_time takes 4 bytes, then each element starts 4-aligned, takes
// 284 bytes and ends 4-aligned again, giving 4 + 8 × 284 = 2276.
size_t TTECardState::getMaxCdrSerializedSize(size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    for (size_t i = 0; i < 8; ++i) {
        // Each element is measured at the running offset because its internal padding depends on
        // where it starts.
        current_alignment += TTECardStateElement::getMaxCdrSerializedSize(current_alignment);
    }
    return current_alignment - initial_alignment;
}

size_t TTECardState::getCdrSerializedSize(const TTECardState& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    // An element left at defaults still counts its fixed fields plus 5 bytes for the empty ip: the
    // length and the terminator.
    for (const TTECardStateElement& element : data.card()) {
        current_alignment += TTECardStateElement::getCdrSerializedSize(element, current_alignment);
    }
    return current_alignment - initial_alignment;
}

// state_time must come before card here, in deserialize and in both size functions.
void TTECardState::serialize(Cdr& scdr) const {
    scdr << m_state_time;
    scdr << m_card;
}

// Reads into the existing array, overwriting all eight elements in order.
void TTECardState::deserialize(Cdr& dcdr) {
    dcdr >> m_state_time;
    dcdr >> m_card;
}

size_t TTECardState::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    return current_alignment;
}

bool TTECardState::isKeyDefined() {
    return false;
}

void TTECardState::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
