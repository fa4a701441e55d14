// ssm::ArrayFile, the appender and patcher of a StandardStMan array file table.f<N>i.
//
// Array file head, as written here (records follow, layout in ssm/layout.h):
//   OFFSET  SIZE  FIELD
//        0     4  head word, file byte order; not 0: every record is
//                 preceded by a u32 of value 1
//        4     8  end of the data, file byte order (written by finish)
//       12     4  zero
// A file created here starts as 16 zero bytes: its records are not prefixed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "journal/flush_writer.h"
#include "ssm/error.h"
#include "ssm/layout.h"
#include "util/result.h"

namespace qv::ssm {

/// The append buffer is written out whenever it grows past this many bytes.
inline constexpr std::uint64_t kAppendFlushBytes = 0x7FFFFF;

/// An open array file for appending and patching, written through the
/// flush's writer.  Nothing reaches the file before finish() (or an append
/// buffer that outgrows kAppendFlushBytes); dropping it discards what was
/// not written.  One thread at a time.
class ArrayFile {
 public:
  /// Opens <dir>/table.f<seq>i; a missing (or unreadable) file counts as an
  /// empty one that finish() will create.  `writer` outlives the ArrayFile.
  /// Errors: "{path}: {system text}".
  static Result<ArrayFile, SsmError> open(const std::filesystem::path& dir, std::uint32_t seq,
                                             bool big_endian, journal::FlushWriter& writer);

  /// Appends one record (without prefix word) and returns its reference: the
  /// file offset of its start (of the prefix word when records are prefixed).
  Result<std::uint64_t, SsmError> push(std::span<const std::uint8_t> record);
  /// Queues `record` to be written over the record at `reference`.
  void rewrite(std::uint64_t reference, std::vector<std::uint8_t> record);
  /// Writes the append buffer at the committed length.
  Result<void, SsmError> write_appended();
  /// The file, open through the writer; creates it (16 zero bytes) first
  /// when it does not exist.
  Result<journal::FlushWriter::File, SsmError> file();
  /// Writes appended records, queued rewrites and the end word as one step
  /// of the writer (the flush gate held exclusively).  A file that did not
  /// exist is created even when nothing was appended.
  Result<void, SsmError> finish() &&;

  const std::filesystem::path& path() const { return path_; }
  bool prefixed() const { return prefixed_; }
  bool exists() const { return exists_; }
  /// Logical end: committed length plus the append buffer.
  std::uint64_t end() const { return end_; }

 private:
  explicit ArrayFile(journal::FlushWriter& writer) : writer_(&writer) {}

  journal::FlushWriter* writer_;
  std::filesystem::path path_;
  std::vector<std::uint8_t> append_;                                   // not yet written
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> rewrites_;  // in queue order
  std::uint64_t end_ = kArrayFileHeadBytes;
  std::uint64_t committed_ = kArrayFileHeadBytes;  // where the append buffer goes
  bool big_endian_ = false;
  bool prefixed_ = false;
  bool exists_ = false;
};

}  // namespace qv::ssm
