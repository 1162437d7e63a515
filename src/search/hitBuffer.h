#pragma once
// The bounded buffer of a search's best hits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "search/scoring.h"

namespace search {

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
