// Hits with their SMILES: taken from the member SMILES next to the members
// the search scored (smilesStore.h), or from the molecule table for bins of
// an older file that has none.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "search/searchEngine.h"
#include "search/searchPlan.h"
#include "utils/codec.h"

namespace search {

// Searches first and looks up SMILES afterwards, only for the hits that survived the limit. The
// lifecycle lock is held across both steps because a hit's key is a position in _bins, which means
// something only while the bins stay as they were searched.
std::vector<FPSearchEngine::SmilesResult> FPSearchEngine::searchPackedSmiles(const PackedQueries& query,
                                                                             float threshold, int limits, Ties ties,
                                                                             int threads,
                                                                             const search::Metric& metric) {
    // Only element 0 of the prepared queries is searched below, so further rows would be dropped
    // silently.
    if (query.rows != 1) throw std::invalid_argument("a search takes one query fingerprint");
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _checkSearch(threshold, threads);
    // The one query is wrapped as a batch of one, so that _withSmiles serves both entry points.
    std::vector<std::vector<Found>> found(1);
    found[0] = _searchQuery(_preparePacked(query, metric)[0], threshold, limits, nullptr, ties, threads);
    return std::move(_withSmiles(std::move(found))[0]);
}

std::vector<std::vector<FPSearchEngine::SmilesResult>> FPSearchEngine::batchSearchPackedSmiles(
    const PackedQueries& queries, float threshold, int limits, int threads, Ties ties, const search::Metric& metric) {
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _checkSearch(threshold, threads);
    return _withSmiles(_batch(_preparePacked(queries, metric), threshold, limits, threads, ties));
}

// Takes over the hits and moves their ids out. The first pass writes every result in its final
// place, with an empty SMILES where the text must come from disk or the table; the later passes
// fill those in by (list, position), so the order of the hits never changes.
std::vector<std::vector<FPSearchEngine::SmilesResult>> FPSearchEngine::_withSmiles(
    std::vector<std::vector<Found>>&& found) {
    std::vector<std::vector<SmilesResult>> out(found.size());
    // Hits whose SMILES come from the file (sorted by key, so that disk reads
    // go through each bin in order) or from the table, by (list, position).
    std::vector<std::tuple<uint64_t, size_t, size_t>> fromDisk;
    // Grows in step with tableIds: entry k of both belongs to the same hit.
    std::vector<std::pair<size_t, size_t>> fromTable;
    std::vector<std::string> tableIds;
    for (size_t i = 0; i < found.size(); ++i) {
        out[i].reserve(found[i].size());
        for (size_t j = 0; j < found[i].size(); ++j) {
            Found& f = found[i][j];
            const uint32_t b = binOfKey(f.key);
            std::string smiles;
            if (_bins[b].smiles != nullptr) {
                smiles = std::string(_bins[b].smiles->at(memberOfKey(f.key)));
            } else if (_diskSmiles && _diskSmiles->has(b)) {
                fromDisk.emplace_back(f.key, i, j);
            } else {
                fromTable.emplace_back(i, j);
                // A copy, as the id itself is moved into the result just below.
                tableIds.push_back(f.id);
            }
            out[i].emplace_back(std::move(f.id), f.score, std::move(smiles));
        }
    }
    // Disk: one bin at a time, its hits' members in order, read together.
    std::sort(fromDisk.begin(), fromDisk.end());
    std::vector<uint64_t> members;
    std::vector<std::string> read;
    // Each turn handles the group [a, b) of one bin: hits in bins 1, 1, 3 give the groups [0, 2)
    // and [2, 3).
    for (size_t a = 0; a < fromDisk.size();) {
        const uint32_t bin = binOfKey(std::get<0>(fromDisk[a]));
        size_t b = a;
        members.clear();
        for (; b < fromDisk.size() && binOfKey(std::get<0>(fromDisk[b])) == bin; ++b) {
            // A member hit by several queries is listed once per hit, which keeps read[k - a] in
            // line with fromDisk[k].
            members.push_back(memberOfKey(std::get<0>(fromDisk[b])));
        }
        _diskSmiles->readMany(bin, members, read);
        for (size_t k = a; k < b; ++k)
            std::get<2>(out[std::get<1>(fromDisk[k])][std::get<2>(fromDisk[k])]) = read[k - a];
        a = b;
    }
    if (!tableIds.empty()) {
        const std::vector<std::optional<std::string>> stored = _store->getSmilesForIds(tableIds);
        for (size_t k = 0; k < fromTable.size(); ++k) {
            // An id the table has no SMILES for gives an empty string, not an error.
            std::get<2>(out[fromTable[k].first][fromTable[k].second]) = stored[k].value_or("");
        }
    }
    return out;
}

std::vector<std::optional<std::string>> FPSearchEngine::smilesForIds(const std::vector<std::string>& ids) {
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _requireOpen("look up SMILES");
    std::vector<std::optional<std::string>> out(ids.size());
    // Also true when there are no bins; the map then stays empty and every id goes to the table.
    const bool allLoaded = !_diskMode && std::all_of(_bins.begin(), _bins.end(), [](const Bin& b) { return b.smiles; });
    if (allLoaded) {
        // Callers hold the lock only in shared mode, so several can arrive here together: one
        // builds the map while the others wait, and later calls only read it.
        std::call_once(*_keyOfIdBuilt, [this] {
            for (size_t b = 0; b < _bins.size(); ++b) {
                for (uint64_t m = 0; m < _bins[b].numMembers; ++m) {
                    const uint64_t* record = _bins[b].members + m * _layout.recordWords;
                    // emplace keeps the first entry, so an id held by several members maps to the
                    // one in the lowest bin, then the lowest member index.
                    _keyOfId.emplace(utils::getMolIdFromCompactFPArray(record, _layout.molIdMaxLength),
                                     memberKey(static_cast<uint32_t>(b), m));
                }
            }
        });
    }
    // Ids of no member (unknown, or appended since the last clustering) are
    // looked up in the table.
    std::vector<size_t> rest;
    std::vector<std::string> restIds;
    for (size_t i = 0; i < ids.size(); ++i) {
        // Unless every bin has its SMILES in memory the map is not consulted, and end() sends the
        // id to the table.
        const auto it = allLoaded ? _keyOfId.find(ids[i]) : _keyOfId.end();
        if (it != _keyOfId.end()) {
            out[i] = std::string(_bins[binOfKey(it->second)].smiles->at(memberOfKey(it->second)));
        } else {
            rest.push_back(i);
            restIds.push_back(ids[i]);
        }
    }
    if (!restIds.empty()) {
        std::vector<std::optional<std::string>> stored = _store->getSmilesForIds(restIds);
        // rest[k] is the place in the caller's list of the k-th id looked up, so the answers keep
        // the order of ids.
        for (size_t k = 0; k < rest.size(); ++k) out[rest[k]] = std::move(stored[k]);
    }
    return out;
}

}  // namespace search
