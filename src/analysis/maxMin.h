#pragma once
// MaxMin picking of a diverse subset, lazily and on every idle core.
//
// Each pick after the first ones is the molecule whose largest Tanimoto
// similarity to the molecules picked so far is the smallest (its distance,
// one minus that similarity, the largest), a tie going to the smallest rank
// (the caller's id order). The similarities are those of the plain
// algorithm, which compares every molecule with every new pick: common bits
// over the union, in double precision, 0 for two empty fingerprints. The
// picks are the plain algorithm's too, but the work is far less: each
// molecule keeps the largest similarity it has been compared for and the
// number of picks it was compared with. A pick scans the molecules for the
// one farthest from the picks: a molecule whose kept similarity is already
// at least the best candidate's so far is passed over (its true similarity
// can only be larger), and only the others are compared with the picks made
// since they were last compared, with all of them in one call of the
// popcount kernel (the picks' fingerprints are kept one after another). The
// scan is shared out in blocks of rows to the calling thread and the helper
// threads of idle cores, each keeping its own best, and the bests merged.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace analysis {

class MaxMinPicker {
public:
    // `rows` fingerprints of `width` words each at `words` (row after row),
    // their popcounts and ranks, all kept by the caller for the picker's
    // life. `first` are picked first (seeds, or the first pick), in order.
    // `threads`: 0 for the calling thread and one helper per idle core, else
    // that many. std::invalid_argument for no first row, or one out of range
    // or repeated, or threads below 0.
    MaxMinPicker(const uint64_t* words, size_t rows, size_t width, const int32_t* popcounts, const int64_t* ranks,
                 const std::vector<uint64_t>& first, int threads = 0);

    // Up to `count` more picks (fewer once every row is picked): each row
    // with its distance to the picks before it.
    std::vector<std::pair<uint64_t, double>> pick(size_t count);

    size_t picked() const { return _picks.size(); }

private:
    // The best candidate a part of a scan found: the smallest similarity, a
    // tie to the smallest rank; row is UINT64_MAX while there is none.
    struct Best {
        double nearest;
        int64_t rank;
        uint64_t row;
        bool beats(double n, int64_t r) const { return row == UINT64_MAX || n < nearest || (n == nearest && r < rank); }
    };
    const uint64_t* _words;
    size_t _rows, _width;
    const int32_t* _popcounts;
    const int64_t* _ranks;
    int _threads;
    std::vector<uint64_t> _picks;
    std::vector<uint64_t> _pickWords;  // the picks' fingerprints, one after another
    std::vector<double> _nearest;      // per row: the largest similarity to the picks compared with
    std::vector<uint32_t> _compared;   // per row: the picks it was compared with
    std::vector<uint8_t> _taken;       // per row: picked

    void _take(uint64_t row);
    // Brings `mine` to the farthest row of [first, end) not picked, if it
    // is farther; `bound` is the smallest similarity any thread's candidate
    // has so far, lowered as this one finds farther rows.
    void _scan(uint64_t first, uint64_t end, Best& mine, std::atomic<double>& bound, std::vector<uint32_t>& counts);
    // Raises _nearest[row] by the picks the row has not been compared with.
    void _catchUp(uint64_t row, std::vector<uint32_t>& counts);
};

}  // namespace analysis
