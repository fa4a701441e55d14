// The texts of rows appended by a growth, placed by the growth itself:
// a String column whose written cells all lie in the new rows gets its
// slots filled as the rows are placed, and its long texts go into new
// string buckets after the new data buckets, where the old header reaches
// nothing.  The patch of the same flush then leaves those columns alone,
// instead of rebuilding the whole manager for texts that only follow the
// old ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "journal/flush_writer.h"
#include "ssm/error.h"
#include "tabledesc/cell_edits.h"
#include "tabledesc/tabledesc.h"
#include "ssm/layout.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qv::ssm {

/// Whether the growth from `old_rows` places the written cells `edits` of
/// `column` itself: a scalar String column whose written cells all lie at
/// `old_rows` or after.
bool grow_places_texts(const ColumnDesc& column, const ColumnEdits::Cells& edits, std::uint64_t old_rows);

/// At most the bytes the long texts (longer than a slot holds inline) among
/// `edits` take in the string buckets of a growth, the room each may leave
/// unused before it included.
std::uint64_t long_text_bytes(const ColumnDesc& column, const ColumnEdits::Cells& edits);

/// Packs texts into string buckets numbered from `first_bucket` on, each
/// text following the last one and continued into the next bucket when it
/// does not fit (a new bucket begun for it when less than kMinFreeToSplit
/// bytes are left, as the builder does), and writes the full buckets
/// through `writer` as it goes, a few MiB at a time.
class TextAppender {
 public:
  TextAppender(journal::FlushWriter& writer, int fd, std::filesystem::path path, std::uint32_t bucket_size,
               std::uint32_t first_bucket);

  /// Encodes the cell of `value` for `column` into `cell` (its width in a
  /// bucket), a long text into the string buckets.
  Result<void, SsmError> put(const ColumnDesc& column, const RecordValue* value, bool big_endian,
                             std::span<std::uint8_t> cell);
  /// Writes what is still held.  Returns the bucket after the last one
  /// used.
  Result<std::uint32_t, SsmError> finish();
  /// The last string bucket, or -1 when no text went into one.
  std::int32_t last_bucket() const;

 private:
  // Begins a bucket; `continued`: the text being written goes on in it.
  Result<void, SsmError> next_bucket(bool continued);
  Result<void, SsmError> write_held(bool all);

  // The current bucket's bytes, from its head.
  std::uint8_t* current() { return held_.data() + starts_.back(); }
  std::uint32_t used() { return load_be<std::uint32_t>(current() + kStringBucketUsedAt); }

  journal::FlushWriter& writer_;
  int fd_;
  std::filesystem::path path_;
  std::uint32_t bucket_size_;
  std::uint32_t first_;
  std::uint32_t held_first_;        // the bucket number of held_'s first bucket
  std::uint32_t count_ = 0;         // buckets begun
  // Buckets not yet written, the last one being filled, each only as far as
  // its texts reach: the zeros after them are written, not held, so that a
  // bucket as large as those of very large Direct cells costs only its texts.
  std::vector<std::uint8_t> held_;
  std::vector<std::size_t> starts_;  // where each held bucket begins in held_
  std::vector<std::uint8_t> zeros_;  // the padding written after a bucket's texts
};

}  // namespace qv::ssm
