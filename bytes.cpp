#include "bytes.h"

#include <utility>

bytes::bytes(std::shared_ptr<std::vector<uint8_t>> data)
    : m_datas(data ? std::move(data) : std::make_shared<std::vector<uint8_t>>()) {}

void bytes::appendU32(uint32_t value) {
    // Byte by byte, so the wire order does not depend on the host.
    m_datas->push_back(static_cast<uint8_t>(value));
    m_datas->push_back(static_cast<uint8_t>(value >> 8));
    m_datas->push_back(static_cast<uint8_t>(value >> 16));
    m_datas->push_back(static_cast<uint8_t>(value >> 24));
}

bytes& bytes::operator<<(const uint32_t& value) {
    m_datas->push_back(v_u32);
    appendU32(value);
    return *this;
}

bytes& bytes::operator<<(const std::vector<uint8_t>& value) {
    if (&value == m_datas.get()) {
        // Appending a buffer to itself: inserting from its own range is undefined.
        const std::vector<uint8_t> copy(value);
        return *this << copy;
    }
    m_datas->push_back(v_bytes);
    appendU32(static_cast<uint32_t>(value.size()));
    m_datas->insert(m_datas->end(), value.begin(), value.end());
    return *this;
}
