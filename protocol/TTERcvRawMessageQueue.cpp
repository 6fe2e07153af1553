/*
 * Implements three nested types: TTEFrame, nine octet sequences for the parts of one frame;
 * TTERcvRawMessage, header numbers plus an ext_info string and one TTEFrame; and
 * TTERcvRawMessageQueue, a sequence of those messages. Each level serializes its members in
 * declaration order and delegates the nested level to that level's own serialize, deserialize and
 * size methods. It passes the running alignment down, so padding is computed from the true stream
 * position. Only the queue's deserialize differs: it reads the sequence through
 * topic_cdr::readSequence with a per-element minimum size.
 */
#include "protocol/TTERcvRawMessageQueue.h"

#include <utility>

#include <fastcdr/Cdr.h>

#include "protocol/topic_cdr.h"

using eprosima::fastcdr::Cdr;

namespace {
// Fewest bytes one TTERcvRawMessage can take on the wire: six uint16, three uint32, an empty string and nine
// empty octet sequences.
constexpr size_t kMinTTERcvRawMessageCdrSize = 64;
}  // namespace

TTEFrame::TTEFrame() = default;

// Each of the nine vectors compares by length and bytes; any single difference makes the frames
// unequal.
bool TTEFrame::operator==(const TTEFrame& x) const {
    return m_pre_code == x.m_pre_code && m_start == x.m_start && m_dst_mac == x.m_dst_mac &&
           m_src_mac == x.m_src_mac && m_bus_type == x.m_bus_type && m_ip_v4 == x.m_ip_v4 &&
           m_udp_header == x.m_udp_header && m_raw_data == x.m_raw_data && m_fcs == x.m_fcs;
}

bool TTEFrame::operator!=(const TTEFrame& x) const {
    return !(*this == x);
}

void TTEFrame::pre_code(const std::vector<uint8_t>& _pre_code) {
    m_pre_code = _pre_code;
}
void TTEFrame::pre_code(std::vector<uint8_t>&& _pre_code) {
    m_pre_code = std::move(_pre_code);
}
const std::vector<uint8_t>& TTEFrame::pre_code() const {
    return m_pre_code;
}
// Returns the stored vector for in-place edits; resizing it changes what getCdrSerializedSize
// reports.
std::vector<uint8_t>& TTEFrame::pre_code() {
    return m_pre_code;
}

void TTEFrame::start(const std::vector<uint8_t>& _start) {
    m_start = _start;
}
void TTEFrame::start(std::vector<uint8_t>&& _start) {
    m_start = std::move(_start);
}
const std::vector<uint8_t>& TTEFrame::start() const {
    return m_start;
}
std::vector<uint8_t>& TTEFrame::start() {
    return m_start;
}

void TTEFrame::dst_mac(const std::vector<uint8_t>& _dst_mac) {
    m_dst_mac = _dst_mac;
}
void TTEFrame::dst_mac(std::vector<uint8_t>&& _dst_mac) {
    m_dst_mac = std::move(_dst_mac);
}
const std::vector<uint8_t>& TTEFrame::dst_mac() const {
    return m_dst_mac;
}
std::vector<uint8_t>& TTEFrame::dst_mac() {
    return m_dst_mac;
}

void TTEFrame::src_mac(const std::vector<uint8_t>& _src_mac) {
    m_src_mac = _src_mac;
}
void TTEFrame::src_mac(std::vector<uint8_t>&& _src_mac) {
    m_src_mac = std::move(_src_mac);
}
const std::vector<uint8_t>& TTEFrame::src_mac() const {
    return m_src_mac;
}
std::vector<uint8_t>& TTEFrame::src_mac() {
    return m_src_mac;
}

void TTEFrame::bus_type(const std::vector<uint8_t>& _bus_type) {
    m_bus_type = _bus_type;
}
void TTEFrame::bus_type(std::vector<uint8_t>&& _bus_type) {
    m_bus_type = std::move(_bus_type);
}
const std::vector<uint8_t>& TTEFrame::bus_type() const {
    return m_bus_type;
}
std::vector<uint8_t>& TTEFrame::bus_type() {
    return m_bus_type;
}

void TTEFrame::ip_v4(const std::vector<uint8_t>& _ip_v4) {
    m_ip_v4 = _ip_v4;
}
void TTEFrame::ip_v4(std::vector<uint8_t>&& _ip_v4) {
    m_ip_v4 = std::move(_ip_v4);
}
const std::vector<uint8_t>& TTEFrame::ip_v4() const {
    return m_ip_v4;
}
std::vector<uint8_t>& TTEFrame::ip_v4() {
    return m_ip_v4;
}

void TTEFrame::udp_header(const std::vector<uint8_t>& _udp_header) {
    m_udp_header = _udp_header;
}
void TTEFrame::udp_header(std::vector<uint8_t>&& _udp_header) {
    m_udp_header = std::move(_udp_header);
}
const std::vector<uint8_t>& TTEFrame::udp_header() const {
    return m_udp_header;
}
std::vector<uint8_t>& TTEFrame::udp_header() {
    return m_udp_header;
}

void TTEFrame::raw_data(const std::vector<uint8_t>& _raw_data) {
    m_raw_data = _raw_data;
}
void TTEFrame::raw_data(std::vector<uint8_t>&& _raw_data) {
    m_raw_data = std::move(_raw_data);
}
const std::vector<uint8_t>& TTEFrame::raw_data() const {
    return m_raw_data;
}
std::vector<uint8_t>& TTEFrame::raw_data() {
    return m_raw_data;
}

void TTEFrame::fcs(const std::vector<uint8_t>& _fcs) {
    m_fcs = _fcs;
}
void TTEFrame::fcs(std::vector<uint8_t>&& _fcs) {
    m_fcs = std::move(_fcs);
}
const std::vector<uint8_t>& TTEFrame::fcs() const {
    return m_fcs;
}
std::vector<uint8_t>& TTEFrame::fcs() {
    return m_fcs;
}

// Each part costs at least its 4-byte count, so the counts alone take 36 of the 200 bytes, leaving
// 164 for the contents of all nine parts.
size_t TTEFrame::getMaxCdrSerializedSize(size_t current_alignment) {
    // A fixed budget for the nine parts together, from alignment 0.
    static_cast<void>(current_alignment);
    return 200;
}

// Each part is a 4-byte count padded to a 4-byte boundary, followed by its bytes. Example from 0
// with 6-byte dst_mac and src_mac and the rest empty: pre_code ends at 4, start at 8, dst_mac at
// 18, src_mac pads 2 and ends at 30, bus_type pads 2 and ends at 36, then 40, 44, 48 and 52.
size_t TTEFrame::getCdrSerializedSize(const TTEFrame& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.pre_code().size();
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.start().size();
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.dst_mac().size();
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.src_mac().size();
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.bus_type().size();
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.ip_v4().size();
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.udp_header().size();
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.raw_data().size();
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.fcs().size();
    return current_alignment - initial_alignment;
}

// The parts are told apart only by position, so this order must match deserialize and
// getCdrSerializedSize.
void TTEFrame::serialize(Cdr& scdr) const {
    scdr << m_pre_code;
    scdr << m_start;
    scdr << m_dst_mac;
    scdr << m_src_mac;
    scdr << m_bus_type;
    scdr << m_ip_v4;
    scdr << m_udp_header;
    scdr << m_raw_data;
    scdr << m_fcs;
}

// If Fast CDR throws partway, the parts read so far keep their new values and the later ones keep
// their old values.
void TTEFrame::deserialize(Cdr& dcdr) {
    dcdr >> m_pre_code;
    dcdr >> m_start;
    dcdr >> m_dst_mac;
    dcdr >> m_src_mac;
    dcdr >> m_bus_type;
    dcdr >> m_ip_v4;
    dcdr >> m_udp_header;
    dcdr >> m_raw_data;
    dcdr >> m_fcs;
}

size_t TTEFrame::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTEFrame::isKeyDefined() {
    return false;
}

void TTEFrame::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}

TTERcvRawMessage::TTERcvRawMessage() = default;

// Compares all eleven fields, the frame through TTEFrame::operator==.
bool TTERcvRawMessage::operator==(const TTERcvRawMessage& x) const {
    return m_tte_index == x.m_tte_index && m_sender_tte_index == x.m_sender_tte_index &&
           m_sender_tte_port == x.m_sender_tte_port && m_sender_tte_porttype == x.m_sender_tte_porttype &&
           m_data_type == x.m_data_type && m_dst_vlid == x.m_dst_vlid && m_src_vlid == x.m_src_vlid &&
           m_data_len == x.m_data_len && m_data_time == x.m_data_time && m_ext_info == x.m_ext_info &&
           m_data == x.m_data;
}

bool TTERcvRawMessage::operator!=(const TTERcvRawMessage& x) const {
    return !(*this == x);
}

void TTERcvRawMessage::tte_index(uint16_t _tte_index) {
    m_tte_index = _tte_index;
}
uint16_t TTERcvRawMessage::tte_index() const {
    return m_tte_index;
}
uint16_t& TTERcvRawMessage::tte_index() {
    return m_tte_index;
}

void TTERcvRawMessage::sender_tte_index(uint16_t _sender_tte_index) {
    m_sender_tte_index = _sender_tte_index;
}
uint16_t TTERcvRawMessage::sender_tte_index() const {
    return m_sender_tte_index;
}
uint16_t& TTERcvRawMessage::sender_tte_index() {
    return m_sender_tte_index;
}

void TTERcvRawMessage::sender_tte_port(uint16_t _sender_tte_port) {
    m_sender_tte_port = _sender_tte_port;
}
uint16_t TTERcvRawMessage::sender_tte_port() const {
    return m_sender_tte_port;
}
uint16_t& TTERcvRawMessage::sender_tte_port() {
    return m_sender_tte_port;
}

void TTERcvRawMessage::sender_tte_porttype(uint16_t _sender_tte_porttype) {
    m_sender_tte_porttype = _sender_tte_porttype;
}
uint16_t TTERcvRawMessage::sender_tte_porttype() const {
    return m_sender_tte_porttype;
}
uint16_t& TTERcvRawMessage::sender_tte_porttype() {
    return m_sender_tte_porttype;
}

void TTERcvRawMessage::data_type(uint16_t _data_type) {
    m_data_type = _data_type;
}
uint16_t TTERcvRawMessage::data_type() const {
    return m_data_type;
}
uint16_t& TTERcvRawMessage::data_type() {
    return m_data_type;
}

void TTERcvRawMessage::dst_vlid(uint32_t _dst_vlid) {
    m_dst_vlid = _dst_vlid;
}
uint32_t TTERcvRawMessage::dst_vlid() const {
    return m_dst_vlid;
}
uint32_t& TTERcvRawMessage::dst_vlid() {
    return m_dst_vlid;
}

void TTERcvRawMessage::src_vlid(uint32_t _src_vlid) {
    m_src_vlid = _src_vlid;
}
uint32_t TTERcvRawMessage::src_vlid() const {
    return m_src_vlid;
}
uint32_t& TTERcvRawMessage::src_vlid() {
    return m_src_vlid;
}

void TTERcvRawMessage::data_len(uint16_t _data_len) {
    m_data_len = _data_len;
}
uint16_t TTERcvRawMessage::data_len() const {
    return m_data_len;
}
uint16_t& TTERcvRawMessage::data_len() {
    return m_data_len;
}

void TTERcvRawMessage::data_time(uint32_t _data_time) {
    m_data_time = _data_time;
}
uint32_t TTERcvRawMessage::data_time() const {
    return m_data_time;
}
uint32_t& TTERcvRawMessage::data_time() {
    return m_data_time;
}

void TTERcvRawMessage::ext_info(const std::string& _ext_info) {
    m_ext_info = _ext_info;
}
void TTERcvRawMessage::ext_info(std::string&& _ext_info) {
    m_ext_info = std::move(_ext_info);
}
const std::string& TTERcvRawMessage::ext_info() const {
    return m_ext_info;
}
std::string& TTERcvRawMessage::ext_info() {
    return m_ext_info;
}

// The move overload lets callers hand over a frame without copying its nine vectors.
void TTERcvRawMessage::data(const TTEFrame& _data) {
    m_data = _data;
}
void TTERcvRawMessage::data(TTEFrame&& _data) {
    m_data = std::move(_data);
}
const TTEFrame& TTERcvRawMessage::data() const {
    return m_data;
}
// The non-const reference lets callers fill the frame in place; it stays valid as long as this
// message does.
TTEFrame& TTERcvRawMessage::data() {
    return m_data;
}

// From 0, the nine header numbers end at 28, ext_info at its 255-character budget adds 4 + 255 + 1
// = 260, and the frame adds TTEFrame's fixed 200: 28 + 260 + 200 = 488.
size_t TTERcvRawMessage::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    return 488;
}

// Example for a default message from 0: the five uint16 end at 10, dst_vlid pads 2 and ends at 16,
// src_vlid ends at 20, data_len at 22, and data_time pads 2 and ends at 28. The empty ext_info
// takes 4 + 0 + 1 and ends at 33, and the empty frame pads 3 and then takes nine counts, ending at
// 72.
size_t TTERcvRawMessage::getCdrSerializedSize(const TTERcvRawMessage& data, size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    current_alignment += 2 + Cdr::alignment(current_alignment, 2);
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    // The +1 counts the string's terminating null, so even an empty ext_info takes 5 bytes plus
    // padding.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4) + data.ext_info().size() + 1;
    // The frame is sized from the current position, not from 0, because its first count is padded
    // relative to where it starts; the result is a delta that is added on.
    current_alignment += TTEFrame::getCdrSerializedSize(data.data(), current_alignment);
    return current_alignment - initial_alignment;
}

// Same order as deserialize and both size functions; scdr << m_data runs TTEFrame::serialize for
// the nested frame.
void TTERcvRawMessage::serialize(Cdr& scdr) const {
    scdr << m_tte_index;
    scdr << m_sender_tte_index;
    scdr << m_sender_tte_port;
    scdr << m_sender_tte_porttype;
    scdr << m_data_type;
    scdr << m_dst_vlid;
    scdr << m_src_vlid;
    // data_len is written as stored; nothing here sets it from the size of the frame's raw_data.
    scdr << m_data_len;
    scdr << m_data_time;
    scdr << m_ext_info;
    scdr << m_data;
}

// Reads in serialize order; a throw partway leaves the earlier fields updated.
void TTERcvRawMessage::deserialize(Cdr& dcdr) {
    dcdr >> m_tte_index;
    dcdr >> m_sender_tte_index;
    dcdr >> m_sender_tte_port;
    dcdr >> m_sender_tte_porttype;
    dcdr >> m_data_type;
    dcdr >> m_dst_vlid;
    dcdr >> m_src_vlid;
    dcdr >> m_data_len;
    dcdr >> m_data_time;
    // Fills the existing frame through TTEFrame::deserialize.
    dcdr >> m_ext_info;
    dcdr >> m_data;
}

size_t TTERcvRawMessage::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTERcvRawMessage::isKeyDefined() {
    return false;
}

void TTERcvRawMessage::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}

TTERcvRawMessageQueue::TTERcvRawMessageQueue() = default;

// Equal when both sequences have the same length and each pair of messages, taken in order, is
// equal.
bool TTERcvRawMessageQueue::operator==(const TTERcvRawMessageQueue& x) const {
    return m_msgs == x.m_msgs;
}

bool TTERcvRawMessageQueue::operator!=(const TTERcvRawMessageQueue& x) const {
    return !(*this == x);
}

void TTERcvRawMessageQueue::msgs(const std::vector<TTERcvRawMessage>& _msgs) {
    m_msgs = _msgs;
}
void TTERcvRawMessageQueue::msgs(std::vector<TTERcvRawMessage>&& _msgs) {
    m_msgs = std::move(_msgs);
}
const std::vector<TTERcvRawMessage>& TTERcvRawMessageQueue::msgs() const {
    return m_msgs;
}
// In-place access to the queue; growing the vector can invalidate references already taken to its
// elements.
std::vector<TTERcvRawMessage>& TTERcvRawMessageQueue::msgs() {
    return m_msgs;
}

// One 4-byte count plus 100 messages at 488 bytes each: 4 + 100 × 488 = 48804.
size_t TTERcvRawMessageQueue::getMaxCdrSerializedSize(size_t current_alignment) {
    // Strings count as 255 characters and sequences as 100 elements, from alignment 0.
    static_cast<void>(current_alignment);
    return 48804;
}

// Sizes each message from the running position, because a message's padding depends on where it
// starts. Two default messages from 0: the count ends at 4, the first message ends at 76, and the
// second, starting aligned at 76, ends at 148. An empty queue gives 4.
size_t TTERcvRawMessageQueue::getCdrSerializedSize(const TTERcvRawMessageQueue& data,
                                                   size_t current_alignment) {
    const size_t initial_alignment = current_alignment;
    // The sequence count comes first and is a uint32, so it is padded to a 4-byte boundary.
    current_alignment += 4 + Cdr::alignment(current_alignment, 4);
    for (const TTERcvRawMessage& element : data.msgs()) {
        current_alignment += TTERcvRawMessage::getCdrSerializedSize(element, current_alignment);
    }
    return current_alignment - initial_alignment;
}

// Writes the count, then calls each message's serialize in order.
void TTERcvRawMessageQueue::serialize(Cdr& scdr) const {
    scdr << m_msgs;
}

void TTERcvRawMessageQueue::deserialize(Cdr& dcdr) {
    // Unlike serialize, this reads through topic_cdr::readSequence and passes
    // kMinTTERcvRawMessageCdrSize as the fewest bytes one element can take.
    topic_cdr::readSequence(dcdr, m_msgs, kMinTTERcvRawMessageCdrSize);
}

size_t TTERcvRawMessageQueue::getKeyMaxCdrSerializedSize(size_t current_alignment) {
    static_cast<void>(current_alignment);
    return 0;
}

bool TTERcvRawMessageQueue::isKeyDefined() {
    return false;
}

void TTERcvRawMessageQueue::serializeKey(Cdr& scdr) const {
    static_cast<void>(scdr);
}
