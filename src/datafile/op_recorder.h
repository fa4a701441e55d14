// A record of the operations that change files and directories, for the
// crash-state tests: they build from it the states a disk may hold after a
// power cut.  The functions of this layer that change a file or a directory
// take an optional recorder and tell it of each such operation (creations,
// writes, length changes, syncs, renames, links, removals, directory syncs,
// and of directories: their making, removal and exchange) as they perform
// it.  The writer of a flush (journal/flush_writer.h) hands
// its recorder to every one of them it calls.
#pragma once

#include <cstdint>
#include <filesystem>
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
};

}  // namespace qv::datafile
