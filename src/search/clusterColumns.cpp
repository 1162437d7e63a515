// Cluster fingerprints stored by bit (clusterColumns.h).

#include "search/clusterColumns.h"

#include <algorithm>
#include <climits>

#include "kernels/columnAdder.h"

namespace search {

namespace {

// 512 / 64 = 8 words, the length of one block in a column and of one plane.
constexpr size_t kBlockWords = ClusterColumns::kBlock / 64;
constexpr int kMaxPlanes = kernels::kMaxColumnPlanes;
using kernels::atLeast;

}  // namespace

// Rounds up to whole blocks: 512 clusters take 8 words per column, 513 take 16. _bits is sized
// from _words, so _words has to stay declared before it.
ClusterColumns::ClusterColumns(const uint64_t* records, size_t numClusters, size_t recordWords, size_t offset,
                               size_t fpWords)
    : _count(numClusters), _words((numClusters + kBlock - 1) / kBlock * kBlockWords), _bits(fpWords * 64 * _words, 0) {
    for (size_t c = 0; c < numClusters; ++c) {
        const uint64_t* fp = records + c * recordWords + offset;
        const uint64_t bit = uint64_t{1} << (c % 64);
        // Cluster c sits in word c / 64, bit c % 64 of each column: cluster 130 is bit 2 of word
        // 2.
        uint64_t* column0 = _bits.data() + c / 64;
        for (size_t w = 0; w < fpWords; ++w) {
            // Clearing the lowest set bit each round visits set bits only and keeps zero away from
            // __builtin_ctzll, which is undefined for it.
            for (uint64_t word = fp[w]; word != 0; word &= word - 1) {
                const size_t i = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
                column0[i * _words] |= bit;
            }
        }
    }
}

// The padding bits are zero, so whole words can be counted. Counts are added and never reset,
// which lets one vector sum up several bins.
void ClusterColumns::addBitCounts(std::vector<uint64_t>& counts) const {
    // A default-constructed object has _words 0, which must not be divided by.
    const size_t columns = _words == 0 ? 0 : _bits.size() / _words;
    if (counts.size() < columns) counts.resize(columns, 0);
    for (size_t i = 0; i < columns; ++i) {
        for (size_t w = 0; w < _words; ++w)
            counts[i] += static_cast<uint64_t>(__builtin_popcountll(_bits[i * _words + w]));
    }
}

int ClusterColumns::planes(size_t queryBits) { return kernels::columnPlanes(queryBits); }

bool ClusterColumns::count(const std::vector<uint16_t>& bits, size_t c0, [[maybe_unused]] size_t n, int need,
                           uint64_t* planes) const {
    const int planeCount = ClusterColumns::planes(bits.size());
    // Without planes the common count is 0 for each cluster, so the block passes just when nothing
    // is needed; `planes` stays unwritten.
    if (planeCount == 0) return need <= 0;
    const size_t w0 = c0 / 64;
    // The next block of the same columns, which a scan reads next: loaded
    // while this one is added up.
    if (w0 + 2 * kBlockWords <= _words) {
        for (uint16_t bit : bits)
            __builtin_prefetch(_bits.data() + static_cast<size_t>(bit) * _words + w0 + kBlockWords);
    }
    // Columns are whole blocks long: a bin's last block is added up as any
    // other, its clusters past the end counting nothing.
    return kernels::addColumns(_bits.data() + w0, _words, bits.data(), bits.size(), need, planeCount, planes);
}

size_t ClusterColumns::select(const uint64_t* planes, int planeCount, size_t c0, size_t n, int least, int most,
                              uint32_t* clusters, uint32_t* commons) {
    size_t found = 0;
    const size_t nw = (n + 63) / 64;
    for (size_t w = 0; w < nw; ++w) {
        const size_t tail = n - w * 64;
        // Masks off the padding: for n = 70 the second word has a tail of 6 and the mask 63. The
        // test avoids a shift by 64, which is undefined.
        uint64_t pass = tail >= 64 ? ~uint64_t{0} : (uint64_t{1} << tail) - 1;
        if (least > 0) pass &= atLeast(planes, w, planeCount, least);
        // Six planes count to 63 at most, so an upper limit of 63 or more excludes nothing.
        // Skipping it also keeps most + 1 from overflowing when scan() passes INT_MAX.
        if (most < (1 << planeCount) - 1) pass &= ~atLeast(planes, w, planeCount, most + 1);
        for (; pass != 0; pass &= pass - 1) {
            const unsigned k = static_cast<unsigned>(__builtin_ctzll(pass));
            clusters[found] = static_cast<uint32_t>(c0 + w * 64 + k);
            commons[found++] = kernels::countOf(planes, w, k, planeCount);
        }
    }
    return found;
}

size_t ClusterColumns::scan(const std::vector<uint16_t>& bits, size_t c0, size_t n, int need, uint32_t* clusters,
                            uint32_t* commons) const {
    uint64_t planes[kMaxPlanes * kBlockWords];
    if (!count(bits, c0, n, need, planes)) return 0;
    return select(planes, ClusterColumns::planes(bits.size()), c0, n, need, INT_MAX, clusters, commons);
}

// For counts 5, 6 and 3 (101, 110, 011), digit 2 leaves 5 and 6, digit 1 leaves 6, digit 0 finds
// none: the result is 6. With n = 0 it is 0.
int ClusterColumns::maxCount(const uint64_t* planes, int planeCount, size_t n) {
    // Digit by digit from the top: the clusters still tied for the highest
    // count so far keep a digit 1 wherever any of them has it.
    uint64_t tied[kBlockWords];
    for (size_t w = 0; w < kBlockWords; ++w) {
        // n may end before this word, and the unsigned difference would wrap.
        const size_t tail = n > w * 64 ? n - w * 64 : 0;
        tied[w] = tail >= 64 ? ~uint64_t{0} : (uint64_t{1} << tail) - 1;
    }
    int most = 0;
    for (int p = planeCount - 1; p >= 0; --p) {
        uint64_t any = 0;
        for (size_t w = 0; w < kBlockWords; ++w) any |= tied[w] & planes[static_cast<size_t>(p) * kBlockWords + w];
        // The highest count has a 0 here; masking would empty the tied set and lose the lower
        // digits.
        if (any == 0) continue;
        most |= 1 << p;
        for (size_t w = 0; w < kBlockWords; ++w) tied[w] &= planes[static_cast<size_t>(p) * kBlockWords + w];
    }
    return most;
}

// For first = 600 and last = 700 the block from 512 is scanned whole and the clusters outside the
// range are dropped.
size_t ClusterColumns::scanRange(const std::vector<uint16_t>& bits, size_t first, size_t last, int need,
                                 uint32_t* clusters, uint32_t* commons) const {
    last = std::min(last, _count);
    size_t found = 0;
    // A block can yield 512 hits while the caller's arrays hold just last - first, so hits are
    // filtered here before they are copied.
    uint32_t blockClusters[kBlock], blockCommons[kBlock];
    for (size_t c0 = first / kBlock * kBlock; c0 < last; c0 += kBlock) {
        const size_t n = std::min(kBlock, _count - c0);
        const size_t m = scan(bits, c0, n, need, blockClusters, blockCommons);
        for (size_t i = 0; i < m; ++i) {
            if (blockClusters[i] < first || blockClusters[i] >= last) continue;
            clusters[found] = blockClusters[i];
            commons[found++] = blockCommons[i];
        }
    }
    return found;
}

}  // namespace search
