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

// An order (code and three parameters), read from "TT_ORDER".
// Bounded and plain: the object image is the little-endian CDR body (8 bytes, no gaps).
class TTEOrderData {
public:
    TTEOrderData();
    ~TTEOrderData() = default;
    TTEOrderData(const TTEOrderData& x) = default;
    TTEOrderData(TTEOrderData&& x) noexcept = default;
    TTEOrderData& operator=(const TTEOrderData& x) = default;
    TTEOrderData& operator=(TTEOrderData&& x) noexcept = default;

    bool operator==(const TTEOrderData& x) const;
    bool operator!=(const TTEOrderData& x) const;

    void cmd(uint16_t _cmd);
    uint16_t cmd() const;
    uint16_t& cmd();

    void param1(uint16_t _param1);
    uint16_t param1() const;
    uint16_t& param1();

    void param2(uint16_t _param2);
    uint16_t param2() const;
    uint16_t& param2();

    void param3(uint16_t _param3);
    uint16_t param3() const;
    uint16_t& param3();

    // Sizes of the CDR body (without the encapsulation header) from current_alignment.
    static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
    static size_t getCdrSerializedSize(const TTEOrderData& data, size_t current_alignment = 0);

    // Both throw Fast CDR's exceptions when the stream has no room or ends early.
    void serialize(eprosima::fastcdr::Cdr& scdr) const;
    void deserialize(eprosima::fastcdr::Cdr& dcdr);

    // The type has no key.
    static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0);
    static bool isKeyDefined();
    void serializeKey(eprosima::fastcdr::Cdr& scdr) const;

private:
    uint16_t m_cmd = 0;
    uint16_t m_param1 = 0;
    uint16_t m_param2 = 0;
    uint16_t m_param3 = 0;
};
