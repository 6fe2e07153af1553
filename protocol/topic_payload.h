#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>
#include <fastdds/rtps/common/SerializedPayload.h>

// The payload side shared by every topic type support: a 4-byte encapsulation header, then the
// CDR body that the topic class writes and reads.
namespace topic_payload {

constexpr uint32_t kEncapsulationSize = 4;

// Largest payload of T: the largest body raised to a multiple of 4, plus the header.
template <class T>
uint32_t typeSize() {
    const size_t body = T::getMaxCdrSerializedSize(0);
    return static_cast<uint32_t>(body + (4 - body % 4) % 4 + kEncapsulationSize);
}

// Zero-filled key buffer of at least 16 bytes, released by the type support.
template <class T>
unsigned char* newKeyBuffer() {
    const size_t size = std::max<size_t>(T::getKeyMaxCdrSerializedSize(0), 16);
    unsigned char* buffer = new unsigned char[size];
    std::memset(buffer, 0, size);
    return buffer;
}

// Writes the sample in the host's byte order. False when the payload is too small; its length
// is then left as it was.
template <class T>
bool serialize(const void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
    using eprosima::fastcdr::Cdr;
    if (data == nullptr || payload == nullptr) return false;
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->max_size);
    Cdr ser(buffer, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
    payload->encapsulation = ser.endianness() == Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    try {
        ser.serialize_encapsulation();
        static_cast<const T*>(data)->serialize(ser);
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    payload->length = static_cast<uint32_t>(ser.getSerializedDataLength());
    return true;
}

// Reads a sample of either byte order. Only the plain CDR encapsulations are accepted: a
// parameter-list or any other representation is refused. On failure the sample keeps the
// members read before it and the result is false; nothing is thrown to Fast DDS.
template <class T>
bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
    using eprosima::fastcdr::Cdr;
    if (data == nullptr || payload == nullptr) return false;
    if (payload->data == nullptr || payload->length < kEncapsulationSize) return false;
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->length);
    Cdr deser(buffer, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
    try {
        deser.read_encapsulation();
        if (deser.getDDSCdrPlFlag() != Cdr::DDS_CDR_WITHOUT_PL) return false;
        payload->encapsulation = deser.endianness() == Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
        static_cast<T*>(data)->deserialize(deser);
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Size of the payload of the sample at `data`, measured each time it is called.
template <class T>
std::function<uint32_t()> sizeProvider(void* data) {
    return [data]() -> uint32_t {
        return static_cast<uint32_t>(T::getCdrSerializedSize(*static_cast<const T*>(data)) + kEncapsulationSize);
    };
}

}  // namespace topic_payload
