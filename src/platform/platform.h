// SPDX-License-Identifier: Apache-2.0
// The operating-system services the pipeline needs, and nothing else:
// file mappings, a monotonic clock and aligned memory. Every call that can
// fail says so in its result; none aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/report.h"

// A whole file mapped into memory.
struct MappedFile {
    unsigned char* data = nullptr;
    uint64_t size = 0;
    int descriptor = -1;
};

// Why a mapping of an input file failed; the caller words the message.
enum class MapError { none, cannotOpen, notRegularFile, empty, cannotMap };

// Maps the whole of an existing regular file read-only. On cannotOpen and
// cannotMap, *systemError (when given) receives the errno value.
MapError mapFileForReading(const char* path, MappedFile* file, int* systemError = nullptr);

// A mapped file that another process truncates raises SIGBUS at the first
// page read past its new end. While file is guarded, such a page reads as
// zeros instead (a fresh page is mapped over it in the signal handler), and
// the reading code learns of it from guardedFileShrank. Several files may be
// guarded at once, one for each thread that reads (64 at most; beyond that a
// file is read unguarded).
void guardMappedFile(const MappedFile& file);

// True once a page of the file the calling thread guards has been found past
// its end: what was read since is not the file, and a reader says nothing of it.
bool guardedFileShrank();

// Ends the guard of file. True when the file shrank while it was guarded: a
// page past its end was read, or its length is now less than was mapped.
bool endGuard(const MappedFile& file);

// Drops the whole pages inside [begin, begin + length) of a mapping from the
// process's memory: those of a file mapping (shared, or private and
// unwritten) are read back from the file if touched again; anonymous memory,
// as from allocateLarge, reads as zero then.
void releaseMappedPages(void* begin, size_t length);

// True when something other than a regular file stands at path (after
// following symbolic links): a directory, a device, a pipe or a socket.
bool isSpecialFile(const char* path);

// True when something stands at path (after following symbolic links).
bool pathExists(const char* path);

// Why readFileInside read nothing.
enum class InsideFileError { none, cannotOpen, outside, notRegularFile, wrongSize, cannotRead };

// Reads the file at path whole into *bytes (resized to expectedSize) when
// it is a regular file whose real path (links followed) lies inside the
// real path of directory and that holds exactly expectedSize bytes; reads
// nothing otherwise. Opened without blocking, so that a FIFO refuses at
// once, and checked once open, so that a link swapped meanwhile is found.
// *actualSize receives the size found, *systemError the errno of
// cannotOpen and cannotRead. False when the memory cannot be had.
bool readFileInside(const char* directory, const char* path, uint64_t expectedSize, std::vector<unsigned char>* bytes,
                    InsideFileError* error, uint64_t* actualSize, int* systemError);

// Reads all of standard input into memory that unmapFile releases, as if
// it were a mapped file. False when it cannot be read or is empty.
bool readStandardInput(MappedFile* file);

// Unmaps and closes; safe on a file that was never mapped.
void unmapFile(MappedFile* file);

// True when both paths name one existing file (by device and inode).
bool isSameFile(const char* a, const char* b);

// Deletes a file by name, ignoring a failure.
void removeFile(const char* path);

// --- Output files --------------------------------------------------------------
// Every file the tool writes (the grid, its headers, the preview, any format)
// goes through createMappedTempFile + replaceFile, or writeFileAtomically,
// and so keeps the same rules:
// - Where something other than a regular file stands at the destination
//   (after following links: a directory, a device, a pipe, a socket), the
//   write is refused with kErrorNotRegularFile and nothing is put in its place.
// - The bytes go to a temporary beside the destination, DEST.solidcast-
//   RRRRRRRRCCCCCCCC.partial (R random, C a check of the name and R, so that
//   no file a user names by hand passes for one), locked (flock) while it is
//   open and renamed over the destination only when complete: the
//   destination is the old file or the whole new one, never a part.
// - Temporaries of the same destination that killed runs left (named so,
//   owned by this user, locked by no one) are deleted first.
// - The run's own temporaries are deleted if SIGINT, SIGTERM or SIGHUP ends
//   the process; the signal is then raised again, so the exit status still
//   says what ended it.
// - A destination that exists keeps its permission bits.
// - With setOutputSync(true), the data is on disk (fdatasync) before the
//   rename and the rename before replaceFile returns.
// Failures are errno values, or kErrorNotRegularFile; describeError words them.

// A library call's signals. Between beginCancellableScope and the matching
// endCancellableScope (scopes nest, and calls on several threads share one),
// SIGINT, SIGTERM and SIGHUP neither end the process nor run the caller's
// handlers: the first of them is noted, interruptPending turns true, and the
// running calls stop at their next check (between slabs, chunks, nodes and
// runs of triangles), removing their temporaries as on any failure. The last
// scope's end puts the caller's handlers back and returns the signal noted
// (0: none), for the caller to raise again once it can take it.
void beginCancellableScope();
int endCancellableScope();
bool interruptPending();

// The failure of a destination that is not a regular file (never an errno).
constexpr int kErrorNotRegularFile = -1;

// The text for a failure of these calls: strerror, or for
// kErrorNotRegularFile "not a regular file; it is left as it is".
const char* describeError(int error);

// The report's code for such a failure: noSpace for a full disk or quota,
// outOfMemory, else cannotWrite.
ErrorCode writeErrorCode(int error);

// Asks replaceFile to put the data and the rename on disk before it returns,
// for the calling thread's files (each voxelisation writes on its own thread).
void setOutputSync(bool sync);

// What a run checks of each output path before its work starts: that what
// stands there (if anything) is a regular file and that its directory
// exists (whether it may be written in shows when the file is made).
// Deletes the stale temporaries of path, so that a later free-space check
// sees their room. 0 or the failure.
int checkOutputPath(const char* path);

// Creates a fresh temporary for destinationPath (the rules above), reserves
// size bytes for it on disk and maps it read-write; the reserved bytes read
// as zero. On failure nothing is left behind. tempPath receives the name
// (room for tempPathCapacity bytes). Returns 0 or the failure.
int createMappedTempFile(const char* destinationPath, uint64_t size, MappedFile* file,
                         char* tempPath, size_t tempPathCapacity);

// The same temporary, open for writing through *descriptor instead of
// mapped, for output of a length not known beforehand. Close the descriptor
// after replaceFile (or discardTempFile).
int createTempFile(const char* destinationPath, int* descriptor, char* tempPath, size_t tempPathCapacity);

// Puts the finished temporary at tempPath (still mapped and open, so still
// locked) in place of destinationPath; the caller unmaps it afterwards.
// Returns 0 or the failure; the temporary is then still there, for
// discardTempFile.
int replaceFile(const char* tempPath, const char* destinationPath);

// Deletes a temporary of createMappedTempFile that is not to be used.
void discardTempFile(const char* tempPath);

// Writes size bytes (size > 0) through a temporary in place of path, so that
// path holds either its old content or all of bytes. Returns 0 or the
// failure; nothing is left behind.
int writeFileAtomically(const char* path, const void* bytes, size_t size);

// writeFileAtomically for one of the many files of a directory store
// (a Zarr array's chunks): the stale temporaries are not looked for beside
// each one; removeStaleTempFilesIn clears the directory's once, before.
int writeStoreFileAtomically(const char* path, const void* bytes, size_t size);

// removeStaleTempFiles for every destination in directory: the temporaries
// of killed runs in it, whatever file they were for. Returns how many went.
int removeStaleTempFilesIn(const char* directory);

// --- Directory stores ------------------------------------------------------------
// A store (a Zarr array: a flat directory of files) is replaced whole: the
// new one is written into a temporary directory beside it, named and
// locked as a temporary file is (stale ones are cleared as those are, files
// and all), and exchanged with the old one in one step, so that the path
// names the old store whole or the new one whole; the old one, now under
// the temporary's name, is then removed. A signal that ends the process
// empties and removes it as it removes temporary files.

// Creates and locks the temporary directory for destinationPath (the mode
// of the directory there, if any); *descriptor holds it open and locked.
int createTempDirectory(const char* destinationPath, int* descriptor, char* tempPath, size_t tempPathCapacity);

// Puts the temporary directory in place: exchanged with the directory at
// destinationPath (exchange), or renamed to it where nothing stands there
// (EEXIST if something has come since). With setOutputSync(true), the
// files are on disk first. The temporary's name then holds the old store.
int commitTempDirectory(const char* tempPath, const char* destinationPath, bool exchange);

// Empties and removes the directory under the temporary's name (before the
// commit the new store, after it the old one), and closes descriptor.
void discardTempDirectory(const char* tempPath, int descriptor);

// Removes path: a directory with everything in it, or a file; symbolic
// links are removed, never followed. 0 or the errno value.
int removeDirectoryTree(const char* path);

// Locks the directory at path (shared or exclusive, without waiting) and
// keeps it open in *descriptor. EBUSY when another run holds it.
int lockDirectory(const char* path, bool shared, int* descriptor);

// True when a live run holds a temporary directory of destinationPath.
bool hasLiveTempDirectory(const char* destinationPath);

// Writes a new file (that must not exist) in one go; on failure nothing is
// left. For the files of a store's temporary directory, which are seen only
// once all of them are there.
int writeNewFile(const char* path, const void* bytes, size_t size);

// True when a directory stands at path (after following symbolic links).
bool isDirectory(const char* path);

// True when path itself is a directory, not a symbolic link to one.
bool isOwnDirectory(const char* path);

// Makes the directory path (its parent must exist); an existing directory
// is no failure. Returns 0 or the errno value.
int makeDirectory(const char* path);

// The names in a directory, "." and ".." left out; false when it cannot be read.
bool directoryNames(const char* path, std::vector<std::string>* names);

// The temporary's name for destinationPath and the random number r, into
// name (capacity bytes); false when it does not fit. Its last component is
// the destination's, cut short where the whole would be longer than a name
// may be, then ".solidcast-", r and the check in hex, and ".partial".
bool tempFileName(const char* destinationPath, uint32_t r, char* name, size_t capacity);

// Deletes the temporaries of destinationPath beside it that no live process
// holds: files left by killed runs. Never touches a file another run is
// still writing, nor one whose name fails the check. Returns how many went.
int removeStaleTempFiles(const char* destinationPath);

// With on, removeStaleTempFiles clears the stale temporaries of every file
// in a destination's directory, and only the first time that directory
// comes up: for a batch of many outputs into one directory. Off (the
// default) and on again both start afresh.
void sweepStaleTempFilesOncePerDirectory(bool on);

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

// Bytes of memory this process may still take: the system's available
// memory, lowered to what its memory control group (v2 or v1) and its
// address-space limit (ulimit -v) leave. False when none of them can be read.
bool availableMemory(uint64_t* bytes);

// availableMemory for a check of need bytes against it. Checks one after
// another share a reading for a tenth of a second while need is a sliver of
// it (under 1/64), so that tiny library calls do not read the kernel's
// files each time; a need anywhere near the figure gets a fresh reading.
bool availableMemoryFor(uint64_t need, uint64_t* bytes);

