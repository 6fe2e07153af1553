/*
 * Builds one filled sample per topic class through full<T>() specialisations. Nested types come
 * from index-driven makers, so that list elements differ. Counts and length members are set to
 * match their contents, and each list varies its members so that empty strings and alternating
 * values appear. The bytes() pattern fills every octet member.
 */
#pragma once

// Filled samples of every topic class, shared by the topic tests, the fuzz seeds and the
// benchmarks. Some strings and sequences are longer than the 255 characters and 100 elements
// that the maxima count, as a sample may be: the maxima only size buffers.

#include <cstdint>
#include <string>
#include <vector>

#include "dds/HeartBeat.h"
#include "protocol/TTECardState.h"
#include "protocol/TTECmdData.h"
#include "protocol/TTELog.h"
#include "protocol/TTEMessage.h"
#include "protocol/TTEOrderData.h"
#include "protocol/TTERcvRawData.h"
#include "protocol/TTERcvRawMessageQueue.h"
#include "protocol/TTESampleData.h"
#include "protocol/TTESchedule.h"
#include "protocol/TTEServiceState.h"
#include "protocol/TTETTData.h"
#include "protocol/TTEVideoData.h"

namespace topic_samples {

// Each byte is seed + 7i, reduced mod 256 by the cast; e.g. bytes(3, 1) gives 01 08 0F. As 7 is
// odd, 256 consecutive bytes are all different.
inline std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// Only declared; a type without a specialisation fails to link.
template <class T>
T full();

template <>
inline TTECmdData full<TTECmdData>() {
    TTECmdData d;
    d.data_len(5);
    d.data_type(2);
    d.period(1000);
    d.vlid("VL_0x0102");
    // 300 characters, past the 255 the maximum counts.
    d.data_content(std::string(300, 'c'));
    return d;
}

template <>
inline TTEVideoData full<TTEVideoData>() {
    TTEVideoData d;
    d.data_len(0xFFFF);
    d.data_type(7);
    d.period(40);
    d.vlid("VIDEO_VL");
    d.data_content("frame-0001");
    return d;
}

template <>
inline TTEOrderData full<TTEOrderData>() {
    TTEOrderData d;
    d.cmd(3);
    // Distinct high and low bytes make byte order visible: 0x0102 is written as 02 01.
    d.param1(0x0102);
    d.param2(0x00FF);
    d.param3(0xFFFF);
    return d;
}

// Serves both element classes, which share these setters. For i = 4: vlid "VL_4", data_len 5, data
// thirteen 'e'.
template <class E>
E sampleElement(int i) {
    E e;
    e.vlid("VL_" + std::to_string(i));
    e.data_len(static_cast<uint16_t>(i + 1));
    e.data_type(static_cast<uint16_t>(i % 3));
    e.period(static_cast<uint16_t>(10 * (i + 1)));
    e.data(std::string(static_cast<size_t>(i) * 3 + 1, static_cast<char>('a' + i % 26)));
    return e;
}

template <>
inline TTESampleElement full<TTESampleElement>() {
    return sampleElement<TTESampleElement>(4);
}

template <>
inline TTESampleData full<TTESampleData>() {
    TTESampleData d;
    d.number(101);
    // 101 elements, one past the 100 the maximum counts.
    for (int i = 0; i < 101; ++i) d.data_list().push_back(sampleElement<TTESampleElement>(i));
    return d;
}

template <>
inline TTETTElement full<TTETTElement>() {
    return sampleElement<TTETTElement>(9);
}

template <>
inline TTETTData full<TTETTData>() {
    TTETTData d;
    d.number(3);
    for (int i = 0; i < 3; ++i) d.schedule_list().push_back(sampleElement<TTETTElement>(i));
    return d;
}

inline TTEScheduleElement scheduleElement(int i) {
    TTEScheduleElement e;
    e.index(static_cast<uint32_t>(i));
    e.business_type("TT");
    e.udp_port(static_cast<uint16_t>(5000 + i));
    e.sender_equip("equip-a");
    e.sender_ip("192.0.2." + std::to_string(i + 1));
    e.sender_switchboard("sw1");
    e.switchboard_cascade_1("c1");
    e.switchboard_cascade_2("");
    e.recver_equip("equip-b");
    e.recver_ip("198.51.100.7");
    e.recver_switchboard("sw2");
    // Odd indexes give "RC", even ones "TT".
    e.msg_type(i % 2 ? "RC" : "TT");
    e.msg_len(static_cast<uint16_t>(64 + i));
    e.msg_period(8);
    e.vlid(std::to_string(0x100 + i));
    e.sender_port_type(static_cast<uint16_t>(i % 6));
    e.recver_port_type(5);
    return e;
}

template <>
inline TTEScheduleElement full<TTEScheduleElement>() {
    return scheduleElement(2);
}

template <>
inline TTESchedule full<TTESchedule>() {
    TTESchedule d;
    d.number(4);
    for (int i = 0; i < 4; ++i) d.schedule_list().push_back(scheduleElement(i));
    return d;
}

template <>
inline TTEMessage full<TTEMessage>() {
    TTEMessage d;
    d.vlid("VL_MSG");
    d.tte_index(2);
    d.port(513);
    d.porttype(3);
    // msg_len matches the 1000 octets here, although the encoding does not tie them.
    d.msg_len(1000);
    d.msg(bytes(1000, 1));
    d.send_type(1);
    return d;
}

template <>
inline HeartBeat full<HeartBeat>() {
    HeartBeat d;
    d.index(123456);
    d.message("service_heartbeat");
    return d;
}

inline TTECardStateElement cardStateElement(int i) {
    TTECardStateElement e;
    e.tte_index(static_cast<uint16_t>(i));
    e.state(6);
    e.work_mode(3);
    e.schedule_table_length(12);
    e.tt_table_length(7);
    e.tt_vl_number(3);
    e.sample_table_length(2);
    e.sample_vl_number(1);
    e.ip(i % 2 ? "" : "10.0.0." + std::to_string(i));
    e.port(static_cast<uint16_t>(8000 + i));
    e.pci_tte_present(1);
    e.pci_device_id(static_cast<uint32_t>(i + 1));
    return e;
}

template <>
inline TTECardStateElement full<TTECardStateElement>() {
    return cardStateElement(0);
}

template <>
inline TTECardState full<TTECardState>() {
    TTECardState d;
    d.state_time(1700000000);
    // card() is a fixed array of eight, so elements are assigned in place.
    for (int i = 0; i < 8; ++i) d.card()[static_cast<size_t>(i)] = cardStateElement(i);
    return d;
}

template <>
inline TTEServiceState full<TTEServiceState>() {
    TTEServiceState d;
    d.tte_time(1700000001);
    d.state(1);
    d.work_mode(2);
    d.recv_queue_number(17);
    d.send_queue_number(0xFFFFFFFF);
    return d;
}

template <>
inline TTELog full<TTELog>() {
    TTELog d;
    d.tte_index(1);
    d.port(512);
    d.porttype(4);
    // 20 is the length of the message text.
    d.msg_len(20);
    d.data_time(1700000002);
    d.msg("pci_driver_not_ready");
    return d;
}

template <>
inline TTERcvRawData full<TTERcvRawData>() {
    TTERcvRawData d;
    d.data(bytes(150, 9));
    return d;
}

// Field sizes follow an Ethernet frame: 7-byte preamble, start byte D5, two 6-byte MACs, type 08
// 00, 20-byte IPv4 and 8-byte UDP headers, 4-byte FCS.
template <>
inline TTEFrame full<TTEFrame>() {
    TTEFrame f;
    f.pre_code(bytes(7, 0x55));
    f.start({0xD5});
    f.dst_mac(bytes(6, 0x10));
    f.src_mac(bytes(6, 0x20));
    f.bus_type({0x08, 0x00});
    f.ip_v4(bytes(20, 0x45));
    f.udp_header(bytes(8, 0x30));
    f.raw_data(bytes(300, 0x40));
    f.fcs(bytes(4, 0xEE));
    return f;
}

inline TTERcvRawMessage rawMessage(int i) {
    TTERcvRawMessage m;
    m.tte_index(static_cast<uint16_t>(i + 1));
    m.sender_tte_index(2);
    m.sender_tte_port(static_cast<uint16_t>(512 + i));
    m.sender_tte_porttype(1);
    m.data_type(2);
    m.dst_vlid(0x0102);
    m.src_vlid(0x0304);
    m.data_len(300);
    m.data_time(1700000003);
    // Index 0 leaves ext_info empty, so the queue holds one empty string.
    m.ext_info(i == 0 ? "" : "ext-" + std::to_string(i));
    m.data(full<TTEFrame>());
    return m;
}

template <>
inline TTERcvRawMessage full<TTERcvRawMessage>() {
    return rawMessage(1);
}

template <>
inline TTERcvRawMessageQueue full<TTERcvRawMessageQueue>() {
    TTERcvRawMessageQueue q;
    for (int i = 0; i < 3; ++i) q.msgs().push_back(rawMessage(i));
    return q;
}

}  // namespace topic_samples
