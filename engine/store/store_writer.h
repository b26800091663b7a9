// Writes one scan into a results store file (layout in store/store_format.h) in one forward
// pass through a 64 KiB buffer, into a file of its own, and renames it into place only once
// it is complete and on stable storage: a reader of the destination sees the previous store or
// the new one, never a torn one.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "scan/scan_results.h"
#include "store/store_format.h"
#include "util/error_codes.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace mv {

inline constexpr size_t kStoreWriterBufferBytes = 65536;
// A store path, or a file written from one, this long or longer is refused.
inline constexpr size_t kStorePathLimit = 4096;
inline constexpr std::string_view kPartialSuffix = ".partial";

// What marks a temporary name as this program's: no user names a file of their own so.
inline constexpr std::string_view kTemporaryMarker = ".mvtmp-";

// A file of one writer's own that replaces `destination` once it is complete. No other writer,
// in this process or another, can open it, so two writers of one destination never write into
// each other's file and the later rename wins whole. Where the file system allows, the file has
// no name while it is written (O_TMPFILE), so a crash leaves nothing behind; elsewhere, and for
// the rename, it takes a random name of its own beside the destination: '.', the destination's
// file name, suffix, kTemporaryMarker and 8 characters, created with O_EXCL. A file not
// installed is removed when this goes.
//
// Creating one first removes what killed writers left of the same destination: files of that
// form owned by the user and not locked. In the program's own scans folder it also takes the
// form older versions wrote (destination + suffix + '.' + 8 characters), there only when the
// file is the user's, has mode 0600 and is not locked; anywhere else such a name may be a
// user's own file.
class ReplacementFile {
 public:
  ReplacementFile(std::string destination, std::string_view suffix);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Opens the new file write-only with mode 0600; the caller owns the descriptor.
  // CannotCreateFile, OutOfMemory.
  Result<int> create();
  // Gives the file its name, while `fd` (from create) is still open. RenameFailed.
  Error name(int fd);
  // Renames the named file over the destination. With `replaced`, it receives a descriptor of
  // the file replaced (none when there was none). RenameFailed.
  Error install(UniqueFd* replaced = nullptr);
  const char* destination() const { return destination_.c_str(); }

 private:
  // A name of this file's own beside the destination, drawn anew at every call.
  std::string temporary_name() const;

  const std::string destination_;
  const std::string suffix_;
  const size_t name_at_;  // where the destination's file name starts
  std::string name_;
  bool unnamed_ = false;  // made with O_TMPFILE, not linked yet
  bool named_ = false;    // name_ is ours until installed
  // Shares the file's open description, so its LOCK_EX lasts until the rename even once the
  // caller has closed its descriptor: a sweep never takes a live writer's file.
  UniqueFd lock_;
};

// The file at `path` lies in the program's own scans folder, below the user's cache folder,
// under whatever name the folder is reached: there whatever lies at a side file's name is the
// program's, and the older form of a temporary name is the program's too.
bool in_own_scans_folder(const char* path);

// Calls write_some(done), which writes the bytes from `done` on and answers what it took, until
// `length` bytes are taken, retrying after EINTR and short writes; false once a call fails or
// takes nothing. The one write loop of the store files, whatever call they write with.
template <class WriteSome>
bool write_fully(size_t length, WriteSome write_some) {
  for (size_t done = 0; done < length;) {
    const ssize_t n = write_some(done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The buffered writer of one store file.
struct StoreWriter {
  uint64_t offset = 0;    // bytes emitted so far: the file offset of the next byte
  uint64_t buffered = 0;  // bytes waiting in the buffer
  int32_t fd = -1;
  uint8_t buffer[kStoreWriterBufferBytes];

  // Copies into the buffer, writing it out whenever it is full and more is to come.
  // WriteFailed when a write fails.
  Error append(const void* bytes, size_t length) {
    // Most appends are small records that fit: they cost a copy, not a call.
    if (length > sizeof buffer - buffered) return append_slow(bytes, length);
    // An empty append may come with a null pointer, which memcpy must not be given.
    if (length != 0) std::memcpy(buffer + buffered, bytes, length);
    buffered += length;
    offset += length;
    return Error::None;
  }
  Error append(std::string_view bytes) { return append(bytes.data(), bytes.size()); }
  template <class Record>
  Error append_record(const Record& record) {
    return append(&record, sizeof record);
  }
  // Zero bytes until offset is a multiple of `alignment` (a power of two).
  Error pad_to(uint64_t alignment);

 private:
  Error append_slow(const void* bytes, size_t length);
};

// Writes out the buffered bytes, retrying on EINTR and after short writes; a write that
// returns 0 or fails yields WriteFailed. On success buffered is 0.
Error flush_store_writer(StoreWriter& writer);

// Flushes, then writes `length` bytes at file offset `at` (which must lie before the writer's
// offset), looping until all are written: how a section header is completed once the rest of
// the section is out. WriteFailed on a failed or 0-byte write.
Error write_store_at(StoreWriter& writer, uint64_t at, const void* bytes, size_t length);

// Flushes and moves the writer `length` bytes on, leaving those bytes to write_store_piece:
// how a section whose parts are made on several threads is written. WriteFailed when the
// flush or the seek fails.
Error skip_store_region(StoreWriter& writer, uint64_t length);

// Writes `length` bytes at file offset `at` of `fd` with positioned writes through the store's
// calls, looping until all are written; safe on several threads at once. WriteFailed on a
// failed or 0-byte write.
Error write_store_piece(int fd, uint64_t at, const void* bytes, size_t length);

// The 320 header bytes at file offset 0.
Error write_store_header(StoreWriter& writer, const StoreHeader& header);

// Pads the writer to a multiple of 8 and records that offset as the section's start.
Error align_section(StoreWriter& writer, StoreHeader& header, StoreSection section);

// The disk-space model of a disk-space scan and the writer of its section, both given by the
// disk-space code: the section writer pads the store writer to 8, appends the section and
// answers where it lies (offset, length in bytes) or an error code, passed on unchanged.
struct SpaceModel;
using SpaceSectionWriter = Result<SectionRef> (*)(StoreWriter& writer, const SpaceModel& model);

// What write_results_file stores.
struct StoreWriteInput {
  std::span<const DuplicateGroup> groups;  // in group order, members oldest first
  ScanCounters counters;
  uint64_t failed_paths = 0;                  // roots whose walk failed
  const DirAnalysis* dir_analysis = nullptr;  // none when the scan ran no folder analysis
  const SpaceModel* space_model = nullptr;    // none for a duplicates scan
  SpaceSectionWriter write_space = nullptr;   // given together with space_model
  bool sha256 = false;                        // the digests are SHA-256
};

// Writes the store to `path` through a file of its own (a ReplacementFile with the suffix
// ".partial", mode 0600), fsynced before the rename over `path`. Errors: PathTooLong (4096
// bytes or more; nothing created), Invalid (a NUL byte in the path), CannotCreateFile,
// WriteFailed (a write, the sync or the close failed), StringTooLong (a path longer than
// 4294967295 bytes), TooManyEntries (a count that does not fit its 32-bit field),
// RenameFailed, OutOfMemory, or the disk-space section's code. On any failure the partial
// file is removed and the destination is left as it was. Just before the rename, the side files
// of the destination that name no store are made to name the store still there
// (stamp_side_files, store/side_files.h); PathAlreadyExists, with nothing written, when the
// journal's name there holds what is not the program's.
//
// With `replaced`, it receives a descriptor of the store the write replaced (none when there was
// none): the old file's blocks go back to the file system only when that descriptor closes, a
// few milliseconds for a large store, which the caller can spend beside other work.
Error write_results_file(std::string_view path, const StoreWriteInput& input,
                         UniqueFd* replaced = nullptr);

// The calls through which the writer reaches the file: a full disk or a failing close cannot
// be made on demand, and tests run as root.
struct StoreSyscalls {
  ssize_t (*write)(int fd, const void* bytes, size_t length);
  ssize_t (*pwrite)(int fd, const void* bytes, size_t length, off_t offset);
  int (*fsync)(int fd);
  int (*close)(int fd);
};

// The calls in use; the C library's unless a test replaced them.
const StoreSyscalls& store_syscalls();

#ifdef MORVAST_TEST_HOOKS
// Replaces the calls (null: back to the C library's). Only between writes.
void test_set_store_syscalls(const StoreSyscalls* calls);
// Makes every ReplacementFile take a random name from the start, as on a file system without
// unnamed files. Only between writes.
void test_set_named_replacements(bool named);
// Where the descriptors' links are looked for (null: /proc/self/fd/), as on a system without
// /proc. Only between writes.
void test_set_fd_links(const char* folder);
// Called with the destination once a store is complete and its side files are prepared, just
// before its rename (null: none). Only between writes.
void test_set_before_store_rename(void (*hook)(const char* destination));
#endif

}  // namespace mv
