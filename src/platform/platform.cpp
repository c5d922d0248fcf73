#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

MapError mapFileForReading(const char* path, MappedFile* file) {
    *file = MappedFile{};
    // Without O_NONBLOCK, opening a named pipe would wait for a writer for
    // ever; it has no effect on the regular files that are mapped.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return MapError::cannotOpen;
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

int createMappedTempFile(const char* destinationPath, uint64_t size, MappedFile* file,
                         char* tempPath, size_t tempPathCapacity) {
    *file = MappedFile{};
    // Past a file-size limit the kernel would kill the process with SIGXFSZ;
    // ignored, the reservation fails with EFBIG instead and is reported.
    signal(SIGXFSZ, SIG_IGN);
    // The temporary name is the destination's with a suffix; where that would
    // make the last component longer than a name may be, the destination's
    // name is cut short in it, so every name that can be written has a
    // temporary name beside it.
    const char* slash = strrchr(destinationPath, '/');
    size_t directoryLength = slash == nullptr ? 0 : static_cast<size_t>(slash - destinationPath) + 1;
    size_t nameLength = strlen(destinationPath) - directoryLength;
    const char suffix[] = ".XXXXXX.partial";
    const size_t longestName = NAME_MAX - (sizeof suffix - 1);
    if (nameLength > longestName) nameLength = longestName;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        int written = snprintf(tempPath, tempPathCapacity, "%.*s%s", static_cast<int>(directoryLength + nameLength),
                               destinationPath, suffix);
        if (written < 0 || static_cast<size_t>(written) >= tempPathCapacity) return ENAMETOOLONG;
        fd = mkostemps(tempPath, 8, O_CLOEXEC);
        if (fd < 0) return errno;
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
    // mkstemp creates the file private to its owner; give it the mode an
    // ordinary new file would have.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    // Reserving every block up front turns a full disk into an error here
    // instead of a SIGBUS while the mapping is written.
    int error = posix_fallocate(fd, 0, static_cast<off_t>(size));
    void* view = MAP_FAILED;
    if (error == 0) {
        view = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) error = errno;
    }
    if (error != 0) {
        close(fd);
        unlink(tempPath);
        return error;
    }
    file->data = static_cast<unsigned char*>(view);
    file->size = size;
    file->descriptor = fd;
    return 0;
}

void releaseMappedPages(void* begin, size_t length) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t stop = (reinterpret_cast<uintptr_t>(begin) + length) & ~(page - 1);
    if (stop > start) madvise(reinterpret_cast<void*>(start), stop - start, MADV_DONTNEED);
}

namespace {

// name is base + ".XXXXXX.partial", the X from mkstemp's letters and digits.
bool isTempNameOf(const char* name, const char* base, size_t baseLength) {
    if (strncmp(name, base, baseLength) != 0 || name[baseLength] != '.') return false;
    const char* p = name + baseLength + 1;
    for (int i = 0; i < 6; ++i, ++p) {
        bool letterOrDigit = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        if (!letterOrDigit) return false;
    }
    return strcmp(p, ".partial") == 0;
}

}  // namespace

int removeStaleTempFiles(const char* destinationPath) {
    const char* slash = strrchr(destinationPath, '/');
    const char* base = slash != nullptr ? slash + 1 : destinationPath;
    // As cut short in the names createMappedTempFile makes.
    size_t baseLength = strlen(base);
    if (baseLength > NAME_MAX - 15) baseLength = NAME_MAX - 15;
    char directory[4096];
    if (slash == nullptr) {
        snprintf(directory, sizeof directory, ".");
    } else if (slash == destinationPath) {
        snprintf(directory, sizeof directory, "/");
    } else if (static_cast<size_t>(slash - destinationPath) < sizeof directory) {
        snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - destinationPath), destinationPath);
    } else {
        return 0;
    }
    DIR* listing = opendir(directory);
    if (listing == nullptr) return 0;
    int removed = 0;
    int directoryFd = dirfd(listing);
    while (dirent* entry = readdir(listing)) {
        if (!isTempNameOf(entry->d_name, base, baseLength)) continue;
        int fd = openat(directoryFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        // Only an unlocked file of our own that still stands under that name:
        // a live writer holds its lock from creation to rename.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(directoryFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
            unlinkat(directoryFd, entry->d_name, 0) == 0) {
            ++removed;
        }
        close(fd);
    }
    closedir(listing);
    return removed;
}

bool isSpecialFile(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && !S_ISREG(info.st_mode);
}

void unmapFile(MappedFile* file) {
    if (file->data != nullptr) munmap(file->data, static_cast<size_t>(file->size));
    if (file->descriptor >= 0) close(file->descriptor);
    *file = MappedFile{};
}

int replaceFile(const char* tempPath, const char* destinationPath) {
    return rename(tempPath, destinationPath) == 0 ? 0 : errno;
}

int writeFileAtomically(const char* path, const void* bytes, size_t size) {
    char tempPath[PATH_MAX];
    MappedFile file;
    int error = createMappedTempFile(path, size, &file, tempPath, sizeof tempPath);
    if (error != 0) return error;
    memcpy(file.data, bytes, size);
    unmapFile(&file);
    error = replaceFile(tempPath, path);
    if (error != 0) unlink(tempPath);
    return error;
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
    if (posix_memalign(&memory, kHugePage, size) != 0) return nullptr;
    // Only a hint: where huge pages are off the memory works all the same.
    madvise(memory, size & ~(kHugePage - 1), MADV_HUGEPAGE);
    return memory;
}

void* reserveMemory(size_t size) {
    if (size == 0) size = 1;
    // Not counted against the system's commit limit up front: a grid larger
    // than memory is still written, slab by slab, with each slab given back.
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void freeReserved(void* memory, size_t size) {
    if (memory != nullptr) munmap(memory, size == 0 ? 1 : size);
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

int32_t processorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    FILE* membership = fopen("/proc/self/cgroup", "re");
    if (membership != nullptr) {
        char text[4096];
        size_t length = fread(text, 1, sizeof text - 1, membership);
        fclose(membership);
        text[length] = '\0';
        int32_t quota = cpuQuotaLimit("/sys/fs/cgroup", text);
        if (quota > 0 && quota < count) count = quota;
    }
    return count < 1 ? 1 : count;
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
