// The in-memory image and per-cluster member reads of a store in mode "r".

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "store/fpstore.h"
#include "utils/codec.h"

namespace {

// The ones form a single run from offset, so two fingerprints overlap by as much as their runs do.
// The run must end within the 1024 characters.
std::string fingerprint(int ones, int offset = 0) {
    std::string text(1024, '0');
    for (int i = 0; i < ones; ++i) text[static_cast<size_t>(offset + i)] = '1';
    return text;
}

class StoreImageTest : public ::testing::Test {
protected:
    // The writing store is local to this method, so it is destroyed before a test opens the same
    // file for reading.
    void SetUp() override {
        char path[] = "/tmp/korvane_image_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = path;
        // Bin 3 with two clusters at threshold 0.5 (3 and 2 members), bin 7 never clustered.
        store::FingerprintStore store(path_, 15, "w", 1024, "", "", 0.5f, "memory", false);
        // a and b are identical, and c shares 2 of its 3 bits with them: 2 / (3 + 3 - 2) = 0.5,
        // just enough to join. d and e pair up the same way around position 500.
        store.AppendFingerprints({{"a", fingerprint(3, 0), "A"},
                                  {"b", fingerprint(3, 0), "B"},
                                  {"c", fingerprint(3, 1), "C"},
                                  {"d", fingerprint(3, 500), "D"},
                                  {"e", fingerprint(3, 501), "E"}});
        store.performInnerClusteringAndWrite();
        store.AppendFingerprints({{"f", fingerprint(7), "F"}});
    }
    void TearDown() override { unlink(path_.c_str()); }
    std::string path_;
};

}  // namespace

TEST_F(StoreImageTest, LoadsClustersAndReadsMembers) {
    store::FingerprintStore store(path_, 15, "r", 0, "", "", 0.2f, "memory", false);
    ASSERT_EQ(store.popCountBins(), (std::vector<int>{3, 7}));
    // With true only the cluster rows are loaded and fp stays null; the call with false further
    // down brings in the fingerprints too.
    store.loadDataInMemory(true);
    ASSERT_NE(store.image(), nullptr);
    const auto& bin3 = store.image()->bins()[0];
    const auto& bin7 = store.image()->bins()[1];
    EXPECT_EQ(bin3.popCount, 3);
    EXPECT_EQ(bin3.num_clusters, 2u);
    EXPECT_EQ(bin3.num_fps, 5u);
    EXPECT_EQ(bin3.fp, nullptr);
    // The first word of a cluster row is the end of its members, in words. A record has 19 words,
    // so three members end at 57 and two more at 57 + 38 = 95.
    EXPECT_EQ(bin3.clusterFp[0], 57u);
    EXPECT_EQ(bin3.clusterFp[19], 95u);
    EXPECT_EQ(bin7.num_clusters, 0u);
    EXPECT_EQ(bin7.clusterFp, nullptr);

    store.initH5GroupsMappingForPopCountBins();
    // The range is given in words from the start of the bin, and the caller must release the
    // returned block with std::free.
    uint64_t* first = store.getFPsForCluster(3, 0, 57);
    uint64_t* second = store.getFPsForCluster(3, 57, 95);
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(first, 15), "a");
    // Two records of 19 words come before the third member, hence 38.
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(first + 38, 15), "c");
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(second + 19, 15), "e");
    std::free(first);
    std::free(second);
    EXPECT_THROW(store.getFPsForCluster(7, 0, 19), std::runtime_error);  // never clustered
    // A range that ends before it starts is refused.
    EXPECT_THROW(store.getFPsForCluster(3, 57, 0), std::runtime_error);

    // Freeing twice must be harmless, and the image can be loaded again afterwards.
    store.freeMemory();
    store.freeMemory();
    EXPECT_EQ(store.image(), nullptr);
    store.loadDataInMemory(false);
    EXPECT_NE(store.image()->bins()[0].fp, nullptr);
    // An image of its own for a reader, whatever the store holds.
    const std::unique_ptr<store::StoreImage> own = store.readImage(false);
    EXPECT_NE(own->bins()[0].fp, store.image()->bins()[0].fp);
    EXPECT_EQ(own->bins()[0].num_fps, 5u);
    store.close();
    store.close();
    // After close() a member read throws, even for a range that was valid before.
    EXPECT_THROW(store.getFPsForCluster(3, 0, 57), std::runtime_error);
}
