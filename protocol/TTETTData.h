#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace eprosima {
namespace fastcdr {
class Cdr;
}  // namespace fastcdr
}  // namespace eprosima

// One time-triggered frame of a VL.
class TTETTElement {
public:
    TTETTElement();
    ~TTETTElement() = default;
    TTETTElement(const TTETTElement& x) = default;
    TTETTElement(TTETTElement&& x) noexcept = default;
    TTETTElement& operator=(const TTETTElement& x) = default;
    TTETTElement& operator=(TTETTElement&& x) noexcept = default;

    bool operator==(const TTETTElement& x) const;
    bool operator!=(const TTETTElement& x) const;

    void vlid(const std::string& _vlid);
    void vlid(std::string&& _vlid);
    const std::string& vlid() const;
    std::string& vlid();

    void data_len(uint16_t _data_len);
    uint16_t data_len() const;
    uint16_t& data_len();

    void data_type(uint16_t _data_type);
    uint16_t data_type() const;
    uint16_t& data_type();

    void period(uint16_t _period);
    uint16_t period() const;
    uint16_t& period();

    void data(const std::string& _data);
    void data(std::string&& _data);
    const std::string& data() const;
    std::string& data();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTETTElement& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    std::string m_vlid;
    uint16_t m_data_len = 0;
    uint16_t m_data_type = 0;
    uint16_t m_period = 0;
    std::string m_data;
};

// Time-triggered frames, read from "TT_TT".
class TTETTData {
public:
    TTETTData();
    ~TTETTData() = default;
    TTETTData(const TTETTData& x) = default;
    TTETTData(TTETTData&& x) noexcept = default;
    TTETTData& operator=(const TTETTData& x) = default;
    TTETTData& operator=(TTETTData&& x) noexcept = default;

    bool operator==(const TTETTData& x) const;
    bool operator!=(const TTETTData& x) const;

    void number(uint32_t _number);
    uint32_t number() const;
    uint32_t& number();

    void schedule_list(const std::vector<TTETTElement>& _schedule_list);
    void schedule_list(std::vector<TTETTElement>&& _schedule_list);
    const std::vector<TTETTElement>& schedule_list() const;
    std::vector<TTETTElement>& schedule_list();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTETTData& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint32_t m_number = 0;
    std::vector<TTETTElement> m_schedule_list;
};
