#pragma once
// Scalar population-count kernels: one POPCNT instruction per word (the
// module is built with -mpopcnt). Any x86-64 with SSE4.2 and POPCNT runs them.

#include <cstddef>
#include <cstdint>

namespace kernels::scalar {

inline uint64_t and_count(const uint64_t* a, const uint64_t* b, size_t n) {
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) total += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
    return total;
}

// out[k] = common bits of q[0..words) and base[k * stride .. k * stride + words), k < count.
inline void and_count_many(const uint64_t* base, size_t count, size_t stride, const uint64_t* q, size_t words,
                           uint32_t* out) {
    if (words == 16) {
        for (size_t k = 0; k < count; ++k, base += stride) {
            uint64_t t = 0;
            for (size_t i = 0; i < 16; ++i) t += static_cast<uint64_t>(__builtin_popcountll(base[i] & q[i]));
            out[k] = static_cast<uint32_t>(t);
        }
        return;
    }
    for (size_t k = 0; k < count; ++k, base += stride) out[k] = static_cast<uint32_t>(and_count(base, q, words));
}

}  // namespace kernels::scalar
