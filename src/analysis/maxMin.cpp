// MaxMin picking (maxMin.h).

#include "analysis/maxMin.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kernels/popcnt.h"
#include "search/helperPool.h"

namespace analysis {

namespace {

// Rows a thread scans at a time: small enough that the threads of a scan
// share it evenly, large enough that taking one costs nothing.
constexpr uint64_t kScanBlock = 16384;

// The Tanimoto coefficient of fingerprints of popcounts a and b that share
// `common` bits, in double precision; 0 for two empty ones.
double tanimoto(uint32_t common, int32_t a, int32_t b) {
    const double c = static_cast<double>(common);
    const double unionBits = static_cast<double>(a) + static_cast<double>(b) - c;
    return unionBits == 0.0 ? 0.0 : c / unionBits;
}

}  // namespace

MaxMinPicker::MaxMinPicker(const uint64_t* words, size_t rows, size_t width, const int32_t* popcounts,
                           const int64_t* ranks, const std::vector<uint64_t>& first, int threads)
    : _words(words),
      _rows(rows),
      _width(width),
      _popcounts(popcounts),
      _ranks(ranks),
      _threads(threads),
      _nearest(rows, -1.0),
      _compared(rows, 0),
      _taken(rows, 0) {
    if (first.empty()) throw std::invalid_argument("MaxMin needs a first pick");
    if (threads < 0) throw std::invalid_argument("threads must be 0 (one per idle core) or more");
    for (const uint64_t row : first) {
        if (row >= rows) throw std::invalid_argument("row " + std::to_string(row) + " is out of range");
        if (_taken[row] != 0) throw std::invalid_argument("row " + std::to_string(row) + " is picked twice");
        _take(row);
    }
}

void MaxMinPicker::_take(uint64_t row) {
    _taken[row] = 1;
    _picks.push_back(row);
    _pickWords.insert(_pickWords.end(), _words + row * _width, _words + (row + 1) * _width);
}

void MaxMinPicker::_catchUp(uint64_t row, std::vector<uint32_t>& counts) {
    const size_t from = _compared[row], n = _picks.size() - from;
    _compared[row] = static_cast<uint32_t>(_picks.size());
    if (n == 0) return;
    if (counts.size() < n) counts.resize(n);
    kernels::kernel().and_count_many(_pickWords.data() + from * _width, n, _width, _words + row * _width, _width,
                                     counts.data());
    double nearest = _nearest[row];
    for (size_t k = 0; k < n; ++k) {
        nearest = std::max(nearest, tanimoto(counts[k], _popcounts[row], _popcounts[_picks[from + k]]));
    }
    _nearest[row] = nearest;
}

void MaxMinPicker::_scan(uint64_t first, uint64_t end, Best& mine, std::atomic<double>& bound,
                         std::vector<uint32_t>& counts) {
    for (uint64_t row = first; row < end; ++row) {
        // A kept similarity only grows as the row catches up: a row already
        // no farther than a candidate (this thread's, or the nearest of all
        // threads' candidates) cannot become the pick.
        const double kept = _nearest[row];
        if (_taken[row] != 0 || kept > bound.load(std::memory_order_relaxed) || !mine.beats(kept, _ranks[row])) {
            continue;
        }
        _catchUp(row, counts);
        const double nearest = _nearest[row];
        if (!mine.beats(nearest, _ranks[row])) continue;
        mine = {nearest, _ranks[row], row};
        for (double known = bound.load(std::memory_order_relaxed);
             nearest < known && !bound.compare_exchange_weak(known, nearest, std::memory_order_relaxed);) {
        }
    }
}

std::vector<std::pair<uint64_t, double>> MaxMinPicker::pick(size_t count) {
    std::vector<std::pair<uint64_t, double>> out;
    const int threads = search::threadsFor(_threads);
    while (out.size() < count && _picks.size() < _rows) {
        std::atomic<uint64_t> next{0};
        std::atomic<double> bound{2.0};  // above every similarity
        std::mutex merging;
        Best best{0.0, 0, UINT64_MAX};
        const auto work = [&] {
            thread_local std::vector<uint32_t> counts;
            Best mine{0.0, 0, UINT64_MAX};
            for (uint64_t block; (block = next.fetch_add(kScanBlock)) < _rows;) {
                _scan(block, std::min(_rows, block + kScanBlock), mine, bound, counts);
            }
            const std::lock_guard<std::mutex> lock(merging);
            if (mine.row != UINT64_MAX && best.beats(mine.nearest, mine.rank)) best = mine;
        };
        if (threads > 1 && _rows >= 2 * kScanBlock) {
            search::HelperPool::instance().run(threads - 1, work);
        } else {
            work();
        }
        out.emplace_back(best.row, 1.0 - best.nearest);
        _take(best.row);
    }
    return out;
}

}  // namespace analysis
