// Leader clustering of the popcount bins of a database file.

#include "clustering/innerClustering.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "base/clock.h"
#include "base/cores.h"
#include "base/errors.h"
#include "base/messages.h"
#include "format/damageChecks.h"
#include "format/smilesStore.h"
#include "kernels/popcnt.h"
#include "utils/codec.h"
#include "utils/h5_utils.h"

namespace clustering {

namespace {

constexpr size_t kFpsPerChunk = 1000;
// The parallel search is used above this many clusters...
constexpr size_t kParallelMinClusters = 16384;
// ...after scanning this many on the calling thread: clusters are kept
// largest first, so most fingerprints join one of the first few, and a
// parallel region (a few microseconds to start, far more on a busy machine)
// pays off only for scans much longer than the SIMD kernel's microsecond per
// thousand clusters.
constexpr size_t kSequentialPrefix = 8192;
constexpr uint64_t kResortEvery = 10000;
// Clusters compared one by one before the columns are added up: most
// fingerprints join one of the first few (the largest), and one block of
// columns costs about as much as comparing a few dozen clusters.
constexpr size_t kRowScanPrefix = 32;
// Members are written to "fpArrayInCluster" through a window of at most this
// many words (256 MB); a larger bin takes several passes over its names::kBinData.
constexpr size_t kWriteWindowWords = size_t{32} << 20;

// Tanimoto(F, C) >= threshold without a division, in single precision:
// common >= (a + b - common) * threshold.
inline bool passes(uint64_t common, uint64_t fpPopcount, uint64_t clusterPopcount, float threshold) {
    const float distFactor = static_cast<float>(fpPopcount + clusterPopcount - common) * threshold;
    return static_cast<float>(common) >= distFactor;
}

// The fewest common bits with which a fingerprint of popcount a passes a
// cluster fingerprint of b bits (a + 1: none). passes() turns from false to
// true once as the common bits grow, at about threshold (a + b) / (1 +
// threshold): the count starts just below that, where the single-precision
// test cannot yet hold.
uint64_t leastCommon(uint64_t a, uint64_t b, float threshold) {
    const double exact = threshold * static_cast<double>(a + b) / (1.0 + threshold);
    uint64_t m = exact > 2.0 ? static_cast<uint64_t>(exact) - 2 : 0;
    while (m <= a && !passes(m, a, b, threshold)) ++m;
    return std::min(m, a + 1);
}

// Clusters compared with a fingerprint per call of the popcount kernel: the
// first block is short, as most fingerprints join one of the first clusters.
constexpr size_t kFirstScanBlock = 8;
constexpr size_t kScanBlock = 64;

// The first cluster of [begin, end) that fp passes, or end; stops early (and
// returns end) once a passing index at or below `stopAt()` is known elsewhere.
template <class StopAt>
size_t firstPassing(const uint64_t* fps, size_t begin, size_t end, const uint64_t* fp, size_t cfpSize,
                    size_t molIdOffset, size_t fpSize, float threshold, StopAt stopAt) {
    const kernels::Kernel& kernel = kernels::kernel();
    const size_t pcIndex = molIdOffset + fpSize;
    uint32_t common[kScanBlock];
    size_t block = kFirstScanBlock;
    for (size_t k0 = begin; k0 < end; k0 += block, block = std::min(2 * block, kScanBlock)) {
        if (k0 > stopAt()) return end;
        const size_t n = std::min(block, end - k0);
        const uint64_t* records = fps + k0 * cfpSize;
        kernel.and_count_many(records + molIdOffset, n, cfpSize, fp + molIdOffset, fpSize, common);
        for (size_t k = 0; k < n; ++k) {
            if (passes(common[k], fp[pcIndex], records[k * cfpSize + pcIndex], threshold)) return k0 + k;
        }
    }
    return end;
}

// The first of clusters [0, prefix) that fp passes, compared one by one;
// prefix when none does.
size_t firstOfPrefix(const uint64_t* fps, size_t prefix, const uint64_t* fp, size_t cfpSize, size_t molIdOffset,
                     size_t fpSize, float threshold) {
    const auto never = []() { return std::numeric_limits<size_t>::max(); };
    return firstPassing(fps, 0, prefix, fp, cfpSize, molIdOffset, fpSize, threshold, never);
}

void atomicMin(std::atomic<long>& target, long value) {
    long current = target.load(std::memory_order_relaxed);
    while (value < current && !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

void InnerClusteringAgent::checkMode(const std::string& mode) {
    if (mode != "memory" && mode != "disk" && mode != "cuda") {
        throw std::runtime_error("clustering mode should be either memory, disk, or cuda");
    }
}

InnerClusteringAgent::InnerClusteringAgent(std::string mode, bool parallel) {
    checkMode(mode);
    _mode = mode;
    _parallel = parallel;
}

long InnerClusteringAgent::findCluster(const BinClusters& clusters, const uint64_t* fp, size_t cfpSize,
                                       size_t molIdOffset, size_t fpSize, float threshold, bool parallel) {
    const size_t n = clusters.size();
    const uint64_t* fps = clusters.fps.data();
    const size_t prefix = parallel && n > kParallelMinClusters ? kSequentialPrefix : n;
    const auto never = []() { return std::numeric_limits<size_t>::max(); };
    const size_t first = firstPassing(fps, 0, prefix, fp, cfpSize, molIdOffset, fpSize, threshold, never);
    if (first < prefix) return static_cast<long>(first);
    if (prefix == n) return -1;
    // One contiguous range per thread (static schedule) over the rest. A
    // thread stops at its first passing cluster, or as soon as a lower passing
    // index is known: the result is the lowest passing index, whatever the
    // timing, with or without OpenMP cancellation.
    const size_t rest = n - prefix;
    std::atomic<long> best(static_cast<long>(n));
#pragma omp parallel
    {
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        const size_t t = static_cast<size_t>(omp_get_thread_num());
        const size_t base = rest / threads, extra = rest % threads;
        const size_t begin = prefix + t * base + std::min(t, extra);
        const size_t end = begin + base + (t < extra ? 1 : 0);
        const auto known = [&best]() { return static_cast<size_t>(best.load(std::memory_order_relaxed)); };
        const size_t k = firstPassing(fps, begin, end, fp, cfpSize, molIdOffset, fpSize, threshold, known);
        if (k < end) atomicMin(best, static_cast<long>(k));
    }
    const long k = best.load();
    return k < static_cast<long>(n) ? k : -1;
}

long InnerClusteringAgent::findByColumns(BinClusters& clusters, const uint64_t* fp, size_t cfpSize, size_t molIdOffset,
                                         size_t fpSize, float threshold) {
    const size_t n = clusters.size(), prefix = std::min(n, kRowScanPrefix), pcIndex = molIdOffset + fpSize;
    const uint64_t* fps = clusters.fps.data();
    const size_t first = firstOfPrefix(fps, prefix, fp, cfpSize, molIdOffset, fpSize, threshold);
    if (first < prefix) return static_cast<long>(first);
    if (prefix == n) return -1;
    const uint64_t pop = fp[pcIndex];
    std::vector<uint16_t>& bits = clusters.fpBits;
    bits.clear();
    for (size_t w = 0; w < fpSize; ++w) {
        for (uint64_t word = fp[molIdOffset + w]; word != 0; word &= word - 1) {
            bits.push_back(static_cast<uint16_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
        }
    }
    // The common bits a cluster of `least` bits or more needs: passes() asks
    // more of a larger cluster.
    const auto needFor = [&](uint32_t least) { return static_cast<int>(leastCommon(pop, least, threshold)); };
    const auto accept = [&](uint32_t common, uint32_t clusterPop) {
        return passes(common, pop, clusterPop, threshold);
    };
    const size_t k = clusters.columns.firstAccepted(bits, prefix, n, needFor, accept);
    return k < n ? static_cast<long>(k) : -1;
}

unsigned InnerClusteringAgent::minCommonBits(uint64_t p, float threshold) {
    return static_cast<unsigned>(leastCommon(p, p, threshold));
}

long InnerClusteringAgent::findIndexed(BinClusters& clusters, const uint64_t* fp, size_t cfpSize, size_t molIdOffset,
                                       size_t fpSize, float threshold) {
    const size_t n = clusters.size(), prefix = std::min(n, kIndexFrom), pcIndex = molIdOffset + fpSize;
    const uint64_t* fps = clusters.fps.data();
    const size_t first = firstOfPrefix(fps, prefix, fp, cfpSize, molIdOffset, fpSize, threshold);
    if (first < prefix) return static_cast<long>(first);
    const kernels::Kernel& kernel = kernels::kernel();
    clusters.index->candidates(fp + molIdOffset, clusters.candidates);
    size_t best = n;
    // The candidates are spread over the bin's clusters: fetch their
    // positions, then their fingerprints, a few candidates ahead.
    const std::vector<uint32_t>& ids = clusters.candidates;
    const size_t m = ids.size();
    for (size_t j = 0; j < m; ++j) {
        if (j + 16 < m) __builtin_prefetch(&clusters.positions[ids[j + 16]]);
        if (j + 8 < m) {
            const uint64_t* ahead = fps + static_cast<size_t>(clusters.positions[ids[j + 8]]) * cfpSize + molIdOffset;
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 8);
            __builtin_prefetch(ahead + fpSize);
        }
        const size_t k = clusters.positions[ids[j]];
        if (k < prefix || k >= best) continue;
        const uint64_t* c = fps + k * cfpSize;
        if (passes(kernel.and_count(c + molIdOffset, fp + molIdOffset, fpSize), fp[pcIndex], c[pcIndex], threshold)) {
            best = k;
        }
    }
    return best < n ? static_cast<long>(best) : -1;
}

void InnerClusteringAgent::_addFingerprintToCluster(const uint64_t* currentFP, uint64_t cfpIndex, BinClusters& clusters,
                                                    const ClusterJob& job) const {
    const size_t cfpSize = job.layout.recordWords, off = job.layout.idWords, pcIndex = job.layout.popCountIndex;
    const size_t words = job.layout.fpWords;
    long k = clusters.index ? findIndexed(clusters, currentFP, cfpSize, off, words, job.threshold)
                            : findByColumns(clusters, currentFP, cfpSize, off, words, job.threshold);
    if (k < 0) {
        k = static_cast<long>(clusters.size());
        clusters.fps.resize(clusters.fps.size() + cfpSize, 0);
        std::copy(currentFP + off, currentFP + cfpSize, clusters.fps.data() + static_cast<size_t>(k) * cfpSize + off);
        clusters.counts.push_back(1);
        clusters.ids.push_back(static_cast<uint64_t>(k));
        clusters.positions.push_back(static_cast<uint32_t>(k));
        clusters.columns.set(static_cast<size_t>(k), currentFP + off, static_cast<uint32_t>(currentFP[pcIndex]));
        if (clusters.index) clusters.index->add(static_cast<uint32_t>(k), nullptr, currentFP + off);
    } else {
        uint64_t* c = clusters.fps.data() + static_cast<size_t>(k) * cfpSize;
        uint64_t popcount = 0;
        std::vector<uint64_t>& before = clusters.before;
        before.assign(c + off, c + off + words);
        for (size_t w = off; w < pcIndex; ++w) {
            c[w] |= currentFP[w];
            popcount += static_cast<uint64_t>(__builtin_popcountll(c[w]));
        }
        if (clusters.index && popcount != c[pcIndex]) {
            clusters.index->add(static_cast<uint32_t>(clusters.ids[static_cast<size_t>(k)]), before.data(), c + off);
        }
        c[pcIndex] = popcount;
        clusters.columns.set(static_cast<size_t>(k), currentFP + off, static_cast<uint32_t>(popcount));
        ++clusters.counts[static_cast<size_t>(k)];
    }
    clusters.visits.push_back(cfpIndex);
    clusters.visits.push_back(clusters.ids[static_cast<size_t>(k)]);
    _keepIndex(clusters, static_cast<unsigned>(currentFP[pcIndex]), job);
}

// The index pays on dissimilar bins, where most fingerprints found a cluster
// of their own. Where they join clusters (the structure of real libraries)
// the scan finds a match among the first clusters, and the large cluster
// fingerprints would fill the index with keys: it is built only when the
// clusters are more than half the fingerprints seen, and dropped when it
// outgrows its budget.
void InnerClusteringAgent::_keepIndex(BinClusters& clusters, unsigned popCount, const ClusterJob& job) {
    const size_t cfpSize = job.layout.recordWords, off = job.layout.idWords;
    const size_t seen = clusters.visits.size() / 2;
    if (!clusters.index && !clusters.indexRetired && clusters.size() > kIndexFrom && clusters.size() * 2 > seen &&
        seen % kIndexFrom == 0) {
        const unsigned minCommon = minCommonBits(popCount, job.threshold);
        if (LeaderIndex::usable(minCommon)) {
            clusters.index = std::make_unique<LeaderIndex>(job.layout.fpWords, minCommon, popCount,
                                                           std::max(clusters.binSize, clusters.size()));
            for (size_t j = 0; j < clusters.size(); ++j) {
                clusters.index->add(static_cast<uint32_t>(clusters.ids[j]), nullptr,
                                    clusters.fps.data() + j * cfpSize + off);
            }
        }
    }
    if (clusters.index &&
        (clusters.index->exhausted() || clusters.index->entries() > kIndexEntriesPerCluster * clusters.size())) {
        clusters.index.reset();
        clusters.indexRetired = true;
    }
}

void InnerClusteringAgent::_sortClusters(BinClusters& clusters, size_t cfpSize) {
    const size_t n = clusters.size();
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return clusters.counts[a] > clusters.counts[b]; });
    BinClusters sorted;
    sorted.fps.resize(clusters.fps.size());
    sorted.counts.resize(n);
    sorted.ids.resize(n);
    for (size_t k = 0; k < n; ++k) {
        std::copy_n(clusters.fps.data() + order[k] * cfpSize, cfpSize, sorted.fps.data() + k * cfpSize);
        sorted.counts[k] = clusters.counts[order[k]];
        sorted.ids[k] = clusters.ids[order[k]];
    }
    clusters.fps.swap(sorted.fps);
    clusters.counts.swap(sorted.counts);
    clusters.ids.swap(sorted.ids);
    for (size_t k = 0; k < n; ++k) clusters.positions[clusters.ids[k]] = static_cast<uint32_t>(k);
    clusters.columns.rebuild(clusters.fps.data(), n, cfpSize, clusters.fpOffset, clusters.popCountIndex);
}

void InnerClusteringAgent::Run::advance(uint64_t more) {
    done += more;
    if (job.progress != nullptr && *job.progress && !(*job.progress)(done, total)) {
        throw base::OperationStopped("clustering stopped");
    }
}

InnerClusteringAgent::BinClusters InnerClusteringAgent::_clusterBin(
    uint64_t totalSize, const ChunkSource& chunkAt, const ClusterJob& job,
    const std::function<void(uint64_t)>& advance) const {
    const size_t cfpSize = job.layout.recordWords;
    const size_t chunkSize = cfpSize * kFpsPerChunk;
    BinClusters clusters;
    clusters.binSize = totalSize / cfpSize;
    clusters.columns = LeaderColumns(job.layout.fpWords);
    clusters.fpOffset = job.layout.idWords;
    clusters.popCountIndex = job.layout.popCountIndex;
    hsize_t remainingSize = totalSize, fpIndex = 0;
    uint64_t sortCounter = 0;
    while (remainingSize > 0) {
        const hsize_t currentSize = std::min<hsize_t>(chunkSize, remainingSize);
        const uint64_t* cfp = chunkAt(fpIndex, currentSize);
        for (hsize_t i = 0; i + cfpSize <= currentSize; i += cfpSize, fpIndex += cfpSize) {
            if (cfp[i + job.layout.popCountIndex] == 0) continue;  // vacated slot or empty fingerprint
            _addFingerprintToCluster(cfp + i, fpIndex, clusters, job);
        }
        remainingSize -= currentSize;
        if (sortCounter % kResortEvery == 0) _sortClusters(clusters, cfpSize);
        sortCounter += kFpsPerChunk;
        advance(currentSize / cfpSize);
    }
    return clusters;
}

void InnerClusteringAgent::_doInnerClustering(int popCount, H5::Group* popcountGroup, Run& run) {
    const ClusterJob& job = run.job;
    const size_t cfpSize = job.layout.recordWords;
    const hsize_t totalSize = utils::sizeOfFingerPrintDatasetInH5(popcountGroup, format::names::kBinData);
    const bool memoryMode = _mode == "memory";

    // Memory mode reads the whole bin (its members are written from memory);
    // disk mode reuses one chunk buffer and reads the members back when writing.
    std::vector<uint64_t> words;
    ChunkSource chunkAt;
    if (memoryMode) {
        words = readBinWords(popcountGroup);
        chunkAt = [&words](hsize_t offset, hsize_t) { return words.data() + offset; };
    } else {
        words.resize(std::min<hsize_t>(totalSize, cfpSize * kFpsPerChunk));
        chunkAt = [&words, popcountGroup](hsize_t offset, hsize_t size) {
            utils::getFingerprintFromIndex(popcountGroup, format::names::kBinData, offset, size, words.data());
            return static_cast<const uint64_t*>(words.data());
        };
    }
    BinClusters clusters = _clusterBin(totalSize, chunkAt, job, [&run](uint64_t n) { run.advance(n); });
    _writeBin(popCount, popcountGroup, clusters, memoryMode ? &words : nullptr, job);
}

std::vector<uint64_t> InnerClusteringAgent::readBinWords(H5::Group* popcountGroup) {
    std::vector<uint64_t> words(utils::sizeOfFingerPrintDatasetInH5(popcountGroup, format::names::kBinData));
    if (!words.empty()) {
        utils::getFingerprintFromIndex(popcountGroup, format::names::kBinData, 0, words.size(), words.data());
    }
    return words;
}

void InnerClusteringAgent::_writeBin(int popCount, H5::Group* popcountGroup, BinClusters& clusters,
                                     const std::vector<uint64_t>* binWords, const ClusterJob& job) {
    _writeClusters(popCount, popcountGroup, clusters, binWords, job);
    base::emitLine(base::MessageStream::Out, "PopCount: " + std::to_string(popCount) +
                                                 "; No. of FPs: " + std::to_string(clusters.binSize) +
                                                 "; No. of clusters: " + std::to_string(clusters.size()));
}

bool InnerClusteringAgent::_writeClusters(int popCount, H5::Group* popCountGroup, BinClusters& clusters,
                                          const std::vector<uint64_t>* binWords, const ClusterJob& job) {
    const size_t n = clusters.size(), cfpSize = job.layout.recordWords;
    if (n == 0 && popCountGroup->nameExists(format::names::kClusters)) {
        popCountGroup->unlink(format::names::kClusters);
        return true;
    }
    std::unique_ptr<H5::Group> clustersGroup(utils::removeAndOpenGroup(popCountGroup, format::names::kClusters));

    // Region of cluster k in "fpArrayInCluster": [start[k], start[k + 1]).
    std::vector<uint64_t> start(n + 1, 0);
    std::vector<uint64_t> positionOfId(n);
    for (size_t k = 0; k < n; ++k) {
        start[k + 1] = start[k] + clusters.counts[k] * cfpSize;
        clusters.fps[k * cfpSize] = start[k + 1];  // member end offset in word 0
        positionOfId[clusters.ids[k]] = k;
    }
    const uint64_t totalWords = start[n];
    if (n > 0) {
        utils::appendFingerPrintDatasetToH5(clustersGroup.get(), format::names::kClusterFp, clusters.fps.data(),
                                            clusters.fps.size(), cfpSize);
    }
    if (n > 0 || binWords == nullptr) {
        utils::createEmptyFpDataset(clustersGroup.get(), format::names::kClusterMembers, totalWords, cfpSize);
    }

    // Each visit goes to the next free slot of its cluster's region, so members
    // keep their joining order. Output positions are filled window by window.
    const size_t visits = clusters.visits.size() / 2;
    std::vector<uint64_t> target(visits);
    {
        std::vector<uint64_t> next(start.begin(), start.end() - 1);
        for (size_t v = 0; v < visits; ++v) {
            uint64_t& slot = next[positionOfId[clusters.visits[2 * v + 1]]];
            target[v] = slot;
            slot += cfpSize;
        }
    }
    const size_t window = std::max<size_t>(cfpSize, kWriteWindowWords / cfpSize * cfpSize);
    std::vector<uint64_t> buffer(std::min<uint64_t>(window, totalWords));
    std::vector<uint64_t> chunk;
    for (uint64_t w0 = 0; w0 < totalWords; w0 += window) {
        const uint64_t w1 = std::min<uint64_t>(w0 + window, totalWords);
        if (binWords != nullptr) {
            for (size_t v = 0; v < visits; ++v) {
                if (target[v] >= w0 && target[v] < w1) {
                    std::copy_n(binWords->data() + clusters.visits[2 * v], cfpSize, buffer.data() + (target[v] - w0));
                }
            }
        } else {
            // Visits are in stored order: read names::kBinData sequentially in chunks.
            const hsize_t binSize = utils::sizeOfFingerPrintDatasetInH5(popCountGroup, format::names::kBinData);
            const hsize_t chunkWords = cfpSize * kFpsPerChunk;
            hsize_t chunkStart = 0, chunkEnd = 0;
            for (size_t v = 0; v < visits; ++v) {
                if (target[v] < w0 || target[v] >= w1) continue;
                const uint64_t src = clusters.visits[2 * v];
                if (src < chunkStart || src + cfpSize > chunkEnd) {
                    chunkStart = src;
                    chunkEnd = std::min<hsize_t>(src + chunkWords, binSize);
                    chunk.resize(chunkEnd - chunkStart);
                    utils::getFingerprintFromIndex(popCountGroup, format::names::kBinData, chunkStart,
                                                   chunkEnd - chunkStart, chunk.data());
                }
                std::copy_n(chunk.data() + (src - chunkStart), cfpSize, buffer.data() + (target[v] - w0));
            }
        }
        utils::updateFingerprintAtIndex(clustersGroup.get(), format::names::kClusterMembers, w0, w1 - w0,
                                        buffer.data());
    }

    std::vector<int> clusterIds(n);
    std::iota(clusterIds.begin(), clusterIds.end(), 0);
    utils::addDataSetToH5(clustersGroup.get(), format::names::kClusterIds, H5::PredType::NATIVE_INT, clusterIds.data(),
                          {static_cast<unsigned long>(n)});
    _writeMemberSmiles(popCount, popCountGroup, clustersGroup.get(), clusters, target, job);
    utils::set_scaler_attribute<float>(popCountGroup, format::names::kThresholdAttr, H5::PredType::NATIVE_FLOAT,
                                       job.threshold);
    return true;
}

void InnerClusteringAgent::_writeMemberSmiles(int popCount, H5::Group* bin, H5::Group* clustersGroup,
                                              const BinClusters& clusters, const std::vector<uint64_t>& target,
                                              const ClusterJob& job) const {
    // Entries older than the SMILES store: the upgrade writes them. A bin
    // without members has nothing to write.
    if (target.empty() || !format::smiles::hasEntries(*bin)) return;
    const size_t cfp = job.layout.recordWords;
    const uint64_t entries = utils::sizeOfFingerPrintDatasetInH5(bin, format::names::kBinData) / cfp;
    const format::smiles::EntrySmiles entrySmiles = format::smiles::readEntries(*bin, entries, job.file, popCount);
    std::vector<uint64_t> entryOfMember(target.size());
    for (size_t v = 0; v < target.size(); ++v) entryOfMember[target[v] / cfp] = clusters.visits[2 * v] / cfp;
    format::smiles::writeMembers(*clustersGroup, entryOfMember.size(),
                                 [&](uint64_t k) { return entrySmiles.at(entryOfMember[k]); });
}

void InnerClusteringAgent::_doInnerClusteringCUDA(int, H5::Group*) {
    throw std::runtime_error("CUDA mode requested but binary is built without USE_CUDA");
}

void InnerClusteringAgent::clusterBins(const ClusterJob& job) {
    utils::silenceH5Errors();
    base::emitLine(base::MessageStream::Out, "Performing inner clustering ...");
    const double startTime = base::get_posix_clock_time();
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(job.root, format::names::kPopCountBins));
    // The bins to cluster, open, and their molecules for the progress total.
    BinList todo;
    Run run{job};
    for (int popCount : job.popCounts) {
        std::unique_ptr<H5::Group> bin(utils::createOrOpenGroup(binsGroup.get(), format::names::binGroup(popCount)));
        if (job.onlyOutdated && bin->attrExists(format::names::kThresholdAttr) &&
            utils::get_scaler_attribute<float>(bin.get(), format::names::kThresholdAttr) == job.threshold &&
            format::damage::binClustersMatchMembers(*bin, popCount, job.layout)) {
            continue;
        }
        run.total += utils::sizeOfFingerPrintDatasetInH5(bin.get(), format::names::kBinData) / job.layout.recordWords;
        todo.emplace_back(popCount, std::move(bin));
    }
    run.advance(0);
    const size_t threads = _parallel && _mode == "memory" ? std::min(base::usableCores(), todo.size()) : 1;
    if (threads > 1) {
        _clusterBinsInParallel(todo, run, threads);
    } else {
        for (auto& [popCount, bin] : todo) {
            if (_mode == "cuda") _doInnerClusteringCUDA(popCount, bin.get());
            _doInnerClustering(popCount, bin.get(), run);
        }
    }
    const double minutes = (base::get_posix_clock_time() - startTime) / 60000.0;
    std::ostringstream line;
    line << " ... inner clustering done. Time taken: " << minutes << " mins.";
    base::emitLine(base::MessageStream::Out, line.str());
}

}  // namespace clustering
