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

// One sample frame of a VL.
class TTESampleElement {
public:
    TTESampleElement();
    ~TTESampleElement() = default;
    TTESampleElement(const TTESampleElement& x) = default;
    TTESampleElement(TTESampleElement&& x) noexcept = default;
    TTESampleElement& operator=(const TTESampleElement& x) = default;
    TTESampleElement& operator=(TTESampleElement&& x) noexcept = default;

    bool operator==(const TTESampleElement& x) const;
    bool operator!=(const TTESampleElement& x) const;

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
    static size_t getCdrSerializedSize(const TTESampleElement& data, size_t current_alignment = 0);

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

// Sample frames, read from "TT_SAMPLE".
class TTESampleData {
public:
    TTESampleData();
    ~TTESampleData() = default;
    TTESampleData(const TTESampleData& x) = default;
    TTESampleData(TTESampleData&& x) noexcept = default;
    TTESampleData& operator=(const TTESampleData& x) = default;
    TTESampleData& operator=(TTESampleData&& x) noexcept = default;

    bool operator==(const TTESampleData& x) const;
    bool operator!=(const TTESampleData& x) const;

    void number(uint32_t _number);
    uint32_t number() const;
    uint32_t& number();

    void data_list(const std::vector<TTESampleElement>& _data_list);
    void data_list(std::vector<TTESampleElement>&& _data_list);
    const std::vector<TTESampleElement>& data_list() const;
    std::vector<TTESampleElement>& data_list();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTESampleData& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint32_t m_number = 0;
    std::vector<TTESampleElement> m_data_list;
};
