// Feeds arbitrary payloads to one type support's deserialize. Whatever it accepts must write
// again within its own size provider, and the written form must read back to the same bytes.

#include <cstdint>
#include <cstring>

#include FUZZ_HEADER

using Support = FUZZ_SUPPORT;
using Data = Support::type;
using eprosima::fastrtps::rtps::SerializedPayload_t;

namespace {

bool writeOut(Support& support, Data& sample, SerializedPayload_t& out) {
    out.reserve(support.getSerializedSizeProvider(&sample)());
    return support.serialize(&sample, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Support support;
    SerializedPayload_t payload(static_cast<uint32_t>(size));
    if (size > 0) std::memcpy(payload.data, data, size);
    payload.length = static_cast<uint32_t>(size);

    Data sample;
    if (!support.deserialize(&payload, &sample)) return 0;

    // Strings cut at an embedded NUL on the first write, so compare from the second.
    SerializedPayload_t first;
    if (!writeOut(support, sample, first)) __builtin_trap();
    Data again;
    if (!support.deserialize(&first, &again)) __builtin_trap();
    SerializedPayload_t second;
    if (!writeOut(support, again, second)) __builtin_trap();
    Data third;
    if (!support.deserialize(&second, &third)) __builtin_trap();
    SerializedPayload_t fourth;
    if (!writeOut(support, third, fourth)) __builtin_trap();
    if (second.length != fourth.length || std::memcmp(second.data, fourth.data, second.length) != 0) {
        __builtin_trap();
    }
    return 0;
}
