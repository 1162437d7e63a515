#pragma once
// The undo journal's format on disk, for the journaling driver (fileDriver.cpp).
//
// Version 2 (native byte order):
//   header  "KVJRNL02", committed file size (u64), device (u64) and inode (u64)
//           of the file it was made for, operation name length (u32) and
//           text, FNV-1a hash (u64) of all the header bytes before it;
//   records byte offset (u64), length (u64), FNV-1a hash (u64) of those two,
//           the original bytes, FNV-1a hash (u64) of all the record's bytes
//           before it. The head's own hash tells a damaged length from a
//           record cut short by a kill.
// Version 1 ("KVJRNL01", written by earlier builds and still rolled back):
// the same without identity and hashes. A journal takes its name only once
// its header is complete, and each record is written whole before the file
// write it protects: a last record cut short by a kill protects nothing and
// is ignored. Anything else that does not read back as written is damage.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace journal {

// What identifies the file a journal was made for.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const Identity& o) const { return device == o.device && inode == o.inode; }
};

enum class State { Missing, Unreadable, Damaged, Valid };

struct Contents {
    State state = State::Missing;
    std::string problem;  // what is wrong, for Unreadable and Damaged
    std::string operation;
    uint64_t size = 0;  // the file size to restore
    bool hasIdentity = false;
    Identity identity;
    std::vector<std::pair<uint64_t, std::string>> records;
};

// The journal "<file>-journal" of a database file.
std::string pathOf(const std::string& file);

// Reads the journal at `path` (records too when withRecords) and checks it:
// hashes, and every record and the committed size against each other and
// against `fileSize`, the database file's size now. Never throws.
Contents read(const std::string& path, bool withRecords, uint64_t fileSize);

// A version-2 header, and a record.
std::string header(uint64_t committedSize, const Identity& identity, const std::string& operation);
std::string record(uint64_t at, const char* bytes, uint64_t length);

}  // namespace journal
