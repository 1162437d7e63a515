// HDF5 access layer: groups, attributes, whole 1-D datasets and the
// extendible fingerprint datasets. Every object opened here is closed before
// return (the C++ API objects close their ids in their destructors); groups
// returned to the caller are owned by the caller.

#include "utils/h5_utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/errors.h"
#include "base/messages.h"

namespace utils {

namespace {

// The 62 characters that randomString picks from. They are letters and digits only, so a generated
// suffix never adds a '/', which HDF5 would read as a path separator.
const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Unlinks `name` from group; when the unlink fails, moves the link aside to
// name + suffix + 8 random characters so that the name is free again.
void unlinkOrMoveAside(H5::Group* group, const std::string& name, const std::string& suffix) {
    // A missing name counts as success, so callers can call this without testing first. After a
    // normal return the name is free and can be created again.
    if (!group->nameExists(name)) return;
    try {
        group->unlink(name);
    } catch (const H5::GroupIException&) {
        base::emitLine(base::MessageStream::Err, "Failed to unlink " + name + ". moving it to new random location.");
        // Only the link is renamed here, so the old data stays reachable under the new name. With
        // suffix "_toBeRemove_", a link "x" becomes "x_toBeRemove_" plus 8 characters. An
        // exception from this call reaches the caller, because nothing catches it here.
        group->moveLink(name, name + suffix + randomString(8));
    }
}

// Chunk sizes count elements, here 64-bit words. A chunk holds 1000 whole fingerprints, so none
// straddles a chunk boundary: with CFPSize 10 a chunk is 10,000 words, or 80,000 bytes. CFPSize
// must be above zero, since HDF5 rejects a zero chunk dimension.
H5::DSetCreatPropList fingerprintChunking(hsize_t CFPSize) {
    H5::DSetCreatPropList props;
    const hsize_t chunk[1] = {CFPSize * 1000};
    props.setChunk(1, chunk);
    return props;
}

}  // namespace

// Works for any object id that belongs to a file. Without a name the result is "?", so an error
// message can still be built.
std::string fileNameOf(hid_t object) {
    std::string file = "?";
    const ssize_t n = H5Fget_name(object, nullptr, 0);
    if (n > 0) {
        // The first call returned the length without the terminator. The buffer gets one byte more
        // because HDF5 writes a closing zero, and the resize below drops that byte again.
        file.assign(static_cast<size_t>(n) + 1, '\0');
        H5Fget_name(object, &file[0], file.size());
        file.resize(static_cast<size_t>(n));
    }
    return file;
}

// Never returns normally: callers put their checks in front of it and carry on as if the check had
// passed. The message starts with the object's path inside the file when HDF5 knows one, and
// leaves it out for an unnamed object.
void throwDamaged(hid_t object, const std::string& what) {
    std::string path;
    const ssize_t n = H5Iget_name(object, nullptr, 0);
    if (n > 0) {
        path.assign(static_cast<size_t>(n) + 1, '\0');
        H5Iget_name(object, &path[0], path.size());
        path.resize(static_cast<size_t>(n));
    }
    throw base::DamagedFileError(fileNameOf(object), (path.empty() ? "" : path + ": ") + what);
}

hsize_t extent1D(const H5::DataSet& dataset) {
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    // This test has to come before getSimpleExtentDims, which writes one value per dimension: a
    // dataset of rank 2 would write past the one-element array below. A scalar dataset has rank 0
    // and is refused too.
    if (rank != 1 || space.getSimpleExtentType() != H5S_SIMPLE) {
        throwDamaged(dataset.getId(), "has rank " + std::to_string(rank) + ", expected a one-dimensional dataset");
    }
    hsize_t extent[1] = {0};
    space.getSimpleExtentDims(extent);
    return extent[0];
}

namespace {

// An extent beyond what the file's size can hold is damage, and would size an
// allocation: a byte of the file holds at most one byte of data, or about
// 1,032 through deflate.
// A chunked dataset is checked in read-only files only: a writer's new
// chunks may still sit in HDF5's chunk cache, without space in the file yet
// (contiguous datasets get their space when they are written).
void checkFitsTheFile(const H5::DataSet& dataset, hsize_t extent, size_t elementSize) {
    // H5Iget_file_id hands out a new reference to the file, which must be given back with H5Fclose
    // below. A leaked reference would keep the file open after its owner closed it.
    const hid_t file = H5Iget_file_id(dataset.getId());
    if (file < 0) return;
    unsigned intent = H5F_ACC_RDWR;
    hsize_t fileSize = 0;
    const bool known = H5Fget_intent(file, &intent) >= 0 && H5Fget_filesize(file, &fileSize) >= 0;
    H5Fclose(file);
    // When HDF5 cannot tell the intent or the size, the check is skipped rather than reported as
    // damage. The zero test also protects the divisions below.
    if (!known || elementSize == 0) return;
    if ((intent & H5F_ACC_RDWR) && dataset.getCreatePlist().getLayout() == H5D_CHUNKED) return;
    // Dividing the file size instead of multiplying the extent avoids overflow for a huge claimed
    // extent. In a file of 1000 bytes, up to 125 words of 8 bytes pass here without a look at the
    // filters.
    if (extent <= fileSize / elementSize) return;
    // Deflate shrinks data at most about 1,032 times. (The creation property
    // list is looked at only here: copying it costs more than a small read.)
    const hsize_t ratio = dataset.getCreatePlist().getNfilters() > 0 ? 1032 : 1;
    // Any filter at all grants the deflate ratio. For the same 1000 bytes and 8-byte words, a
    // filtered dataset is refused from 130,032 elements on (130,032 / 1032 = 126, above 125), an
    // unfiltered one from 126 on.
    if (extent / ratio > fileSize / elementSize) {
        throwDamaged(dataset.getId(), "claims " + std::to_string(extent) + " elements in a file of " +
                                          std::to_string(fileSize) + " bytes");
    }
}

}  // namespace

// Returns the length in words once type, rank and size have passed. Byte order is not tested,
// because HDF5 converts to the native order on reading. The class test comes first, since a sign
// exists only for integer types.
hsize_t checkedWordDataset(const H5::DataSet& dataset) {
    const H5::DataType type = dataset.getDataType();
    if (type.getClass() != H5T_INTEGER || type.getSize() != 8 || H5Tget_sign(type.getId()) != H5T_SGN_NONE) {
        throwDamaged(dataset.getId(), "has another element type than unsigned 64-bit integers");
    }
    const hsize_t extent = extent1D(dataset);
    checkFitsTheFile(dataset, extent, 8);
    return extent;
}

// Recursive, so a function that holds the lock can call another one that takes it as well. No
// function in this file locks it; callers have to hold it around their HDF5 work. The static is
// created on first use, which C++11 makes thread-safe.
std::recursive_mutex& h5Mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// The flag is per thread because a thread-safe HDF5 build keeps its error printing setting per
// thread. Each thread that uses HDF5 has to call this once itself; further calls cost only the
// test.
void silenceH5Errors() {
    thread_local bool silenced = false;
    if (!silenced) {
        H5::Exception::dontPrint();
        silenced = true;
    }
}

namespace {

// Collects the description of the innermost error of the thread's HDF5 error
// stack: the library's own reason ("unable to lock file", ...).
herr_t innermostError(unsigned n, const H5E_error2_t* err, void* data) {
    // The upward walk starts at the innermost entry, so n == 0 is where the failure arose.
    // Returning 0 lets the walk go on, and the outer entries are ignored.
    if (n == 0 && err->desc != nullptr) *static_cast<std::string*>(data) = err->desc;
    return 0;
}

}  // namespace

std::string describeH5Exception(const H5::Exception& e) {
    const std::string func = e.getFuncName();
    std::string text =
        func.empty() ? "HDF5 error: " + e.getDetailMsg() : "HDF5 error in " + func + ": " + e.getDetailMsg();
    // The thread's error stack still describes this failure when no library
    // call has run since it was thrown (every call clears the stack first).
    std::string reason;
    // If the stack is empty, the reason stays empty and the text ends after the exception's own
    // message.
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, innermostError, &reason);
    if (!reason.empty()) text += " (" + reason + ")";
    return text;
}

std::string randomString(size_t length) {
    std::string s(length, '0');
    // The modulus 62 equals the number of characters in kAlphabet without its closing zero, so the
    // two must change together.
    for (size_t i = 0; i < length; ++i) s[i] = kAlphabet[std::rand() % 62];
    return s;
}

// The result is a heap object that the caller deletes, which also closes the group. An existing
// group is opened with its contents kept, unlike in removeAndOpenGroup.
H5::Group* createOrOpenGroup(H5::Group* parentGroup, const std::string& name) {
    if (parentGroup->nameExists(name)) return new H5::Group(parentGroup->openGroup(name));
    return new H5::Group(parentGroup->createGroup(name));
}

// The returned group is always new and empty. Whatever was stored under the name before, a dataset
// included, is unlinked or moved aside.
H5::Group* removeAndOpenGroup(H5::Group* parentGroup, const std::string& name) {
    unlinkOrMoveAside(parentGroup, name, "_toBeRemove_");
    return new H5::Group(parentGroup->createGroup(name));
}

template <typename T>
bool set_scaler_attribute(H5::Group* group, const std::string& name, H5::PredType dtype, T value) {
    // An attribute's type is fixed when it is created, and creating an existing name fails, so the
    // old one is removed first. This also lets a value change its type between two calls.
    if (group->attrExists(name)) group->removeAttr(name);
    // Convert to the stored type first: HDF5 would otherwise reinterpret the
    // bytes of a wider value.
    H5::DataSpace scalar(H5S_SCALAR);
    // dtype serves as both the stored type and the memory type, so HDF5 converts nothing. The
    // casts below do that work: an int 3 with NATIVE_FLOAT is stored as 3.0f, a float 2.7 with
    // NATIVE_INT as 2.
    H5::Attribute attr = group->createAttribute(name, dtype, scalar);
    if (dtype == H5::PredType::NATIVE_FLOAT) {
        const float v = static_cast<float>(value);
        attr.write(dtype, &v);
    } else if (dtype == H5::PredType::NATIVE_DOUBLE) {
        const double v = static_cast<double>(value);
        attr.write(dtype, &v);
    } else if (dtype == H5::PredType::NATIVE_INT) {
        const int v = static_cast<int>(value);
        attr.write(dtype, &v);
    } else {
        // No conversion happens in this branch: the bytes of value are written as they are. T must
        // therefore have the same size and representation as dtype, as unsigned long has with
        // NATIVE_ULONG.
        attr.write(dtype, &value);
    }
    return true;
}

// Declared without a body on purpose of the specializations below: using another T compiles but
// fails at link time until a specialization is added.
template <typename T>
H5::PredType nativeTypeOf();
template <>
H5::PredType nativeTypeOf<int>() {
    return H5::PredType::NATIVE_INT;
}
template <>
H5::PredType nativeTypeOf<float>() {
    return H5::PredType::NATIVE_FLOAT;
}

// An attribute read as one value must hold one value of the expected class:
// reading an array attribute into one variable would write past it.
void checkSingleValue(H5::Group* group, H5::Attribute& attr, const std::string& name, H5T_class_t expected,
                      const char* kind) {
    const H5::DataSpace space = attr.getSpace();
    // An empty attribute, with 0 values, is refused here as well.
    if (space.getSimpleExtentNpoints() != 1) {
        throwDamaged(group->getId(), "attribute '" + name + "' holds " +
                                         std::to_string(space.getSimpleExtentNpoints()) + " values, expected one");
    }
    const H5T_class_t cls = attr.getTypeClass();
    // Integer and floating-point attributes stand in for each other, because HDF5 converts between
    // them on reading. A stored 2.7 read as int gives 2. A string is never accepted as a number,
    // nor a number as a string.
    const bool numeric = expected != H5T_STRING && (cls == H5T_INTEGER || cls == H5T_FLOAT);
    if (cls != expected && !numeric) {
        throwDamaged(group->getId(), "attribute '" + name + "' is not " + kind);
    }
}

template <typename T>
T get_scaler_attribute(H5::Group* group, const std::string& name) {
    // A missing attribute reads as 0, the same as a stored 0. Callers that must tell them apart
    // have to test attrExists themselves.
    if (!group->attrExists(name)) return T(0);
    H5::Attribute attr = group->openAttribute(name);
    checkSingleValue(group, attr, name, H5T_INTEGER, "a number");
    T value = T(0);
    attr.read(nativeTypeOf<T>(), &value);
    return value;
}

// The template bodies live in this file, so other files can link only against the types listed
// here. A new type needs its own line, and for reading also a nativeTypeOf specialization.
template bool set_scaler_attribute<int>(H5::Group*, const std::string&, H5::PredType, int);
template bool set_scaler_attribute<float>(H5::Group*, const std::string&, H5::PredType, float);
template bool set_scaler_attribute<unsigned long>(H5::Group*, const std::string&, H5::PredType, unsigned long);
template int get_scaler_attribute<int>(H5::Group*, const std::string&);
template float get_scaler_attribute<float>(H5::Group*, const std::string&);

// Stored with variable length, so a new value may be longer or shorter than the one it replaces.
bool set_string_attribute(H5::Group* group, std::string name, std::string value) {
    if (group->attrExists(name)) group->removeAttr(name);
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    H5::DataSpace scalar(H5S_SCALAR);
    H5::Attribute attr = group->createAttribute(name, type, scalar);
    attr.write(type, value);
    return true;
}

// A missing attribute gives the text "not-found" instead of an exception, so callers compare
// against that exact text. The string type is taken from the attribute itself, which makes
// fixed-length strings readable too.
std::string get_string_attribute(H5::Group* group, std::string name) {
    if (!group->attrExists(name)) return "not-found";
    H5::Attribute attr = group->openAttribute(name);
    checkSingleValue(group, attr, name, H5T_STRING, "a string");
    H5::StrType type = attr.getStrType();
    std::string value;
    attr.read(type, value);
    return value;
}

// Replaces any dataset of that name. Only dims[0] is used, so the result is one-dimensional with a
// fixed size. For a length of 0 the dataset is created but data is not read.
void addDataSetToH5(H5::Group* group, std::string setName, H5::PredType dtype, const void* data,
                    std::vector<unsigned long> dims) {
    unlinkOrMoveAside(group, setName, "_toBeRemove_-");
    const hsize_t extent[1] = {static_cast<hsize_t>(dims.at(0))};
    H5::DataSpace space(1, extent);
    H5::DataSet dataset = group->createDataSet(setName, dtype, space);
    if (extent[0] > 0) dataset.write(data, dtype);
}

// False means only that the dataset is missing, and output is then unchanged. An empty dataset
// returns true and leaves output empty. Integers of another width or sign are converted to T by
// HDF5.
template <typename T>
bool readDataSetFromH5(H5::Group* group, std::string setName, H5::PredType dtype, std::vector<T>& output) {
    (void)dtype;  // the memory type is the native type of T
    if (!group->nameExists(setName)) return false;
    H5::DataSet dataset = group->openDataSet(setName);
    hsize_t extent[1] = {extent1D(dataset)};
    if (dataset.getDataType().getClass() != H5T_INTEGER) {
        throwDamaged(dataset.getId(), "does not hold integers");
    }
    // Must run before the resize, whose size comes straight from the file.
    checkFitsTheFile(dataset, extent[0], dataset.getDataType().getSize());
    output.resize(static_cast<size_t>(extent[0]));
    if (extent[0] > 0) dataset.read(output.data(), nativeTypeOf<T>());
    return true;
}

template bool readDataSetFromH5<int>(H5::Group*, std::string, H5::PredType, std::vector<int>&);

// An existing dataset is kept as it is, even when its length differs from size. Both size and
// CFPSize count words. The unlimited maximum lets appendFingerPrintDatasetToH5 extend it later,
// and HDF5 allows that only for chunked datasets.
void createEmptyFpDataset(H5::Group* group, std::string setName, hsize_t size, hsize_t CFPSize) {
    if (group->nameExists(setName)) return;
    const hsize_t extent[1] = {size};
    const hsize_t maxExtent[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, extent, maxExtent);
    H5::DSetCreatPropList props = fingerprintChunking(CFPSize);
    // Declared undefined: the caller overwrites every word.
    props.setFillValue(H5::PredType::NATIVE_UINT64, nullptr);
    group->createDataSet(setName, H5::PredType::NATIVE_UINT64, space, props);
}

void appendFingerPrintDatasetToH5(H5::Group* group, std::string setName, const uint64_t* cfp, hsize_t size,
                                  hsize_t CFPSize) {
    if (!group->nameExists(setName)) {
        const hsize_t extent[1] = {size};
        const hsize_t maxExtent[1] = {H5S_UNLIMITED};
        H5::DataSpace space(1, extent, maxExtent);
        H5::DataSet dataset =
            group->createDataSet(setName, H5::PredType::NATIVE_UINT64, space, fingerprintChunking(CFPSize));
        if (size > 0) dataset.write(cfp, H5::PredType::NATIVE_UINT64);
        return;
    }
    H5::DataSet dataset = group->openDataSet(setName);
    hsize_t offset[1] = {checkedWordDataset(dataset)};
    // Tested before the extend, so a damaged dataset is reported without being changed. Appending
    // behind a partial entry would shift every later fingerprint off its k * CFPSize position.
    if (offset[0] % CFPSize != 0) {
        throwDamaged(dataset.getId(), "has " + std::to_string(offset[0]) + " words, not a whole number of " +
                                          std::to_string(CFPSize) + "-word entries");
    }
    // With 30 words present and size 20, the dataset grows to 50 words and the new ones land in
    // words 30 to 49.
    const hsize_t totalSize[1] = {offset[0] + size};
    dataset.extend(totalSize);
    if (size == 0) return;
    // Fetched after the extend, because a data space is a snapshot: one taken earlier would still
    // have the old length and the new range would lie outside it.
    H5::DataSpace fileSpace = dataset.getSpace();
    const hsize_t count[1] = {size};
    fileSpace.selectHyperslab(H5S_SELECT_SET, count, offset);
    H5::DataSpace memSpace(1, count);
    dataset.write(cfp, H5::PredType::NATIVE_UINT64, memSpace, fileSpace);
}

// The result counts words, so divide by CFPSize for the number of fingerprints. A missing dataset
// and an empty one both give 0.
hsize_t sizeOfFingerPrintDatasetInH5(H5::Group* group, std::string setName) {
    if (!group->nameExists(setName)) return 0;
    H5::DataSet dataset = group->openDataSet(setName);
    return checkedWordDataset(dataset);
}

namespace {

// Selects `count` elements at element `index` of the dataset's file space;
// throws when the selection leaves the dataset.
H5::DataSpace selectRange(H5::DataSet& dataset, hsize_t index, hsize_t count) {
    H5::DataSpace fileSpace = dataset.getSpace();
    const hsize_t offset[1] = {index};
    const hsize_t extent[1] = {count};
    fileSpace.selectHyperslab(H5S_SELECT_SET, extent, offset);
    // HDF5 accepts a selection beyond the end without complaint, so it is tested here. In a
    // dataset of 100 elements, index 95 with count 10 reaches element 104 and throws.
    if (!fileSpace.selectValid()) {
        throw H5::DataSpaceIException("selectRange", "selection of " + std::to_string(count) + " elements at " +
                                                         std::to_string(index) + " lies outside the dataset");
    }
    return fileSpace;
}

// The same for a dataset of words, checked to be one.
H5::DataSpace selectWords(H5::DataSet& dataset, hsize_t index, hsize_t count) {
    // Without this test HDF5 would quietly convert another number type to 64-bit words.
    checkedWordDataset(dataset);
    return selectRange(dataset, index, count);
}

}  // namespace

// out must have room for count words. The memory space describes that buffer as a plain run from
// its start, while the file space picks the range in the dataset.
void readWordsAt(H5::DataSet& dataset, hsize_t index, hsize_t count, uint64_t* out) {
    H5::DataSpace fileSpace = selectWords(dataset, index, count);
    const hsize_t extent[1] = {count};
    H5::DataSpace memSpace(1, extent);
    dataset.read(out, H5::PredType::NATIVE_UINT64, memSpace, fileSpace);
}

std::vector<uint64_t> readAllWords(H5::Group& group, const std::string& name) {
    H5::DataSet data = group.openDataSet(name);
    // The checks run before the vector is allocated, so a damaged length raises DamagedFileError
    // rather than a huge allocation.
    std::vector<uint64_t> words(checkedWordDataset(data));
    if (!words.empty()) readWordsAt(data, 0, words.size(), words.data());
    return words;
}

// Overwrites words in place and never grows the dataset; a range past the end throws.
void writeWordsAt(H5::DataSet& dataset, hsize_t index, hsize_t count, const uint64_t* data) {
    H5::DataSpace fileSpace = selectWords(dataset, index, count);
    const hsize_t extent[1] = {count};
    H5::DataSpace memSpace(1, extent);
    dataset.write(data, H5::PredType::NATIVE_UINT64, memSpace, fileSpace);
}

// index is a word offset, not a fingerprint number: with CFPSize 10, fingerprint 3 is at index 30.
// cfp receives CFPSize words. A missing dataset returns false, while a range outside it throws.
bool getFingerprintFromIndex(H5::Group* group, std::string setName, hsize_t index, hsize_t CFPSize, uint64_t* cfp) {
    if (!group->nameExists(setName)) return false;
    H5::DataSet dataset = group->openDataSet(setName);
    readWordsAt(dataset, index, CFPSize, cfp);
    return true;
}

bool updateFingerprintAtIndex(H5::Group* group, std::string setName, hsize_t index, hsize_t CFPSize,
                              const uint64_t* cfp) {
    if (!group->nameExists(setName)) return false;
    H5::DataSet dataset = group->openDataSet(setName);
    writeWordsAt(dataset, index, CFPSize, cfp);
    return true;
}

// Starts with length 0 and is meant to grow through appendElements. chunk counts elements of type.
// The name must still be free, since createDataSet throws for an existing one.
H5::DataSet createExtendible(H5::Group& group, const std::string& name, const H5::PredType& type, hsize_t chunk,
                             bool compress) {
    const hsize_t extent[1] = {0};
    const hsize_t maxExtent[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, extent, maxExtent);
    H5::DSetCreatPropList props;
    const hsize_t chunks[1] = {chunk};
    props.setChunk(1, chunks);
    if (compress) {
        // Filters run in the order they are added. Shuffle goes first because it groups the bytes
        // of equal significance, which gives deflate longer runs of similar bytes.
        props.setShuffle();
        props.setDeflate(1);
    }
    return group.createDataSet(name, type, space, props);
}

// The general form of checkedWordDataset for any element width: bytes = 4 accepts only unsigned
// 32-bit integers.
hsize_t checkedElements(const H5::DataSet& dataset, size_t bytes) {
    const H5::DataType type = dataset.getDataType();
    if (type.getClass() != H5T_INTEGER || type.getSize() != bytes || H5Tget_sign(type.getId()) != H5T_SGN_NONE) {
        throwDamaged(dataset.getId(),
                     "has another element type than unsigned " + std::to_string(8 * bytes) + "-bit integers");
    }
    const hsize_t extent = extent1D(dataset);
    checkFitsTheFile(dataset, extent, bytes);
    return extent;
}

// Returns the index of the first new element, which is the old length: appending 5 elements to 12
// returns 12 and leaves 17. The extend comes first, because writeElements refuses a range outside
// the dataset.
hsize_t appendElements(H5::DataSet& dataset, const H5::PredType& type, const void* data, hsize_t count) {
    const hsize_t offset = extent1D(dataset);
    const hsize_t total[1] = {offset + count};
    dataset.extend(total);
    if (count > 0) writeElements(dataset, type, offset, count, data);
    return offset;
}

// Unlike readWordsAt, this does not check the stored type; type describes the elements in out, and
// HDF5 converts to it. Use checkedElements first where the type matters. With count 0 neither
// index nor out is looked at.
void readElements(H5::DataSet& dataset, const H5::PredType& type, hsize_t index, hsize_t count, void* out) {
    if (count == 0) return;
    H5::DataSpace fileSpace = selectRange(dataset, index, count);
    const hsize_t extent[1] = {count};
    H5::DataSpace memSpace(1, extent);
    dataset.read(out, type, memSpace, fileSpace);
}

void writeElements(H5::DataSet& dataset, const H5::PredType& type, hsize_t index, hsize_t count, const void* data) {
    if (count == 0) return;
    H5::DataSpace fileSpace = selectRange(dataset, index, count);
    const hsize_t extent[1] = {count};
    H5::DataSpace memSpace(1, extent);
    dataset.write(data, type, memSpace, fileSpace);
}

}  // namespace utils
