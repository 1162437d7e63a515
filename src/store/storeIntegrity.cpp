// The full read-only check of a database file: every bin's entries and
// clusters, the molecule table against the bins, and a stored id index
// against the table. Problems are collected as texts, never thrown.

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "base/errors.h"
#include "format/smilesStore.h"
#include "store/fpstore.h"
#include "utils/h5_utils.h"

namespace store {

namespace {

std::string idOfField(const char* field, size_t size, bool* terminated) {
    const void* end = std::memchr(field, 0, size);
    *terminated = end != nullptr;
    return std::string(field, end ? static_cast<const char*>(end) - field : size);
}

}  // namespace

class FingerprintStore::IntegrityCheck {
public:
    explicit IntegrityCheck(FingerprintStore& store)
        : _s(store), _l(store._layout), _headSize(store._layout.idWords + 1) {}

    std::vector<std::string> run() {
        for (int p : _s._popCountBins) guarded(format::names::binPath(p), [&] { checkBin(p); });
        guarded("MoleculeDataTable", [&] { checkRows(); });
        checkUnreferencedEntries();
        guarded(format::MolDataTable::mol_id_index_table_name, [&] { checkIdIndex(); });
        return _problems;
    }

private:
    FingerprintStore& _s;
    const format::RecordLayout& _l;
    const size_t _headSize;  // per entry: its id words and popcount word
    std::vector<std::string> _problems;
    std::map<int, std::vector<uint64_t>> _heads;      // per bin, the heads of its entries
    std::map<int, std::vector<uint8_t>> _referenced;  // per bin, rows naming each entry
    std::unordered_map<std::string, uint64_t> _rowOfId;
    std::map<int, format::smiles::EntrySmiles> _entrySmiles;  // per bin with a SMILES store

    void guarded(const std::string& where, const std::function<void()>& check) {
        try {
            check();
        } catch (const base::DamagedFileError& e) {
            // Damage found inside the file's bins names the part itself.
            const bool named = e.detail.rfind(format::names::kPopCountBins, 0) == 0;
            _problems.push_back(named ? e.detail : where + ": " + e.detail);
        } catch (const std::exception& e) {
            _problems.push_back(where + ": " + e.what());
        } catch (const H5::Exception& e) {
            _problems.push_back(where + ": " + utils::describeH5Exception(e));
        }
    }

    void checkBin(int p) {
        const std::string where = format::names::binPath(p);
        H5::Group bin = _s._root_group->openGroup(format::names::kPopCountBins).openGroup(format::names::binGroup(p));
        if (!bin.nameExists(format::names::kBinData)) throw std::runtime_error("cfpData is missing");
        const std::vector<uint64_t> words = utils::readAllWords(bin, format::names::kBinData);
        if (words.size() % _l.recordWords != 0) throw std::runtime_error("cfpData is not a whole number of entries");
        std::vector<std::vector<uint64_t>> live = checkEntries(p, words);
        const uint64_t entries = words.size() / _l.recordWords;
        if (format::smiles::hasEntries(bin)) {
            guarded(where + "/smilesSpan",
                    [&] { _entrySmiles[p] = format::smiles::readEntries(bin, entries, _s._filename, p); });
        }
        const bool upToDate =
            bin.attrExists(format::names::kThresholdAttr) &&
            utils::get_scaler_attribute<float>(&bin, format::names::kThresholdAttr) == _s._innerClusteringThreshold;
        std::vector<std::vector<uint64_t>> members = checkClusters(p);
        if (!members.empty() && _entrySmiles.count(p) && bin.nameExists(format::names::kClusters)) {
            H5::Group clusters = bin.openGroup(format::names::kClusters);
            guarded(where + "/clusters/memberSmiles", [&] { checkMemberSmiles(p, clusters, words, members); });
        }
        std::sort(live.begin(), live.end());
        std::sort(members.begin(), members.end());
        if (members == live) return;
        if (upToDate) {
            _problems.push_back(where + ": the bin is marked clustered, but its " + std::to_string(members.size()) +
                                " cluster members are not its " + std::to_string(live.size()) +
                                " entries (run perform_clustering_write to cluster it again)");
            return;
        }
        // An append that stopped before its clustering: the entries are stored but no search reaches them.
        std::vector<std::vector<uint64_t>> unclustered;
        std::set_difference(live.begin(), live.end(), members.begin(), members.end(), std::back_inserter(unclustered));
        if (!unclustered.empty()) {
            _problems.push_back(where + ": " + std::to_string(unclustered.size()) + " of its " +
                                std::to_string(live.size()) +
                                " entries are not clustered, so no search finds them (run perform_clustering_write, "
                                "or korvane repair, to cluster them)");
        }
    }

    // Checks each entry of bin p and keeps its head; returns the live entries.
    std::vector<std::vector<uint64_t>> checkEntries(int p, const std::vector<uint64_t>& words) {
        const std::string where = format::names::binPath(p) + "/cfpData";
        const size_t n = words.size() / _l.recordWords;
        std::vector<uint64_t>& head = _heads[p];
        head.resize(n * _headSize);
        _referenced[p].assign(n, 0);
        std::vector<std::vector<uint64_t>> live;
        for (size_t k = 0; k < n; ++k) {
            const uint64_t* e = words.data() + k * _l.recordWords;
            std::copy_n(e, _l.idWords, head.data() + k * _headSize);
            const uint64_t pc = e[_l.popCountIndex];
            head[k * _headSize + _l.idWords] = pc;
            uint64_t bits = 0;
            for (size_t w = _l.idWords; w < _l.popCountIndex; ++w) bits += __builtin_popcountll(e[w]);
            const std::string at = where + ": the entry at word " + std::to_string(k * _l.recordWords);
            if ((pc != 0 && pc != static_cast<uint64_t>(p)) || bits != pc) {
                _problems.push_back(at + " has popcount word " + std::to_string(pc) + " and " + std::to_string(bits) +
                                    " set bits");
            }
            if (std::memchr(e, 0, _l.idBytes()) == nullptr || reinterpret_cast<const char*>(e)[0] == '\0') {
                _problems.push_back(where + ": the id of the entry at word " + std::to_string(k * _l.recordWords) +
                                    " is empty or not terminated");
            }
            if (pc != 0) live.emplace_back(e, e + _l.recordWords);
        }
        return live;
    }

    // Checks that each cluster fingerprint of bin p is the union of its
    // members; returns the members.
    std::vector<std::vector<uint64_t>> checkClusters(int p) {
        utils::dt_inner_clusters_fingerprints record;
        _s._populateClustersInMemory(p, &record, false);
        std::unique_ptr<uint64_t, utils::FreeDeleter> clusterFp(record.clusterFp), fp(record.fp);
        std::vector<std::vector<uint64_t>> members;
        uint64_t start = 0;
        for (unsigned long c = 0; c < record.num_clusters; ++c) {
            const uint64_t end = record.clusterFp[c * _l.recordWords];
            std::vector<uint64_t> unionWords(_l.fpWords, 0);
            for (uint64_t w = start; w < end; w += _l.recordWords) {
                members.emplace_back(record.fp + w, record.fp + w + _l.recordWords);
                for (size_t k = 0; k < _l.fpWords; ++k) unionWords[k] |= record.fp[w + _l.idWords + k];
            }
            if (!std::equal(unionWords.begin(), unionWords.end(), record.clusterFp + c * _l.recordWords + _l.idWords)) {
                _problems.push_back(format::names::binPath(p) + "/clusters/clusterFP: cluster " + std::to_string(c) +
                                    " is not the union of its members");
            }
            start = end;
        }
        return members;
    }

    // Each member's SMILES must be the SMILES of the entry with its id.
    void checkMemberSmiles(int p, H5::Group& clusters, const std::vector<uint64_t>& words,
                           const std::vector<std::vector<uint64_t>>& members) {
        const format::smiles::MemberSmiles memberSmiles =
            format::smiles::readMembers(clusters, members.size(), _s._filename, p);
        if (!memberSmiles.present) return;
        const format::smiles::EntrySmiles& entrySmiles = _entrySmiles[p];
        std::unordered_map<std::string, uint64_t> entryOfId;
        for (uint64_t e = 0; e * _l.recordWords < words.size(); ++e) {
            const uint64_t* record = words.data() + e * _l.recordWords;
            if (record[_l.popCountIndex] != 0) entryOfId.emplace(idOfRecord(record), e);
        }
        for (uint64_t m = 0; m < members.size(); ++m) {
            const auto it = entryOfId.find(idOfRecord(members[m].data()));
            if (it != entryOfId.end() && memberSmiles.at(m) != entrySmiles.at(it->second)) {
                _problems.push_back(format::names::binPath(p) + "/clusters/memberSmiles: member " + std::to_string(m) +
                                    " ('" + it->first + "') has other SMILES than its entry");
            }
        }
    }

    std::string idOfRecord(const uint64_t* record) const {
        bool terminated = false;
        return idOfField(reinterpret_cast<const char*>(record), _l.idBytes(), &terminated);
    }

    void checkRows() {
        const uint64_t rows = _s._molDataTable->_nrecords;
        _rowOfId.reserve(rows);
        std::vector<format::TMolData> block(std::min<uint64_t>(rows, 16384));
        std::vector<hsize_t> numbers;
        for (uint64_t r0 = 0; r0 < rows; r0 += block.size()) {
            const uint64_t count = std::min<uint64_t>(block.size(), rows - r0);
            numbers.resize(count);
            for (uint64_t j = 0; j < count; ++j) numbers[j] = r0 + j;
            _s._molDataTable->readRows(numbers, block.data());
            for (uint64_t j = 0; j < count; ++j) checkRow(r0 + j, block[j]);
        }
    }

    // A row must hold a sound, unique id and name an entry of its bin that
    // holds the same molecule and no other row names.
    void checkRow(uint64_t r, const format::TMolData& row) {
        const std::string at = "MoleculeDataTable row " + std::to_string(r);
        bool terminated = false;
        const std::string id = idOfField(row.id, sizeof(row.id), &terminated);
        if (!terminated || id.empty() || id.size() > static_cast<size_t>(_l.molIdMaxLength)) {
            _problems.push_back(at + ": the id is empty, too long or not terminated");
            return;
        }
        if (!_rowOfId.emplace(id, r).second) {
            _problems.push_back(at + ": the id '" + id + "' is also in row " + std::to_string(_rowOfId[id]));
        }
        const std::string named = at + " ('" + id + "')";
        const auto bin = _heads.find(row.popcount);
        if (bin == _heads.end()) {
            _problems.push_back(named + ": popcount " + std::to_string(row.popcount) + " has no bin");
            return;
        }
        const uint64_t k = row.fpIndex / _l.recordWords;
        const std::string entry =
            "the entry at word " + std::to_string(row.fpIndex) + " of " + format::names::binPath(row.popcount);
        if (row.fpIndex % _l.recordWords != 0 || k >= _referenced[row.popcount].size()) {
            _problems.push_back(named + ": word offset " + std::to_string(row.fpIndex) + " is no entry of " +
                                format::names::binPath(row.popcount));
            return;
        }
        std::vector<uint64_t> encoded(_l.idWords, 0);
        std::memcpy(encoded.data(), id.data(), std::min(id.size(), _l.idWords * 8));
        const uint64_t* head = bin->second.data() + k * _headSize;
        if (!std::equal(encoded.begin(), encoded.end(), head) ||
            head[_l.idWords] != static_cast<uint64_t>(row.popcount)) {
            _problems.push_back(named + ": " + entry + " holds another molecule");
            return;
        }
        if (_referenced[row.popcount][k]++ != 0)
            _problems.push_back(named + ": " + entry + " belongs to another row too");
        const auto stored = _entrySmiles.find(row.popcount);
        if (stored != _entrySmiles.end() &&
            stored->second.at(k) != std::string_view(row.smiles, strnlen(row.smiles, sizeof(row.smiles)))) {
            _problems.push_back(named + ": the SMILES store of " + format::names::binPath(row.popcount) +
                                " holds other SMILES");
        }
    }

    void checkUnreferencedEntries() {
        for (const auto& [p, head] : _heads) {
            const std::vector<uint8_t>& used = _referenced[p];
            for (size_t k = 0; k < used.size(); ++k) {
                if (!used[k] && head[k * _headSize + _l.idWords] != 0) {
                    _problems.push_back(format::names::binPath(p) + "/cfpData: the entry at word " +
                                        std::to_string(k * _l.recordWords) + " belongs to no row of MoleculeDataTable");
                }
            }
        }
    }

    void checkIdIndex() {
        H5::Group& root = *_s._root_group;
        const char* name = format::MolDataTable::mol_id_index_table_name;
        if (!root.nameExists(name)) return;
        const std::string layout = format::MolDataTable::tableLayoutProblem(&root, name, true);
        if (!layout.empty()) throw std::runtime_error(layout);
        const hsize_t n = utils::extent1D(root.openDataSet(name));
        if (n != _s._molDataTable->_nrecords) return;  // stale: ignored by every reader and replaced by the next build
        std::vector<format::TMolIdIndex> index(n);
        const size_t offsets[2] = {offsetof(format::TMolIdIndex, id), offsetof(format::TMolIdIndex, index)};
        const size_t sizes[2] = {sizeof(format::TMolIdIndex::id), sizeof(format::TMolIdIndex::index)};
        if (n > 0 &&
            H5TBread_records(root.getId(), name, 0, n, sizeof(format::TMolIdIndex), offsets, sizes, index.data()) < 0) {
            throw std::runtime_error("cannot be read");
        }
        for (hsize_t k = 0; k < n; ++k) {
            bool terminated = false;
            const std::string id = idOfField(index[k].id, sizeof(index[k].id), &terminated);
            const auto it = _rowOfId.find(id);
            if (it == _rowOfId.end() || it->second != index[k].index) {
                _problems.push_back(std::string(name) + " row " + std::to_string(k) + ": maps '" + id + "' to row " +
                                    std::to_string(index[k].index) + ", which does not hold it");
            }
        }
    }
};

std::vector<std::string> FingerprintStore::checkIntegrity() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("check the database file");
    return IntegrityCheck(*this).run();
}

}  // namespace store
