#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Marks what libKalvor.so.1 exports to a host; everything else in it is hidden.
#ifndef KALVOR_EXPORT
#define KALVOR_EXPORT __attribute__((visibility("default")))
#endif

namespace eprosima {
namespace fastcdr {
class Cdr;
}  // namespace fastcdr
}  // namespace eprosima

// State of the service, written on "TTEServiceStateTopic" and handed to the service-state
// callback. Bounded and plain: the object image is the little-endian CDR body (16 bytes, no
// gaps).
class KALVOR_EXPORT TTEServiceState {
public:
    TTEServiceState();
    ~TTEServiceState() = default;
    TTEServiceState(const TTEServiceState& x) = default;
    TTEServiceState(TTEServiceState&& x) noexcept = default;
    TTEServiceState& operator=(const TTEServiceState& x) = default;
    TTEServiceState& operator=(TTEServiceState&& x) noexcept = default;

    bool operator==(const TTEServiceState& x) const;
    bool operator!=(const TTEServiceState& x) const;

    void tte_time(uint32_t _tte_time);
    uint32_t tte_time() const;
    uint32_t& tte_time();

    void state(uint16_t _state);
    uint16_t state() const;
    uint16_t& state();

    void work_mode(uint16_t _work_mode);
    uint16_t work_mode() const;
    uint16_t& work_mode();

    void recv_queue_number(uint32_t _recv_queue_number);
    uint32_t recv_queue_number() const;
    uint32_t& recv_queue_number();

    void send_queue_number(uint32_t _send_queue_number);
    uint32_t send_queue_number() const;
    uint32_t& send_queue_number();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTEServiceState& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint32_t m_tte_time = 0;
    uint16_t m_state = 0;
    uint16_t m_work_mode = 0;
    uint32_t m_recv_queue_number = 0;
    uint32_t m_send_queue_number = 0;
};
