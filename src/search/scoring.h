#pragma once
// Exact scores, per-bin bit thresholds and the bounded hit buffer of the search.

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

// The best `limit` hits of a search: a buffer that is cut back to `limit`
// entries whenever it reaches twice that, so that its cost grows linearly
// with the hits it keeps. Once it has held `limit` hits, the worst kept hit is
// the cut: only hits better than the cut are admitted. Hits of equal score are
// ordered by key (better()) or, with byId, by id (their id words compared as
// bytes, which is the order of the id texts). Each hit keeps a copy of its
// molecule's id words; id texts are made only for the hits returned.
class HitBuffer {
public:
    struct Hit {
        float score;
        uint32_t slot;  // id words at ids[slot * idWords]
        uint64_t key;
    };

    HitBuffer(size_t limit, size_t idWords, bool byId = false)
        : _limit(limit), _idWords(idWords), _byId(byId), _cutIds(idWords, 0) {}

    bool full() const { return _full; }
    float cutScore() const { return _cutScore; }
    uint64_t cutKey() const { return _cutKey; }
    // Changes whenever the cut does.
    uint64_t version() const { return _version; }

    bool admits(float score, uint64_t key, const uint64_t* idWords) const {
        if (!_full || score != _cutScore) return !_full || score > _cutScore;
        return _byId ? idLess(idWords, _cutIds.data()) : key < _cutKey;
    }
    // Whether a molecule scoring at most `bound`, with a key of at least
    // `firstKey`, could still be admitted.
    bool canBeat(float bound, uint64_t firstKey) const {
        if (!_full || bound != _cutScore) return !_full || bound > _cutScore;
        return _byId || firstKey < _cutKey;
    }

    // Adds a hit that admits() accepted.
    void add(float score, uint64_t key, const uint64_t* idWords) {
        const uint32_t slot = static_cast<uint32_t>(_hits.size());
        _hits.push_back({score, slot, key});
        _ids.insert(_ids.end(), idWords, idWords + _idWords);
        if ((!_full && _hits.size() >= _limit) || _hits.size() >= 2 * _limit) _cut();
    }

    // The kept hits, best first (at most `limit`).
    const std::vector<Hit>& sorted() {
        if (_hits.size() > _limit) _cut();
        std::sort(_hits.begin(), _hits.end(), [this](const Hit& a, const Hit& b) { return before(a, b); });
        return _hits;
    }
    const uint64_t* idWords(const Hit& h) const { return _ids.data() + static_cast<size_t>(h.slot) * _idWords; }
    size_t size() const { return _hits.size(); }

private:
    bool idLess(const uint64_t* a, const uint64_t* b) const { return std::memcmp(a, b, _idWords * 8) < 0; }
    bool before(const Hit& a, const Hit& b) const {
        if (a.score != b.score) return a.score > b.score;
        return _byId ? idLess(idWords(a), idWords(b)) : a.key < b.key;
    }

    void _cut() {
        if (_limit == 0) {
            _hits.clear();
            _ids.clear();
            return;
        }
        std::nth_element(_hits.begin(), _hits.begin() + static_cast<long>(_limit - 1), _hits.end(),
                         [this](const Hit& a, const Hit& b) { return before(a, b); });
        _hits.resize(_limit);
        // Compact the id words of the kept hits.
        _spare.resize(_hits.size() * _idWords);
        for (size_t k = 0; k < _hits.size(); ++k) {
            std::copy_n(_ids.data() + static_cast<size_t>(_hits[k].slot) * _idWords, _idWords,
                        _spare.data() + k * _idWords);
            _hits[k].slot = static_cast<uint32_t>(k);
        }
        _ids.swap(_spare);
        const Hit& worst = _hits[_limit - 1];
        _full = true;
        _cutScore = worst.score;
        _cutKey = worst.key;
        std::copy_n(idWords(worst), _idWords, _cutIds.data());
        ++_version;
    }

    size_t _limit;
    size_t _idWords;
    bool _byId;
    std::vector<Hit> _hits;
    std::vector<uint64_t> _ids, _spare, _cutIds;
    bool _full = false;
    float _cutScore = 0.0f;
    uint64_t _cutKey = 0;
    uint64_t _version = 0;
};

}  // namespace search
