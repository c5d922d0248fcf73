// The operating-system services the pipeline needs, and nothing else:
// file mappings, a monotonic clock and aligned memory. Every call that can
// fail says so in its result; none aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

// A whole file mapped into memory.
struct MappedFile {
    unsigned char* data = nullptr;
    uint64_t size = 0;
    int descriptor = -1;
};

// Why a mapping of an input file failed; the caller words the message.
enum class MapError { none, cannotOpen, notRegularFile, empty, cannotMap };

// Maps the whole of an existing regular file read-only.
MapError mapFileForReading(const char* path, MappedFile* file);

// Creates a fresh temporary file in the directory of destinationPath, with a
// name that starts with that path (its last component cut short where the
// whole would be too long a name) and ends in ".partial", reserves size bytes
// for it on disk and maps it read-write. The reserved bytes read as zero.
// The file stays locked (flock) while it is open, which tells it apart from
// one left by a killed run. On failure nothing is left behind. tempPath
// receives the name (room for tempPathCapacity bytes). Returns the errno
// value of the failure, 0 on success.
int createMappedTempFile(const char* destinationPath, uint64_t size, MappedFile* file,
                         char* tempPath, size_t tempPathCapacity);

// Drops the whole pages inside [begin, begin + length) of a mapping from the
// process's memory: those of a file mapping (shared, or private and
// unwritten) are read back from the file if touched again; anonymous memory,
// as from allocateLarge, reads as zero then.
void releaseMappedPages(void* begin, size_t length);

// Deletes the temporaries of destinationPath (its name + ".XXXXXX.partial",
// beside it) that no live process holds: files left by killed runs. Never
// touches a file another run is still writing. Returns how many went.
int removeStaleTempFiles(const char* destinationPath);

// True when something other than a regular file stands at path (after
// following symbolic links): a directory, a device, a pipe or a socket.
bool isSpecialFile(const char* path);

// Reads all of standard input into memory that unmapFile releases, as if
// it were a mapped file. False when it cannot be read or is empty.
bool readStandardInput(MappedFile* file);

// Unmaps and closes; safe on a file that was never mapped.
void unmapFile(MappedFile* file);

// Atomically puts the finished file at tempPath in place of destinationPath.
// Returns 0 or the errno value of the failure.
int replaceFile(const char* tempPath, const char* destinationPath);

// Writes size bytes (size > 0) to a temporary file beside path, then puts it
// in place of path, so that path holds either its old content or all of
// bytes. Returns 0 or the errno value of the failure; nothing is left behind.
int writeFileAtomically(const char* path, const void* bytes, size_t size);

// True when both paths name one existing file (by device and inode).
bool isSameFile(const char* a, const char* b);

// Deletes a file by name, ignoring a failure.
void removeFile(const char* path);

// True when standard error is a terminal (progress lines go only there).
bool stderrIsTerminal();

// Seconds on a monotonic clock, for phase timings.
double secondsNow();

// Memory aligned to alignment bytes (a power of two), or null when none is left.
void* allocateAligned(size_t size, size_t alignment);
void freeAligned(void* memory);

// Memory (freed with free) for a large array that is filled from end to
// end soon after: asked for in huge pages where the system has them, which
// costs one fault per 2 MiB instead of one per 4 KiB. Null when none is left.
void* allocateLarge(size_t size);

// Memory for a large array that is written once, front to back: reserved
// without being claimed, each page taken when first written and given back
// by releaseMappedPages (it then reads as zero). Null when none is left.
void* reserveMemory(size_t size);
void freeReserved(void* memory, size_t size);

// Writes all size bytes to an open descriptor (a pipe, a terminal, a file),
// however the system splits the writes. Returns 0 or the errno value.
int writeToDescriptor(int descriptor, const void* bytes, size_t size);

// Keeps standard output for data: returns a new descriptor of it and points
// standard output at standard error, so that console lines go there. -1 on
// failure.
int divertStandardOutput();

// The number of processors this process may run on (at least 1): its
// affinity mask, lowered to the CPU quota of its control groups.
int32_t processorsAvailable();

// Whole processors a quota grants: "QUOTA PERIOD" (cgroup v2's cpu.max, or
// v1's cfs_quota_us and cfs_period_us joined by a blank) rounded up; 0 for
// "max", a negative quota or text that is not such a pair (no limit).
int32_t cpuLimitFromQuota(const char* text);

// The tightest CPU quota over the control groups named in membership (the
// text of /proc/self/cgroup) and their ancestors, read under cgroupRoot
// (/sys/fs/cgroup); 0 when none is set.
int32_t cpuQuotaLimit(const char* cgroupRoot, const char* membership);

// Bytes an unprivileged writer may still put on the file system that holds
// path's directory. False when that cannot be found out.
bool freeDiskSpace(const char* path, uint64_t* bytes);

// Starts a thread running work(arguments...) and adds it to threads. False
// when the system has no thread to give (address space, process limits):
// every caller shares its work out dynamically, so fewer threads only take
// longer.
template <typename Work, typename... Arguments>
bool startThread(std::vector<std::thread>* threads, Work work, Arguments... arguments) {
    try {
        threads->emplace_back(work, arguments...);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}
