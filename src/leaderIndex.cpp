// The pair index of leader clustering (leaderIndex.h).

#include "leaderIndex.h"

#include <algorithm>

// _side is computed from _groups, and the number of lists from both, so the members must stay
// declared in this order. For 16 words and minCommon 33 there are 32 groups of 32 positions and 32
// * 32 * 32 = 32768 lists.
LeaderIndex::LeaderIndex(size_t fpWords, unsigned minCommon)
    : _fpWords(fpWords),
      _groups(std::min<size_t>(minCommon - 1, fpWords * 32)),  // at least two positions per group
      _side((fpWords * 64 + _groups - 1) / _groups),
      _lists(_groups * _side * _side),
      _bits(_groups),
      _fresh(_groups) {}

// Positions come out ascending within a group, which gives _key its i < j in both add() and
// candidates(). uint16_t holds positions up to 65535, so fpWords may be at most 1024.
void LeaderIndex::_bitsByGroup(const uint64_t* fp, std::vector<std::vector<uint16_t>>& out) const {
    for (auto& g : out) g.clear();
    for (size_t w = 0; w < _fpWords; ++w) {
        for (uint64_t word = fp[w]; word != 0; word &= word - 1) {
            const size_t i = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
            out[i % _groups].push_back(static_cast<uint16_t>(i));
        }
    }
}

void LeaderIndex::add(uint32_t id, const uint64_t* before, const uint64_t* after) {
    // Zero marks an id that no query has listed, since candidates() never queries with stamp 0.
    if (_seen.size() <= id) _seen.resize(static_cast<size_t>(id) + 1, 0);
    _bitsByGroup(after, _bits);
    for (size_t g = 0; g < _groups; ++g) {
        const std::vector<uint16_t>& bits = _bits[g];  // ascending
        for (size_t a = 0; a < bits.size(); ++a) {
            const bool aOld = before != nullptr && (before[bits[a] / 64] >> (bits[a] % 64) & 1);
            for (size_t b = a + 1; b < bits.size(); ++b) {
                const bool bOld = before != nullptr && (before[bits[b] / 64] >> (bits[b] % 64) & 1);
                // A pair is new if either bit is. With 32 groups, going from bits {1, 33} to {1,
                // 33, 65} lists only (1, 65) and (33, 65).
                if (aOld && bOld) continue;  // listed already
                _lists[_key(bits[a], bits[b])].push_back(id);
                ++_entries;
            }
        }
    }
}

// Changes _stamp, _seen and _fresh, so one index cannot serve two queries at once.
void LeaderIndex::candidates(const uint64_t* fp, std::vector<uint32_t>& out) {
    out.clear();
    if (++_stamp == 0) {  // the stamps wrapped around: forget them all
        std::fill(_seen.begin(), _seen.end(), 0);
        _stamp = 1;
    }
    _bitsByGroup(fp, _fresh);
    for (size_t g = 0; g < _groups; ++g) {
        const std::vector<uint16_t>& bits = _fresh[g];
        for (size_t a = 0; a < bits.size(); ++a) {
            for (size_t b = a + 1; b < bits.size(); ++b) {
                for (uint32_t id : _lists[_key(bits[a], bits[b])]) {
                    if (_seen[id] == _stamp) continue;
                    _seen[id] = _stamp;
                    out.push_back(id);
                }
            }
        }
    }
}
