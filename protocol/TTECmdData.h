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

// A command for one VL, read from "TT_CMD".
class TTECmdData {
public:
    TTECmdData();
    ~TTECmdData() = default;
    TTECmdData(const TTECmdData& x) = default;
    TTECmdData(TTECmdData&& x) noexcept = default;
    TTECmdData& operator=(const TTECmdData& x) = default;
    TTECmdData& operator=(TTECmdData&& x) noexcept = default;

    bool operator==(const TTECmdData& x) const;
    bool operator!=(const TTECmdData& x) const;

    void data_len(uint16_t _data_len);
    uint16_t data_len() const;
    uint16_t& data_len();

    void data_type(uint16_t _data_type);
    uint16_t data_type() const;
    uint16_t& data_type();

    void period(uint16_t _period);
    uint16_t period() const;
    uint16_t& period();

    void vlid(const std::string& _vlid);
    void vlid(std::string&& _vlid);
    const std::string& vlid() const;
    std::string& vlid();

    void data_content(const std::string& _data_content);
    void data_content(std::string&& _data_content);
    const std::string& data_content() const;
    std::string& data_content();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTECmdData& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint16_t m_data_len = 0;
    uint16_t m_data_type = 0;
    uint16_t m_period = 0;
    std::string m_vlid;
    std::string m_data_content;
};
