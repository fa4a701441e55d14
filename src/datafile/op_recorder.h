// A record of the operations that change files and directories, for the
// crash-state tests: they build from it the states a disk may hold after a
// power cut.  The functions of this layer that change a file or a directory
// take an optional recorder and tell it of each such operation (creations,
// writes, length changes, syncs, renames, links, removals, directory syncs,
// and of directories: their making, removal and exchange) as they perform
// it.  The writer of a flush (journal/flush_writer.h) hands
// its recorder to every one of them it calls.
//
// A recorder also hears of the writes, syncs and length changes of an open
// file that fail, by the file's descriptor: the error alone does not say
// which file it was when the write was held back and done later, for
// another file's operation (the flush's journal does so).  A recorder that
// only watches for those says so (records()), and the operations then spend
// nothing on recording the others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qv::datafile {

/// One operation that changed a file or a directory, as performed.
enum class FileOpKind : std::uint8_t {
  Create,     // `path` created, as file `file`
  Write,      // `bytes` written at `offset` of `file`
  SetLength,  // `file` cut or extended to `length`
  Sync,       // `file` synced (data, and its length)
  Rename,     // `path` renamed to `to` (replacing `to`)
  Link,       // `to` made a second name of `path`
  Remove,     // the name `path` removed
  SyncDir,    // directory `path` synced (its names)
  MakeDir,    // directory `path` made, as `file`
  RemoveDir,  // the empty directory `path` removed
  Exchange,   // the entries `path` and `to` exchanged
};

struct FileOp {
  FileOpKind kind;
  std::filesystem::path path;
  std::filesystem::path to;
  std::uint64_t file = 0;    // inode number of the file written, cut or synced, or made
  std::uint64_t offset = 0;  // Write: first byte
  std::uint64_t length = 0;  // SetLength: the new length
  std::vector<std::uint8_t> bytes;  // Write: the bytes written
};

class OpRecorder {
 public:
  virtual ~OpRecorder() = default;
  virtual void record(const FileOp& op) = 0;
  /// Whether record() is told of the operations performed; false for a
  /// recorder that only hears of failures.
  virtual bool records() const { return true; }
  /// A write, sync or length change of the open file `fd` failed with `e`;
  /// told before the error goes up, while `fd` is still open.
  virtual void failed(int fd, std::error_code e) {
    (void)fd;
    (void)e;
  }
};

}  // namespace qv::datafile
