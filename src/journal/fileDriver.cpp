// Crash safety: the journaling file driver and the operations of a store.
//
// Database files are opened through a small POSIX file driver of our own that
// keeps an undo journal beside the file ("<file>-journal"). Before the first
// byte of a region that existed at the last commit is overwritten (or cut off
// by a truncation), its original content is appended to the journal; bytes
// written beyond that size need no copy, the file is cut back to it. A commit
// (at the end of every store operation, after H5Fflush) deletes the journal.
// So whatever moment a process dies at, the file plus its journal describe the
// state of the last commit, and the next open for writing restores it before
// HDF5 reads a byte. The file itself stays an ordinary HDF5 file: the driver
// stores nothing in the superblock.
//
// The driver also takes the file lock itself, in open and before truncating:
// HDF5 would truncate a file (mode "w") before it tries to lock it.
//
// The journal's format is described in journalFormat.h. A journal is bound to
// the file it was made for (its device and inode, recorded in the header) and
// found by the file's resolved path. At an open, a journal made for another
// file (a database rebuilt or restored at the same path) is moved aside, never
// applied; one that is damaged or cannot be read makes every open refuse the
// file, since it may hold the only copy of the original bytes: it is never
// deleted unapplied.

#include "journal/fileDriver.h"

#include <H5FDpublic.h>
#if H5_VERSION_GE(1, 13, 2)
#include <H5FDdevelop.h>  // the driver class moved here in HDF5 1.14
#endif
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/messages.h"
#include "journal/journalFormat.h"

namespace journal {

namespace {

constexpr haddr_t kMaxAddr = static_cast<haddr_t>(~static_cast<off_t>(0)) >> 1;

struct JournaledFile {
    H5FD_t pub;  // filled in by HDF5; must be the first member
    int fd = -1;
    haddr_t eoa = 0;
    haddr_t eof = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool writable = false;
    std::string path;
    // Undo journal of the running operation: -1 while nothing was written
    // since the last commit.
    int journalFd = -1;
    uint64_t committedSize = 0;          // file size at the last commit
    std::map<uint64_t, uint64_t> saved;  // journaled ranges [start, end), disjoint
    std::string operation = "open";      // named in the journal header
    bool failed = false;                 // an operation threw after writing
    // A reader of a file that a killed writer left with its journal reads
    // the state of the last commit: these original bytes (by offset) over
    // the file's, up to the committed size.
    std::map<uint64_t, std::string> overlay;
};

JournaledFile* asJournaled(H5FD_t* f) { return reinterpret_cast<JournaledFile*>(f); }
const JournaledFile* asJournaled(const H5FD_t* f) { return reinterpret_cast<const JournaledFile*>(f); }

thread_local std::string tlsOpenRefusal;

// Crash tests set KORVANE_FAULT_AFTER_WRITES=N: the process kills itself with
// SIGKILL at its N-th physical write (journal or file), as an outside kill
// would at that moment.
void faultPoint() {
    static const unsigned long long limit = [] {
        const char* v = std::getenv("KORVANE_FAULT_AFTER_WRITES");
        return v ? std::strtoull(v, nullptr, 10) : 0ULL;
    }();
    static unsigned long long count = 0;
    if (limit != 0 && ++count >= limit) ::raise(SIGKILL);
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool pwriteAll(int fd, const void* data, size_t size, uint64_t at) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

// Reads size bytes at `at`; bytes beyond the end of the file read as zero.
bool preadAll(int fd, void* data, size_t size, uint64_t at) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            std::memset(p, 0, size);
            return true;
        }
        p += n;
        size -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

std::string journalOf(const std::string& path) { return journal::pathOf(path); }

// The resolved path of an open file: the journal's name is formed from it,
// so that a file reached through a link has one journal.
std::string resolvedPath(int fd, const char* name) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char buffer[4096];
    const ssize_t n = ::readlink(link, buffer, sizeof(buffer) - 1);
    if (n > 0 && buffer[0] == '/') return std::string(buffer, static_cast<size_t>(n));
    char* real = ::realpath(name, nullptr);
    if (real == nullptr) return name;
    std::string out(real);
    std::free(real);
    return out;
}

// Moves a journal that must not be applied out of the way, under a name that
// says why; false when it cannot be moved.
bool moveAside(const std::string& journalPath, const std::string& why, const std::string& message) {
    const std::string aside = journalPath + "." + why + "-" + std::to_string(static_cast<long long>(::time(nullptr)));
    if (::rename(journalPath.c_str(), aside.c_str()) != 0) return false;
    base::emitLine(base::MessageStream::Err, message + "; moved it to '" + aside + "'");
    return true;
}

// Restores the file behind fd to the state its journal describes and removes
// the journal. Idempotent: a kill half-way leaves the journal for next time.
bool rollBack(int fd, const std::string& path, const journal::Contents& contents) {
    if (::ftruncate(fd, static_cast<off_t>(contents.size)) != 0) return false;
    for (const auto& record : contents.records) {
        if (!pwriteAll(fd, record.second.data(), record.second.size(), record.first)) return false;
    }
    if (::fdatasync(fd) != 0 && errno != EINVAL) return false;
    base::emitLine(base::MessageStream::Err,
                   "Rolled back the interrupted " + contents.operation + " of '" + path + "'");
    return ::unlink(journalOf(path).c_str()) == 0 || errno == ENOENT;
}

bool startJournal(JournaledFile* f) {
    if (f->journalFd >= 0) return true;
    faultPoint();
    // The journal takes its name only once its header is complete: a kill
    // between creating it and writing the header must not leave a journal
    // that readers cannot judge (the file is still untouched then). The
    // partial file is created afresh, never through a link.
    const std::string journalPath = journalOf(f->path);
    const std::string partial = journalPath + ".partial";
    ::unlink(partial.c_str());
    f->journalFd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (f->journalFd < 0) return false;
    const std::string header = journal::header(
        f->committedSize, {static_cast<uint64_t>(f->device), static_cast<uint64_t>(f->inode)}, f->operation);
    return writeAll(f->journalFd, header.data(), header.size()) && ::rename(partial.c_str(), journalPath.c_str()) == 0;
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The stretches of [start, end) that no record of the running operation
// covers yet.
Ranges unsavedGaps(const JournaledFile* f, uint64_t start, uint64_t end) {
    Ranges gaps;
    uint64_t at = start;
    auto it = f->saved.upper_bound(start);
    if (it != f->saved.begin()) {
        auto before = std::prev(it);
        if (before->second > at) at = before->second;
    }
    for (; at < end; ++it) {
        const uint64_t next = it == f->saved.end() ? end : std::min<uint64_t>(it->first, end);
        if (next > at) gaps.emplace_back(at, next);
        if (it == f->saved.end()) break;
        at = std::max(at, it->second);
    }
    return gaps;
}

// The stretches where `now` differs from `original` (n bytes from file offset
// `first`), joined across short equal runs so that the journal holds few
// records.
void differingStretches(const std::string& original, const char* now, uint64_t first, Ranges& changed) {
    constexpr uint64_t kJoin = 256;
    uint64_t i = 0;
    const uint64_t n = original.size();
    while (i < n) {
        while (i < n && original[i] == now[i]) ++i;
        if (i == n) break;
        uint64_t j = i + 1, lastDiff = i;
        while (j < n && j - lastDiff <= kJoin) {
            if (original[j] != now[j]) lastDiff = j;
            ++j;
        }
        changed.emplace_back(first + i, first + lastDiff + 1);
        i = lastDiff + 1;
    }
}

// Marks [s, e) as journaled, merged with touching neighbours so that the map
// stays small.
void markSaved(JournaledFile* f, uint64_t s, uint64_t e) {
    auto right = f->saved.lower_bound(s);
    if (right != f->saved.end() && right->first == e) {
        e = right->second;
        right = f->saved.erase(right);
    }
    if (right != f->saved.begin()) {
        auto left = std::prev(right);
        if (left->second == s) {
            s = left->first;
            f->saved.erase(left);
        }
    }
    f->saved[s] = e;
}

// Journals the original bytes of [start, end) that lie inside the committed
// size and are not journaled yet. With `incoming` (the bytes about to be
// written at `start`), only the stretches that the write changes are
// journaled: HDF5 rewrites whole chunks to add a few entries to them, and
// a stretch that keeps its bytes still holds its original content later.
bool saveOriginal(JournaledFile* f, uint64_t start, uint64_t end, const char* incoming = nullptr) {
    const uint64_t writeStart = start;
    end = std::min<uint64_t>(end, f->committedSize);
    if (start >= end) return true;
    std::string original, record;
    Ranges changed;
    for (const auto& whole : unsavedGaps(f, start, end)) {
        original.resize(whole.second - whole.first);
        if (!preadAll(f->fd, &original[0], original.size(), whole.first)) return false;
        changed.clear();
        if (incoming == nullptr) {
            changed.push_back(whole);
        } else {
            differingStretches(original, incoming + (whole.first - writeStart), whole.first, changed);
        }
        for (const auto& gap : changed) {
            const uint64_t length = gap.second - gap.first;
            record = journal::record(gap.first, original.data() + (gap.first - whole.first), length);
            faultPoint();
            if (!writeAll(f->journalFd, record.data(), record.size())) return false;
            markSaved(f, gap.first, gap.second);
        }
    }
    return true;
}

void commitJournal(JournaledFile* f) {
    if (f->journalFd >= 0) {
        ::close(f->journalFd);
        f->journalFd = -1;
        ::unlink(journalOf(f->path).c_str());
    }
    struct stat st;
    f->committedSize = ::fstat(f->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : f->eof;
    f->saved.clear();
    f->failed = false;
    // Writes outside any named operation come from closing the file.
    f->operation = "close";
}

// Takes the advisory lock without waiting. File systems without locks count
// as locked, as HDF5 itself treats them when locking is disabled.
bool lockFile(int fd, bool exclusive) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    return errno == ENOSYS || errno == ENOLCK;
}

// Deals with the journal found beside a file being opened: rolls it back
// (writers), hands it to `readerView` (readers, who read the last committed
// state through it and leave the file as it is), moves it aside (a journal
// of another file; any journal of a file being emptied, unless it is this
// file's own), or refuses the file for a journal that cannot be trusted.
// Returns the refusal, "" to go on.
std::string settleJournal(int fd, const std::string& path, const struct stat& st, bool writable, bool emptying,
                          journal::Contents* readerView) {
    const std::string journalPath = journalOf(path);
    journal::Contents j = journal::read(journalPath, writable && !emptying, static_cast<uint64_t>(st.st_size));
    const journal::Identity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (j.state == journal::State::Missing) return "";
    if (j.state != journal::State::Valid) {
        const std::string what = "the undo journal '" + journalPath + "' " +
                                 (j.state == journal::State::Unreadable ? "cannot be read" : "is damaged") + " (" +
                                 j.problem + ")";
        if (emptying && moveAside(journalPath, "damaged", what)) return "";
        return what +
               ": the file may be half-written; restore the file and its journal from a backup, or move "
               "the journal away to open the file as it is";
    }
    if (j.hasIdentity && !(j.identity == identity)) {
        if (moveAside(journalPath, "stale", "The undo journal '" + journalPath + "' was made for another file"))
            return "";
        return "the undo journal '" + journalPath +
               "' was made for another file and cannot be moved aside: " + std::strerror(errno);
    }
    if (emptying) return "";  // this file's own: removed once the file is empty
    if (!writable) {
        *readerView = journal::read(journalPath, true, static_cast<uint64_t>(st.st_size));
        if (readerView->state == journal::State::Valid) return "";
        return "the undo journal '" + journalPath + "' cannot be read through (" + readerView->problem +
               "): open the file once for writing to roll back the interrupted " + j.operation;
    }
    if (!rollBack(fd, path, j)) {
        return "cannot roll back the interrupted operation recorded in '" + journalPath + "': " + std::strerror(errno);
    }
    return "";
}

H5FD_t* driverOpen(const char* name, unsigned flags, hid_t, haddr_t maxaddr) {
    tlsOpenRefusal.clear();
    if (name == nullptr || *name == '\0' || maxaddr == 0) return nullptr;
    const bool writable = (flags & H5F_ACC_RDWR) != 0;
    int oflags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (flags & H5F_ACC_CREAT) oflags |= O_CREAT;
    if (flags & H5F_ACC_EXCL) oflags |= O_EXCL;
    // No O_TRUNC: the file is emptied only once it is locked.
    const int fd = ::open(name, oflags, 0666);
    if (fd < 0) {
        tlsOpenRefusal = std::strerror(errno);
        return nullptr;
    }
    auto fail = [fd](const std::string& why) -> H5FD_t* {
        tlsOpenRefusal = why;
        ::close(fd);
        return nullptr;
    };
    if (!lockFile(fd, writable)) {
        return fail("the file is open elsewhere (in this or another process): unable to lock file");
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    const std::string path = resolvedPath(fd, name);
    journal::Contents readerView;
    const std::string refusal = settleJournal(fd, path, st, writable, (flags & H5F_ACC_TRUNC) != 0, &readerView);
    if (!refusal.empty()) return fail(refusal);
    if (writable && (flags & H5F_ACC_TRUNC)) {
        if (::ftruncate(fd, 0) != 0) return fail(std::string("cannot empty the file: ") + std::strerror(errno));
        ::unlink(journalOf(path).c_str());
    }
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    auto* f = new (std::nothrow) JournaledFile();
    if (f == nullptr) return fail("out of memory");
    f->fd = fd;
    f->eof = static_cast<haddr_t>(st.st_size);
    f->device = st.st_dev;
    f->inode = st.st_ino;
    f->writable = writable;
    f->path = path;
    f->committedSize = static_cast<uint64_t>(st.st_size);
    if (readerView.state == journal::State::Valid) {
        f->eof = static_cast<haddr_t>(readerView.size);
        f->committedSize = readerView.size;
        for (auto& record : readerView.records) f->overlay[record.first] = std::move(record.second);
    }
    return &f->pub;
}

herr_t driverClose(H5FD_t* file) {
    JournaledFile* f = asJournaled(file);
    herr_t status = 0;
    if (f->writable && f->journalFd >= 0) {
        ::close(f->journalFd);
        f->journalFd = -1;
        // An operation that failed part-way is undone now; writes made by
        // closing itself (HDF5 flushing its caches) are kept.
        if (f->failed) {
            struct stat st;
            const uint64_t size = ::fstat(f->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
            const journal::Contents j = journal::read(journalOf(f->path), true, size);
            if (j.state != journal::State::Valid || !rollBack(f->fd, f->path, j)) status = -1;
        } else {
            ::unlink(journalOf(f->path).c_str());
        }
    }
    ::close(f->fd);
    delete f;
    return status;
}

int driverCmp(const H5FD_t* a, const H5FD_t* b) {
    const JournaledFile* x = asJournaled(a);
    const JournaledFile* y = asJournaled(b);
    if (x->device != y->device) return x->device < y->device ? -1 : 1;
    if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
    return 0;
}

herr_t driverQuery(const H5FD_t*, unsigned long* flags) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
    return 0;
}

haddr_t driverGetEoa(const H5FD_t* file, H5FD_mem_t) { return asJournaled(file)->eoa; }

herr_t driverSetEoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
    asJournaled(file)->eoa = addr;
    return 0;
}

haddr_t driverGetEof(const H5FD_t* file, H5FD_mem_t) { return asJournaled(file)->eof; }

herr_t driverGetHandle(H5FD_t* file, hid_t, void** handle) {
    *handle = file;
    return 0;
}

// Lays the journal's original bytes over what was read of [addr, addr + size).
void applyOverlay(const JournaledFile* f, haddr_t addr, size_t size, char* buffer) {
    const uint64_t end = addr + size;
    auto it = f->overlay.upper_bound(addr);
    if (it != f->overlay.begin()) --it;
    for (; it != f->overlay.end() && it->first < end; ++it) {
        const uint64_t from = std::max<uint64_t>(it->first, addr);
        const uint64_t to = std::min<uint64_t>(it->first + it->second.size(), end);
        if (from < to) std::memcpy(buffer + (from - addr), it->second.data() + (from - it->first), to - from);
    }
}

herr_t driverRead(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer) {
    const JournaledFile* f = asJournaled(file);
    if (addr == HADDR_UNDEF || addr + size > f->eoa) return -1;
    if (!preadAll(f->fd, buffer, size, addr)) return -1;
    if (!f->overlay.empty()) applyOverlay(f, addr, size, static_cast<char*>(buffer));
    return 0;
}

// Writes and truncations after an operation failed are dropped: closing
// rolls the file back to its last commit from the journal, which holds every
// byte overwritten before. So a full disk (the journal or the file cannot
// grow) fails the operation, and closing the file then needs no space.
herr_t driverWrite(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buffer) {
    JournaledFile* f = asJournaled(file);
    if (!f->writable || addr == HADDR_UNDEF || addr + size > f->eoa) return -1;
    if (f->failed) return 0;
    if (!startJournal(f) || !saveOriginal(f, addr, addr + size, static_cast<const char*>(buffer))) {
        f->failed = f->journalFd >= 0;
        return -1;
    }
    faultPoint();
    if (!pwriteAll(f->fd, buffer, size, addr)) {
        f->failed = true;
        return -1;
    }
    f->eof = std::max<haddr_t>(f->eof, addr + size);
    return 0;
}

herr_t driverFlush(H5FD_t*, hid_t, hbool_t) { return 0; }

herr_t driverTruncate(H5FD_t* file, hid_t, hbool_t) {
    JournaledFile* f = asJournaled(file);
    if (f->eoa == f->eof) return 0;
    if (!f->writable) return -1;
    if (f->failed) return 0;
    // A file longer than HDF5's end of allocation is sound: where the bytes
    // to cut cannot be journaled (a full disk), the file keeps them.
    if (!startJournal(f) || (f->eoa < f->eof && !saveOriginal(f, f->eoa, f->eof))) return 0;
    faultPoint();
    if (::ftruncate(f->fd, static_cast<off_t>(f->eoa)) != 0) return -1;
    f->eof = f->eoa;
    return 0;
}

herr_t driverLock(H5FD_t* file, hbool_t rw) { return lockFile(asJournaled(file)->fd, rw) ? 0 : -1; }

herr_t driverUnlock(H5FD_t* file) {
    ::flock(asJournaled(file)->fd, LOCK_UN);
    return 0;
}

hid_t journalDriver() {
    static const hid_t id = [] {
        static H5FD_class_t cls;
        std::memset(&cls, 0, sizeof(cls));
#if H5_VERSION_GE(1, 13, 2)
        cls.version = H5FD_CLASS_VERSION;
        cls.value = static_cast<H5FD_class_value_t>(400);  // in the range left to applications
#endif
        cls.name = "korvane_journal";
        cls.maxaddr = kMaxAddr;
        cls.fc_degree = H5F_CLOSE_WEAK;
        cls.open = driverOpen;
        cls.close = driverClose;
        cls.cmp = driverCmp;
        cls.query = driverQuery;
        cls.get_eoa = driverGetEoa;
        cls.set_eoa = driverSetEoa;
        cls.get_eof = driverGetEof;
        cls.get_handle = driverGetHandle;
        cls.read = driverRead;
        cls.write = driverWrite;
        cls.flush = driverFlush;
        cls.truncate = driverTruncate;
        cls.lock = driverLock;
        cls.unlock = driverUnlock;
        const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
        std::memcpy(cls.fl_map, map, sizeof(map));
        return H5FDregister(&cls);
    }();
    return id;
}

JournaledFile* journaledFileOf(H5::H5File& file) {
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file.getId(), H5P_DEFAULT, &handle) < 0 || handle == nullptr) return nullptr;
    return static_cast<JournaledFile*>(handle);
}

}  // namespace

void useJournaledDriver(H5::FileAccPropList& fapl) {
    const hid_t driver = journalDriver();
    if (driver < 0 || H5Pset_driver(fapl.getId(), driver, nullptr) < 0) {
        throw std::runtime_error("cannot set up the journaling file driver");
    }
}

std::string lastOpenRefusal() { return tlsOpenRefusal; }

std::string journalPathOf(const std::string& filename) {
    char* real = ::realpath(filename.c_str(), nullptr);
    if (real == nullptr) return journalOf(filename);
    const std::string out = journalOf(real);
    std::free(real);
    return out;
}

void beginFileOperation(H5::H5File& file, const std::string& operation) {
    JournaledFile* f = journaledFileOf(file);
    if (f != nullptr && f->journalFd < 0) f->operation = operation;
}

void commitFileOperation(H5::H5File& file) {
    if (H5Fflush(file.getId(), H5F_SCOPE_LOCAL) < 0) {
        throw std::runtime_error("cannot flush the database file to disk");
    }
    JournaledFile* f = journaledFileOf(file);
    // A write that failed on the way (a full disk) fails the whole operation,
    // also when HDF5 did not report it to the call that caused it.
    if (f != nullptr && f->failed) {
        throw std::runtime_error("cannot write the database file (is the disk or the file-size limit full?)");
    }
    if (f != nullptr) commitJournal(f);
}

bool failFileOperation(H5::H5File& file) {
    JournaledFile* f = journaledFileOf(file);
    if (f == nullptr) return false;
    // Changes may still sit in HDF5's caches, which closing would write and
    // keep: push them into the file now, where the journal covers them.
    const bool flushed = H5Fflush(file.getId(), H5F_SCOPE_LOCAL) >= 0;
    if (flushed && f->journalFd < 0) return false;  // nothing changed
    f->failed = true;
    return true;
}

}  // namespace journal
