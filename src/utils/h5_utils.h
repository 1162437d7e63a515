#pragma once
// The HDF5 helpers: groups, scalar and string attributes, whole 1-D datasets,
// the extendible fingerprint datasets, the process-wide HDF5 lock and the
// texts of HDF5 failures and damaged files.
//
// Units: every size, offset or index into a fingerprint dataset is counted in
// 64-bit words. Every object a helper opens is closed before it returns;
// groups returned to the caller are the caller's to delete.

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace utils {

// Serialises use of the HDF5 library across threads: the C++ and high-level
// interfaces are not thread-safe, and several engines or stores may run with
// the Python interpreter lock released. Recursive, so that an operation can
// call another that takes it too.
std::recursive_mutex& h5Mutex();

// Turns off HDF5's automatic printing of its error stack on the calling
// thread (the setting is per thread in a thread-safe build). Cheap after the
// first call on a thread.
void silenceH5Errors();

// A readable text for an HDF5 C++ exception: the failing function and the
// library's detail message.
std::string describeH5Exception(const H5::Exception& e);

// Damaged files: the name of the file of an HDF5 object ("?" when HDF5
// cannot tell); throwDamaged throws base::DamagedFileError for it, with the
// object's path and `what`.
std::string fileNameOf(hid_t object);
[[noreturn]] void throwDamaged(hid_t object, const std::string& what);
// The extent of a one-dimensional dataset; any other rank is damage.
hsize_t extent1D(const H5::DataSet& dataset);
// The same for a dataset of compact fingerprint words, whose elements must
// be unsigned 64-bit integers.
hsize_t checkedWordDataset(const H5::DataSet& dataset);

// length random characters from [0-9A-Za-z], drawn with rand().
std::string randomString(size_t length);

// The group `name` in parentGroup, created if absent. The caller deletes it.
H5::Group* createOrOpenGroup(H5::Group* parentGroup, const std::string& name);

// A new, empty group `name`; an existing link of that name is unlinked first
// (or moved aside to name + "_toBeRemove_" + 8 random characters when the
// unlink fails). The caller deletes the result.
H5::Group* removeAndOpenGroup(H5::Group* parentGroup, const std::string& name);

// Scalar attribute `name` stored with type dtype (replacing any attribute of
// that name). Returns true.
template <typename T>
bool set_scaler_attribute(H5::Group* group, const std::string& name, H5::PredType dtype, T value);

// Value of scalar attribute `name` read as T, or 0 when absent.
template <typename T>
T get_scaler_attribute(H5::Group* group, const std::string& name);

// Variable-length string attribute; set replaces, get returns "not-found"
// when absent.
bool set_string_attribute(H5::Group* group, std::string name, std::string value);
std::string get_string_attribute(H5::Group* group, std::string name);

// Writes dims[0] elements of dtype from data as a fixed-size, contiguous 1-D
// dataset, replacing any dataset of that name.
void addDataSetToH5(H5::Group* group, std::string setName, H5::PredType dtype, const void* data,
                    std::vector<unsigned long> dims);

// Reads a whole 1-D dataset into output (resized to its extent). Returns
// false, output untouched, when it does not exist.
template <typename T>
bool readDataSetFromH5(H5::Group* group, std::string setName, H5::PredType dtype, std::vector<T>& output);

// Creates an extendible fingerprint dataset of `size` words (chunks of
// CFPSize * 1000 words, undefined fill value) unless the name exists.
void createEmptyFpDataset(H5::Group* group, std::string setName, hsize_t size, hsize_t CFPSize);

// Appends `size` words from cfp to the fingerprint dataset, creating it
// (chunks of CFPSize * 1000 words) when absent.
void appendFingerPrintDatasetToH5(H5::Group* group, std::string setName, const uint64_t* cfp, hsize_t size,
                                  hsize_t CFPSize);

// Extent in words of a fingerprint dataset, 0 when it does not exist.
hsize_t sizeOfFingerPrintDatasetInH5(H5::Group* group, std::string setName);

// Reads / writes CFPSize words at word `index`. Return false (nothing done)
// when the dataset does not exist; a selection outside the extent throws.
bool getFingerprintFromIndex(H5::Group* group, std::string setName, hsize_t index, hsize_t CFPSize, uint64_t* cfp);

// The same on a dataset the caller keeps open, so that its chunk cache serves
// neighbouring entries: reads / writes `count` words at word `index`.
void readWordsAt(H5::DataSet& dataset, hsize_t index, hsize_t count, uint64_t* out);
// Every word of the word dataset `name` of group (checked to be one).
std::vector<uint64_t> readAllWords(H5::Group& group, const std::string& name);
void writeWordsAt(H5::DataSet& dataset, hsize_t index, hsize_t count, const uint64_t* data);
bool updateFingerprintAtIndex(H5::Group* group, std::string setName, hsize_t index, hsize_t CFPSize,
                              const uint64_t* cfp);

// ---------------------------------------------- extendible 1-D datasets ----
//
// Plain extendible datasets of unsigned 8- or 64-bit elements, for the data
// kept beside the fingerprints (the SMILES store): counts and offsets are in
// elements of the dataset.

// Creates `name` empty, chunked by `chunk` elements, and compressed with
// shuffle + deflate when `compress` (filters every HDF5 reader has).
H5::DataSet createExtendible(H5::Group& group, const std::string& name, const H5::PredType& type, hsize_t chunk,
                             bool compress);
// The extent of a 1-D dataset whose elements must be unsigned integers of
// `bytes` bytes; anything else is damage.
hsize_t checkedElements(const H5::DataSet& dataset, size_t bytes);
// Appends `count` elements of `type` (8 or 64 bits, unsigned) from `data`;
// returns the offset of the first.
hsize_t appendElements(H5::DataSet& dataset, const H5::PredType& type, const void* data, hsize_t count);
// Reads / writes `count` elements at element `index`; a selection outside the
// extent throws.
void readElements(H5::DataSet& dataset, const H5::PredType& type, hsize_t index, hsize_t count, void* out);
void writeElements(H5::DataSet& dataset, const H5::PredType& type, hsize_t index, hsize_t count, const void* data);

}  // namespace utils
