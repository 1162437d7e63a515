// Cluster fingerprints stored by bit (clusterColumns.h).

#include "search/clusterColumns.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <utility>

#include "kernels/popcnt.h"

namespace search {

namespace {

constexpr size_t kBlockWords = ClusterColumns::kBlock / 64;
constexpr int kMaxPlanes = 16;  // counts up to kMaxQueryBits
// Columns added between two checks of whether any cluster can still pass.
constexpr size_t kCheckEvery = 8;

// Words of a column added up together: one register of each instruction set
// (GCC splits a vector wider than the target's registers through memory, so
// each adder uses its own width and goes over the block's eight words in as
// many passes as that takes).
typedef uint64_t Words8 __attribute__((vector_size(64)));
typedef uint64_t Words4 __attribute__((vector_size(32)));
typedef uint64_t Words2 __attribute__((vector_size(16)));

// Adds the n columns at base + bits[i] * stride (eight words each) to a
// counter of P bit planes, all starting at zero: planes[p * 8 + w] is digit p
// of the counts of the 64 clusters of word w. A ripple-carry add per column;
// the planes stay in registers as P is fixed. Every kCheckEvery columns, a
// pass stops once no cluster of its words can reach `need` with the columns
// left: their counts are then short, but all below need. Returns false when
// every pass stopped so (no cluster of the block reaches need).
#define KORVANE_COLUMN_ADDER(NS, TARGET, V)                                                                            \
    namespace NS {                                                                                                     \
    template <int P>                                                                                                   \
    TARGET bool add(const uint64_t* base, size_t stride, const uint16_t* bits, size_t n, int need, uint64_t* planes) { \
        constexpr size_t kLanes = sizeof(V) / sizeof(uint64_t);                                                        \
        bool possible = false;                                                                                         \
        for (size_t lane0 = 0; lane0 < kBlockWords; lane0 += kLanes) {                                                 \
            V digit[P];                                                                                                \
            bool dead = false;                                                                                         \
            for (int p = 0; p < P; ++p) digit[p] = V{};                                                                \
            for (size_t i = 0; i < n;) {                                                                               \
                for (const size_t stop = i + kCheckEvery < n ? i + kCheckEvery : n; i < stop; ++i) {                   \
                    V carry;                                                                                           \
                    std::memcpy(&carry, base + static_cast<size_t>(bits[i]) * stride + lane0, sizeof carry);           \
                    for (int p = 0; p < P; ++p) {                                                                      \
                        const V next = digit[p] & carry;                                                               \
                        digit[p] ^= carry;                                                                             \
                        carry = next;                                                                                  \
                    }                                                                                                  \
                }                                                                                                      \
                const long want = static_cast<long>(need) - static_cast<long>(n - i); /* still needed */               \
                if (i == n || want <= 0) continue;                                                                     \
                if (want > static_cast<long>(i)) {                                                                     \
                    dead = true;                                                                                       \
                    break;                                                                                             \
                }                                                                                                      \
                V greater = V{}, equal = ~V{};                                                                         \
                for (int p = P - 1; p >= 0; --p) {                                                                     \
                    if ((want >> p) & 1) {                                                                             \
                        equal &= digit[p];                                                                             \
                    } else {                                                                                           \
                        greater |= equal & digit[p];                                                                   \
                        equal &= ~digit[p];                                                                            \
                    }                                                                                                  \
                }                                                                                                      \
                const V alive = greater | equal;                                                                       \
                uint64_t any = 0;                                                                                      \
                for (size_t l = 0; l < kLanes; ++l) any |= alive[l];                                                   \
                if (any == 0) {                                                                                        \
                    dead = true;                                                                                       \
                    break;                                                                                             \
                }                                                                                                      \
            }                                                                                                          \
            possible |= !dead;                                                                                         \
            for (int p = 0; p < P; ++p) {                                                                              \
                std::memcpy(planes + static_cast<size_t>(p) * kBlockWords + lane0, &digit[p], sizeof(V));              \
            }                                                                                                          \
        }                                                                                                              \
        return possible;                                                                                               \
    }                                                                                                                  \
    }

KORVANE_COLUMN_ADDER(adder_avx512, __attribute__((target("avx512f,avx2,popcnt"))), Words8)
KORVANE_COLUMN_ADDER(adder_avx2, __attribute__((target("avx2,popcnt"))), Words4)
KORVANE_COLUMN_ADDER(adder_base, , Words2)
#undef KORVANE_COLUMN_ADDER

using Adder = bool (*)(const uint64_t*, size_t, const uint16_t*, size_t, int, uint64_t*);
using Adders = std::array<Adder, kMaxPlanes>;

template <size_t... P>
constexpr Adders avx512Adders(std::index_sequence<P...>) {
    return {&adder_avx512::add<static_cast<int>(P) + 1>...};
}
template <size_t... P>
constexpr Adders avx2Adders(std::index_sequence<P...>) {
    return {&adder_avx2::add<static_cast<int>(P) + 1>...};
}
template <size_t... P>
constexpr Adders baseAdders(std::index_sequence<P...>) {
    return {&adder_base::add<static_cast<int>(P) + 1>...};
}

// The adders for the kernel in use, so that KORVANE_SIMD and popcnt::select
// choose these too.
const Adders& adders() {
    static const Adders avx512 = avx512Adders(std::make_index_sequence<kMaxPlanes>());
    static const Adders avx2 = avx2Adders(std::make_index_sequence<kMaxPlanes>());
    static const Adders base = baseAdders(std::make_index_sequence<kMaxPlanes>());
    const kernels::Kernel& k = kernels::kernel();
    if (&k == &kernels::kAvx512) return avx512;
    if (&k == &kernels::kAvx2) return avx2;
    return base;
}

// The clusters of word w whose count (digits planes[p * 8 + w]) is at least need >= 1.
uint64_t atLeast(const uint64_t* planes, size_t w, int planeCount, int need) {
    if (need >= (1 << planeCount)) return 0;
    uint64_t greater = 0, equal = ~uint64_t{0};
    for (int p = planeCount - 1; p >= 0; --p) {
        const uint64_t digit = planes[static_cast<size_t>(p) * kBlockWords + w];
        if ((need >> p) & 1) {
            equal &= digit;
        } else {
            greater |= equal & digit;
            equal &= ~digit;
        }
    }
    return greater | equal;
}

}  // namespace

ClusterColumns::ClusterColumns(const uint64_t* records, size_t numClusters, size_t recordWords, size_t offset,
                               size_t fpWords)
    : _count(numClusters), _words((numClusters + kBlock - 1) / kBlock * kBlockWords), _bits(fpWords * 64 * _words, 0) {
    for (size_t c = 0; c < numClusters; ++c) {
        const uint64_t* fp = records + c * recordWords + offset;
        const uint64_t bit = uint64_t{1} << (c % 64);
        uint64_t* column0 = _bits.data() + c / 64;
        for (size_t w = 0; w < fpWords; ++w) {
            for (uint64_t word = fp[w]; word != 0; word &= word - 1) {
                const size_t i = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
                column0[i * _words] |= bit;
            }
        }
    }
}

void ClusterColumns::addBitCounts(std::vector<uint64_t>& counts) const {
    const size_t columns = _words == 0 ? 0 : _bits.size() / _words;
    if (counts.size() < columns) counts.resize(columns, 0);
    for (size_t i = 0; i < columns; ++i) {
        for (size_t w = 0; w < _words; ++w)
            counts[i] += static_cast<uint64_t>(__builtin_popcountll(_bits[i * _words + w]));
    }
}

int ClusterColumns::planes(size_t queryBits) {
    int planeCount = 0;
    while (planeCount < kMaxPlanes && (size_t{1} << planeCount) <= queryBits) ++planeCount;
    return planeCount;
}

bool ClusterColumns::count(const std::vector<uint16_t>& bits, size_t c0, [[maybe_unused]] size_t n, int need,
                           uint64_t* planes) const {
    const int planeCount = ClusterColumns::planes(bits.size());
    if (planeCount == 0) return need <= 0;
    const size_t w0 = c0 / 64;
    // The next block of the same columns, which a scan reads next: loaded
    // while this one is added up.
    if (w0 + 2 * kBlockWords <= _words) {
        for (uint16_t bit : bits)
            __builtin_prefetch(_bits.data() + static_cast<size_t>(bit) * _words + w0 + kBlockWords);
    }
    // Columns are whole blocks long: a bin's last block is added up as any
    // other, its clusters past the end counting nothing.
    return adders()[static_cast<size_t>(planeCount) - 1](_bits.data() + w0, _words, bits.data(), bits.size(), need,
                                                         planes);
}

size_t ClusterColumns::select(const uint64_t* planes, int planeCount, size_t c0, size_t n, int least, int most,
                              uint32_t* clusters, uint32_t* commons) {
    size_t found = 0;
    const size_t nw = (n + 63) / 64;
    for (size_t w = 0; w < nw; ++w) {
        const size_t tail = n - w * 64;
        uint64_t pass = tail >= 64 ? ~uint64_t{0} : (uint64_t{1} << tail) - 1;
        if (least > 0) pass &= atLeast(planes, w, planeCount, least);
        if (most < (1 << planeCount) - 1) pass &= ~atLeast(planes, w, planeCount, most + 1);
        for (; pass != 0; pass &= pass - 1) {
            const unsigned k = static_cast<unsigned>(__builtin_ctzll(pass));
            uint32_t common = 0;
            for (int p = 0; p < planeCount; ++p) {
                common |= static_cast<uint32_t>((planes[static_cast<size_t>(p) * kBlockWords + w] >> k) & 1) << p;
            }
            clusters[found] = static_cast<uint32_t>(c0 + w * 64 + k);
            commons[found++] = common;
        }
    }
    return found;
}

size_t ClusterColumns::scan(const std::vector<uint16_t>& bits, size_t c0, size_t n, int need, uint32_t* clusters,
                            uint32_t* commons) const {
    uint64_t planes[kMaxPlanes * kBlockWords];
    if (!count(bits, c0, n, need, planes)) return 0;
    return select(planes, ClusterColumns::planes(bits.size()), c0, n, need, INT_MAX, clusters, commons);
}

int ClusterColumns::maxCount(const uint64_t* planes, int planeCount, size_t n) {
    // Digit by digit from the top: the clusters still tied for the highest
    // count so far keep a digit 1 wherever any of them has it.
    uint64_t tied[kBlockWords];
    for (size_t w = 0; w < kBlockWords; ++w) {
        const size_t tail = n > w * 64 ? n - w * 64 : 0;
        tied[w] = tail >= 64 ? ~uint64_t{0} : (uint64_t{1} << tail) - 1;
    }
    int most = 0;
    for (int p = planeCount - 1; p >= 0; --p) {
        uint64_t any = 0;
        for (size_t w = 0; w < kBlockWords; ++w) any |= tied[w] & planes[static_cast<size_t>(p) * kBlockWords + w];
        if (any == 0) continue;
        most |= 1 << p;
        for (size_t w = 0; w < kBlockWords; ++w) tied[w] &= planes[static_cast<size_t>(p) * kBlockWords + w];
    }
    return most;
}

size_t ClusterColumns::scanRange(const std::vector<uint16_t>& bits, size_t first, size_t last, int need,
                                 uint32_t* clusters, uint32_t* commons) const {
    last = std::min(last, _count);
    size_t found = 0;
    uint32_t blockClusters[kBlock], blockCommons[kBlock];
    for (size_t c0 = first / kBlock * kBlock; c0 < last; c0 += kBlock) {
        const size_t n = std::min(kBlock, _count - c0);
        const size_t m = scan(bits, c0, n, need, blockClusters, blockCommons);
        for (size_t i = 0; i < m; ++i) {
            if (blockClusters[i] < first || blockClusters[i] >= last) continue;
            clusters[found] = blockClusters[i];
            commons[found++] = blockCommons[i];
        }
    }
    return found;
}

}  // namespace search
