// Bit-sliced column adders (columnAdder.h).

#include "kernels/columnAdder.h"

#include <array>
#include <cstring>
#include <utility>

#include "kernels/popcnt.h"

namespace kernels {

namespace {

constexpr size_t kBlockWords = kColumnBlock / 64;
constexpr int kMaxPlanes = kMaxColumnPlanes;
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
    const Kernel& k = kernel();
    if (&k == &kAvx512) return avx512;
    if (&k == &kAvx2) return avx2;
    return base;
}

}  // namespace

int columnPlanes(size_t columns) {
    int planeCount = 0;
    while (planeCount < kMaxPlanes && (size_t{1} << planeCount) <= columns) ++planeCount;
    return planeCount;
}

bool addColumns(const uint64_t* base, size_t stride, const uint16_t* bits, size_t n, int need, int planeCount,
                uint64_t* planes) {
    return adders()[static_cast<size_t>(planeCount) - 1](base, stride, bits, n, need, planes);
}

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

}  // namespace kernels
