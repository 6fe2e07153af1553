/*
 * Defines a fixed 16-byte status record of five unsigned integers, with CDR encoding through Fast
 * CDR. The constructor holds compile-time checks that the object's layout matches the CDR layout
 * byte for byte. The size functions, serialize and deserialize all follow the same field order, so
 * a change to any field must be made in all of them and in the offset checks. The record has no
 * key.
 */
#include "protocol/TTEServiceState.h"

#include <cstddef>
#include <type_traits>
#include <utility>

#include <fastcdr/Cdr.h>

using eprosima::fastcdr::Cdr;

TTEServiceState::TTEServiceState() {
    // Fast DDS may pass the object image as the CDR body of a plain type.
    static_assert(sizeof(TTEServiceState) == 16, "TTEServiceState must have no padding");
    // These checks sit in the constructor only so they compile with the class. Reordering,
    // resizing or adding a field stops the build instead of silently changing the wire image.
    static_assert(
        std::is_standard_layout<TTEServiceState>::value && std::is_trivially_copyable<TTEServiceState>::value,
        "TTEServiceState must be a plain record");
    // The offsets 0, 4, 6, 8, 12 equal the CDR positions from alignment 0, since each field is
    // already on its natural boundary.
    static_assert(offsetof(TTEServiceState, m_tte_time) == 0, "wire offset of tte_time");
    static_assert(offsetof(TTEServiceState, m_state) == 4, "wire offset of state");
    static_assert(offsetof(TTEServiceState, m_work_mode) == 6, "wire offset of work_mode");
    static_assert(offsetof(TTEServiceState, m_recv_queue_number) == 8, "wire offset of recv_queue_number");
    static_assert(offsetof(TTEServiceState, m_send_queue_number) == 12, "wire offset of send_queue_number");
}

bool TTEServiceState::operator==(const TTEServiceState& x) const {
    return m_tte_time == x.m_tte_time && m_state == x.m_state && m_work_mode == x.m_work_mode &&
           m_recv_queue_number == x.m_recv_queue_number && m_send_queue_number == x.m_send_queue_number;
}

bool TTEServiceState::operator!=(const TTEServiceState& x) const {
    return !(*this == x);
}

void TTEServiceState::tte_time(uint32_t _tte_time) {
    m_tte_time = _tte_time;
}
uint32_t TTEServiceState::tte_time() const {
    return m_tte_time;
}
uint32_t& TTEServiceState::tte_time() {
    return m_tte_time;
}

void TTEServiceState::state(uint16_t _state) {
    m_state = _state;
}
uint16_t TTEServiceState::state() const {
    return m_state;
}
uint16_t& TTEServiceState::state() {
    return m_state;
}

void TTEServiceState::work_mode(uint16_t _work_mode) {
    m_work_mode = _work_mode;
}
uint16_t TTEServiceState::work_mode() const {
    return m_work_mode;
}
uint16_t& TTEServiceState::work_mode() {
    return m_work_mode;
}

void TTEServiceState::recv_queue_number(uint32_t _recv_queue_number) {
    m_recv_queue_number = _recv_queue_number;
}
uint32_t TTEServiceState::recv_queue_number() const {
    return m_recv_queue_number;
}
uint32_t& TTEServiceState::recv_queue_number() {
    return m_recv_queue_number;
}

void TTEServiceState::send_queue_number(uint32_t _send_queue_number) {
    m_send_queue_number = _send_queue_number;
}
uint32_t TTEServiceState::send_queue_number() const {
    return m_send_queue_number;
}
uint32_t& TTEServiceState::send_queue_number() {
    return m_send_queue_number;
}

size_t TTEServiceState::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    return 16;
}

size_t TTEServiceState::getCdrSerializedSize(const TTEServiceState& data, size_t current_alignment) {
    // The size does not depend on field values, so data is not read.
    static_cast<void>(data);
    const size_t initial_alignment = current_alignment;
    // Worked from offset 1: 3 pad bytes plus 4 reach 8, then 10, 12, 16 and 20, so the result is
    // 19. From offset 0 it is 16, equal to the maximum.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    return current_alignment - initial_alignment;
}

void TTEServiceState::serialize(Cdr& scdr) const {
    // This order must match the offsets asserted in the constructor and the steps in
    // getCdrSerializedSize.
    scdr << m_tte_time;
    scdr << m_state;
    scdr << m_work_mode;
    scdr << m_recv_queue_number;
    scdr << m_send_queue_number;
}

void TTEServiceState::deserialize(Cdr& dcdr) {
    // If the stream ends early, fields already read keep their new values and the rest keep their
    // old ones.
    dcdr >> m_tte_time;
    dcdr >> m_state;
    dcdr >> m_work_mode;
    dcdr >> m_recv_queue_number;
    dcdr >> m_send_queue_number;
}

size_t TTEServiceState::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTEServiceState::isKeyDefined() {
    // Always false; getKeyMaxCdrSerializedSize and serializeKey agree by returning 0 and writing
    // nothing.
    return false;
}

void TTEServiceState::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
