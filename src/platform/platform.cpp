// SPDX-License-Identifier: Apache-2.0
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

MapError mapFileForReading(const char* path, MappedFile* file, int* systemError) {
    *file = MappedFile{};
    // Without O_NONBLOCK, opening a named pipe would wait for a writer for
    // ever; it has no effect on the regular files that are mapped.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (systemError != nullptr) *systemError = errno;
        return MapError::cannotOpen;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return MapError::notRegularFile;
    }
    if (info.st_size == 0) {
        close(fd);
        return MapError::empty;
    }
    void* view = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) {
        if (systemError != nullptr) *systemError = errno;
        close(fd);
        return MapError::cannotMap;
    }
    // The scan reads each part of the file once, from front to back.
    madvise(view, static_cast<size_t>(info.st_size), MADV_SEQUENTIAL);
    file->data = static_cast<unsigned char*>(view);
    file->size = static_cast<uint64_t>(info.st_size);
    file->descriptor = fd;
    return MapError::none;
}

namespace {

// The guarded mappings, for the SIGBUS handler: one slot for each file
// being read, as several voxelisations may read at once on threads. A slot
// is claimed (1), filled, then armed (2); the handler looks at armed ones.
constexpr int kGuardSlots = 64;
struct GuardSlot {
    std::atomic<int> state{0};
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<bool> tripped{false};
};
GuardSlot guardSlots[kGuardSlots];
// The slot of the file the calling thread guards, for guardedFileShrank.
thread_local GuardSlot* threadGuard = nullptr;
std::atomic<uintptr_t> guardPage{4096};  // the page size, found before any fault
struct sigaction busBefore;

void replaceVanishedPage(int signalNumber, siginfo_t* info, void* context) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : guardSlots) {
        if (slot.state.load() != 2 || address < slot.begin.load() || address >= slot.end.load()) continue;
        const uintptr_t page = guardPage.load();
        void* at = reinterpret_cast<void*>(address & ~(page - 1));
        // The read that faulted is made again on return, and finds zeros.
        // (mmap is a plain system call here, safe in a handler in practice.)
        if (mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            slot.tripped.store(true);
            return;
        }
        break;
    }
    // Not ours: whatever was there before decides, the default by default.
    if (busBefore.sa_flags & SA_SIGINFO) {
        busBefore.sa_sigaction(signalNumber, info, context);
        return;
    }
    signal(SIGBUS, busBefore.sa_handler == SIG_IGN ? SIG_DFL : busBefore.sa_handler);
    raise(SIGBUS);
}

}  // namespace

void guardMappedFile(const MappedFile& file) {
    static std::atomic<bool> installed{false};
    if (!installed.exchange(true)) {
        guardPage.store(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)));
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = replaceVanishedPage;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGBUS, &action, &busBefore);
    }
    threadGuard = nullptr;
    for (GuardSlot& slot : guardSlots) {
        int expected = 0;
        if (!slot.state.compare_exchange_strong(expected, 1)) continue;
        slot.tripped.store(false);
        slot.begin.store(reinterpret_cast<uintptr_t>(file.data));
        slot.end.store(reinterpret_cast<uintptr_t>(file.data) + static_cast<uintptr_t>(file.size));
        slot.state.store(2);
        threadGuard = &slot;
        return;
    }
    // More files at once than slots: this one is read unguarded.
}

bool guardedFileShrank() {
    return threadGuard != nullptr && threadGuard->tripped.load(std::memory_order_relaxed);
}

bool endGuard(const MappedFile& file) {
    bool tripped = false;
    for (GuardSlot& slot : guardSlots) {
        if (slot.state.load() != 2 || slot.begin.load() != reinterpret_cast<uintptr_t>(file.data)) continue;
        tripped = slot.tripped.exchange(false);
        slot.begin.store(0);
        slot.end.store(0);
        slot.state.store(0);
        if (threadGuard == &slot) threadGuard = nullptr;
        break;
    }
    struct stat info;
    // Within the last page, bytes past a new end read as zeros without a fault.
    const bool shorter = file.descriptor >= 0 && fstat(file.descriptor, &info) == 0 &&
                         static_cast<uint64_t>(info.st_size) < file.size;
    return tripped || shorter;
}

namespace {

// --- The temporaries a run has open, for the signal handler -------------------
// A slot is claimed (1), filled, then armed (2); the handler deletes the
// armed names. Lock-free atomics and unlink are all it uses.
constexpr int kTempSlots = 16;

struct TempSlot {
    std::atomic<int> state{0};
    int descriptor = -1;
    bool directory = false;  // a store's directory: its files go, then it
    char path[PATH_MAX];
};

TempSlot tempSlots[kTempSlots];
// The calling thread's: voxelisations on other threads ask for themselves.
thread_local bool outputSync = false;

// Empties the directory open as fd, with system calls alone: its files, and
// its directories (an image's levels, rows and columns) depth levels down.
void emptyDirectoryNow(int fd, int depth) {
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
            const char* name = entry->d_name;
            if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) &&
                unlinkat(fd, name, 0) != 0 && errno == EISDIR && depth > 0) {
                const int inner = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner >= 0) {
                    emptyDirectoryNow(inner, depth - 1);
                    close(inner);
                }
                unlinkat(fd, name, AT_REMOVEDIR);
            }
            at += entry->d_reclen;
        }
    }
}

// Empties the directory at path and removes it, with system calls alone
// (the signal handler uses it). Files made meanwhile by threads still
// writing are taken on the next round.
void removeDirectoryNow(const char* path) {
    for (int round = 0; round < 64; ++round) {
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        emptyDirectoryNow(fd, 4);
        close(fd);
        if (rmdir(path) == 0 || errno != ENOTEMPTY) return;
    }
}

// SIGINT, SIGTERM and SIGHUP inside a cancellable scope: the first one is
// kept for the scope's end, and the calls in it stop at their next check.
std::atomic<int> pendingSignal{0};
std::mutex scopeLock;
int scopeDepth = 0;
struct sigaction scopeBefore[3];
constexpr int kCleanupSignals[3] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<bool> cleanupInstalled{false};

void removeTempFilesAndReraise(int signalNumber) {
    for (TempSlot& slot : tempSlots) {
        if (slot.state.load() != 2) continue;
        if (slot.directory) {
            removeDirectoryNow(slot.path);
        } else {
            unlink(slot.path);
        }
    }
    // SA_RESETHAND has put back the default action: raised again, the signal
    // ends the process once this handler returns, as it would have.
    raise(signalNumber);
}

void noteSignal(int signalNumber) {
    int expected = 0;
    pendingSignal.compare_exchange_strong(expected, signalNumber);
}

void installSignalCleanup() {
    std::lock_guard<std::mutex> lock(scopeLock);
    // Inside a library call the caller's handlers are kept aside, and the
    // scope's own stand in for them.
    if (scopeDepth > 0 || cleanupInstalled.exchange(true)) return;
    for (int signalNumber : kCleanupSignals) {
        struct sigaction old;
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(signalNumber, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = removeTempFilesAndReraise;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signalNumber, &action, nullptr);
    }
}

TempSlot* registerTempFile(const char* path, int descriptor, bool directory = false) {
    installSignalCleanup();
    for (TempSlot& slot : tempSlots) {
        int expected = 0;
        if (!slot.state.compare_exchange_strong(expected, 1)) continue;
        snprintf(slot.path, sizeof slot.path, "%s", path);
        slot.descriptor = descriptor;
        slot.directory = directory;
        slot.state.store(2);
        return &slot;
    }
    // More at once than the table holds: such a file is cleared as stale by the next run.
    return nullptr;
}

TempSlot* findTempFile(const char* path) {
    for (TempSlot& slot : tempSlots) {
        if (slot.state.load() == 2 && strcmp(slot.path, path) == 0) return &slot;
    }
    return nullptr;
}

void unregisterTempFile(const char* path) {
    if (TempSlot* slot = findTempFile(path)) {
        slot->descriptor = -1;
        slot->state.store(0);
    }
}

// The process's file mode mask. Read from /proc where it can be: setting it
// to find it out would change it for a moment for every thread of the process.
mode_t processUmask() {
    FILE* status = fopen("/proc/self/status", "re");
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        unsigned mask = 0;
        if (sscanf(line, "Umask: %o", &mask) == 1) {
            fclose(status);
            return static_cast<mode_t>(mask);
        }
    }
    if (status != nullptr) fclose(status);
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// --- Names ---------------------------------------------------------------------

const char kTempMarker[] = ".solidcast-";
const char kTempSuffix[] = ".partial";
// The marker, 16 hex digits and the suffix.
constexpr size_t kTempExtra = sizeof kTempMarker - 1 + 16 + sizeof kTempSuffix - 1;

// The check digits of a temporary's name: a hash of the destination's
// (cut) name and the random part, so that only this code makes names that pass.
uint32_t tempNameCheck(const char* base, size_t baseLength, uint32_t r) {
    uint64_t h = 0x736F6C6964636173ull;  // any fixed start
    for (size_t i = 0; i < baseLength; ++i) h = (h ^ static_cast<unsigned char>(base[i])) * 0x100000001B3ull;
    h = (h ^ r) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(h >> 32);
}

// The destination's last component as its temporaries carry it.
size_t tempBaseLength(const char* base) {
    size_t length = strlen(base);
    return length > NAME_MAX - kTempExtra ? NAME_MAX - kTempExtra : length;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// name is a temporary of the destination whose last component is base.
bool isTempNameOf(const char* name, const char* base, size_t baseLength) {
    if (strncmp(name, base, baseLength) != 0) return false;
    const char* p = name + baseLength;
    if (strncmp(p, kTempMarker, sizeof kTempMarker - 1) != 0) return false;
    p += sizeof kTempMarker - 1;
    uint64_t digits = 0;
    for (int i = 0; i < 16; ++i, ++p) {
        int value = hexValue(*p);
        if (value < 0) return false;
        digits = digits << 4 | static_cast<uint64_t>(value);
    }
    if (strcmp(p, kTempSuffix) != 0) return false;
    const uint32_t r = static_cast<uint32_t>(digits >> 32);
    return static_cast<uint32_t>(digits) == tempNameCheck(base, baseLength, r);
}

uint32_t randomNumber() {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof r)) return r;
    static std::atomic<uint32_t> counter{0};
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mixed = (static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32)) +
                     counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(mixed ^ (mixed >> 32));
}

// The directory that holds path; no memory is asked for, so that this works
// under any limit. False when it does not fit.
bool directoryOf(const char* path, char* directory, size_t capacity) {
    const char* slash = strrchr(path, '/');
    int written = slash == nullptr ? snprintf(directory, capacity, ".")
                  : slash == path  ? snprintf(directory, capacity, "/")
                                   : snprintf(directory, capacity, "%.*s", static_cast<int>(slash - path), path);
    return written >= 0 && static_cast<size_t>(written) < capacity;
}

// Makes the rename in directory lasting.
void syncDirectory(const char* directory) {
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

void beginCancellableScope() {
    std::lock_guard<std::mutex> lock(scopeLock);
    if (scopeDepth++ > 0) return;
    pendingSignal = 0;
    for (int i = 0; i < 3; ++i) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = noteSignal;
        sigemptyset(&action.sa_mask);
        sigaction(kCleanupSignals[i], nullptr, &scopeBefore[i]);
        // A signal the caller ignores stays ignored.
        if (scopeBefore[i].sa_handler != SIG_IGN) sigaction(kCleanupSignals[i], &action, nullptr);
    }
}

int endCancellableScope() {
    std::lock_guard<std::mutex> lock(scopeLock);
    if (scopeDepth == 0 || --scopeDepth > 0) return 0;
    for (int i = 0; i < 3; ++i) sigaction(kCleanupSignals[i], &scopeBefore[i], nullptr);
    return pendingSignal.exchange(0);
}

bool interruptPending() {
    return pendingSignal.load(std::memory_order_relaxed) != 0;
}

ErrorCode writeErrorCode(int error) {
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) return ErrorCode::noSpace;
    return error == ENOMEM ? ErrorCode::outOfMemory : ErrorCode::cannotWrite;
}

const char* describeError(int error) {
    return error == kErrorNotRegularFile ? "not a regular file; it is left as it is" : strerror(error);
}

void setOutputSync(bool sync) {
    outputSync = sync;
}

bool tempFileName(const char* destinationPath, uint32_t r, char* name, size_t capacity) {
    const char* slash = strrchr(destinationPath, '/');
    const char* base = slash != nullptr ? slash + 1 : destinationPath;
    const size_t directoryLength = static_cast<size_t>(base - destinationPath);
    const size_t baseLength = tempBaseLength(base);
    int written = snprintf(name, capacity, "%.*s%s%08x%08x%s", static_cast<int>(directoryLength + baseLength),
                           destinationPath, kTempMarker, r, tempNameCheck(base, baseLength, r), kTempSuffix);
    return written >= 0 && static_cast<size_t>(written) < capacity;
}

int checkOutputPath(const char* path) {
    struct stat info;
    if (stat(path, &info) == 0) {
        // A rename would put the file in place of a device or a pipe as
        // readily as of an older grid.
        if (!S_ISREG(info.st_mode)) return kErrorNotRegularFile;
    } else if (errno != ENOENT) {
        return errno;
    }
    char directory[PATH_MAX];
    if (!directoryOf(path, directory, sizeof directory)) return ENAMETOOLONG;
    if (stat(directory, &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    removeStaleTempFiles(path);
    return 0;
}

namespace {

// Creates, locks and registers a temporary for destinationPath.
int createAndRegister(const char* destinationPath, char* tempPath, size_t tempPathCapacity, int* descriptor) {
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        if (!tempFileName(destinationPath, randomNumber(), tempPath, tempPathCapacity)) return ENAMETOOLONG;
        fd = open(tempPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 8) continue;
            return errno;
        }
        // The lock, held until the descriptor closes, tells a later run that
        // this file is in use. A run clearing stale files may have removed
        // it before the lock was taken; then start over with a new name.
        struct stat info;
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &info) != 0 || info.st_nlink == 0) {
            close(fd);
            fd = -1;
            if (attempt == 8) return EAGAIN;
        }
    }
    registerTempFile(tempPath, fd);
    *descriptor = fd;
    return 0;
}

// A fresh temporary for destinationPath, open, locked and registered for
// the signal handler, with the mode the finished file is to have; the stale
// temporaries of the destination cleared first when clearStale.
int openTempFile(const char* destinationPath, bool clearStale, char* tempPath, size_t tempPathCapacity,
                 int* descriptor) {
    *descriptor = -1;
    // Past a file-size limit the kernel would kill the process with SIGXFSZ;
    // ignored, the reservation fails with EFBIG instead and is reported.
    signal(SIGXFSZ, SIG_IGN);
    struct stat existing;
    const bool exists = stat(destinationPath, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) return kErrorNotRegularFile;
    // Temporaries of killed runs would otherwise pile up beside the file.
    if (clearStale) removeStaleTempFiles(destinationPath);
    // From the file's creation until its name is armed for the handler, a
    // signal would leave it behind: held back until then, it is handled
    // once the name is known.
    installSignalCleanup();
    sigset_t cleanupSignals, before;
    sigemptyset(&cleanupSignals);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&cleanupSignals, signalNumber);
    pthread_sigmask(SIG_BLOCK, &cleanupSignals, &before);
    const int error = createAndRegister(destinationPath, tempPath, tempPathCapacity, descriptor);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) return error;
    const int fd = *descriptor;
    // The replaced file's permission bits, or those an ordinary new file
    // would have. Set-user-ID and the like are not carried over: the new
    // file is this user's.
    fchmod(fd, exists ? (existing.st_mode & 0777) : (0666 & ~processUmask()));
    return 0;
}

int createMappedTemp(const char* destinationPath, uint64_t size, bool clearStale, MappedFile* file, char* tempPath,
                     size_t tempPathCapacity) {
    *file = MappedFile{};
    int fd = -1;
    int error = openTempFile(destinationPath, clearStale, tempPath, tempPathCapacity, &fd);
    if (error != 0) return error;
    // Reserving every block up front turns a full disk into an error here
    // instead of a SIGBUS while the mapping is written.
    error = posix_fallocate(fd, 0, static_cast<off_t>(size));
    void* view = MAP_FAILED;
    if (error == 0) {
        view = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) error = errno;
    }
    if (error != 0) {
        close(fd);
        unlink(tempPath);
        unregisterTempFile(tempPath);
        return error;
    }
    file->data = static_cast<unsigned char*>(view);
    file->size = size;
    file->descriptor = fd;
    return 0;
}

int writeThroughTemp(const char* path, const void* bytes, size_t size, bool clearStale) {
    char tempPath[PATH_MAX];
    MappedFile file;
    int error = createMappedTemp(path, size, clearStale, &file, tempPath, sizeof tempPath);
    if (error != 0) return error;
    memcpy(file.data, bytes, size);
    error = replaceFile(tempPath, path);
    if (error != 0) discardTempFile(tempPath);
    unmapFile(&file);
    return error;
}

}  // namespace

int createMappedTempFile(const char* destinationPath, uint64_t size, MappedFile* file,
                         char* tempPath, size_t tempPathCapacity) {
    return createMappedTemp(destinationPath, size, true, file, tempPath, tempPathCapacity);
}

int createTempFile(const char* destinationPath, int* descriptor, char* tempPath, size_t tempPathCapacity) {
    return openTempFile(destinationPath, true, tempPath, tempPathCapacity, descriptor);
}

void releaseMappedPages(void* begin, size_t length) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t stop = (reinterpret_cast<uintptr_t>(begin) + length) & ~(page - 1);
    if (stop > start) madvise(reinterpret_cast<void*>(start), stop - start, MADV_DONTNEED);
}

namespace {

// Deletes every entry of the directory open as fd: the files of an array
// store, and the nested directories of an image's levels, emptied first.
// Symbolic links are removed, never followed. 0 or the errno value.
int removeDirectoryContentsAt(int fd) {
    const int listed = dup(fd);
    DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
    if (listing == nullptr) {
        if (listed >= 0) close(listed);
        return errno;
    }
    rewinddir(listing);
    int error = 0;
    while (dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) {
            error = errno;
            continue;
        }
        const int inner = openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner >= 0) {
            const int innerError = removeDirectoryContentsAt(inner);
            if (innerError != 0) error = innerError;
            close(inner);
        }
        if (unlinkat(fd, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) error = errno;
    }
    closedir(listing);
    return error;
}

// Deletes the temporary name in the directory open as directoryFd when no
// live process holds it. True when it went.
bool removeIfStale(int directoryFd, const char* name) {
    int fd = openat(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat held, named;
    // Only an unlocked file of our own that still stands under that name:
    // a live writer holds its lock from creation to rename.
    const bool unheld = fstat(fd, &held) == 0 && (S_ISREG(held.st_mode) || S_ISDIR(held.st_mode)) &&
                        held.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                        fstatat(directoryFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                        named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    bool removed = false;
    if (unheld && S_ISREG(held.st_mode)) {
        removed = unlinkat(directoryFd, name, 0) == 0;
    } else if (unheld) {
        // A store a killed run was writing, or the old one it had exchanged:
        // its files, then it.
        removed = removeDirectoryContentsAt(fd) == 0 && unlinkat(directoryFd, name, AT_REMOVEDIR) == 0;
    }
    close(fd);
    return removed;
}

// With sweepOnce, the directories whose stale temporaries are gone already
// (by device and inode): a batch of thousands of outputs into one large
// directory reads it once, not twice an output.
std::atomic<bool> sweepOnce{false};
std::mutex sweptLock;
std::set<std::pair<dev_t, ino_t>> swept;

}  // namespace

void sweepStaleTempFilesOncePerDirectory(bool on) {
    std::lock_guard<std::mutex> lock(sweptLock);
    sweepOnce = on;
    swept.clear();
}

int removeStaleTempFiles(const char* destinationPath) {
    char directory[PATH_MAX];
    if (!directoryOf(destinationPath, directory, sizeof directory)) return 0;
    if (sweepOnce.load()) {
        struct stat info;
        if (stat(directory, &info) != 0) return 0;
        // Held through the sweep: a killed run's store being removed is
        // locked meanwhile, and another item of the directory must not take
        // it for a live run's (hasLiveTempDirectory), but wait for it to go.
        std::lock_guard<std::mutex> lock(sweptLock);
        if (!swept.insert({info.st_dev, info.st_ino}).second) return 0;
        return removeStaleTempFilesIn(directory);
    }
    const char* slash = strrchr(destinationPath, '/');
    const char* base = slash != nullptr ? slash + 1 : destinationPath;
    const size_t baseLength = tempBaseLength(base);
    DIR* listing = opendir(directory);
    if (listing == nullptr) return 0;
    int removed = 0;
    while (dirent* entry = readdir(listing)) {
        if (isTempNameOf(entry->d_name, base, baseLength) && removeIfStale(dirfd(listing), entry->d_name)) ++removed;
    }
    closedir(listing);
    return removed;
}

void unmapFile(MappedFile* file) {
    if (file->data != nullptr) munmap(file->data, static_cast<size_t>(file->size));
    if (file->descriptor >= 0) close(file->descriptor);
    *file = MappedFile{};
}

int replaceFile(const char* tempPath, const char* destinationPath) {
    const bool sync = outputSync;
    TempSlot* slot = findTempFile(tempPath);
    // Pages written through a shared mapping are the file's; fdatasync puts
    // them on disk along with any written by write().
    if (sync && slot != nullptr && fdatasync(slot->descriptor) != 0) return errno;
    // Checked again: something may have come to stand there since the start.
    struct stat existing;
    if (stat(destinationPath, &existing) == 0 && !S_ISREG(existing.st_mode)) return kErrorNotRegularFile;
    if (rename(tempPath, destinationPath) != 0) return errno;
    unregisterTempFile(tempPath);
    char directory[PATH_MAX];
    if (sync && directoryOf(destinationPath, directory, sizeof directory)) syncDirectory(directory);
    return 0;
}

void discardTempFile(const char* tempPath) {
    unlink(tempPath);
    unregisterTempFile(tempPath);
}

int writeFileAtomically(const char* path, const void* bytes, size_t size) {
    return writeThroughTemp(path, bytes, size, true);
}

int writeStoreFileAtomically(const char* path, const void* bytes, size_t size) {
    return writeThroughTemp(path, bytes, size, false);
}

int removeStaleTempFilesIn(const char* directory) {
    DIR* listing = opendir(directory);
    if (listing == nullptr) return 0;
    int removed = 0;
    while (dirent* entry = readdir(listing)) {
        const size_t length = strlen(entry->d_name);
        // Any destination's name, then the temporary's marker and check.
        if (length > kTempExtra && isTempNameOf(entry->d_name, entry->d_name, length - kTempExtra) &&
            removeIfStale(dirfd(listing), entry->d_name)) {
            ++removed;
        }
    }
    closedir(listing);
    return removed;
}

int createTempDirectory(const char* destinationPath, int* descriptor, char* tempPath, size_t tempPathCapacity) {
    *descriptor = -1;
    struct stat existing;
    const bool exists = stat(destinationPath, &existing) == 0 && S_ISDIR(existing.st_mode);
    installSignalCleanup();
    sigset_t cleanupSignals, before;
    sigemptyset(&cleanupSignals);
    for (int signalNumber : kCleanupSignals) sigaddset(&cleanupSignals, signalNumber);
    pthread_sigmask(SIG_BLOCK, &cleanupSignals, &before);
    int error = EEXIST;
    for (int attempt = 0; attempt < 8 && error != 0; ++attempt) {
        if (!tempFileName(destinationPath, randomNumber(), tempPath, tempPathCapacity)) {
            error = ENAMETOOLONG;
            break;
        }
        if (mkdir(tempPath, 0700) != 0) {
            error = errno;
            if (error == EEXIST) continue;
            break;
        }
        const int fd = open(tempPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        // Locked until the run ends: a run clearing stale temporaries leaves it.
        if (fd >= 0 && flock(fd, LOCK_EX) == 0 && fstat(fd, &info) == 0 && info.st_nlink > 0) {
            registerTempFile(tempPath, fd, true);
            *descriptor = fd;
            error = 0;
            break;
        }
        error = EAGAIN;
        if (fd >= 0) close(fd);
        rmdir(tempPath);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) return error;
    // The replaced store's permission bits, or those of an ordinary new directory.
    fchmod(*descriptor, exists ? (existing.st_mode & 0777) : (0777 & ~processUmask()));
    return 0;
}

int commitTempDirectory(const char* tempPath, const char* destinationPath, bool exchange) {
    TempSlot* slot = findTempFile(tempPath);
    if (outputSync && slot != nullptr) syncfs(slot->descriptor);
    // The slot stands aside while the names move, so that a signal empties
    // neither store by the wrong name; afterwards it names the old store.
    if (slot != nullptr) slot->state.store(3);
    const int result = renameat2(AT_FDCWD, tempPath, AT_FDCWD, destinationPath,
                                 exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE);
    const int error = result == 0 ? 0 : errno;
    if (slot != nullptr) slot->state.store(2);
    if (error != 0) return error;
    char directory[PATH_MAX];
    if (outputSync && directoryOf(destinationPath, directory, sizeof directory)) syncDirectory(directory);
    return 0;
}

int removeDirectoryTree(const char* path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Not a directory (a file, or a link to anything): the name alone goes.
        if (unlink(path) == 0 || errno == ENOENT) return 0;
        return errno;
    }
    int error = removeDirectoryContentsAt(fd);
    close(fd);
    if (rmdir(path) != 0 && errno != ENOENT && error == 0) error = errno;
    return error;
}

void discardTempDirectory(const char* tempPath, int descriptor) {
    // By its name: after the commit, descriptor is the new store's.
    const int fd = open(tempPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        removeDirectoryContentsAt(fd);
        close(fd);
        rmdir(tempPath);
    }
    unregisterTempFile(tempPath);
    if (descriptor >= 0) close(descriptor);
}

int lockDirectory(const char* path, bool shared, int* descriptor) {
    *descriptor = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            return error == EWOULDBLOCK ? EBUSY : error;
        }
        // The directory may have been exchanged or removed between the open
        // and the lock: the lock counts only on what the path names now.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_nlink > 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            *descriptor = fd;
            return 0;
        }
        close(fd);
    }
    return EBUSY;
}

bool hasLiveTempDirectory(const char* destinationPath) {
    const char* slash = strrchr(destinationPath, '/');
    const char* base = slash != nullptr ? slash + 1 : destinationPath;
    const size_t baseLength = tempBaseLength(base);
    char directory[PATH_MAX];
    if (!directoryOf(destinationPath, directory, sizeof directory)) return false;
    DIR* listing = opendir(directory);
    if (listing == nullptr) return false;
    bool live = false;
    while (!live) {
        dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        if (!isTempNameOf(entry->d_name, base, baseLength)) continue;
        const int fd = openat(dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        live = flock(fd, LOCK_SH | LOCK_NB) != 0;
        close(fd);
    }
    closedir(listing);
    return live;
}

int writeNewFile(const char* path, const void* bytes, size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int error = writeToDescriptor(fd, bytes, size);
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) unlink(path);
    return error;
}

bool isDirectory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool isOwnDirectory(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int makeDirectory(const char* path) {
    if (mkdir(path, 0777) == 0) return 0;
    const int error = errno;
    return error == EEXIST && isDirectory(path) ? 0 : error;
}

bool directoryNames(const char* path, std::vector<std::string>* names) {
    names->clear();
    DIR* listing = opendir(path);
    if (listing == nullptr) return false;
    while (dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names->push_back(entry->d_name);
    }
    closedir(listing);
    return true;
}

bool isSpecialFile(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && !S_ISREG(info.st_mode);
}

bool isSameFile(const char* a, const char* b) {
    struct stat first, second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

void removeFile(const char* path) {
    unlink(path);
}

bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

double secondsNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t count = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    int64_t frequency = 1000000000;
    return static_cast<double>(count) / static_cast<double>(frequency);
}

void* allocateAligned(size_t size, size_t alignment) {
    void* memory = nullptr;
    if (posix_memalign(&memory, alignment, size) != 0) return nullptr;
    return memory;
}

void freeAligned(void* memory) {
    free(memory);
}

void* allocateLarge(size_t size) {
    constexpr size_t kHugePage = size_t{2} << 20;
    void* memory = nullptr;
    if (size < kHugePage) return malloc(size);
    // Whole huge pages: a tail of small ones would cost a fault per 4 KiB.
    const size_t whole = (size + kHugePage - 1) & ~(kHugePage - 1);
    if (whole < size || posix_memalign(&memory, kHugePage, whole) != 0) return nullptr;
    // Only a hint: where huge pages are off the memory works all the same.
    madvise(memory, whole, MADV_HUGEPAGE);
    return memory;
}

void* reserveMemory(size_t size) {
    if (size == 0) size = 1;
    // Not counted against the system's commit limit up front: a grid larger
    // than memory is still written, slab by slab, with each slab given back.
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    // One fault per 2 MiB instead of one per 4 KiB, where the system has huge pages.
    madvise(memory, size, MADV_HUGEPAGE);
    return memory;
}

void freeReserved(void* memory, size_t size) {
    if (memory != nullptr) munmap(memory, size == 0 ? 1 : size);
}

bool pathExists(const char* path) {
    struct stat status;
    return stat(path, &status) == 0;
}

bool readFileInside(const char* directory, const char* path, uint64_t expectedSize, std::vector<unsigned char>* bytes,
                    InsideFileError* error, uint64_t* actualSize, int* systemError) {
    *error = InsideFileError::none;
    *actualSize = 0;
    *systemError = 0;
    char realDirectory[PATH_MAX], realFile[PATH_MAX];
    if (realpath(directory, realDirectory) == nullptr || realpath(path, realFile) == nullptr) {
        *systemError = errno;
        *error = InsideFileError::cannotOpen;
        return true;
    }
    const size_t length = strlen(realDirectory);
    const bool root = length == 1 && realDirectory[0] == '/';
    if (strncmp(realFile, realDirectory, length) != 0 || (!root && realFile[length] != '/')) {
        *error = InsideFileError::outside;
        return true;
    }
    const int descriptor = open(realFile, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        *systemError = errno;
        *error = InsideFileError::cannotOpen;
        return true;
    }
    struct stat opened, named;
    bool ok = true;
    if (fstat(descriptor, &opened) != 0 || stat(realFile, &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        *error = InsideFileError::outside;  // what the path names changed since it was resolved
    } else if (!S_ISREG(opened.st_mode)) {
        *error = InsideFileError::notRegularFile;
    } else if (static_cast<uint64_t>(opened.st_size) != expectedSize) {
        *actualSize = static_cast<uint64_t>(opened.st_size);
        *error = InsideFileError::wrongSize;
    } else {
        *actualSize = expectedSize;
        try {
            bytes->resize(static_cast<size_t>(expectedSize));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        size_t done = 0;
        while (ok && done < bytes->size()) {
            const ssize_t got = read(descriptor, bytes->data() + done, bytes->size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                *systemError = got < 0 ? errno : 0;
                *error = InsideFileError::cannotRead;
                break;
            }
            done += static_cast<size_t>(got);
        }
        // One byte more would mean the file grew after fstat: not what was checked.
        unsigned char extra;
        if (ok && *error == InsideFileError::none && read(descriptor, &extra, 1) != 0) *error = InsideFileError::wrongSize;
        if (*error != InsideFileError::none) bytes->clear();
    }
    close(descriptor);
    return ok;
}

int writeToDescriptor(int descriptor, const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t written = write(descriptor, at, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        at += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

int divertStandardOutput() {
    fflush(stdout);
    const int data = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (data < 0) return -1;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(data);
        return -1;
    }
    return data;
}

namespace {

// The control groups' CPU quota (0: none), read again after a second at
// the soonest: it serves only speed (any count gives the same bytes), and
// tiny library calls one after another should not walk the groups' files
// each time. The affinity mask, the calling thread's own, is read every time.
std::mutex quotaLock;
double quotaReadAt = -1.0;
int32_t quotaRead = 0;

int32_t cpuQuota() {
    const double now = secondsNow();
    std::lock_guard<std::mutex> lock(quotaLock);
    if (quotaReadAt < 0.0 || now - quotaReadAt >= 1.0) {
        quotaRead = 0;
        if (FILE* membership = fopen("/proc/self/cgroup", "re")) {
            char text[4096];
            size_t length = fread(text, 1, sizeof text - 1, membership);
            fclose(membership);
            text[length] = '\0';
            quotaRead = cpuQuotaLimit("/sys/fs/cgroup", text);
        }
        quotaReadAt = now;
    }
    return quotaRead;
}

}  // namespace

int32_t processorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    const int32_t quota = cpuQuota();
    if (quota > 0 && quota < count) count = quota;
    return count < 1 ? 1 : count;
}

namespace {

// The text of a small file of the kernel's (/proc, a control group's),
// NUL-ended and cut at capacity - 1 bytes: plain reads, no stream and no
// memory asked for, as these are read on every call. False when it cannot
// be opened.
bool readKernelText(const char* path, char* text, size_t capacity) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t length = 0;
    while (length + 1 < capacity) {
        const ssize_t got = read(fd, text + length, capacity - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<size_t>(got);
    }
    close(fd);
    text[length] = '\0';
    return true;
}

// The first number after key at the start of a line of text (as
// /proc/meminfo's "MemAvailable:  123 kB"), or the text's number for an empty key.
bool numberInText(const char* text, const char* key, uint64_t* value) {
    const size_t keyLength = strlen(key);
    for (const char* line = text; *line != '\0';) {
        if (strncmp(line, key, keyLength) == 0) {
            char* end = nullptr;
            const unsigned long long number = strtoull(line + keyLength, &end, 10);
            if (end != line + keyLength) {
                *value = number;
                return true;
            }
        }
        const char* next = strchr(line, '\n');
        if (next == nullptr) break;
        line = next + 1;
    }
    return false;
}

bool numberInFile(const char* path, const char* key, uint64_t* value) {
    char text[4096];
    return readKernelText(path, text, sizeof text) && numberInText(text, key, value);
}

}  // namespace

bool availableMemory(uint64_t* bytes) {
    bool known = false;
    uint64_t least = UINT64_MAX, value = 0;
    auto lower = [&](uint64_t candidate) {
        least = candidate < least ? candidate : least;
        known = true;
    };
    if (numberInFile("/proc/meminfo", "MemAvailable:", &value)) lower(value * 1024);
    // The control group's limit less its use: v2 names its group "0::/path".
    char membership[16384];
    if (readKernelText("/proc/self/cgroup", membership, sizeof membership)) {
        for (char* line = membership; *line != '\0';) {
            char* next = strchr(line, '\n');
            if (next != nullptr) *next = '\0';
            char limitPath[1200], usagePath[1200];
            uint64_t limit = 0, usage = 0;
            bool group = true;
            if (strncmp(line, "0::", 3) == 0) {
                snprintf(limitPath, sizeof limitPath, "/sys/fs/cgroup%s/memory.max", line + 3);
                snprintf(usagePath, sizeof usagePath, "/sys/fs/cgroup%s/memory.current", line + 3);
            } else if (const char* v1 = strstr(line, ":memory:")) {
                snprintf(limitPath, sizeof limitPath, "/sys/fs/cgroup/memory%s/memory.limit_in_bytes", v1 + 8);
                snprintf(usagePath, sizeof usagePath, "/sys/fs/cgroup/memory%s/memory.usage_in_bytes", v1 + 8);
            } else {
                group = false;
            }
            // "max" reads as no number: no limit.
            if (group && numberInFile(limitPath, "", &limit) && numberInFile(usagePath, "", &usage)) {
                lower(limit > usage ? limit - usage : 0);
            }
            if (next == nullptr) break;
            line = next + 1;
        }
    }
    struct rlimit space;
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY &&
        numberInFile("/proc/self/status", "VmSize:", &value)) {
        const uint64_t used = value * 1024;
        lower(space.rlim_cur > used ? space.rlim_cur - used : 0);
    }
    *bytes = least;
    return known;
}

namespace {

struct MemoryReading {
    double at = -1.0;  // secondsNow when read; below 0: never
    uint64_t bytes = 0;
};
std::mutex memoryReadingLock;
MemoryReading lastMemoryReading;

}  // namespace

bool availableMemoryFor(uint64_t need, uint64_t* bytes) {
    constexpr double kShared = 0.1;
    const double now = secondsNow();
    {
        std::lock_guard<std::mutex> lock(memoryReadingLock);
        const MemoryReading& last = lastMemoryReading;
        if (last.at >= 0.0 && now - last.at < kShared && need <= last.bytes / 64) {
            *bytes = last.bytes;
            return true;
        }
    }
    const bool known = availableMemory(bytes);
    std::lock_guard<std::mutex> lock(memoryReadingLock);
    lastMemoryReading = known ? MemoryReading{now, *bytes} : MemoryReading{};
    return known;
}

bool freeDiskSpace(const char* path, uint64_t* bytes) {
    std::string directory = path;
    size_t slash = directory.find_last_of('/');
    if (slash == std::string::npos) {
        directory = ".";
    } else {
        directory.resize(slash == 0 ? 1 : slash);
    }
    struct statvfs info;
    if (statvfs(directory.c_str(), &info) != 0) return false;
    *bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
}

bool readStandardInput(MappedFile* file) {
    *file = MappedFile{};
    size_t capacity = size_t{1} << 20, size = 0;
    void* room = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return false;
    for (;;) {
        if (size == capacity) {
            void* larger = mremap(room, capacity, capacity * 2, MREMAP_MAYMOVE);
            if (larger == MAP_FAILED) {
                munmap(room, capacity);
                return false;
            }
            room = larger;
            capacity *= 2;
        }
        ssize_t got = read(STDIN_FILENO, static_cast<char*>(room) + size, capacity - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            munmap(room, capacity);
            return false;
        }
        if (got == 0) break;
        size += static_cast<size_t>(got);
    }
    if (size == 0) {
        munmap(room, capacity);
        return false;
    }
    // Only the bytes read are unmapped later, so the tail goes now.
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t kept = (size + pageSize - 1) / pageSize * pageSize;
    if (kept < capacity) munmap(static_cast<char*>(room) + kept, capacity - kept);
    file->data = static_cast<unsigned char*>(room);
    file->size = size;
    return true;
}
