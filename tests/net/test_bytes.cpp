/*
 * Tests for `bytes`, a writer that appends tagged values to a shared `std::vector<uint8_t>`. A
 * `uint32_t` is written as tag 0x01 and four little-endian bytes. A byte vector is written as tag
 * 0x03, a four-byte little-endian length, then its contents. Copies of a `bytes` write into the
 * same buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Bytes, NullPointerGivesOwnEmptyBuffer) {
    bytes a(nullptr);
    bytes b(nullptr);
    ASSERT_NE(a.data(), nullptr);
    EXPECT_TRUE(a.data()->empty());
    // Each construction from null makes its own empty buffer, so two such writers never see each
    // other's output.
    EXPECT_NE(a.data(), b.data());
}

struct WriteCase {
    const char* name;
    void (*write)(bytes&);
    Bytes expected;
};

class BytesWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BytesWrite, WritesTaggedLittleEndian) {
    bytes b(nullptr);
    GetParam().write(b);
    EXPECT_EQ(*b.data(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, BytesWrite,
    ::testing::Values(
        WriteCase{"u32_258", [](bytes& b) { b << uint32_t{258}; }, {0x01, 0x02, 0x01, 0x00, 0x00}},
        WriteCase{"u32_max", [](bytes& b) { b << uint32_t{0xFFFFFFFFu}; }, {0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
        WriteCase{
            "u32_bytes_order", [](bytes& b) { b << uint32_t{0x11223344u}; }, {0x01, 0x44, 0x33, 0x22, 0x11}},
        WriteCase{"vector_AABB",
                  [](bytes& b) {
                      // The length 2 takes four bytes, 02 00 00 00, before the contents AA BB.
                      b << Bytes{0xAA, 0xBB};
                  },
                  {0x03, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB}},
        WriteCase{"empty_vector", [](bytes& b) { b << Bytes{}; }, {0x03, 0x00, 0x00, 0x00, 0x00}},
        WriteCase{"u32_then_vector",
                  [](bytes& b) {
                      b << uint32_t{258};
                      b << Bytes{0xAA, 0xBB};
                  },
                  {0x01, 0x02, 0x01, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB}},
        WriteCase{
            "self_append",
            [](bytes& b) {
                b << uint32_t{1};
                // The length written is 5, the buffer's size before this append, and only those
                // first five bytes follow, so appending a buffer to itself copies it as it stood.
                b << *b.data();
            },
            {0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x05, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(Bytes, LongVectorLengthIsFourBytesLittleEndian) {
    bytes b(nullptr);
    // 0x10203 is 66051 bytes, more than two bytes can count, so the length shows as 03 02 01 00
    // after tag 0x03.
    b << Bytes(0x10203, 0x5A);
    const Bytes& out = *b.data();
    ASSERT_EQ(out.size(), 5u + 0x10203u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0x03, 0x03, 0x02, 0x01, 0x00}));
}

TEST(Bytes, CopiesShareOneBuffer) {
    auto shared = std::make_shared<Bytes>(Bytes{0x07});
    bytes a(shared);
    bytes b = a;
    bytes c(nullptr);
    c = b;
    a << uint32_t{1};
    c << Bytes{0x09};
    EXPECT_EQ(a.data(), shared);
    // Writes through a and through c land in the one buffer after the original 0x07, in the order
    // they were made.
    EXPECT_EQ(*b.data(), (Bytes{0x07, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x09}));
    EXPECT_EQ(b.data(), c.data());
}

}  // namespace
