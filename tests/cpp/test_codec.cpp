// Store layout of the codec and the popcount kernel.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "kernels/popcnt.h"
#include "utils/binRecord.h"
#include "utils/codec.h"

namespace {

// Pins down the two text encoders word by word, the reading back of ids, and the popcount helpers.
// In the store layout a record has 19 words: two for the id, sixteen for the fingerprint and the
// popcount in the last. That encoder must validate the whole text before it writes anything, which
// the refusal tests check on a prefilled array. The Python-side encoder returns a vector without
// an id and follows looser parsing rules, so it has its own tests.
constexpr int kIdOffset = 2;
constexpr int kTotal = 19;

// The array starts with a non-zero pattern, so a word the encoder fails to write shows up in the
// tests that expect zero.
std::vector<uint64_t> encode(const std::string& text, const std::string& id = "m1") {
    std::vector<uint64_t> cfp(kTotal, 0xDEADBEEFDEADBEEFULL);
    utils::BitStrToCompactFPArray(text, id, cfp.data(), kIdOffset, kTotal);
    return cfp;
}

}  // namespace

// Character j lands in word 2 + j / 64 at bit 63 - j % 64. For j = 1023 that is word 17, bit 0.
TEST(StoreLayout, FullTextFillsEveryFingerprintWord) {
    std::string text(1024, '0');
    text[0] = '1';     // bit 63 of word 2
    text[63] = '1';    // bit 0 of word 2
    text[1023] = '1';  // bit 0 of word 17
    const auto cfp = encode(text);
    EXPECT_EQ(cfp[2], 0x8000000000000001ULL);
    for (int w = 3; w < 17; ++w) EXPECT_EQ(cfp[w], 0u) << w;
    EXPECT_EQ(cfp[17], 1u);
    EXPECT_EQ(cfp[18], 3u);
}

// A chunk of fewer than 64 characters is read as a binary number, not padded on the right:
// "000011" becomes 3. The popcount is 64 + 2 = 66.
TEST(StoreLayout, ShortLastChunkIsAlignedToBitZero) {
    const auto cfp = encode(std::string(64, '1') + "000011");
    EXPECT_EQ(cfp[2], 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(cfp[3], 3u);
    for (int w = 4; w < 18; ++w) EXPECT_EQ(cfp[w], 0u) << w;
    EXPECT_EQ(cfp[18], 66u);
}

TEST(StoreLayout, HalfLengthTextZeroesTheRest) {
    std::string text(512, '1');
    const auto cfp = encode(text);
    for (int w = 2; w < 10; ++w) EXPECT_EQ(cfp[w], ~0ULL) << w;
    for (int w = 10; w < 18; ++w) EXPECT_EQ(cfp[w], 0u) << w;
    EXPECT_EQ(cfp[18], 512u);
}

TEST(StoreLayout, EmptyTextGivesOnlyTheId) {
    const auto cfp = encode("", "ABC");
    // The id is stored byte by byte from the lowest byte up, so 'A' (0x41) is the last pair of hex
    // digits.
    EXPECT_EQ(cfp[0], 0x434241u);
    EXPECT_EQ(cfp[1], 0u);
    for (int w = 2; w < 19; ++w) EXPECT_EQ(cfp[w], 0u) << w;
}

TEST(StoreLayout, IdAreaIsCutAndReadBack) {
    // 16 bytes fill the two id words without a terminating zero byte.
    const std::string id16 = "ABCDEFGHIJKLMNOP";
    // Two words hold 16 bytes, so "XYZ" is dropped. A shorter id ends at its first zero byte,
    // which is why "ABC" reads back without padding for either length argument.
    auto cfp = encode("1", id16 + "XYZ");
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(cfp.data(), 15), id16);
    cfp = encode("1", "ABC");
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(cfp.data(), 3), "ABC");
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(cfp.data(), 15), "ABC");
}

// The Python-side encoder keeps the strtoull rules; a short last chunk shows
// only in the popcount, which overwrites it.
TEST(PythonLayout, StrtoullRulesPerChunk) {
    struct Case {
        std::string chunk;
        uint64_t value;
    } cases[] = {
        {"0101x", 5},                   // stops at the first non-digit
        {"  11", 3},                    // leading white space
        {"+11", 3},     {"-1", ~0ULL},  // negated modulo 2^64
        {"\t\n101", 5},
    };
    for (const auto& c : cases) {
        const auto cfp = utils::getCompactFingerPrintArray(std::string(64, '1') + c.chunk);
        ASSERT_EQ(cfp.size(), 2u) << c.chunk;
        // The parsed value itself is not in the result, so it is checked through the total:
        // "0101x" parses as 5 and gives 64 + 2 = 66, while "-1" gives 64 + 64 = 128.
        EXPECT_EQ(cfp[1], 64u + static_cast<uint64_t>(__builtin_popcountll(c.value))) << c.chunk;
    }
}

TEST(StoreLayout, AnyCharacterButZeroAndOneIsRefusedAndArrayUntouched) {
    // Texts that strtoull would read as other bits ("-1", "1 0", "0x") too.
    for (const std::string& bad : std::vector<std::string>{"2", "x1", "-", " ", "+-1", "-1", "10 1", "1\t",
                                                           std::string(64, '0') + "a1", std::string(63, '1') + "."}) {
        // Every word is preset to 7, so even an id written before the text was rejected would be
        // noticed. The two long texts put the bad character in a second chunk and at the very end
        // of a full one.
        std::vector<uint64_t> cfp(kTotal, 7);
        try {
            utils::BitStrToCompactFPArray(bad, "m", cfp.data(), kIdOffset, kTotal);
            FAIL() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("only '0' and '1' are allowed"), std::string::npos) << e.what();
        }
        for (auto w : cfp) EXPECT_EQ(w, 7u) << bad;
    }
}

TEST(StoreLayout, TooLongTextIsRefusedAndArrayUntouched) {
    // The capacity is 16 * 64 = 1024 characters. 1025 is one too many, and 1088 makes exactly one
    // more full chunk, which would land on the popcount in word 18.
    for (size_t length : {1025u, 1088u, 1100u, 2048u}) {
        std::vector<uint64_t> cfp(kTotal, 7);
        try {
            utils::BitStrToCompactFPArray(std::string(length, '1'), "m", cfp.data(), kIdOffset, kTotal);
            FAIL() << length;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("longer than the store's fingerprint length"), std::string::npos);
        }
        for (auto w : cfp) EXPECT_EQ(w, 7u);
    }
    // Exactly the capacity is accepted.
    EXPECT_EQ(encode(std::string(1024, '1'))[18], 1024u);
}

TEST(StoreLayout, FullChunkFastPathAgreesWithBitOrder) {
    // Every bit position of a full chunk, set alone.
    for (int j = 0; j < 64; ++j) {
        std::string text(64, '0');
        text[j] = '1';
        // The first character is the highest bit: j = 0 gives 1 << 63, j = 63 gives 1.
        EXPECT_EQ(encode(text)[2], 1ULL << (63 - j)) << j;
    }
}

TEST(PythonLayout, SizesAndPopcount) {
    EXPECT_EQ(utils::getCompactFingerPrintArray(""), std::vector<uint64_t>{0});
    EXPECT_EQ(utils::getCompactFingerPrintArray("1" + std::string(63, '0')),
              (std::vector<uint64_t>{0x8000000000000000ULL, 1}));
    // The popcount overwrites the short last chunk.
    EXPECT_EQ(utils::getCompactFingerPrintArray(std::string(64, '1') + "000011"), (std::vector<uint64_t>{~0ULL, 66}));
    // A full last chunk keeps its word and the popcount is added after it, making 16 + 1 words.
    EXPECT_EQ(utils::getCompactFingerPrintArray(std::string(1024, '1')).size(), 17u);
}

TEST(Popcount, KernelAndVectorWrapper) {
    std::vector<uint64_t> a(16), b(16);
    uint64_t expected = 0;
    for (size_t i = 0; i < 16; ++i) {
        a[i] = 0x0123456789ABCDEFULL * (i + 1);
        b[i] = ~(0xFEDCBA9876543210ULL >> i);
        expected += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
    }
    EXPECT_EQ(kernels::bitwise_and_popcount(a.data(), b.data(), 16), expected);
    EXPECT_EQ(kernels::bitwise_and_popcount(a.data(), b.data(), 0), 0u);
    EXPECT_EQ(utils::bitwiseAndPopcount(a, b), static_cast<int>(expected));
    EXPECT_EQ(utils::bitwiseAndPopcount({}, {}), 0);
    // Vectors of 17 words and vectors of unequal length are answered with -1, which keeps a
    // refusal apart from 0, the valid result for no common bits.
    EXPECT_EQ(utils::bitwiseAndPopcount(std::vector<uint64_t>(17, 1), std::vector<uint64_t>(17, 1)), -1);
    EXPECT_EQ(utils::bitwiseAndPopcount(std::vector<uint64_t>(8, 1), std::vector<uint64_t>(16, 1)), -1);
}

TEST(Misc, ClockAdvancesAndFreeHandlesNulls) {
    const double t0 = base::get_posix_clock_time();
    EXPECT_GT(t0, 0.0);
    // Two readings may be equal when the clock does not tick in between, so only going backwards
    // is an error.
    EXPECT_GE(base::get_posix_clock_time(), t0);
    utils::dt_inner_clusters_fingerprints record;
    utils::free_dt_inner_clusters_fingerprints(record);  // both null
    // The buffers come from malloc and are handed to the record; the helper releases them, so the
    // test does not free them itself.
    record.clusterFp = static_cast<uint64_t*>(std::malloc(8));
    record.fp = static_cast<uint64_t*>(std::malloc(8));
    utils::free_dt_inner_clusters_fingerprints(record);
}
