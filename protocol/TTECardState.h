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

// State of one card.
class KALVOR_EXPORT TTECardStateElement {
public:
    TTECardStateElement();
    ~TTECardStateElement() = default;
    TTECardStateElement(const TTECardStateElement& x) = default;
    TTECardStateElement(TTECardStateElement&& x) noexcept = default;
    TTECardStateElement& operator=(const TTECardStateElement& x) = default;
    TTECardStateElement& operator=(TTECardStateElement&& x) noexcept = default;

    void tte_index(uint16_t _tte_index);
    uint16_t tte_index() const;
    uint16_t& tte_index();

    void state(uint16_t _state);
    uint16_t state() const;
    uint16_t& state();

    void work_mode(uint16_t _work_mode);
    uint16_t work_mode() const;
    uint16_t& work_mode();

    void schedule_table_length(uint16_t _schedule_table_length);
    uint16_t schedule_table_length() const;
    uint16_t& schedule_table_length();

    void tt_table_length(uint16_t _tt_table_length);
    uint16_t tt_table_length() const;
    uint16_t& tt_table_length();

    void tt_vl_number(uint16_t _tt_vl_number);
    uint16_t tt_vl_number() const;
    uint16_t& tt_vl_number();

    void sample_table_length(uint16_t _sample_table_length);
    uint16_t sample_table_length() const;
    uint16_t& sample_table_length();

    void sample_vl_number(uint16_t _sample_vl_number);
    uint16_t sample_vl_number() const;
    uint16_t& sample_vl_number();

    void ip(const std::string& _ip);
    void ip(std::string&& _ip);
    const std::string& ip() const;
    std::string& ip();

    void port(uint16_t _port);
    uint16_t port() const;
    uint16_t& port();

    void pci_tte_present(uint16_t _pci_tte_present);
    uint16_t pci_tte_present() const;
    uint16_t& pci_tte_present();

    void pci_device_id(uint32_t _pci_device_id);
    uint32_t pci_device_id() const;
    uint32_t& pci_device_id();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTECardStateElement& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint16_t m_tte_index = 0;
    uint16_t m_state = 0;
    uint16_t m_work_mode = 0;
    uint16_t m_schedule_table_length = 0;
    uint16_t m_tt_table_length = 0;
    uint16_t m_tt_vl_number = 0;
    uint16_t m_sample_table_length = 0;
    uint16_t m_sample_vl_number = 0;
    std::string m_ip;
    uint16_t m_port = 0;
    uint16_t m_pci_tte_present = 0;
    uint32_t m_pci_device_id = 0;
};

// State of up to eight cards, written on "TTECardStateTopic" and handed to the card-state
// callback. Always eight elements on the wire, with no count.
class KALVOR_EXPORT TTECardState {
public:
    TTECardState();
    ~TTECardState() = default;
    TTECardState(const TTECardState& x) = default;
    TTECardState(TTECardState&& x) noexcept = default;
    TTECardState& operator=(const TTECardState& x) = default;
    TTECardState& operator=(TTECardState&& x) noexcept = default;

    void state_time(uint32_t _state_time);
    uint32_t state_time() const;
    uint32_t& state_time();

    void card(const std::array<TTECardStateElement, 8>& _card);
    void card(std::array<TTECardStateElement, 8>&& _card);
    const std::array<TTECardStateElement, 8>& card() const;
    std::array<TTECardStateElement, 8>& card();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTECardState& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint32_t m_state_time = 0;
    std::array<TTECardStateElement, 8> m_card;
};
