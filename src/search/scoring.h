#pragma once
// Exact scores: the metrics a search ranks by, the fewest common bits with
// which a bin's fingerprints reach a threshold (the per-bin cut), and the
// order of hits.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/limits.h"

namespace search {

// The Tanimoto coefficient of two fingerprints with popcounts a and b that
// share c bits: the correctly rounded single-precision quotient c / (a + b - c),
// exactly 1 for identical non-empty fingerprints and 0 for two empty ones.
inline float tanimoto(uint32_t c, uint32_t a, uint32_t b) {
    const uint32_t unionBits = a + b - c;
    return unionBits == 0 ? 0.0f : static_cast<float>(c) / static_cast<float>(unionBits);
}

// The similarity a search ranks by, of a molecule of popcount a and a query
// of popcount b that share c bits. Every kind grows with c for fixed a and b,
// which is all the search's bounds need. The scores other than Tanimoto are
// computed in double precision as RDKit's DataStructs functions compute them,
// then rounded to single precision; where a denominator is 0 the score is 0,
// except Tversky's with both fingerprints non-empty (weights 0 and nothing
// shared), which is 1 as RDKit has it.
struct Metric {
    enum class Kind { Tanimoto, Dice, Cosine, Tversky };
    Kind kind = Kind::Tanimoto;
    // Tversky: the weights of the query's own bits (alpha) and of the
    // molecule's own bits (beta), as RDKit's TverskySimilarity(query,
    // molecule, alpha, beta); both between 0 and 1.
    double alpha = 0.5, beta = 0.5;

    float score(uint32_t c, uint32_t a, uint32_t b) const {
        switch (kind) {
            case Kind::Tanimoto:
                return tanimoto(c, a, b);
            case Kind::Dice:
                return a + b == 0 ? 0.0f : static_cast<float>(2.0 * c / (static_cast<double>(a) + b));
            case Kind::Cosine:
                return a == 0 || b == 0 ? 0.0f : static_cast<float>(c / std::sqrt(static_cast<double>(a) * b));
            case Kind::Tversky: {
                const double d = alpha * b + beta * a + (1.0 - alpha - beta) * c;
                if (d == 0.0) return a != 0 && b != 0 ? 1.0f : 0.0f;
                return static_cast<float>(c / d);
            }
        }
        return 0.0f;
    }
};

// The metric of that name ("tanimoto", "dice", "cosine" or "tversky", with
// Tversky's weights); std::invalid_argument for another name or a weight
// outside [0, 1].
inline Metric metricNamed(const std::string& name, double alpha = 0.5, double beta = 0.5) {
    Metric m;
    if (name == base::kMetricNames[0]) {
        m.kind = Metric::Kind::Tanimoto;
    } else if (name == base::kMetricNames[1]) {
        m.kind = Metric::Kind::Dice;
    } else if (name == base::kMetricNames[2]) {
        m.kind = Metric::Kind::Cosine;
    } else if (name == base::kMetricNames[3]) {
        if (!(alpha >= 0.0 && alpha <= 1.0) || !(beta >= 0.0 && beta <= 1.0)) {
            throw std::invalid_argument("the Tversky weights alpha and beta must be between 0 and 1, not " +
                                        std::to_string(alpha) + " and " + std::to_string(beta));
        }
        m.kind = Metric::Kind::Tversky;
        m.alpha = alpha;
        m.beta = beta;
    } else {
        std::string choices;
        for (const char* known : base::kMetricNames) choices += (choices.empty() ? "" : ", ") + std::string(known);
        throw std::invalid_argument("unknown metric '" + name + "'; choose one of " + choices);
    }
    return m;
}

// The fewest common bits with which a fingerprint of popcount p scores at
// least `threshold` against a query of popcount q: the smallest c <= min(p, q)
// with metric.score(c, p, q) >= threshold, or -1 when there is none. The score
// grows with c, so "shares at least minCommonBits bits" is exactly "scores at
// least threshold"; for the OR fingerprint of a set of fingerprints of
// popcount p it is the exact bound (for Tanimoto t(p + q) / (1 + t)), in the
// score's own arithmetic.
inline int minCommonBits(uint32_t p, uint32_t q, float threshold, const Metric& metric = Metric()) {
    uint32_t hi = std::min(p, q);
    if (!(metric.score(hi, p, q) >= threshold)) return -1;
    uint32_t lo = 0;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (metric.score(mid, p, q) >= threshold) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return static_cast<int>(lo);
}

// The order of hits in every result list: higher score first, then the
// smaller key (a molecule's place in the file: bin, then member position).
inline bool better(float s1, uint64_t k1, float s2, uint64_t k2) { return s1 > s2 || (s1 == s2 && k1 < k2); }

}  // namespace search
