// FingerprintStore: file lifecycle, settings and appending molecules.

#include "fpstore.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace {

// Shortens a molecule id for an error message.
std::string shownId(const std::string& id) {
    return id.size() <= 80 ? "'" + id + "'" : "'" + id.substr(0, 80) + "...'";
}

std::string moleculeAt(const std::string& id, size_t position) {
    return "molecule " + shownId(id) + " (position " + std::to_string(position) + " in the batch)";
}

constexpr size_t kMaxIdBytes = sizeof(TMolData::id) - 1;
constexpr size_t kMaxSmilesBytes = sizeof(TMolData::smiles) - 1;
// Rows handed to the table per call: bounds the row buffer at about 70 MB.
constexpr size_t kRowsPerTableAppend = 65536;

}  // namespace

FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                                   std::string fp_params, std::string info, float clusterThreshold,
                                   std::string clusterMode, bool clusterParallel) {
    utils::silenceH5Errors();
    if (mode != "w" && mode != "a" && mode != "r") {
        throw std::invalid_argument("mode must be 'w', 'a' or 'r', not '" + mode + "'");
    }
    const bool writable = mode == "w" || mode == "a";
    // Checked before the file is opened: mode "w" would otherwise empty an
    // existing file and then fail.
    if (writable) InnerClusteringAgent::checkMode(clusterMode);
    _filename = filename;
    _file_mode = mode;

    if (mode == "w") {
        if (molIdMaxLength < 0) {
            throw std::invalid_argument("mol_id_max_chars must not be negative, got " + std::to_string(molIdMaxLength));
        }
        if (fpSize < 0) throw std::invalid_argument("fpSize must not be negative, got " + std::to_string(fpSize));
        _molIdMaxLength = molIdMaxLength;
        _innerClusteringThreshold = clusterThreshold;
        _fp_params = fp_params;
        _info = info;
        _molIdOffset = static_cast<size_t>((molIdMaxLength + 8) / 8);
        _fpSize = static_cast<size_t>(fpSize / 64);
        _CFPPopCountIndex = _molIdOffset + _fpSize;
        _CFPSize = _CFPPopCountIndex + 1;
    }

    _openFile(mode == "w" ? H5F_ACC_TRUNC : mode == "a" ? H5F_ACC_RDWR : H5F_ACC_RDONLY);
    _root_group = std::make_unique<H5::Group>(_file->openGroup("/"));
    _molDataTable = std::make_unique<MolDataTable>(_root_group.get(), _root_group->nameExists(MolDataTable::table_name),
                                                   _file_mode);
    if (mode != "w" && !magicNumberExists()) {
        throw std::runtime_error("The input h5 file is not created by korvane!");
    }
    if (mode == "w") {
        setMagicNumber();
        _writeRootAttributes();
    } else {
        _populateRootAttributes();
    }
    if (writable) _innerClusteringAgent = std::make_unique<InnerClusteringAgent>(this, clusterMode, clusterParallel);
}

void FingerprintStore::_openFile(int flag) {
    if (flag != H5F_ACC_TRUNC) {
        if (::access(_filename.c_str(), F_OK) != 0) {
            throw std::runtime_error("cannot open database file '" + _filename + "': no such file");
        }
        if (H5Fis_hdf5(_filename.c_str()) <= 0) {
            throw std::runtime_error("cannot open database file '" + _filename + "': not an HDF5 file");
        }
    }
    try {
        _file = std::make_unique<H5::H5File>(_filename, static_cast<unsigned>(flag));
    } catch (const H5::Exception& e) {
        const std::string action = flag == H5F_ACC_TRUNC ? "create" : "open";
        throw std::runtime_error("cannot " + action + " database file '" + _filename + "' in mode '" + _file_mode +
                                 "': " + utils::describeH5Exception(e));
    }
}

FingerprintStore::~FingerprintStore() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; close() only releases handles.
    }
    _innerClusteringAgent.reset();
    _molDataTable.reset();
    freeMemory();
}

void FingerprintStore::close() {
    _popCountToClustersGroupMap.clear();
    _popCountToGroupMap.clear();
    _popCountBinsGroup.reset();
    _root_group.reset();
    if (!_file) return;
    // Anything still open in the file keeps it open; close it so that the file
    // really is closed (and unlocked) when this returns.
    const unsigned types = H5F_OBJ_DATASET | H5F_OBJ_GROUP | H5F_OBJ_DATATYPE | H5F_OBJ_ATTR;
    const ssize_t open = H5Fget_obj_count(_file->getId(), types);
    if (open > 0) {
        std::vector<hid_t> ids(static_cast<size_t>(open));
        const ssize_t got = H5Fget_obj_ids(_file->getId(), types, ids.size(), ids.data());
        for (ssize_t i = 0; i < got; ++i) {
            switch (H5Iget_type(ids[i])) {
                case H5I_GROUP: H5Gclose(ids[i]); break;
                case H5I_DATASET: H5Dclose(ids[i]); break;
                case H5I_DATATYPE: H5Tclose(ids[i]); break;
                case H5I_ATTR: H5Aclose(ids[i]); break;
                default: break;
            }
        }
    }
    _file->close();
    _file.reset();
}

void FingerprintStore::_requireOpen(const char* what) const {
    utils::silenceH5Errors();
    if (!_file) {
        throw std::runtime_error(std::string("the store is closed: cannot ") + what + " (database file '" +
                                 _filename + "')");
    }
}

void FingerprintStore::_requireWritable(const char* what) const {
    _requireOpen(what);
    if (_file_mode != "w" && _file_mode != "a") {
        throw std::runtime_error(std::string("cannot ") + what + ": database file '" + _filename +
                                 "' is opened read-only (mode '" + _file_mode + "')");
    }
}

bool FingerprintStore::magicNumberExists() {
    _requireOpen("read the magic number");
    const std::string value = utils::get_string_attribute(_root_group.get(), MagicFingerPrintNumberKey);
    return value != "not-found" && value == MagicFingerPrintNumberValue;
}

bool FingerprintStore::setMagicNumber() {
    _requireOpen("set the magic number");
    return utils::set_string_attribute(_root_group.get(), MagicFingerPrintNumberKey, MagicFingerPrintNumberValue);
}

bool FingerprintStore::setInfo(std::string info) {
    _requireOpen("set the info text");
    if (_file_mode != "w" && _file_mode != "a") {
        std::cerr << "Warning: Cannot set info attribute in read-only mode!" << std::endl;
        return false;
    }
    _info = info;
    return utils::set_string_attribute(_root_group.get(), "info", _info);
}

bool FingerprintStore::_writeRootAttributes() {
    H5::Group* root = _root_group.get();
    utils::set_scaler_attribute<int>(root, "molIdMaxLength", H5::PredType::NATIVE_INT, _molIdMaxLength);
    utils::set_scaler_attribute<unsigned long>(root, "fpSize", H5::PredType::NATIVE_INT, _fpSize);
    utils::set_scaler_attribute<unsigned long>(root, "CFPSize", H5::PredType::NATIVE_INT, _CFPSize);
    utils::set_scaler_attribute<unsigned long>(root, "CFPPopCountIndex", H5::PredType::NATIVE_INT, _CFPPopCountIndex);
    utils::set_scaler_attribute<unsigned long>(root, "molIdOffset", H5::PredType::NATIVE_INT, _molIdOffset);
    utils::set_scaler_attribute<float>(root, "innerClusteringThreshold", H5::PredType::NATIVE_FLOAT,
                                       _innerClusteringThreshold);
    utils::set_string_attribute(root, "fp_params", _fp_params);
    utils::set_string_attribute(root, "info", _info);
    return true;
}

bool FingerprintStore::_populateRootAttributes() {
    H5::Group* root = _root_group.get();
    if (_popCountBins.empty() && root->nameExists(_popCountDatasetName)) {
        utils::readDataSetFromH5<int>(root, _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins);
    }
    // Sizes are stored as 32-bit integers; a negative value is a damaged file.
    auto readSize = [root](const char* name) -> size_t {
        const int v = utils::get_scaler_attribute<int>(root, name);
        return v < 0 ? 0 : static_cast<size_t>(v);
    };
    _molIdMaxLength = utils::get_scaler_attribute<int>(root, "molIdMaxLength");
    _fpSize = readSize("fpSize");
    _CFPSize = readSize("CFPSize");
    _CFPPopCountIndex = readSize("CFPPopCountIndex");
    _molIdOffset = readSize("molIdOffset");
    _innerClusteringThreshold = utils::get_scaler_attribute<float>(root, "innerClusteringThreshold");
    _fp_params = utils::get_string_attribute(root, "fp_params");
    _info = utils::get_string_attribute(root, "info");
    return true;
}

void FingerprintStore::buildMolIdToIndexMap() {
    _requireOpen("build the molecule-id index");
    _molDataTable->buildMolIdToIndexMap();
}

void FingerprintStore::buildMolIdIndexTable() {
    _requireOpen("build the molecule-id index table");
    _molDataTable->buildMolIdToIndexMap();
}

std::string FingerprintStore::getSmilesFromID(std::string id) {
    _requireOpen("look up a SMILES");
    TMolData molData;
    if (!_molDataTable->getMolDataFromId(id, &molData)) return "";
    return std::string(molData.smiles, strnlen(molData.smiles, sizeof(molData.smiles)));
}

void FingerprintStore::AppendFingerprints(const std::vector<FingerprintTriple>& fingerprints) {
    _requireWritable("append fingerprints");
    if (fingerprints.empty()) {
        std::cerr << "Warning: No fingerprints to append!" << std::endl;
        return;
    }
    const EncodedBatch batch = _buildSortedMolFpData(fingerprints);
    _saveFpMolData(fingerprints, batch, batch.sorted);
}

FingerprintStore::EncodedBatch FingerprintStore::_buildSortedMolFpData(
    const std::vector<FingerprintTriple>& fingerprints) const {
    const size_t n = fingerprints.size();
    if (n > UINT32_MAX) throw std::invalid_argument("a batch holds at most 2^32 - 1 molecules");
    EncodedBatch batch;
    batch.cfps.resize(n * _CFPSize);
    for (size_t i = 0; i < n; ++i) {
        const std::string& id = std::get<0>(fingerprints[i]);
        const std::string& text = std::get<1>(fingerprints[i]);
        const std::string& smiles = std::get<2>(fingerprints[i]);
        if (id.size() > kMaxIdBytes) {
            throw std::invalid_argument(moleculeAt(id, i) + ": the id has " + std::to_string(id.size()) +
                                        " bytes; ids must be shorter than 64 bytes");
        }
        if (smiles.size() > kMaxSmilesBytes) {
            throw std::invalid_argument(moleculeAt(id, i) + ": the SMILES has " + std::to_string(smiles.size()) +
                                        " bytes; SMILES must be shorter than 1024 bytes");
        }
        try {
            utils::BitStrToCompactFPArray(text, id, batch.cfps.data() + i * _CFPSize, static_cast<int>(_molIdOffset),
                                          static_cast<int>(_CFPSize));
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            throw std::invalid_argument(
                moleculeAt(id, i) + ": " +
                (what == "stoull" ? "the fingerprint text is not a text of '0' and '1' characters (stoull)" : what));
        }
    }
    // Counting sort by popcount: linear, and keeps input order within a bin.
    const size_t maxPopcount = _fpSize * 64;
    std::vector<uint32_t> start(maxPopcount + 2, 0);
    for (size_t i = 0; i < n; ++i) ++start[batch.cfps[i * _CFPSize + _CFPPopCountIndex] + 1];
    for (size_t p = 1; p < start.size(); ++p) start[p] += start[p - 1];
    batch.sorted.resize(n);
    for (size_t i = 0; i < n; ++i) {
        batch.sorted[start[batch.cfps[i * _CFPSize + _CFPPopCountIndex]]++] = static_cast<uint32_t>(i);
    }
    return batch;
}

void FingerprintStore::_saveFpMolData(const std::vector<FingerprintTriple>& fingerprints, const EncodedBatch& batch,
                                      const std::vector<uint32_t>& positions) {
    if (positions.empty()) return;
    auto popcountAt = [&](uint32_t pos) {
        return static_cast<int>(batch.cfps[static_cast<size_t>(pos) * _CFPSize + _CFPPopCountIndex]);
    };
    std::vector<hsize_t> fpIndex(positions.size());
    std::vector<int> localPopCountBins;
    std::vector<uint64_t> run;
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group.get(), _popCountBinsGroupName));

    for (size_t begin = 0; begin < positions.size();) {
        const int popcount = popcountAt(positions[begin]);
        size_t end = begin;
        while (end < positions.size() && popcountAt(positions[end]) == popcount) ++end;

        std::unique_ptr<H5::Group> bin(utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(popcount)));
        hsize_t index = utils::sizeOfFingerPrintDatasetInH5(bin.get(), "cfpData");
        run.resize((end - begin) * _CFPSize);
        for (size_t k = begin; k < end; ++k) {
            std::copy_n(batch.cfps.data() + static_cast<size_t>(positions[k]) * _CFPSize, _CFPSize,
                        run.data() + (k - begin) * _CFPSize);
            fpIndex[k] = index;
            index += _CFPSize;
        }
        utils::appendFingerPrintDatasetToH5(bin.get(), "cfpData", run.data(), run.size(), _CFPSize);
        // The bin's clusters no longer cover all its entries: it needs clustering again.
        if (bin->attrExists("innerClusteringThreshold")) bin->removeAttr("innerClusteringThreshold");
        localPopCountBins.push_back(popcount);
        begin = end;
    }

    for (int p : localPopCountBins) {
        if (std::find(_popCountBins.begin(), _popCountBins.end(), p) == _popCountBins.end()) _popCountBins.push_back(p);
    }
    std::sort(_popCountBins.begin(), _popCountBins.end());
    _writePopCountArray();

    std::vector<TMolData> rows(std::min(positions.size(), kRowsPerTableAppend));
    for (size_t begin = 0; begin < positions.size(); begin += rows.size()) {
        const size_t count = std::min(rows.size(), positions.size() - begin);
        for (size_t k = 0; k < count; ++k) {
            const FingerprintTriple& t = fingerprints[positions[begin + k]];
            TMolData& row = rows[k];
            row = TMolData();
            const std::string& id = std::get<0>(t);
            const std::string& smiles = std::get<2>(t);
            std::memcpy(row.id, id.data(), id.size());
            std::memcpy(row.smiles, smiles.data(), smiles.size());
            row.popcount = popcountAt(positions[begin + k]);
            row.fpIndex = fpIndex[begin + k];
        }
        if (!_molDataTable->append(rows.data(), static_cast<int>(count))) {
            throw std::runtime_error("cannot append rows to the molecule data table of '" + _filename + "'");
        }
    }
}

void FingerprintStore::_writePopCountArray() {
    utils::addDataSetToH5(_root_group.get(), _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins.data(),
                          {static_cast<unsigned long>(_popCountBins.size())});
}

void FingerprintStore::freeMemory() {
    if (_fp_inner_clusters_by_popcount == nullptr) return;
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        utils::free_dt_inner_clusters_fingerprints(_fp_inner_clusters_by_popcount[i]);
    }
    delete[] _fp_inner_clusters_by_popcount;
    _fp_inner_clusters_by_popcount = nullptr;
}
