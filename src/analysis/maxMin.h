#pragma once
// MaxMin picking of a diverse subset, lazily.
//
// Each pick after the first ones is the molecule whose largest Tanimoto
// similarity to the molecules picked so far is the smallest (its distance,
// one minus that similarity, the largest), a tie going to the smallest rank
// (the caller's id order). The similarities are those of the plain
// algorithm, which compares every molecule with every new pick: common bits
// over the union, in double precision, 0 for two empty fingerprints. The
// picks are the plain algorithm's too, but the work is far less: each
// molecule keeps the largest similarity it has been compared for and the
// number of picks it was compared with, in a heap on that similarity; only
// the molecule on top is brought up to date with the picks made since, and
// it is picked once it is up to date and still on top (the others' true
// similarities can only be larger than what they keep). A molecule is
// compared with all the picks it has not seen in one call of the popcount
// kernel, the picks' fingerprints being kept one after another.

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
    // std::invalid_argument for no first row, or one out of range or repeated.
    MaxMinPicker(const uint64_t* words, size_t rows, size_t width, const int32_t* popcounts, const int64_t* ranks,
                 const std::vector<uint64_t>& first);

    // Up to `count` more picks (fewer once every row is picked): each row
    // with its distance to the picks before it.
    std::vector<std::pair<uint64_t, double>> pick(size_t count);

    size_t picked() const { return _picks.size(); }

private:
    struct Entry {
        double nearest;  // the largest similarity to the picks compared with
        int64_t rank;
        uint64_t row;
    };
    const uint64_t* _words;
    size_t _width;
    const int32_t* _popcounts;
    std::vector<uint64_t> _picks;
    std::vector<uint64_t> _pickWords;  // the picks' fingerprints, one after another
    std::vector<uint32_t> _counts;     // scratch: common bits with new picks
    std::vector<uint32_t> _compared;   // per row: the picks it was compared with
    std::vector<Entry> _heap;          // the rows not picked, the smallest nearest on top

    static bool _below(const Entry& a, const Entry& b);
    void _take(uint64_t row);
    void _siftDown(size_t i);
    // Raises e.nearest by the picks row e.row has not been compared with.
    void _catchUp(Entry& e);
};

}  // namespace analysis
