// Texts kept as a heap and spans.

#include "format/heapSpans.h"

#include <stdexcept>

#include "utils/h5_utils.h"

namespace format {

// Joins the texts into one block, appends it to the heap, and only then writes the spans, so that
// no span is written before its bytes are in place. Spans first count from the start of the block
// and are shifted once the append tells where it landed.
void writeIndexedTexts(H5::DataSet& heap, H5::DataSet& span, const std::vector<IndexedText>& texts) {
    std::vector<char> bytes;
    std::vector<uint64_t> spans(2 * texts.size(), 0);
    for (size_t k = 0; k < texts.size(); ++k) {
        if (k > 0 && texts[k].index <= texts[k - 1].index) {
            throw std::logic_error("writeIndexedTexts: indexes must increase");
        }
        if (texts[k].text.empty()) continue;
        spans[2 * k] = bytes.size();
        spans[2 * k + 1] = texts[k].text.size();
        bytes.insert(bytes.end(), texts[k].text.begin(), texts[k].text.end());
    }
    if (!bytes.empty()) {
        const uint64_t offset = utils::appendElements(heap, H5::PredType::NATIVE_UINT8, bytes.data(), bytes.size());
        for (size_t k = 0; k < texts.size(); ++k) {
            // Appended at offset 100, texts of 2 and 3 bytes get (100, 2) and (102, 3); an empty
            // text keeps 0, 0.
            if (spans[2 * k + 1] != 0) spans[2 * k] += offset;
        }
    }
    for (size_t begin = 0; begin < texts.size();) {
        size_t end = begin + 1;
        while (end < texts.size() && texts[end].index == texts[end - 1].index + 1) ++end;
        // Indexes 5, 6 and 9 make two writes: 4 words at word 10, then 2 at word 18.
        utils::writeElements(span, H5::PredType::NATIVE_UINT64, 2 * texts[begin].index, 2 * (end - begin),
                             spans.data() + 2 * begin);
        begin = end;
    }
}

}  // namespace format
