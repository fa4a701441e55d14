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

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "journal/flush_writer.h"
#include "ssm/error.h"
#include "ssm/layout.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qv::ssm {

/// The append buffer is written out whenever it grows past this many bytes.
inline constexpr std::uint64_t kAppendFlushBytes = 0x7FFFFF;

/// Makes the bytes of records to be written over old ones when they are
/// written, so that no copy of them is held meanwhile.
class RecordMaker {
 public:
  virtual ~RecordMaker() = default;
  /// Puts bytes [from, from + out.size()) of the record of the cell at
  /// `cell` (what the maker was given for it) into `out`.
  virtual void make(const std::uint8_t* cell, std::uint64_t from, std::span<std::uint8_t> out) const = 0;
  /// The record as two pieces that lie where they are until it is written
  /// (the head, then the held cell's bytes as they are), when it is that.
  struct AsHeld {
    std::span<const std::uint8_t> head;
    std::span<const std::uint8_t> body;
  };
  virtual std::optional<AsHeld> as_held(const std::uint8_t* /*cell*/) const { return std::nullopt; }
};

/// Records of one length written over old records of that length: the k-th
/// at `reference + k * stride` (stride: the length, plus the prefix word of
/// a prefixed file), made by `maker` from the cell at `cell + k * cell_bytes`.
struct RecordRun {
  std::uint64_t reference = 0;
  std::uint64_t count = 0;
  std::uint64_t length = 0;
  const std::uint8_t* cell = nullptr;
  std::uint64_t cell_bytes = 0;  // 0: one record, never extended
  std::shared_ptr<const RecordMaker> maker;
  // Bytes inside a record (a stretch of its elements), at `reference`
  // itself: no prefix word is written before them.
  bool bare = false;
};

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
  /// Queues `run` to be written over the records it names, whose prefix
  /// words (in a prefixed file) hold 1; a run that continues the last one
  /// (the next records, of the next cells, by the same maker) extends it.
  void rewrite(RecordRun run);
  /// Writes the append buffer at the committed length.
  Result<void, SsmError> write_appended();
  /// Reads the bytes at `offset` of the file as this flush left them
  /// (appended records not yet written aside), through a descriptor rather
  /// than a mapping, whose pages around them would stay resident: false
  /// when the file does not hold them all.
  Result<bool, SsmError> read(std::uint64_t offset, std::span<std::uint8_t> out);
  /// Whether the file as this flush found it holds bytes [offset, offset +
  /// length), without reading them.
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return exists_ && offset <= committed_ && committed_ - offset >= length;
  }
  /// The file, open through the writer; creates it (16 zero bytes) first
  /// when it does not exist.
  Result<journal::FlushWriter::File, SsmError> file();
  /// Writes appended records, queued rewrites and the end word as one step
  /// of the writer (the flush gate held exclusively), the rewritten records
  /// made a fixed-size buffer at a time: in place, or, when they are half
  /// of a file of datafile::kReplaceFileFrom bytes or more, into a new file
  /// streamed through with the other bytes copied, which replaces it (the
  /// journal then keeps the old file instead of a copy of what they
  /// overwrite).  A file that did not exist is created even when nothing
  /// was appended.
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
  // Writes the queued runs in place, in queue order.
  Result<void, SsmError> rewrite_in_place(int fd);
  // Writes a new file: the old bytes with the queued runs (sorted by
  // reference, apart from one another) laid over them.
  // `end_word` is the end of the data, for the head.
  Result<void, SsmError> replace_with_rewrites(std::span<const std::uint8_t, 8> end_word);
  std::uint64_t stride(const RecordRun& run) const { return run.length + (prefixed_ && !run.bare ? 4 : 0); }
  // The word 1 that precedes each record of a prefixed file.
  std::span<const std::uint8_t, 4> prefix_word() {
    store<std::uint32_t>(prefix_.data(), 1, !big_endian_);
    return prefix_;
  }
  std::array<std::uint8_t, 4> prefix_{};

  std::vector<RecordRun> rewrites_;  // in queue order
  // What read() read last: the bytes at ahead_at_.
  static constexpr std::uint64_t kReadAheadBytes = 64 * 1024;
  static constexpr std::uint64_t kNearBytes = 4 * 1024;  // read after a window that served one read
  std::vector<std::uint8_t> ahead_;
  std::uint64_t ahead_at_ = 0;
  std::uint64_t ahead_hits_ = 0;  // reads the window served after the one that loaded it
  std::uint64_t end_ = kArrayFileHeadBytes;
  std::uint64_t committed_ = kArrayFileHeadBytes;  // where the append buffer goes
  bool big_endian_ = false;
  bool prefixed_ = false;
  bool exists_ = false;
};

}  // namespace qv::ssm
