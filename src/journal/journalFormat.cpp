// The undo journal's format on disk: writing headers and records, reading
// and checking them.

#include "journal/journalFormat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace journal {

namespace {

// Turns journal headers and records into bytes and back. read() loads the file through slurp(),
// steps over it with a Cursor, checks the header and then each record, and reports the outcome as
// a State; header() and record() build version-2 bytes that pass those same checks. Both only
// return strings, so putting them on disk in the right order is the caller's part.
constexpr char kMagicV1[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr char kMagicV2[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '2'};
constexpr uint32_t kMaxNameLength = 256;

uint64_t fnv1a(const char* data, size_t size) {
    uint64_t hash = 1469598103934665603ULL;
    for (size_t i = 0; i < size; ++i) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which
        // would change the hash. Seed and multiplier belong to the format: with others, existing
        // version-2 journals would read as damaged.
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}

void put(std::string& out, const void* value, size_t size) { out.append(static_cast<const char*>(value), size); }

// Reads the whole file (or its first `limit` bytes); false with errno set
// when it cannot be read.
bool slurp(const std::string& path, size_t limit, std::string& data) {
    // With O_NOFOLLOW a symbolic link in the journal's place makes the open fail, which read()
    // reports as Unreadable.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may overwrite errno, which read() needs to tell Missing from Unreadable.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        // Tested after a whole chunk, so data can end up longer than limit.
        if (data.size() >= limit) break;
    }
    ::close(fd);
    return true;
}

// Reads values from the journal's bytes in order.
struct Cursor {
    const std::string& data;
    size_t pos = 0;
    bool take(void* out, size_t n) {
        // pos never exceeds the size, so this subtraction cannot wrap, whereas pos + n could for a
        // huge n. A failed take moves nothing.
        if (data.size() - pos < n) return false;
        std::memcpy(out, data.data() + pos, n);
        pos += n;
        return true;
    }
};

// Drops the records already read, so that a damaged journal cannot be rolled back in part.
Contents damaged(Contents c, const std::string& what) {
    c.state = State::Damaged;
    c.problem = what;
    c.records.clear();
    return c;
}

bool readHeader(Cursor& in, Contents& c, bool& v2) {
    char magic[8];
    uint32_t nameLength = 0;
    if (!in.take(magic, 8)) return false;
    v2 = std::memcmp(magic, kMagicV2, 8) == 0;
    if (!v2 && std::memcmp(magic, kMagicV1, 8) != 0) return false;
    if (!in.take(&c.size, 8)) return false;
    if (v2 && (!in.take(&c.identity.device, 8) || !in.take(&c.identity.inode, 8))) return false;
    if (!in.take(&nameLength, 4) || nameLength > kMaxNameLength || in.data.size() - in.pos < nameLength) return false;
    c.operation.assign(in.data.data() + in.pos, nameLength);
    in.pos += nameLength;
    c.hasIdentity = v2;
    if (!v2) return true;
    uint64_t hash = 0;
    // take() has moved pos past the stored hash by the time the right side runs, so pos - 8 is the
    // length of the bytes before it.
    return in.take(&hash, 8) && hash == fnv1a(in.data.data(), in.pos - 8);
}

}  // namespace

std::string pathOf(const std::string& file) { return file + "-journal"; }

Contents read(const std::string& path, bool withRecords, uint64_t fileSize) {
    Contents c;
    std::string data;
    // 4096 bytes are enough without records: the longest header is 44 bytes of fields, 256 of name
    // and 8 of hash less the 8 counted twice, 300 in all.
    if (!slurp(path, withRecords ? SIZE_MAX : 4096, data)) {
        if (errno == ENOENT) return c;
        c.state = State::Unreadable;
        c.problem = std::strerror(errno);
        return c;
    }
    Cursor in{data};
    bool v2 = false;
    if (!readHeader(in, c, v2)) return damaged(c, "its header is not one this system writes");
    c.state = State::Valid;
    uint64_t reach = 0;  // the end of the furthest record
    while (withRecords) {
        const size_t start = in.pos;
        uint64_t at = 0, length = 0, headHash = 0, hash = 0;
        if (!in.take(&at, 8) || !in.take(&length, 8)) break;  // cut short
        if (v2) {
            // The head has a checksum of its own: a damaged length must not
            // pass for a record cut short by a kill.
            if (!in.take(&headHash, 8)) break;  // cut short
            if (headHash != fnv1a(data.data() + start, 16)) {
                return damaged(
                    c, "the head of a record at byte " + std::to_string(start) + " does not match its checksum");
            }
        }
        if (data.size() - in.pos < length) break;  // cut short
        const size_t bytes = in.pos;
        in.pos += length;
        if (v2 && !in.take(&hash, 8)) break;  // cut short
        // pos is now past the trailing hash. For a record at 52 with 10 bytes, pos is 94 and 94 -
        // 8 - 52 = 34 bytes are hashed: 24 of head and 10 of data.
        if (v2 && hash != fnv1a(data.data() + start, in.pos - 8 - start)) {
            return damaged(c, "a record at byte " + std::to_string(start) + " does not match its checksum");
        }
        // Comparing length with the room left avoids a wrapping at + length, and makes the sum
        // below exact. With size 100 and at 90, length 10 passes and 11 is damage.
        if (at > c.size || length > c.size - at) {
            return damaged(c, "a record covers bytes beyond the file's committed size");
        }
        reach = std::max(reach, at + length);
        c.records.emplace_back(at, data.substr(bytes, length));
    }
    // The file is cut back to its committed size: beyond its present end
    // only what the records hold can have been there.
    if (withRecords && c.size > std::max(fileSize, reach)) {
        return damaged(c, "its committed size " + std::to_string(c.size) + " lies beyond the file's " +
                              std::to_string(fileSize) + " bytes and its records");
    }
    return c;
}

std::string header(uint64_t committedSize, const Identity& identity, const std::string& operation) {
    std::string out(kMagicV2, 8);
    // readHeader() refuses longer names, so an uncut one would make the whole journal read as
    // damaged.
    const std::string name = operation.substr(0, kMaxNameLength);
    const uint32_t nameLength = static_cast<uint32_t>(name.size());
    put(out, &committedSize, 8);
    put(out, &identity.device, 8);
    put(out, &identity.inode, 8);
    put(out, &nameLength, 4);
    out += name;
    const uint64_t hash = fnv1a(out.data(), out.size());
    put(out, &hash, 8);
    return out;
}

std::string record(uint64_t at, const char* bytes, uint64_t length) {
    std::string out;
    // 32 is the four 8-byte fields around the data: offset, length, head hash and final hash.
    out.reserve(32 + length);
    put(out, &at, 8);
    put(out, &length, 8);
    const uint64_t headHash = fnv1a(out.data(), 16);
    put(out, &headHash, 8);
    out.append(bytes, length);
    const uint64_t hash = fnv1a(out.data(), out.size());
    put(out, &hash, 8);
    return out;
}

}  // namespace journal
