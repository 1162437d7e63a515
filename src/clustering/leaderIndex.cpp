// The bit-set index of leader clustering (leaderIndex.h).

#include "clustering/leaderIndex.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#ifdef __linux__
#include <sys/mman.h>

namespace clustering {
#endif

namespace {

double choose(double n, unsigned k) {
    double c = 1;
    for (unsigned j = 0; j < k; ++j) c = c * (n - j) / (j + 1);
    return n < k ? 0 : c;
}

// Groups for keys of k bits: sharing minCommon bits, two fingerprints share k
// bits of one group; each group keeps at least k positions.
size_t groupsFor(unsigned k, unsigned minCommon, size_t bits) {
    return std::max<size_t>(1, std::min<size_t>((minCommon - 1) / (k - 1), bits / k));
}

// Keys of k bits per fingerprint of p bits of `bits` in g groups: about
// C(p, k) / g^(k-1).
double keysPerFp(unsigned k, size_t g, unsigned p) {
    double keys = choose(p, k);
    for (unsigned j = 1; j < k; ++j) keys /= static_cast<double>(g);
    return keys;
}

// Pairs or triples, whichever costs a fingerprint less on dissimilar bins:
// it reads (and, founding a cluster, extends) the list of each of its keys,
// and a random cluster has a given key with chance about (p / bits)^k.
// Triples are fewer candidates but more keys; they pay on larger bins, and
// only within the memory budget.
unsigned subsetSizeFor(size_t bits, unsigned minCommon, unsigned popCount, size_t clusters) {
    const double triples = keysPerFp(3, groupsFor(3, minCommon, bits), popCount);
    if (triples > LeaderIndex::kMaxTriplesPerFp) return 2;
    const double pairs = keysPerFp(2, groupsFor(2, minCommon, bits), popCount);
    const double density = static_cast<double>(popCount) / static_cast<double>(bits);
    // A key (two cache misses to read its list, more to extend it) costs
    // about four candidates (a bound on one cache line).
    const double candidatesPerKey = 4, meanClusters = static_cast<double>(clusters) / 2;
    const double cost2 = pairs * (candidatesPerKey + density * density * meanClusters);
    const double cost3 = triples * (candidatesPerKey + density * density * density * meanClusters);
    return cost3 < cost2 ? 3 : 2;
}

constexpr size_t kHugePage = size_t{2} << 20;

// Region classes: class c holds kCapacity[c] clusters after its header word,
// each class about 1.5 times the last.
constexpr unsigned kClassShift = 26;  // header: class above, length below
constexpr uint32_t kLengthMask = (uint32_t{1} << kClassShift) - 1;

struct Capacities {
    uint32_t of[64] = {};
    unsigned classes = 0;
    explicit Capacities(uint64_t maxRegion) {
        for (uint64_t cap = 1; cap + 1 <= maxRegion && classes < 64; cap += std::max<uint64_t>(1, cap / 2)) {
            of[classes++] = static_cast<uint32_t>(cap);
        }
    }
};
const Capacities kCapacity(uint64_t{1} << 24);  // a region fits in an arena chunk

// n zeroed T, on huge pages where the system offers them.
template <class T>
std::unique_ptr<T[], leaderIndexDetail::Release> mapped(size_t n) {
    const size_t bytes = (std::max<size_t>(n * sizeof(T), 1) + kHugePage - 1) / kHugePage * kHugePage;
#ifdef __linux__
    // Zero pages, given on first touch.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
#else
    void* p = std::calloc(bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
#endif
    return std::unique_ptr<T[], leaderIndexDetail::Release>(static_cast<T*>(p), leaderIndexDetail::Release{bytes});
}

}  // namespace

void leaderIndexDetail::Release::operator()(void* p) const {
#ifdef __linux__
    munmap(p, bytes);
#else
    std::free(p);
#endif
}

FoldedClusters::FoldedClusters(size_t fpWords, size_t clusters)
    : _fpWords(fpWords),
      _words(std::min<size_t>(fpWords, 8)),
      _levels((fpWords + _words - 1) / _words),
      _levelsOfFp(_levels * _words) {
    _capacity = std::max<size_t>(clusters, 1024);
    _rows = mapped<uint64_t>(_capacity * _words);
}

void FoldedClusters::set(uint32_t id, const uint64_t* fp) {
    if (id >= _capacity) {  // more clusters than announced
        const size_t capacity = std::max<size_t>(2 * _capacity, static_cast<size_t>(id) + 1);
        auto rows = mapped<uint64_t>(capacity * _words);
        std::copy_n(_rows.get(), _capacity * _words, rows.get());
        _rows = std::move(rows);
        _capacity = capacity;
    }
    uint64_t* row = _rows.get() + static_cast<size_t>(id) * _words;
    std::fill_n(row, _words, 0);
    for (size_t w = 0; w < _fpWords; ++w) row[w % _words] |= fp[w];
}

void FoldedClusters::compareWith(const uint64_t* fp) {
    std::fill(_levelsOfFp.begin(), _levelsOfFp.end(), 0);
    for (size_t w = 0; w < _fpWords; ++w) {
        const size_t f = w % _words;
        for (size_t t = _levels - 1; t > 0; --t)
            _levelsOfFp[t * _words + f] |= _levelsOfFp[(t - 1) * _words + f] & fp[w];
        _levelsOfFp[f] |= fp[w];
    }
}

LeaderIndex::LeaderIndex(size_t fpWords, unsigned minCommon, unsigned popCount, size_t clusters)
    : _fpWords(fpWords),
      _k(subsetSizeFor(fpWords * 64, minCommon, popCount, clusters)),
      _minCommon(minCommon),
      _folded(fpWords, clusters),
      _bits(groupsFor(_k, minCommon, fpWords * 64)) {
    _groups = _bits.size();
    _side = (fpWords * 64 + _groups - 1) / _groups;
    for (unsigned j = 0; j <= _k; ++j) {
        _choose[j].resize(_side + 1);
        for (size_t l = 0; l <= _side; ++l) _choose[j][l] = static_cast<uint64_t>(choose(static_cast<double>(l), j));
    }
    _perGroup = _choose[_k][_side];
    const double keys = static_cast<double>(_perGroup) * static_cast<double>(_groups);
    // A head per key, or, where the keys outnumber twice the entries the
    // clusters can have, per hash of a key.
    const double entries = keysPerFp(_k, _groups, popCount) * static_cast<double>(std::max<size_t>(clusters, 1));
    size_t hashed = size_t{1} << 16;
    while (hashed < kMaxHeads && static_cast<double>(hashed) < 2 * entries) hashed *= 2;
    _hashed = keys > static_cast<double>(hashed);
    _headBits = static_cast<unsigned>(__builtin_ctzll(hashed));
    _headCount = _hashed ? hashed : static_cast<size_t>(keys);
    _heads = mapped<uint32_t>(_headCount);
    _free.resize(kCapacity.classes);
    _arenaEnd = 4;  // offset 0 is the empty list
}

size_t LeaderIndex::bytes() const {
    return _headCount * sizeof(uint32_t) + _arenaEnd * sizeof(uint32_t) + _folded.bytes();
}

size_t LeaderIndex::_slot(uint64_t key) const {
    if (!_hashed) return static_cast<size_t>(key);
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - _headBits));
}

void LeaderIndex::_bitsByGroup(const uint64_t* fp) {
    for (auto& g : _bits) g.clear();
    for (size_t w = 0; w < _fpWords; ++w) {
        for (uint64_t word = fp[w]; word != 0; word &= word - 1) {
            const size_t i = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
            _bits[i % _groups].push_back(static_cast<uint16_t>(i / _groups));
        }
    }
}

void LeaderIndex::_collectKeys(const uint64_t* before) {
    _keys.clear();
    const std::vector<uint64_t>&c1 = _choose[1], &c2 = _choose[2], &c3 = _choose[_k == 3 ? 3 : 2];
    std::vector<uint8_t>& old = _old;
    for (size_t g = 0; g < _groups; ++g) {
        const std::vector<uint16_t>& bits = _bits[g];  // ascending
        const size_t n = bits.size();
        if (n < _k) continue;
        old.assign(n, 0);
        if (before != nullptr) {
            for (size_t a = 0; a < n; ++a) {
                const size_t i = bits[a] * _groups + g;
                old[a] = static_cast<uint8_t>(before[i / 64] >> (i % 64) & 1);
            }
        }
        const uint64_t base = g * _perGroup;
        for (size_t c = _k - 1; c < n; ++c) {
            for (size_t b = _k - 2; b < c; ++b) {
                if (_k == 2) {
                    if (!(old[b] && old[c]))
                        _keys.push_back(static_cast<uint32_t>(_slot(base + c2[bits[c]] + c1[bits[b]])));
                    continue;
                }
                for (size_t a = 0; a < b; ++a) {
                    if (old[a] && old[b] && old[c]) continue;  // listed already
                    _keys.push_back(static_cast<uint32_t>(_slot(base + c3[bits[c]] + c2[bits[b]] + bits[a])));
                }
            }
        }
    }
}

uint64_t LeaderIndex::_allocate(unsigned regionClass) {
    if (!_free[regionClass].empty()) {
        const uint64_t offset = _free[regionClass].back();
        _free[regionClass].pop_back();
        return offset;
    }
    const uint64_t size = uint64_t{1} + kCapacity.of[regionClass], chunk = uint64_t{1} << kChunkBits;
    if ((_arenaEnd & (chunk - 1)) + size > chunk) _arenaEnd = (_arenaEnd / chunk + 1) * chunk;
    if (_arenaEnd + size > (uint64_t{1} << 32)) {
        _exhausted = true;
        return 0;
    }
    if (_arenaEnd / chunk == _chunks.size()) _chunks.push_back(mapped<uint32_t>(chunk));
    const uint64_t offset = _arenaEnd;
    _arenaEnd += size;
    return offset;
}

void LeaderIndex::_push(uint32_t& head, uint32_t id) {
    uint32_t* list = head == 0 ? nullptr : _at(head);
    const uint32_t n = list == nullptr ? 0 : list[0] & kLengthMask;
    unsigned regionClass = list == nullptr ? 0 : list[0] >> kClassShift;
    if (list == nullptr || n == kCapacity.of[regionClass]) {  // no region, or a full one: the next class
        if (list != nullptr && ++regionClass == kCapacity.classes) {
            _exhausted = true;
            return;
        }
        const uint64_t offset = _allocate(regionClass);
        if (_exhausted) return;
        if (list != nullptr) {
            std::copy_n(list + 1, n, _at(offset) + 1);
            _free[regionClass - 1].push_back(head);
        }
        head = static_cast<uint32_t>(offset);
        list = _at(head);
    }
    list[n + 1] = id;
    list[0] = (n + 1) | static_cast<uint32_t>(regionClass) << kClassShift;
}

void LeaderIndex::add(uint32_t id, const uint64_t* before, const uint64_t* after) {
    _folded.set(id, after);
    _bitsByGroup(after);
    _collectKeys(before);
    for (uint32_t slot : _keys) _push(_heads[slot], id);
    _entries += _keys.size();
}

void LeaderIndex::candidates(const uint64_t* fp, std::vector<uint32_t>& out) {
    out.clear();
    _bitsByGroup(fp);
    _collectKeys(nullptr);
    // Three passes, so that the misses of the heads, then of the lists, overlap.
    for (uint32_t slot : _keys) __builtin_prefetch(&_heads[slot]);
    _walk.clear();
    for (uint32_t slot : _keys) {
        const uint32_t head = _heads[slot];
        if (head == 0) continue;
        __builtin_prefetch(_at(head));
        _walk.push_back(head);
    }
    for (uint32_t head : _walk) {
        const uint32_t* list = _at(head);
        const uint32_t n = list[0] & kLengthMask;
        for (uint32_t j = 1; j <= n; ++j) out.push_back(list[j]);
    }
    _folded.compareWith(fp);
    size_t kept = 0;
    for (size_t j = 0; j < out.size(); ++j) {
        if (j + 16 < out.size()) _folded.prefetch(out[j + 16]);
        if (_folded.bound(out[j]) >= _minCommon) out[kept++] = out[j];
    }
    out.resize(kept);
}

}  // namespace clustering
