// Kept properties, by molecule-table row.

#include "format/propertyStore.h"

#include <algorithm>
#include <stdexcept>

#include "format/damageChecks.h"
#include "format/layout.h"
#include "utils/h5_utils.h"

namespace format {

namespace properties {

namespace {

// Chunks: the hits of a search lie anywhere in the table, so each costs the
// inflating of its own chunks; small ones keep that to microseconds.
constexpr hsize_t kByteChunk = 2048;
// A chunk of 256 words is 2048 bytes, as large as a heap chunk; at two words a row it covers 128
// rows.
constexpr hsize_t kWordChunk = 256;
// The reader's chunk caches: a few hundred inflated chunks of each dataset.
constexpr size_t kCacheSlots = 12421;
constexpr size_t kHeapCacheBytes = 8u << 20;
constexpr size_t kSpanCacheBytes = 4u << 20;

const H5::PredType& bytesType() { return H5::PredType::NATIVE_UINT8; }
const H5::PredType& wordsType() { return H5::PredType::NATIVE_UINT64; }

std::string where(const char* name) { return std::string(names::kProperties) + "/" + name; }

// Group and datasets are made together, so callers open both datasets without testing for them; a
// group that already exists is returned as it stands.
H5::Group openOrCreate(H5::Group& root) {
    if (root.nameExists(names::kProperties)) return root.openGroup(names::kProperties);
    H5::Group group = root.createGroup(names::kProperties);
    utils::createExtendible(group, names::kPropertyHeap, bytesType(), kByteChunk, true);
    utils::createExtendible(group, names::kPropertySpan, wordsType(), kWordChunk, true);
    return group;
}

// The chunk cache is an access property, so it has to be given when the dataset is opened and
// lasts as long as that handle.
H5::DataSet openCached(H5::Group& group, const char* name, size_t bytes) {
    H5::DSetAccPropList access;
    access.setChunkCache(kCacheSlots, bytes, 0.75);
    return group.openDataSet(name, access);
}

}  // namespace

bool present(H5::Group& root) { return root.nameExists(names::kProperties); }

// A file without the group and a names text of "not-found" both give "".
std::string names(H5::Group& root) {
    if (!present(root)) return "";
    H5::Group group = root.openGroup(names::kProperties);
    const std::string text = utils::get_string_attribute(&group, names::kPropertyNames);
    return text == "not-found" ? "" : text;
}

// The names are written even when no rows come with them. Rows must be increasing, because only
// the last one decides how far the spans grow.
void setRows(H5::Group& root, const std::string& names, const std::vector<RowValues>& rows) {
    H5::Group group = openOrCreate(root);
    utils::set_string_attribute(&group, names::kPropertyNames, names);
    if (rows.empty()) return;
    H5::DataSet heap = group.openDataSet(names::kPropertyHeap);
    H5::DataSet span = group.openDataSet(names::kPropertySpan);
    // Rows past the spans' end have none: the spans grow with zeros to the last.
    const uint64_t words = utils::checkedElements(span, 8);
    if (words % 2 != 0) utils::throwDamaged(span.getId(), "has an odd number of words");
    // With 10 words (5 rows) and a last row of 7, 16 words are needed, so 6 zeros are appended;
    // the rows skipped in between then read as having no values.
    if (2 * (rows.back().index + 1) > words) {
        const std::vector<uint64_t> zeros(2 * (rows.back().index + 1) - words, 0);
        utils::appendElements(span, wordsType(), zeros.data(), zeros.size());
    }
    writeIndexedTexts(heap, span, rows);
}

// Rearranges all spans in memory and writes them as a new dataset. The heap stays as it is, since
// a moved row keeps its offset and length.
void moveRows(H5::Group& root, const std::vector<std::pair<hsize_t, hsize_t>>& moves, uint64_t rows) {
    if (!present(root)) return;
    H5::Group group = root.openGroup(names::kProperties);
    H5::DataSet span = group.openDataSet(names::kPropertySpan);
    std::vector<uint64_t> spans(utils::checkedElements(span, 8));
    utils::readElements(span, wordsType(), 0, spans.size(), spans.data());
    // The moves read rows at or past the new end and write rows below it.
    std::vector<uint64_t> moved(2 * moves.size(), 0);
    // The sources are copied out first because the resize below cuts them off. A source row past
    // the end of the spans leaves (0, 0), which means no values.
    for (size_t k = 0; k < moves.size(); ++k) {
        const uint64_t from = moves[k].first;
        if (2 * from + 1 < spans.size()) {
            moved[2 * k] = spans[2 * from];
            moved[2 * k + 1] = spans[2 * from + 1];
        }
    }
    // Removing row 2 of 10 gives the move (9, 2) and rows = 9: words 18 and 19 are saved, the
    // spans shrink from 20 words to 18, and the saved pair lands in words 4 and 5.
    spans.resize(std::min<uint64_t>(spans.size(), 2 * rows));
    for (size_t k = 0; k < moves.size(); ++k) {
        const uint64_t to = moves[k].second;
        // The spans may be shorter than the table, so a target row can lie past their end; the gap
        // is filled with zeros.
        if (2 * to + 1 >= spans.size()) spans.resize(2 * (to + 1), 0);
        spans[2 * to] = moved[2 * k];
        spans[2 * to + 1] = moved[2 * k + 1];
    }
    // The handle is dropped before the unlink because HDF5 frees an unlinked dataset only once
    // nothing holds it open.
    span = H5::DataSet();
    group.unlink(names::kPropertySpan);
    H5::DataSet fresh = utils::createExtendible(group, names::kPropertySpan, wordsType(), kWordChunk, true);
    utils::appendElements(fresh, wordsType(), spans.data(), spans.size());
}

Reader::Reader(H5::Group& root, std::string file) : _file(std::move(file)) {
    // Without the group _spanWords stays 0, and read returns before it touches the unopened
    // datasets.
    if (!present(root)) return;
    H5::Group group = root.openGroup(names::kProperties);
    if (!group.nameExists(names::kPropertyHeap) || !group.nameExists(names::kPropertySpan)) {
        damage::throwDamaged(_file, std::string(names::kProperties) + " lacks its datasets");
    }
    _heap = openCached(group, names::kPropertyHeap, kHeapCacheBytes);
    _span = openCached(group, names::kPropertySpan, kSpanCacheBytes);
    _heapBytes = utils::checkedElements(_heap, 1);
    _spanWords = utils::checkedElements(_span, 8);
}

std::vector<std::string> Reader::read(const std::vector<uint64_t>& rows) {
    std::vector<std::string> out(rows.size());
    if (_spanWords == 0) return out;
    std::vector<uint64_t> spans(2 * rows.size(), 0);
    try {
        // Each run of consecutive rows takes one read: rows 4, 5, 6, 9 read 6 words from word 8,
        // then 2 words from word 18. A repeated row starts a new run.
        for (size_t begin = 0; begin < rows.size();) {
            if (2 * rows[begin] + 1 >= _spanWords) break;  // increasing: the rest have none
            size_t end = begin + 1;
            while (end < rows.size() && rows[end] == rows[end - 1] + 1 && 2 * rows[end] + 1 < _spanWords) ++end;
            utils::readElements(_span, wordsType(), 2 * rows[begin], 2 * (end - begin), spans.data() + 2 * begin);
            begin = end;
        }
        for (size_t k = 0; k < rows.size(); ++k) {
            const uint64_t offset = spans[2 * k], length = spans[2 * k + 1];
            if (length == 0) continue;
            // Subtracting after the first test avoids the overflow that offset + length could
            // have. In a heap of 100 bytes, offset 90 with length 20 fails because 20 > 10.
            if (offset > _heapBytes || length > _heapBytes - offset) {
                damage::throwDamaged(_file, where(names::kPropertySpan) + ": row " + std::to_string(rows[k]) +
                                                " names bytes outside the heap");
            }
            out[k].resize(length);
            utils::readElements(_heap, bytesType(), offset, length, out[k].data());
        }
    } catch (const H5::Exception&) {
        damage::throwDamaged(
            _file, std::string(names::kProperties) + ": its stored data cannot be read back (a damaged chunk)");
    }
    return out;
}

}  // namespace properties

}  // namespace format
