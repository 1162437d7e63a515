// The HDF5 helpers on a temporary file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "utils/h5_utils.h"

namespace {

// Runs the helpers against a real HDF5 file and then inspects the result through the plain HDF5
// C++ interface, so that stored types, layouts and extents are checked as well as values. The
// fixture gives each test its own empty temporary file and an open root group, which is the parent
// most calls work on. Groups returned by the helpers are held in unique_ptr because the caller
// owns them. Two tests at the end need no file and stand outside the fixture.
class H5Helpers : public ::testing::Test {
protected:
    void SetUp() override {
        utils::silenceH5Errors();
        char path[] = "/tmp/korvane_h5_utils_XXXXXX";
        // mkstemp replaces the X characters in place, so the path must be a writable array. Its
        // descriptor is closed because HDF5 opens the file again by name and truncates it.
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = path;
        file_ = std::make_unique<H5::H5File>(path_, H5F_ACC_TRUNC);
        root_ = std::make_unique<H5::Group>(file_->openGroup("/"));
    }
    void TearDown() override {
        // The order matters: an open group can keep the HDF5 file open, so the group goes first,
        // then the file, and only then is the name removed.
        root_.reset();
        file_.reset();
        unlink(path_.c_str());
    }

    std::string path_;
    std::unique_ptr<H5::H5File> file_;
    std::unique_ptr<H5::Group> root_;
};

// Consecutive values make each word tell its own position: in iota(38, 1000) word 19 is 1019, so
// data written or read at a wrong offset cannot match by chance.
std::vector<uint64_t> iota(size_t n, uint64_t start) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

}  // namespace

TEST_F(H5Helpers, CreateOrOpenGroupOpensTheSameGroup) {
    std::unique_ptr<H5::Group> g1(utils::createOrOpenGroup(root_.get(), "bins"));
    // The mark is written through the first handle and read through the second, which shows that
    // the second call opened the existing group and did not replace it.
    utils::set_string_attribute(g1.get(), "mark", "first");
    std::unique_ptr<H5::Group> g2(utils::createOrOpenGroup(root_.get(), "bins"));
    EXPECT_EQ(utils::get_string_attribute(g2.get(), "mark"), "first");
}

TEST_F(H5Helpers, RemoveAndOpenGroupGivesAnEmptyGroup) {
    {
        // The inner scope closes this handle before the group is removed below.
        std::unique_ptr<H5::Group> g(utils::createOrOpenGroup(root_.get(), "clusters"));
        std::vector<unsigned long> dims{3};
        int data[3] = {1, 2, 3};
        utils::addDataSetToH5(g.get(), "ids", H5::PredType::NATIVE_INT, data, dims);
        ASSERT_EQ(g->getNumObjs(), 1u);
    }
    std::unique_ptr<H5::Group> fresh(utils::removeAndOpenGroup(root_.get(), "clusters"));
    EXPECT_EQ(fresh->getNumObjs(), 0u);
    // Had the unlink failed, the old group would still be here under its other name and the count
    // would be 2.
    EXPECT_EQ(root_->getNumObjs(), 1u);  // replaced, not moved aside
    std::unique_ptr<H5::Group> created(utils::removeAndOpenGroup(root_.get(), "new"));
    EXPECT_TRUE(root_->nameExists("new"));
}

TEST_F(H5Helpers, ScalarAttributes) {
    // A missing attribute reads as zero, so a caller cannot tell it from a stored zero.
    EXPECT_EQ(utils::get_scaler_attribute<int>(root_.get(), "missing"), 0);
    EXPECT_EQ(utils::get_scaler_attribute<float>(root_.get(), "missing"), 0.0f);

    EXPECT_TRUE(utils::set_scaler_attribute<int>(root_.get(), "a", H5::PredType::NATIVE_INT, 42));
    EXPECT_EQ(utils::get_scaler_attribute<int>(root_.get(), "a"), 42);
    // Replacing with another stored type.
    utils::set_scaler_attribute<float>(root_.get(), "a", H5::PredType::NATIVE_FLOAT, 0.15f);
    // The stored type has to change along with the value; kept as an integer attribute, 0.15 would
    // be cut to 0.
    EXPECT_EQ(root_->openAttribute("a").getDataType(), H5::PredType::NATIVE_FLOAT);
    // Exact comparison is right here, as the value is stored and read back as the same float type.
    EXPECT_EQ(utils::get_scaler_attribute<float>(root_.get(), "a"), 0.15f);

    // A size_t stored as a 32-bit integer keeps its low 32 bits.
    utils::set_scaler_attribute<unsigned long>(root_.get(), "size", H5::PredType::NATIVE_INT, (1UL << 32) + 5);
    EXPECT_EQ(root_->openAttribute("size").getDataType(), H5::PredType::NATIVE_INT);
    EXPECT_EQ(utils::get_scaler_attribute<int>(root_.get(), "size"), 5);
}

TEST_F(H5Helpers, StringAttributes) {
    EXPECT_EQ(utils::get_string_attribute(root_.get(), "info"), "not-found");
    utils::set_string_attribute(root_.get(), "info", "hello");
    // Replacing with an empty text checks that an attribute that exists but is empty differs from
    // a missing one, which reads as "not-found".
    utils::set_string_attribute(root_.get(), "info", "");
    EXPECT_EQ(utils::get_string_attribute(root_.get(), "info"), "");
    H5::Attribute attr = root_->openAttribute("info");
    EXPECT_TRUE(attr.getStrType().isVariableStr());
    EXPECT_EQ(attr.getSpace().getSimpleExtentType(), H5S_SCALAR);
}

TEST_F(H5Helpers, WholeDatasetsReplaceAndResize) {
    // The vector starts with ten elements to show that a failed read does not resize it.
    std::vector<int> out(10, -1);
    EXPECT_FALSE(utils::readDataSetFromH5<int>(root_.get(), "pc", H5::PredType::NATIVE_INT, out));
    EXPECT_EQ(out.size(), 10u);

    int five[5] = {1, 2, 3, 4, 5};
    utils::addDataSetToH5(root_.get(), "pc", H5::PredType::NATIVE_INT, five, {5});
    int three[3] = {7, 8, 9};
    // The replacement is shorter on purpose: reading back exactly three elements shows that
    // nothing of the old five remains.
    utils::addDataSetToH5(root_.get(), "pc", H5::PredType::NATIVE_INT, three, {3});
    EXPECT_TRUE(utils::readDataSetFromH5<int>(root_.get(), "pc", H5::PredType::NATIVE_INT, out));
    EXPECT_EQ(out, (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(root_->getNumObjs(), 1u);

    H5::DataSet ds = root_->openDataSet("pc");
    EXPECT_EQ(ds.getCreatePlist().getLayout(), H5D_CONTIGUOUS);

    // A zero-length dataset takes a null data pointer. Reading it succeeds and empties `out`,
    // which still held three elements, so true with no data differs from false for a missing
    // dataset.
    utils::addDataSetToH5(root_.get(), "empty", H5::PredType::NATIVE_INT, nullptr, {0});
    EXPECT_TRUE(utils::readDataSetFromH5<int>(root_.get(), "empty", H5::PredType::NATIVE_INT, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(H5Helpers, FingerprintDatasetAppendReadUpdate) {
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root_.get(), "cfpData"), 0u);
    const auto first = iota(19, 100);
    const auto second = iota(38, 1000);
    // The first append creates the dataset with 19 words, and the second extends it by two entries
    // to 19 + 38 = 57.
    utils::appendFingerPrintDatasetToH5(root_.get(), "cfpData", first.data(), 19, 19);
    utils::appendFingerPrintDatasetToH5(root_.get(), "cfpData", second.data(), 38, 19);
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root_.get(), "cfpData"), 57u);

    H5::DataSet ds = root_->openDataSet("cfpData");
    H5::DSetCreatPropList props = ds.getCreatePlist();
    ASSERT_EQ(props.getLayout(), H5D_CHUNKED);
    hsize_t chunk[1];
    props.getChunk(1, chunk);
    // The chunk is 19 * 1000 words, set by the entry size and not by how much the first append
    // wrote.
    EXPECT_EQ(chunk[0], 19000u);
    EXPECT_EQ(props.getNfilters(), 0);
    hsize_t dims[1], maxDims[1];
    ds.getSpace().getSimpleExtentDims(dims, maxDims);
    EXPECT_EQ(maxDims[0], H5S_UNLIMITED);
    EXPECT_EQ(ds.getDataType(), H5::PredType::NATIVE_UINT64);

    std::vector<uint64_t> cfp(19);
    // The index counts words, not entries, so 19 is the second entry and holds 1000 to 1018.
    EXPECT_TRUE(utils::getFingerprintFromIndex(root_.get(), "cfpData", 19, 19, cfp.data()));
    EXPECT_EQ(cfp, std::vector<uint64_t>(second.begin(), second.begin() + 19));
    // Word 57 is the first one past the end. That throws, while false is kept for a dataset that
    // does not exist.
    EXPECT_THROW(utils::getFingerprintFromIndex(root_.get(), "cfpData", 57, 19, cfp.data()), H5::Exception);
    EXPECT_FALSE(utils::getFingerprintFromIndex(root_.get(), "nothing", 0, 19, cfp.data()));

    const auto replacement = iota(19, 5000);
    EXPECT_TRUE(utils::updateFingerprintAtIndex(root_.get(), "cfpData", 38, 19, replacement.data()));
    EXPECT_FALSE(utils::updateFingerprintAtIndex(root_.get(), "nothing", 0, 19, replacement.data()));
    std::vector<uint64_t> all(57);
    // Reading everything shows that the update at word 38 changed the third entry and left the two
    // before it alone.
    ds.read(all.data(), H5::PredType::NATIVE_UINT64);
    EXPECT_EQ(std::vector<uint64_t>(all.begin(), all.begin() + 19), first);
    EXPECT_EQ(std::vector<uint64_t>(all.begin() + 19, all.begin() + 38),
              std::vector<uint64_t>(second.begin(), second.begin() + 19));
    EXPECT_EQ(std::vector<uint64_t>(all.begin() + 38, all.end()), replacement);
}

TEST_F(H5Helpers, EmptyFingerprintDatasetIsFilledInPlace) {
    utils::createEmptyFpDataset(root_.get(), "members", 38, 19);
    utils::createEmptyFpDataset(root_.get(), "members", 1000, 19);  // exists: untouched
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root_.get(), "members"), 38u);
    const auto a = iota(19, 1), b = iota(19, 50);
    // The second entry is written before the first, which works because the extent already covers
    // both. The contents are undefined until written, so nothing is read before this.
    utils::updateFingerprintAtIndex(root_.get(), "members", 19, 19, b.data());
    utils::updateFingerprintAtIndex(root_.get(), "members", 0, 19, a.data());
    std::vector<uint64_t> got(19);
    utils::getFingerprintFromIndex(root_.get(), "members", 19, 19, got.data());
    EXPECT_EQ(got, b);
    hsize_t chunk[1];
    root_->openDataSet("members").getCreatePlist().getChunk(1, chunk);
    EXPECT_EQ(chunk[0], 19000u);
}

TEST(RandomString, AlphabetAndLength) {
    const std::string s = utils::randomString(8);
    ASSERT_EQ(s.size(), 8u);
    // The cast is needed because isalnum is undefined for negative char values other than EOF.
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_TRUE(utils::randomString(0).empty());
}

TEST(H5Errors, ExceptionDescriptionNamesTheOperation) {
    // This test has no fixture to do it, and the failed open below would otherwise print HDF5's
    // error stack.
    utils::silenceH5Errors();
    try {
        H5::H5File missing("/nonexistent/dir/file.h5", H5F_ACC_RDONLY);
        FAIL();
    } catch (const H5::Exception& e) {
        const std::string text = utils::describeH5Exception(e);
        EXPECT_NE(text.find("HDF5 error"), std::string::npos);
        // The text must be longer than the bare prefix, so that it carries some detail of the
        // failure.
        EXPECT_GT(text.size(), std::string("HDF5 error").size());
    }
}
