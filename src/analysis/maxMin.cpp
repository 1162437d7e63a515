// MaxMin picking (maxMin.h).

#include "analysis/maxMin.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kernels/popcnt.h"

namespace analysis {

namespace {

// The Tanimoto coefficient of fingerprints of popcounts a and b that share
// `common` bits, in double precision; 0 for two empty ones.
double tanimoto(uint32_t common, int32_t a, int32_t b) {
    const double c = static_cast<double>(common);
    const double unionBits = static_cast<double>(a) + static_cast<double>(b) - c;
    return unionBits == 0.0 ? 0.0 : c / unionBits;
}

}  // namespace

// Heap order: the entry with the smallest similarity on top, a tie to the
// smallest rank.
bool MaxMinPicker::_below(const Entry& a, const Entry& b) {
    if (a.nearest != b.nearest) return a.nearest > b.nearest;
    return a.rank > b.rank;
}

MaxMinPicker::MaxMinPicker(const uint64_t* words, size_t rows, size_t width, const int32_t* popcounts,
                           const int64_t* ranks, const std::vector<uint64_t>& first)
    : _words(words), _width(width), _popcounts(popcounts), _compared(rows, 0) {
    if (first.empty()) throw std::invalid_argument("MaxMin needs a first pick");
    std::vector<uint8_t> taken(rows, 0);
    for (const uint64_t row : first) {
        if (row >= rows) throw std::invalid_argument("row " + std::to_string(row) + " is out of range");
        if (taken[row] != 0) throw std::invalid_argument("row " + std::to_string(row) + " is picked twice");
        taken[row] = 1;
        _take(row);
    }
    // Every row against the first picks, a first pick at a time over all the
    // rows in one call of the kernel.
    std::vector<double> nearest(rows, -1.0);
    std::vector<uint32_t> counts(rows);
    for (const uint64_t pick : _picks) {
        kernels::kernel().and_count_many(words, rows, width, words + pick * width, width, counts.data());
        for (uint64_t row = 0; row < rows; ++row) {
            nearest[row] = std::max(nearest[row], tanimoto(counts[row], popcounts[row], popcounts[pick]));
        }
    }
    _heap.reserve(rows - first.size());
    for (uint64_t row = 0; row < rows; ++row) {
        _compared[row] = static_cast<uint32_t>(_picks.size());
        if (taken[row] == 0) _heap.push_back({nearest[row], ranks[row], row});
    }
    std::make_heap(_heap.begin(), _heap.end(), _below);
}

void MaxMinPicker::_catchUp(Entry& e) {
    const size_t from = _compared[e.row], n = _picks.size() - from;
    _compared[e.row] = static_cast<uint32_t>(_picks.size());
    if (n == 0) return;
    // The picks' fingerprints are kept one after another: the row is
    // compared with all the new ones in one call of the kernel.
    if (_counts.size() < n) _counts.resize(n);
    const uint64_t* row = _words + e.row * _width;
    kernels::kernel().and_count_many(_pickWords.data() + from * _width, n, _width, row, _width, _counts.data());
    for (size_t k = 0; k < n; ++k) {
        e.nearest = std::max(e.nearest, tanimoto(_counts[k], _popcounts[e.row], _popcounts[_picks[from + k]]));
    }
}

void MaxMinPicker::_take(uint64_t row) {
    _picks.push_back(row);
    _pickWords.insert(_pickWords.end(), _words + row * _width, _words + (row + 1) * _width);
}

// Moves heap entry i down to its place (the entry on top brought up to date
// only ever moves down): one pass instead of a pop and a push.
void MaxMinPicker::_siftDown(size_t i) {
    const size_t n = _heap.size();
    const Entry e = _heap[i];
    for (size_t child; (child = 2 * i + 1) < n; i = child) {
        if (child + 1 < n && _below(_heap[child], _heap[child + 1])) ++child;
        if (!_below(e, _heap[child])) break;
        _heap[i] = _heap[child];
    }
    _heap[i] = e;
}

std::vector<std::pair<uint64_t, double>> MaxMinPicker::pick(size_t count) {
    std::vector<std::pair<uint64_t, double>> out;
    while (out.size() < count && !_heap.empty()) {
        Entry& top = _heap.front();
        if (_compared[top.row] < _picks.size()) {
            _catchUp(top);
            _siftDown(0);
            continue;
        }
        out.emplace_back(top.row, 1.0 - top.nearest);
        _take(top.row);
        top = _heap.back();
        _heap.pop_back();
        if (!_heap.empty()) _siftDown(0);
    }
    return out;
}

}  // namespace analysis
