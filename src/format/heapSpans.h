#pragma once
// Texts kept as a heap and spans: one uint8 dataset of bytes, appended to,
// and one uint64 dataset of two words per index (offset in the heap,
// length; 0, 0 for none). The SMILES store's entries and the kept
// properties are both kept this way.

#include <H5Cpp.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace format {

struct IndexedText {
    uint64_t index;
    std::string_view text;
};

// Appends the texts to `heap` in one piece and points their indexes' spans
// at them (an empty text: 0, 0), a run of neighbouring indexes per write.
// The indexes must increase (std::logic_error otherwise) and lie within
// `span`'s extent.
void writeIndexedTexts(H5::DataSet& heap, H5::DataSet& span, const std::vector<IndexedText>& texts);

}  // namespace format
