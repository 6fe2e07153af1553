// Growable byte buffer for multicast datagrams. Copies share one vector, so a
// batch of datagrams is handed around without copying any payload.
#ifndef BYTES_H
#define BYTES_H

#include <cstdint>
#include <memory>
#include <vector>

class bytes {
public:
    // Tag byte written before every value.
    enum value_type : uint8_t { v_u16 = 0, v_u32 = 1, v_string = 2, v_bytes = 3 };

    // A null pointer gives a fresh empty vector of its own.
    explicit bytes(std::shared_ptr<std::vector<uint8_t>> data = nullptr);

    std::shared_ptr<std::vector<uint8_t>> data() const { return m_datas; }
    size_t size() const { return m_datas->size(); }

    // Tag v_u32, then the value little-endian: five bytes.
    bytes& operator<<(const uint32_t& value);
    // Tag v_bytes, the length as a little-endian u32, then the bytes.
    bytes& operator<<(const std::vector<uint8_t>& value);

private:
    void appendU32(uint32_t value);

    [[maybe_unused]] int m_pos = 0;
    std::shared_ptr<std::vector<uint8_t>> m_datas;
};

#endif
