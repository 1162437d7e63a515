#pragma once
// Kept properties: what a user asked to keep of each molecule's input (table
// columns, SD tags) beside it, read only for the molecules a caller names
// (the hits of a search), never by a search itself.
//
// Root group "MoleculeProperties":
//   attribute "names"  variable-length string: the kept names, as the writer
//                      gave them (the package writes a JSON list)
//   "valueHeap"  uint8   each molecule's values as one text (the package
//                        writes a JSON object), appended; replaced values
//                        leave their old bytes behind
//   "valueSpan"  uint64  two words per molecule-table row: offset in the heap,
//                        length; (0, 0), or a row past the dataset's end, has
//                        no values
// Both datasets are chunked and compressed with shuffle + deflate. The rows
// are those of "MoleculeDataTable": a row keeps its number through updates,
// and the rows moved when molecules are deleted move here too (moveRows).

#include <H5Cpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/heapSpans.h"

namespace format {

namespace properties {

// Whether the file keeps properties.
bool present(H5::Group& root);

// The kept names ("" when none are kept).
std::string names(H5::Group& root);

// Sets the names and the values of the rows (increasing, each once), making
// the group when it is new.
using RowValues = IndexedText;  // row, values
void setRows(H5::Group& root, const std::string& names, const std::vector<RowValues>& rows);

// After rows of the molecule table were removed: row `from` now lives at
// `to` for each move, and the table ends at `rows`.
void moveRows(H5::Group& root, const std::vector<std::pair<hsize_t, hsize_t>>& moves, uint64_t rows);

// Reads values by row, through datasets kept open with a chunk cache, so that
// the hits of one search after another reuse what was inflated.
class Reader {
public:
    Reader(H5::Group& root, std::string file);
    // The values of each row of `rows` (not decreasing), "" for none. Throws
    // base::DamagedFileError for a span outside the heap or a chunk that
    // cannot be read back.
    std::vector<std::string> read(const std::vector<uint64_t>& rows);

private:
    H5::DataSet _heap, _span;
    uint64_t _heapBytes = 0, _spanWords = 0;
    std::string _file;
};

}  // namespace properties

}  // namespace format
