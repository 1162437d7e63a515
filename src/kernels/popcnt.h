#pragma once
// Population count of the common bits of fingerprints: the innermost loop of
// clustering and search.
//
// Three kernels, one small header per instruction set: scalar POPCNT (any
// x86-64 with SSE4.2 and POPCNT, the module's baseline), AVX2 and AVX-512
// VPOPCNTDQ. The best one the processor supports is chosen once, when first
// used, and called through a function pointer. The environment variable
// KORVANE_SIMD (scalar, avx2 or avx512) and kernels::select() pick another one
// that the processor supports, so that tests can run every kernel on the same
// data; all kernels give identical counts.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernels/popcnt_avx2.h"
#include "kernels/popcnt_avx512.h"
#include "kernels/popcnt_scalar.h"

namespace kernels {

// Returns the number of bits set in both a[0..n) and b[0..n); n counts 64-bit
// words, n = 0 gives 0. Reads only, allocates nothing, safe on any thread.
// Scalar and inline: for short, occasional counts outside the hot loops.
inline uint64_t bitwise_and_popcount(const uint64_t* a, const uint64_t* b, const size_t n) {
    return scalar::and_count(a, b, n);
}

struct Kernel {
    const char* name;
    // Common bits of a[0..n) and b[0..n).
    uint64_t (*and_count)(const uint64_t* a, const uint64_t* b, size_t n);
    // out[k] = common bits of q[0..words) and base[k * stride ..][0..words), for k < count.
    void (*and_count_many)(const uint64_t* base, size_t count, size_t stride, const uint64_t* q, size_t words,
                           uint32_t* out);
};

inline const Kernel kScalar{"scalar", scalar::and_count, scalar::and_count_many};
inline const Kernel kAvx2{"avx2", avx2::and_count, avx2::and_count_many};
inline const Kernel kAvx512{"avx512", avx512::and_count, avx512::and_count_many};

// Whether this processor (and its operating system) runs the kernel.
inline bool supported(const Kernel& k) {
    __builtin_cpu_init();
    if (&k == &kAvx512) return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
    if (&k == &kAvx2) return __builtin_cpu_supports("avx2");
    return true;
}

// The kernel of that name ("scalar", "avx2", "avx512"), or null for another name.
inline const Kernel* byName(const std::string& name) {
    for (const Kernel* k : {&kScalar, &kAvx2, &kAvx512}) {
        if (name == k->name) return k;
    }
    return nullptr;
}

inline const Kernel* bestSupported() {
    const char* wanted = std::getenv("KORVANE_SIMD");
    if (wanted != nullptr && *wanted != '\0') {
        const Kernel* k = byName(wanted);
        if (k != nullptr && supported(*k)) return k;
    }
    for (const Kernel* k : {&kAvx512, &kAvx2}) {
        if (supported(*k)) return k;
    }
    return &kScalar;
}

inline std::atomic<const Kernel*>& activeSlot() {
    static std::atomic<const Kernel*> slot{bestSupported()};
    return slot;
}

// The kernel in use.
inline const Kernel& kernel() { return *activeSlot().load(std::memory_order_relaxed); }

// Switches to the named kernel; returns false (and changes nothing) for an
// unknown name or a kernel this processor cannot run. For tests and
// benchmarks: searches already running may finish with the previous kernel.
inline bool select(const std::string& name) {
    const Kernel* k = byName(name);
    if (k == nullptr || !supported(*k)) return false;
    activeSlot().store(k, std::memory_order_relaxed);
    return true;
}

}  // namespace kernels
