// The undo journal and its file driver on temporary files.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "journal/fileDriver.h"
#include "utils/h5_utils.h"

namespace {

std::vector<uint64_t> iota(size_t n, uint64_t start) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

std::string fileBytes(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

// An empty file of a fresh name; the test removes it.
std::string tempFile() {
    char path[] = "/tmp/korvane_journal_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    close(fd);
    return path;
}

std::unique_ptr<H5::H5File> openJournaled(const std::string& path, unsigned flags) {
    H5::FileAccPropList fapl;
    journal::useJournaledDriver(fapl);
    return std::make_unique<H5::H5File>(path, flags, H5::FileCreatPropList::DEFAULT, fapl);
}

}  // namespace

// Overlapping rewrites, writes that keep some bytes, growth and removals in
// one operation that then fails: closing restores the committed bytes exactly.
TEST(JournaledDriver, FailedOperationIsRolledBackByteForByteAtClose) {
    utils::silenceH5Errors();
    const std::string path = tempFile();
    {
        auto file = openJournaled(path, H5F_ACC_TRUNC);
        H5::Group root = file->openGroup("/");
        const auto words = iota(19 * 1500, 1);
        utils::appendFingerPrintDatasetToH5(&root, "cfpData", words.data(), words.size(), 19);
        utils::set_string_attribute(&root, "info", "committed");
        journal::commitFileOperation(*file);
    }
    std::string committed;
    {
        auto file = openJournaled(path, H5F_ACC_RDWR);
        journal::commitFileOperation(*file);  // what opening wrote (status flags), as the store does
        committed = fileBytes(path);
        H5::Group root = file->openGroup("/");
        journal::beginFileOperation(*file, "test_operation");
        H5::DataSet data = root.openDataSet("cfpData");
        std::vector<uint64_t> change(19 * 40, 7);
        for (hsize_t at : {0u, 19u * 20, 19u * 10, 19u * 1200})
            utils::writeWordsAt(data, at, change.size(), change.data());
        auto same = iota(19 * 30, 1 + 19 * 100);  // the bytes already there
        utils::writeWordsAt(data, 19 * 100, same.size(), same.data());
        same[5] = 0;
        utils::writeWordsAt(data, 19 * 100, same.size(), same.data());
        const auto more = iota(19 * 2000, 9);
        utils::appendFingerPrintDatasetToH5(&root, "cfpData", more.data(), more.size(), 19);
        utils::set_string_attribute(&root, "info", "uncommitted and longer than before");
        root.unlink("cfpData");
        EXPECT_TRUE(journal::failFileOperation(*file));
        data = H5::DataSet();
        root.close();
        file->close();
    }
    EXPECT_TRUE(fileBytes(path) == committed);
    EXPECT_NE(access((std::string(path) + "-journal").c_str(), F_OK), 0);
    unlink(path.c_str());
}

// A journal left by a killed process: readers read the committed state
// through it; the next open for writing restores it.
TEST(JournaledDriver, LeftJournalIsReadThroughByReadersAndRolledBackByWriters) {
    utils::silenceH5Errors();
    const std::string path = tempFile();
    {
        auto file = openJournaled(path, H5F_ACC_TRUNC);
        H5::Group root = file->openGroup("/");
        utils::set_string_attribute(&root, "info", "committed");
        journal::commitFileOperation(*file);
    }
    const std::string journal = std::string(path) + "-journal";
    if (fork() == 0) {  // dies with its operation half-written
        auto file = openJournaled(path, H5F_ACC_RDWR);
        journal::commitFileOperation(*file);
        H5::Group root = file->openGroup("/");
        journal::beginFileOperation(*file, "set_info");
        utils::set_string_attribute(&root, "info", "half");
        H5Fflush(file->getId(), H5F_SCOPE_LOCAL);
        _exit(0);
    }
    int status = 0;
    wait(&status);
    ASSERT_EQ(access(journal.c_str(), F_OK), 0);
    {  // a reader reads the committed state through the journal, changing nothing
        auto file = openJournaled(path, H5F_ACC_RDONLY);
        H5::Group root = file->openGroup("/");
        EXPECT_EQ(utils::get_string_attribute(&root, "info"), "committed");
    }
    EXPECT_EQ(access(journal.c_str(), F_OK), 0);
    {
        auto file = openJournaled(path, H5F_ACC_RDWR);
    }
    EXPECT_NE(access(journal.c_str(), F_OK), 0);
    auto file = openJournaled(path, H5F_ACC_RDONLY);
    H5::Group root = file->openGroup("/");
    EXPECT_EQ(utils::get_string_attribute(&root, "info"), "committed");
    file.reset();
    unlink(path.c_str());
}
