#pragma once
// Shared plain records and the free helpers of namespace utils: the
// fingerprint codec (utils.cpp) and the HDF5 access layer (h5_utils.cpp).
//
// Units: every size, offset or index into a fingerprint dataset or array is
// counted in 64-bit words, never in bytes or compact fingerprints; a compact
// fingerprint of CFPSize words at position k starts at word k * CFPSize.

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// Releases memory that came from malloc / calloc / realloc.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

namespace utils {

// One popcount bin in memory: its clusters and, when loaded, their members.
// clusterFp holds num_clusters compact fingerprints whose word 0 is the end
// offset (in words) of the cluster's members in fp. Both arrays come from
// malloc and are released with free by the record's owner.
struct dt_inner_clusters_fingerprints {
    int popCount = 0;
    unsigned long num_clusters = 0;
    uint64_t* clusterFp = nullptr;
    unsigned long num_fps = 0;
    uint64_t* fp = nullptr;
};

// One molecule of a batch being appended or updated. fp is a malloc'ed compact
// fingerprint of CFPSize words; copies of the record share it, and the
// function that built the batch frees it once.
struct dt_mol_fp_data {
    int popCount = 0;
    uint64_t* fp = nullptr;
    char mol_id[64] = {};
    char smiles[1024] = {};
};

// Serialises use of the HDF5 library across threads: the C++ and high-level
// interfaces are not thread-safe, and several engines or stores may run with
// the Python interpreter lock released. Recursive, so that an operation can
// call another that takes it too.
std::recursive_mutex& h5Mutex();

// ------------------------------------------------------------- messages ----

// The core's progress lines (standard output) and warnings (standard error).
enum class MessageStream { Out, Err };

// Receives one line, without its newline. Called on the thread that emits the
// line, possibly with HDF5's lock held: a sink must not call back into the
// store or the engine, and must be safe to call from any thread.
using MessageSink = void (*)(MessageStream stream, const std::string& line);

// Installs the receiver of every line the core emits; nullptr (the default)
// prints each line to std::cout or std::cerr and flushes it.
void setMessageSink(MessageSink sink);

// Emits one line to the installed sink, or prints it.
void emitLine(MessageStream stream, const std::string& line);

// Prints one line to std::cout or std::cerr and flushes it.
void printLine(MessageStream stream, const std::string& line);

// ---------------------------------------------------------------- codec ----

// Encodes a fingerprint text of '0'/'1' characters and a molecule id into the
// caller's array of total_size words (store layout): id bytes in words
// [0, id_offset), fingerprint chunks of 64 characters from word id_offset on,
// popcount in word total_size - 1. A last chunk shorter than 64 characters is
// read as a binary number aligned to bit 0.
// Throws std::invalid_argument, with the array untouched, when the text has
// more characters than the (total_size - id_offset - 1) fingerprint words
// hold or holds a character other than '0' and '1' (naming it and its index).
void BitStrToCompactFPArray(const std::string& bit_string, std::string mol_id, uint64_t* cfp_arr, int id_offset,
                            int total_size);

// The molecule id of a store-layout compact fingerprint: the bytes before the
// first zero byte among its first max_mol_id_size + 1 bytes (all of them when
// there is none). Reads nothing beyond those bytes.
std::string getMolIdFromCompactFPArray(const uint64_t* cfp_arr, int max_mol_id_size);

// Python-side layout: L / 64 + 1 words for a text of L characters, no id
// words, the popcount in the last word (over a short last chunk, if any).
// Throws std::invalid_argument("stoull") for a chunk without a leading digit.
std::vector<uint64_t> getCompactFingerPrintArray(const std::string& bit_string);

// Common set bits of two word vectors; -1 for unequal lengths or a length
// that is not a multiple of 8 words.
int bitwiseAndPopcount(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// Monotonic clock in milliseconds from an arbitrary fixed point; 0.0 on failure.
double get_posix_clock_time();

// Frees the clusterFp and fp arrays of a record (either may be null).
void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& inner_clusters_fingerprints);

// ------------------------------------------------------------------ HDF5 ----

// Turns off HDF5's automatic printing of its error stack on the calling
// thread (the setting is per thread in a thread-safe build). Cheap after the
// first call on a thread.
void silenceH5Errors();

// A readable text for an HDF5 C++ exception: the failing function and the
// library's detail message.
std::string describeH5Exception(const H5::Exception& e);

// Damaged files. "damaged database file '<file>': " for the file of an
// HDF5 object; throwDamaged adds the object's path and `what` and throws
// std::runtime_error.
std::string damagedFileText(hid_t object);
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
void writeWordsAt(H5::DataSet& dataset, hsize_t index, hsize_t count, const uint64_t* data);
bool updateFingerprintAtIndex(H5::Group* group, std::string setName, hsize_t index, hsize_t CFPSize,
                              const uint64_t* cfp);

// ------------------------------------------------------ crash safety ----
//
// Database files are opened through a journaling file driver: every byte that
// an operation overwrites is first copied to "<file>-journal", so that a
// process killed at any moment leaves the file as it was at the last commit.
// The next open for writing restores that state; an open for reading refuses
// the file while the journal is there.

// Makes fapl open files through the journaling driver.
void useJournaledDriver(H5::FileAccPropList& fapl);

// Why the driver refused the last open on this thread ("" when it did not):
// "interrupted:<operation>" when an undo journal is waiting to be rolled
// back, or a description of the failure (lock held elsewhere, ...).
std::string lastOpenRefusal();

// The undo journal's path for a database file.
std::string journalPathOf(const std::string& filename);

// Names the operation that the next writes belong to (recorded in the journal
// so that a reader of an interrupted file can name it).
void beginFileOperation(H5::H5File& file, const std::string& operation);
// Flushes HDF5's caches to the file and drops the journal: from here on the
// operation's writes survive a kill. Throws std::runtime_error when the flush fails.
void commitFileOperation(H5::H5File& file);
// Marks the running operation as failed when it has changed anything (its
// changes still in HDF5's caches are flushed into the journaled file first);
// closing the file then rolls it back. Returns whether it had changed anything.
bool failFileOperation(H5::H5File& file);

}  // namespace utils
