/*
 * Implements TTEOrderData, a record of four uint16 values whose memory layout is pinned by
 * compile-time checks so that its object image matches its CDR body. The accessors read and write
 * the fields directly. serialize, deserialize and the size functions all follow the order cmd,
 * param1, param2, param3.
 */
#include "protocol/TTEOrderData.h"

#include <cstddef>
#include <type_traits>
#include <utility>

#include <fastcdr/Cdr.h>

using eprosima::fastcdr::Cdr;

// The checks sit in the constructor, so they are compiled with the class. Reordering or widening a
// field, adding a field, or adding a virtual member stops the build.
TTEOrderData::TTEOrderData() {
    // Fast DDS may pass the object image as the CDR body of a plain type.
    static_assert(sizeof(TTEOrderData) == 8, "TTEOrderData must have no padding");
    static_assert(
        std::is_standard_layout<TTEOrderData>::value && std::is_trivially_copyable<TTEOrderData>::value,
        "TTEOrderData must be a plain record");
    static_assert(offsetof(TTEOrderData, m_cmd) == 0, "wire offset of cmd");
    static_assert(offsetof(TTEOrderData, m_param1) == 2, "wire offset of param1");
    static_assert(offsetof(TTEOrderData, m_param2) == 4, "wire offset of param2");
    static_assert(offsetof(TTEOrderData, m_param3) == 6, "wire offset of param3");
}

// Compares all four fields; with no padding, this matches comparing the two 8-byte images.
bool TTEOrderData::operator==(const TTEOrderData& x) const {
    return m_cmd == x.m_cmd && m_param1 == x.m_param1 && m_param2 == x.m_param2 && m_param3 == x.m_param3;
}

bool TTEOrderData::operator!=(const TTEOrderData& x) const {
    return !(*this == x);
}

void TTEOrderData::cmd(uint16_t _cmd) {
    m_cmd = _cmd;
}
uint16_t TTEOrderData::cmd() const {
    return m_cmd;
}
uint16_t& TTEOrderData::cmd() {
    return m_cmd;
}

void TTEOrderData::param1(uint16_t _param1) {
    m_param1 = _param1;
}
uint16_t TTEOrderData::param1() const {
    return m_param1;
}
uint16_t& TTEOrderData::param1() {
    return m_param1;
}

void TTEOrderData::param2(uint16_t _param2) {
    m_param2 = _param2;
}
uint16_t TTEOrderData::param2() const {
    return m_param2;
}
uint16_t& TTEOrderData::param2() {
    return m_param2;
}

void TTEOrderData::param3(uint16_t _param3) {
    m_param3 = _param3;
}
uint16_t TTEOrderData::param3() const {
    return m_param3;
}
uint16_t& TTEOrderData::param3() {
    return m_param3;
}

// Four uint16 from alignment 0 need no padding, so the bound is 8 bytes whatever the argument.
size_t TTEOrderData::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    return 8;
}

// Depends only on the start position. From 0, each field ends on an even offset, giving 8. From 1,
// the first field pads 1 and ends at 4, then 6, 8 and 10, giving 9.
size_t TTEOrderData::getCdrSerializedSize(const TTEOrderData& data, size_t current_alignment) {
    static_cast<void>(data);
    const size_t initial_alignment = current_alignment;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    return current_alignment - initial_alignment;
}

void TTEOrderData::serialize(Cdr& scdr) const {
    scdr << m_cmd;
    scdr << m_param1;
    scdr << m_param2;
    scdr << m_param3;
}

void TTEOrderData::deserialize(Cdr& dcdr) {
    dcdr >> m_cmd;
    dcdr >> m_param1;
    dcdr >> m_param2;
    dcdr >> m_param3;
}

size_t TTEOrderData::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTEOrderData::isKeyDefined() {
    return false;
}

void TTEOrderData::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
