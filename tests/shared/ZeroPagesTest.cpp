// Zero-filled memory that costs nothing until written: it reads as zeros,
// no page is resident until one is written, and each written page alone
// becomes resident.
#include "shared/ZeroPages.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Tavro {
namespace {

const size_t KPage = size_t(::sysconf(_SC_PAGESIZE));

// Pages of [data, data + bytes) that are resident.
size_t residentPages(const void* data, size_t bytes) {
    std::vector<unsigned char> flags((bytes + KPage - 1) / KPage);
    if (::mincore(const_cast<void*>(data), bytes, flags.data()) != 0) return SIZE_MAX;
    size_t count = 0;
    for (unsigned char f : flags)
        count += f & 1;
    return count;
}

struct Case {
    const char* name;
    size_t bytes;
    std::vector<size_t> written;  // offsets written, each on a page of its own
};

const Case KCases[] = {
    {"OneByte", 1, {0}},
    {"OnePage", KPage, {KPage - 1}},
    {"PagesAndABit", 3 * KPage + 1, {0, 2 * KPage + 5, 3 * KPage}},
    {"SixteenMiB", size_t(16) << 20, {KPage, size_t(8) << 20, (size_t(16) << 20) - 1}},
};

class ZeroPagesCase : public ::testing::TestWithParam<Case> {};

TEST_P(ZeroPagesCase, ZerosUntilWrittenAndOnlyWrittenPagesResident) {
    const Case& c = GetParam();
    ZeroPages pages(c.bytes);
    ASSERT_EQ(pages.size(), c.bytes);
    auto* bytes = static_cast<uint8_t*>(pages.data());
    EXPECT_EQ(residentPages(bytes, c.bytes), 0u) << "nothing is resident before the first write";
    for (size_t offset : c.written)
        bytes[offset] = 0x5A;
    EXPECT_EQ(residentPages(bytes, c.bytes), c.written.size());
    size_t nonZero = 0;
    for (size_t i = 0; i < c.bytes; ++i)
        nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, c.written.size()) << "every byte not written reads zero";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZeroPagesCase, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A moved-from owner gives up the memory; the new one keeps it and its bytes.
TEST(ZeroPages, MoveHandsTheMappingOver) {
    ZeroArray<int32_t> first(1000);
    first[999] = 7;
    ZeroPages empty;
    EXPECT_EQ(empty.data(), nullptr);
    ZeroPages a(2 * KPage);
    static_cast<uint8_t*>(a.data())[KPage] = 9;
    const void* mapping = a.data();
    ZeroPages b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.data(), mapping);
    EXPECT_EQ(static_cast<uint8_t*>(b.data())[KPage], 9);
    empty = std::move(b);
    EXPECT_EQ(empty.data(), mapping);
    EXPECT_EQ(first[999], 7);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first.size(), 1000u);
}

}  // namespace
}  // namespace Tavro
