// The IncrementalStMan update, in the order of its steps: the refusals, the
// gather of a bucket's cells (old values as raw bytes, defaults, pending
// cells), the plan (the buckets to re-encode and how many to add), the
// layout of the new buckets, index and header, and the writes in place: the
// changed buckets, the new buckets with the index after them, the header
// last.
#include "ism/update.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "datafile/datafile.h"
#include "ism/encode.h"
#include "ism/file.h"
#include "ism/layout.h"
#include "ism/write_behind.h"
#include "record/cell_bytes.h"
#include "util/carried.h"
#include "util/format.h"

namespace qv::ism {

namespace {

// What is known about the manager's columns once the refusals are passed.
struct Columns {
  std::vector<std::uint32_t> widths;
  std::vector<std::vector<std::uint8_t>> defaults;  // each exactly its width long
};

// Refusals that need no file: a column that is not a scalar of a fixed-width
// type, or whose default does not encode to exactly its width.
std::optional<Columns> check_columns(std::span<const ColumnDesc> columns, bool big_endian) {
  Columns out;
  for (const ColumnDesc& column : columns) {
    if (!column.kind.is_scalar() || column.data_type == DataType::String) return std::nullopt;
    const std::uint32_t width = ism::cell_width(column.data_type);
    auto encoded = record::encode_fixed_cell(big_endian, column.data_type, column.kind.default_value);
    if (!encoded || encoded->size() != width) return std::nullopt;
    out.widths.push_back(width);
    out.defaults.push_back(std::move(*encoded));
  }
  return out;
}

// The index as the update expects it: one more start row than bucket
// numbers, ascending from 0 to the old row count, every bucket counted by the
// header (buckets past the header's count would lie where the index is).
bool index_as_expected(const ism::IsmFile& file, std::uint64_t old_rows) {
  const ism::IsmIndex& index = file.index();
  const auto& starts = index.start_rows;
  if (starts.size() != index.bucket_numbers.size() + 1) return false;
  if (starts.front() != 0 || starts.back() != old_rows) return false;
  if (!std::is_sorted(starts.begin(), starts.end())) return false;
  return std::all_of(index.bucket_numbers.begin(), index.bucket_numbers.end(),
                     [&](std::uint32_t b) { return b < file.header().num_buckets; });
}

// The number of rows of column `col` in [first, end) that hold a pending cell.
std::uint64_t pending_rows(const PendingSource& pending, std::size_t col, std::uint64_t first, std::uint64_t end) {
  std::uint64_t rows = 0;
  pending.for_each_run(col, first, end, [&](std::uint64_t, std::uint64_t count) { rows += count; });
  return rows;
}

// The cells of a bucket's rows, per column end to end: where the pending
// cells lie when one run of them covers the rows as the file stores them,
// else in a buffer of the gather's own (reused from bucket to bucket).
struct Gathered {
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<std::span<const std::uint8_t>> cells;
};

// The cells of rows first .. end - 1 of every column into `gathered`.  Rows
// below `old_end` are copied from `file` (when given) as stored; the rest
// hold the default; pending cells of the range replace either.  A column
// whose every row of the range is pending reads nothing stored.
Result<void, IsmError> gather(const ism::IsmFile* file, const Columns& columns, const PendingSource& pending,
                              std::uint64_t first, std::uint64_t end, std::uint64_t old_end, Gathered& gathered) {
  gathered.buffers.resize(columns.widths.size());
  gathered.cells.resize(columns.widths.size());
  const std::uint64_t rows = end - first;
  const std::uint64_t stored_end = std::min(old_end, end);
  for (std::size_t col_idx = 0; col_idx < gathered.cells.size(); ++col_idx) {
    const std::uint64_t width = columns.widths[col_idx];
    if (auto lent = pending.lent(col_idx, first, rows, columns.widths[col_idx])) {
      gathered.cells[col_idx] = *lent;
      continue;
    }
    std::vector<std::uint8_t>& out = gathered.buffers[col_idx];
    out.resize(static_cast<std::size_t>(rows * width));
    gathered.cells[col_idx] = out;
    if (width > 0 && pending_rows(pending, col_idx, first, end) < rows) {
      std::uint64_t row = first;
      if (file != nullptr && first < stored_end) {
        ism::CellCursor cursor(*file, col_idx, columns.widths[col_idx]);
        while (row < stored_end) {
          auto value = cursor.at(row);
          if (!value) return std::move(value).error();
          // The rows up to the next stored value repeat it.
          const std::uint64_t run_end = std::max(row + 1, std::min(cursor.run_end(), stored_end));
          std::uint8_t* at = out.data() + (row - first) * width;
          for (std::uint64_t k = row; k < run_end; ++k, at += width) std::memcpy(at, value->data(), width);
          row = run_end;
        }
      }
      const auto& def = columns.defaults[col_idx];
      for (std::uint8_t* at = out.data() + (row - first) * width; row < end; ++row, at += width) {
        std::memcpy(at, def.data(), width);
      }
    }
    QV_TRY(pending.lay_over(col_idx, first, rows, columns.widths[col_idx], out));
  }
  return {};
}

// Gives back the pages of the stored file that the gathers made resident,
// every kDropBytes of buckets, so that reading a large file's old values
// holds no more of it than that.
class PageRelease {
 public:
  explicit PageRelease(const ism::IsmFile& file) : file_(&file) {}
  void read_bucket(std::uint64_t bucket_size) {
    read_ += bucket_size;
    if (read_ < kDropBytes) return;
    file_->buffer().drop_pages();
    read_ = 0;
  }

 private:
  static constexpr std::uint64_t kDropBytes = 16U << 20U;
  const ism::IsmFile* file_;
  std::uint64_t read_ = 0;
};

// An update applied in this flush, and the file's stamp right after it.
struct Applied {
  std::filesystem::path path;
  datafile::FileStamp stamp;
  std::uint64_t rows = 0;
  std::vector<std::pair<const void*, std::uint64_t>> pending;  // PendingSource::identity
};

// What a flush carries for the manager from one call of the update to the
// next: the file its check pass opened, for the apply pass while the file is
// unchanged, and the update it applied last.
struct IsmCarry {
  datafile::KeptForApply<ism::IsmFile> checked;
  std::optional<Applied> applied;
};

// What the caller asks of one update.
struct Request {
  const Columns& columns;
  const PendingSource& pending;
  std::uint64_t old_rows = 0;
  std::uint64_t new_rows = 0;
  bool big_endian = false;
};

// The update worked out from the opened file, before anything is written.
// The old buckets that change are re-encoded while planning up to about
// kHeldBytes of them (the bytes held when they differ from the stored ones);
// the rest are encoded again as they are written, so that rewriting many
// rows holds a bounded number of buckets.
struct UpdatePlan {
  std::uint32_t bucket_size = 0;       // bytes
  std::uint64_t per_bucket = 0;        // rows a bucket holds
  std::vector<std::uint64_t> starts;   // the index's start rows after the rewrites
  std::vector<std::uint32_t> buckets;  // the index's bucket numbers
  std::vector<std::size_t> rewrite;    // positions of the index re-encoded, ascending
  std::size_t planned = 0;             // leading entries of `rewrite` encoded while planning
  // Of those, the buckets whose bytes change, by bucket number.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> rewritten;
  bool starts_changed = false;         // a rewrite moved a start row
  std::uint64_t new_buckets = 0;       // buckets added after the old ones
};

// What the apply pass writes besides the rewritten buckets.  The new
// buckets are encoded while they are written, a stretch at a time, so that
// the memory of a growth does not follow the rows it adds.
struct Writes {
  std::uint64_t tail_at = 0;         // where the old index began: the new buckets go there
  std::uint64_t new_from = 0;        // the first row of the new buckets
  std::vector<std::uint8_t> index;   // written after the new buckets
  std::vector<std::uint8_t> header;  // kHeaderBytes long
  std::uint64_t new_length = 0;      // bytes of the file after the update
  std::uint64_t old_length = 0;
};

// The new buckets are written in stretches of about this many bytes: small,
// since the two stretches are fresh memory each flush touches first (which
// costs about what writing them does), and one written while the next is laid.
constexpr std::uint64_t kStreamBytes = 2U << 20U;
// Re-encoded old buckets held from the plan to the writes, at most.
constexpr std::uint64_t kHeldBytes = 8U << 20U;

// Encodes one bucket of the gathered rows into `out` (bucket-size bytes);
// false when they do not fit.
bool encode_bucket(ism::BucketEncoder& encoder, bool big_endian, const Columns& columns, std::uint64_t rows,
                   const Gathered& cells, std::span<std::uint8_t> out) {
  std::vector<ism::WriteIsmColumn> slices(cells.cells.size());
  for (std::size_t col_idx = 0; col_idx < slices.size(); ++col_idx) {
    slices[col_idx] = {cells.cells[col_idx], columns.widths[col_idx]};
  }
  return encoder.encode(big_endian, static_cast<std::uint32_t>(out.size()), rows, slices, out);
}

// ---- Plan: what changes, worked out before anything is written

// An update that repeats the one this flush just applied to the file as it
// is now (the preserving flush after a growth that took the written cells
// along) has nothing to write.
bool repeats_applied(const IsmCarry& carry, const std::filesystem::path& path, const Request& req) {
  const std::optional<Applied>& applied = carry.applied;
  return applied && applied->path == path && req.old_rows == req.new_rows && applied->rows == req.new_rows &&
         applied->pending == req.pending.identity() && datafile::file_stamp(path) == applied->stamp;
}

// Refusals of the opened file: a header version this update does not know,
// fewer rows than the file holds, an index not as expected.
bool updatable(const ism::IsmFile& file, const Request& req) {
  const IsmHeader& header = file.header();
  if (header.version < kOldestHeaderVersion || header.version > kNewestHeaderVersion) return false;
  return req.new_rows >= req.old_rows && index_as_expected(file, req.old_rows);
}

// Positions of the index whose buckets are re-encoded, ascending: those
// holding a pending cell of an old row, and `extended` when given.
std::vector<std::size_t> rewrite_positions(const Request& req, const std::vector<std::uint64_t>& starts,
                                           std::optional<std::size_t> extended) {
  std::vector<std::size_t> positions;
  for (std::size_t col_idx = 0; col_idx < req.columns.widths.size(); ++col_idx) {
    // Runs ascend, so a position is entered once per column.
    std::optional<std::size_t> last;
    req.pending.for_each_run(col_idx, 0, req.old_rows, [&](std::uint64_t first, std::uint64_t count) {
      // The index ascends and ends at old_rows, so some entry covers the row.
      auto pos = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), first) - starts.begin()) - 1;
      for (; pos + 1 < starts.size() && starts[pos] < first + count; ++pos) {
        if (last && *last >= pos) continue;
        positions.push_back(pos);
        last = pos;
      }
    });
  }
  if (extended) positions.push_back(*extended);
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

// Whether the file holds exactly `bytes` as bucket `bucket`.
bool stored_as(const ism::IsmFile& file, std::uint32_t bucket, std::uint32_t bucket_size,
               const std::vector<std::uint8_t>& bytes) {
  const std::uint64_t at = ism::bucket_offset(bucket, bucket_size);
  if (at + bucket_size > file.buffer().size()) return false;
  const auto stored = file.buffer().view(at, bucket_size);  // a window of a file read in windows
  return stored && bytes.size() <= stored->bytes.size() &&
         std::equal(bytes.begin(), bytes.end(), stored->bytes.begin());
}

// The rows an old bucket holds after the update: from its start row to its
// old end, or further for the extended last bucket.
std::uint64_t rewritten_end(const Request& req, const UpdatePlan& plan, std::size_t pos,
                            std::optional<std::size_t> extended) {
  const std::uint64_t first = plan.starts[pos];
  return pos == extended ? std::min(req.new_rows, first + plan.per_bucket) : plan.starts[pos + 1];
}

// Whether the update rewrites at least half of the old buckets of a file of
// kReplaceFileFrom bytes or more: a new file streamed through then replaces
// the old one, so that the journal keeps the old file instead of copying
// aside the old bytes of each bucket.
bool rewrites_most(const UpdatePlan& plan, const ism::IsmFile& file) {
  const std::uint32_t old_buckets = file.header().num_buckets;
  return old_buckets > 0 && file.buffer().size() >= datafile::kReplaceFileFrom &&
         plan.rewrite.size() * 2 >= old_buckets;
}

// Finds the old buckets that change: those holding pending rows, and the
// last one when it has room for appended rows.  The first of them are
// encoded (kHeldBytes), and every one that could overflow its bucket (more
// rows than the rule puts in one); false when one no longer fits.  When the
// update replaces the file the encoding only looks for a change: the first
// bucket that differs from the stored one ends it, since every bucket is
// encoded again as the new file is written.
Result<bool, IsmError> plan_rewrites(const ism::IsmFile& file, const Request& req, UpdatePlan& plan) {
  const std::size_t used = plan.buckets.size();
  std::optional<std::size_t> extended;
  if (req.new_rows > req.old_rows && used > 0 && req.old_rows - plan.starts[used - 1] < plan.per_bucket) {
    extended = used - 1;
  }
  plan.rewrite = rewrite_positions(req, plan.starts, extended);
  const bool replacing = rewrites_most(plan, file);
  Gathered cells;
  ism::BucketEncoder encoder;
  std::vector<std::uint8_t> bucket(plan.bucket_size);
  std::uint64_t held = 0;
  PageRelease pages(file);
  for (std::size_t k = 0; k < plan.rewrite.size(); ++k) {
    const std::size_t pos = plan.rewrite[k];
    const std::uint64_t first = plan.starts[pos];
    const std::uint64_t old_end = plan.starts[pos + 1];
    const std::uint64_t end = rewritten_end(req, plan, pos, extended);
    plan.starts_changed = plan.starts_changed || end != old_end;
    plan.starts[pos + 1] = end;
    const bool holding = held < kHeldBytes && !(replacing && held > 0);
    // A bucket of at most per_bucket rows fits whatever its values.
    if (!holding && end - first <= plan.per_bucket) continue;
    QV_TRY(gather(&file, req.columns, req.pending, first, end, old_end, cells));
    pages.read_bucket(plan.bucket_size);
    if (!encode_bucket(encoder, req.big_endian, req.columns, end - first, cells, bucket)) return false;
    if (!holding) continue;
    plan.planned = k + 1;
    // Re-encoded buckets whose bytes equal the stored ones are not written:
    // an update that repeats what the file holds (the preserving flush after
    // a growth that already took the written cells) writes nothing at all.
    if (stored_as(file, plan.buckets[pos], plan.bucket_size, bucket)) continue;
    held += bucket.size();
    plan.rewritten.emplace_back(plan.buckets[pos], bucket);
  }
  return true;
}

// The whole update as far as it can be known before writing; none when it
// is refused.
Result<std::optional<UpdatePlan>, IsmError> plan_update(const ism::IsmFile& file, const Request& req) {
  UpdatePlan plan;
  plan.bucket_size = file.header().bucket_size;
  plan.per_bucket = ism::rows_per_bucket(plan.bucket_size, req.columns.widths);
  plan.starts = file.index().start_rows;
  plan.buckets = file.index().bucket_numbers;
  QV_ASSIGN_OR_RETURN(const bool fits, plan_rewrites(file, req, plan));
  if (!fits) return std::optional<UpdatePlan>();
  plan.new_buckets = (req.new_rows - plan.starts.back() + plan.per_bucket - 1) / plan.per_bucket;
  // The new buckets must stay countable by the header.
  if (plan.new_buckets > std::numeric_limits<std::uint32_t>::max() - file.header().num_buckets) {
    return std::optional<UpdatePlan>();
  }
  return std::optional<UpdatePlan>(std::move(plan));
}

// ---- Lay out: the bytes of the new buckets, the index and the header

// Enters the buckets of the rows past the rewritten ones in the plan's
// index, numbered from `next` on; their bytes are made when they are
// written (write_new_buckets).  The number after the last.
std::uint32_t enter_new_buckets(const Request& req, std::uint32_t next, UpdatePlan& plan) {
  for (std::uint64_t cur = plan.starts.back(); cur < req.new_rows;) {
    const std::uint64_t end = std::min(req.new_rows, cur + plan.per_bucket);
    plan.buckets.push_back(next);
    plan.starts.push_back(end);
    ++next;
    cur = end;
  }
  return next;
}

// The header for `num_buckets` buckets, padded to its fixed size.
Result<std::vector<std::uint8_t>, IsmError> grown_header(const IsmHeader& header, std::uint32_t num_buckets,
                                                         const std::filesystem::path& path) {
  IsmHeader grown = header;
  grown.num_buckets = num_buckets;
  std::vector<std::uint8_t> bytes = ism::encode_ism_header(grown);
  if (bytes.size() > ism::kHeaderBytes) {
    return IsmError::header_too_long(path.string());
  }
  bytes.resize(ism::kHeaderBytes, 0);
  return bytes;
}

// The new buckets, then the index, from where the old index began: one
// write past the last old bucket.  The old buckets outside the plan's
// rewritten ones are not touched.
Result<Writes, IsmError> lay_out_writes(const ism::IsmFile& file, const Request& req,
                                        const std::filesystem::path& path, UpdatePlan& plan) {
  const IsmHeader& header = file.header();
  Writes writes;
  writes.tail_at = ism::bucket_offset(header.num_buckets, plan.bucket_size);
  writes.new_from = plan.starts.back();
  const std::uint32_t next = enter_new_buckets(req, header.num_buckets, plan);
  writes.index = ism::encode_ism_index(req.big_endian, plan.starts, plan.buckets);
  QV_ASSIGN_OR_RETURN(writes.header, grown_header(header, next, path));
  // Unchanged index bytes (an index that only changed in its start rows
  // ends the same) are written all the same: the index is small.
  writes.new_length = writes.tail_at + plan.new_buckets * plan.bucket_size + writes.index.size();
  writes.old_length = file.buffer().size();
  return writes;
}

// ---- Write: in place, the header last

// Encodes the new buckets, rows writes.new_from to the new row count, into
// `laid`, which writes them behind, in order.  Stops early once a write
// failed (the caller finds the failure in `laid`).
Result<void, IsmError> make_new_buckets(const Request& req, const UpdatePlan& plan, const Writes& writes,
                                        const std::filesystem::path& path, ism::WriteBehind& laid) {
  if (writes.new_from >= req.new_rows) return {};
  Gathered cells;
  ism::BucketEncoder encoder;
  for (std::uint64_t cur = writes.new_from; cur < req.new_rows && !laid.failed();) {
    const std::uint64_t end = std::min(req.new_rows, cur + plan.per_bucket);
    QV_TRY(gather(nullptr, req.columns, req.pending, cur, end, cur, cells));
    if (!encode_bucket(encoder, req.big_endian, req.columns, end - cur, cells, laid.next())) {
      return IsmError::bucket_overflow(path.string());
    }
    cur = end;
  }
  return {};
}

// Writes the new buckets from writes.tail_at on, a stretch at a time,
// each written while the next is encoded.  Where the index goes after them.
Result<std::uint64_t, IsmError> write_new_buckets(const Request& req, const UpdatePlan& plan,
                                                  const Writes& writes, journal::FlushWriter& writer, int fd,
                                                  const std::filesystem::path& path) {
  std::uint64_t at = writes.tail_at;
  std::optional<IsmError> failed;  // the write's, set on the writing thread, read after finish()
  ism::WriteBehind laid(plan.bucket_size, std::min(kStreamBytes, plan.new_buckets * plan.bucket_size),
                        [&](std::span<const std::uint8_t> stretch) {
                          // The first stretch covers the old index: only that
                          // part is journaled and held until the journal is
                          // synced, the rest goes out now, past the old end.
                          const std::uint64_t held = writes.old_length > at ? writes.old_length - at : 0;
                          const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(held, stretch.size()));
                          Result<void, FileIoError> written;
                          if (head > 0) written = writer.write_at(fd, path, at, stretch.first(head));
                          if (written && head < stretch.size()) {
                            written = writer.write_at(fd, path, at + head, stretch.subspan(head));
                          }
                          if (!written) {
                            failed = IsmError(std::move(written).error());
                            return false;
                          }
                          at += stretch.size();
                          return true;
                        });
  auto made = make_new_buckets(req, plan, writes, path, laid);
  const bool written = laid.finish();
  if (!written) return std::move(*failed);
  if (!made) return std::move(made).error();
  return at;
}

// The bucket at position `pos` of the index as the update leaves it, into
// `out`: the rows of its start rows, the stored ones read from `file`.
// False when they no longer fit.
Result<bool, IsmError> encode_rewritten(const Request& req, const UpdatePlan& plan, const ism::IsmFile& file,
                                        std::size_t pos, Gathered& cells,
                                        ism::BucketEncoder& encoder, std::span<std::uint8_t> out) {
  const std::uint64_t first = plan.starts[pos];
  const std::uint64_t end = plan.starts[pos + 1];
  // The stored bucket ends where the old index said; the plan's start rows
  // differ from it only for the extended last bucket, whose stored rows end
  // at the old row count.
  const std::uint64_t old_end = std::min(end, req.old_rows);
  QV_TRY(gather(&file, req.columns, req.pending, first, end, old_end, cells));
  return encode_bucket(encoder, req.big_endian, req.columns, end - first, cells, out);
}

// The whole file again, front to back: the header, each old bucket as the
// update leaves it (held, encoded again, or copied from `file`), the new
// buckets and the index.
Result<void, IsmError> write_replaced(journal::FlushWriter& writer, const std::filesystem::path& path,
                                      const Request& req, const UpdatePlan& plan, const Writes& writes,
                                      const ism::IsmFile& file) {
  const std::uint32_t old_buckets = file.header().num_buckets;
  // Per old bucket number: its entry in plan.rewrite, and in plan.rewritten.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> rewrite_of(old_buckets, kNone);
  std::vector<std::size_t> held_of(old_buckets, kNone);
  for (std::size_t k = 0; k < plan.rewrite.size(); ++k) rewrite_of[plan.buckets[plan.rewrite[k]]] = k;
  for (std::size_t k = 0; k < plan.rewritten.size(); ++k) held_of[plan.rewritten[k].first] = k;
  std::optional<IsmError> failed;
  const auto fail = [&](IsmError e) -> std::error_code {
    failed = std::move(e);
    return std::make_error_code(std::errc::io_error);
  };
  auto replaced = writer.replace_file(path, [&](const datafile::FileOut& out) -> Result<void, std::error_code> {
    datafile::StreamOut stream(out);
    QV_TRY(stream.put(writes.header));
    Gathered cells;
    ism::BucketEncoder encoder;
    // The buckets are laid here, each encoded where it is written from, and
    // go out a stream's buffer at a time, written while the next is laid.
    std::error_code put_failed;  // set on the writing thread, read after finish()
    ism::WriteBehind laid(plan.bucket_size, datafile::StreamOut::kBufferBytes,
                          [&](std::span<const std::uint8_t> stretch) {
                            auto put = stream.put(stretch);
                            if (!put) put_failed = put.error();
                            return static_cast<bool>(put);
                          });
    PageRelease pages(file);
    for (std::uint32_t bucket = 0; bucket < old_buckets && !laid.failed(); ++bucket) {
      const std::size_t k = rewrite_of[bucket];
      const std::span<std::uint8_t> to = laid.next();
      if (held_of[bucket] != kNone) {
        std::memcpy(to.data(), plan.rewritten[held_of[bucket]].second.data(), to.size());
      } else if (k != kNone && k >= plan.planned) {
        auto encoded = encode_rewritten(req, plan, file, plan.rewrite[k], cells, encoder, to);
        if (!encoded) return fail(std::move(encoded).error());
        if (!*encoded) return fail(IsmError::bucket_overflow(path.string()));
        pages.read_bucket(plan.bucket_size);
      } else {
        // Unchanged: planned and found stored as it is, or not reached.
        QV_ASSIGN_OR_RETURN(const datafile::Buffer::View stored,
                            file.buffer().view(ism::bucket_offset(bucket, plan.bucket_size), plan.bucket_size));
        std::memcpy(to.data(), stored.bytes.data(), to.size());
        pages.read_bucket(plan.bucket_size);
      }
    }
    auto made = make_new_buckets(req, plan, writes, path, laid);
    if (!laid.finish()) return put_failed;
    if (!made) return fail(std::move(made).error());
    QV_TRY(stream.put(writes.index));
    return stream.finish();
  });
  if (failed) return std::move(*failed);
  if (!replaced) return IsmError(std::move(replaced).error());
  return {};
}

// Encodes the old buckets the plan did not hold (from plan.planned on) and
// writes those whose bytes change, reading their stored values from `file`.
Result<void, IsmError> write_streamed_rewrites(const Request& req, const UpdatePlan& plan,
                                               const ism::IsmFile& file, journal::FlushWriter& writer, int fd,
                                               const std::filesystem::path& path) {
  Gathered cells;
  ism::BucketEncoder encoder;
  std::vector<std::uint8_t> bucket(plan.bucket_size);
  PageRelease pages(file);
  for (std::size_t k = plan.planned; k < plan.rewrite.size(); ++k) {
    const std::size_t pos = plan.rewrite[k];
    QV_ASSIGN_OR_RETURN(const bool fits, encode_rewritten(req, plan, file, pos, cells, encoder, bucket));
    pages.read_bucket(plan.bucket_size);
    if (!fits) return IsmError::bucket_overflow(path.string());
    const std::uint32_t number = plan.buckets[pos];
    if (stored_as(file, number, plan.bucket_size, bucket)) continue;
    QV_TRY(writer.write_at(fd, path, ism::bucket_offset(number, plan.bucket_size), bucket));
  }
  return {};
}

// One step of the flush: readers of this process hold the gate shared while
// they read a bucket, so none sees one half written.  `opened` is released
// once the old buckets are written, before the file's length changes.
Result<void, IsmError> write_update(journal::FlushWriter& writer, const std::filesystem::path& path,
                                    const Request& req, const UpdatePlan& plan, const Writes& writes,
                                    std::optional<ism::IsmFile>& opened) {
  auto step = writer.step();
  if (!step) return IsmError(step.error());
  if (rewrites_most(plan, *opened)) {
    QV_TRY(write_replaced(writer, path, req, plan, writes, *opened));
    opened.reset();
    return {};
  }
  QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File file, writer.open(path));
  const int fd = file.fd();
  for (const auto& [bucket, bytes] : plan.rewritten) {
    QV_TRY(writer.write_at(fd, path, ism::bucket_offset(bucket, plan.bucket_size), bytes));
  }
  if (plan.planned < plan.rewrite.size()) QV_TRY(write_streamed_rewrites(req, plan, *opened, writer, fd, path));
  opened.reset();  // hold no map of the file while its length changes
  QV_ASSIGN_OR_RETURN(const std::uint64_t index_at, write_new_buckets(req, plan, writes, writer, fd, path));
  QV_TRY(writer.write_at(fd, path, index_at, writes.index));
  // An old index longer than the new one: the file ends with the index.
  if (writes.new_length < writes.old_length) QV_TRY(writer.set_length(fd, path, writes.new_length));
  QV_TRY(writer.write_at(fd, path, 0, writes.header));
  return {};
}

// The update with the state the flush carries for the manager.
Result<bool, IsmError> update_carried(const std::filesystem::path& dir, std::uint32_t seq,
                                      const Request& req, bool check_only, IsmCarry& carry,
                                      journal::FlushWriter& writer) {
  const std::filesystem::path path = datafile::data_file_name(dir, seq);
  if (!check_only && repeats_applied(carry, path, req)) return true;
  carry.applied.reset();
  std::optional<datafile::FileStamp> stamp;
  std::optional<ism::IsmFile> opened =
      carry.checked.take_or_open(path, check_only, stamp, [&]() -> std::optional<ism::IsmFile> {
        auto file = ism::IsmFile::open(dir, seq, req.big_endian);
        if (!file) return std::nullopt;
        return std::move(*file);
      });
  if (!opened || !updatable(*opened, req)) return false;
  QV_ASSIGN_OR_RETURN(std::optional<UpdatePlan> plan, plan_update(*opened, req));
  if (!plan) return false;
  if (check_only) {
    if (stamp) carry.checked.keep(path, *stamp, std::move(*opened));
    return true;
  }
  if (plan->rewritten.empty() && plan->planned == plan->rewrite.size() && plan->new_buckets == 0 &&
      !plan->starts_changed) {
    return true;
  }
  QV_ASSIGN_OR_RETURN(const Writes writes, lay_out_writes(*opened, req, path, *plan));
  QV_TRY(write_update(writer, path, req, *plan, writes, opened));
  auto identity = req.pending.identity();
  if (auto now = datafile::file_stamp(path); now && !identity.empty()) {
    carry.applied = Applied{path, *now, req.new_rows, std::move(identity)};
  }
  return true;
}

}  // namespace

void PendingList::for_each_run(std::size_t col, std::uint64_t from, std::uint64_t to,
                               const std::function<void(std::uint64_t, std::uint64_t)>& fn) const {
  if (col >= cells_->size()) return;
  const auto& list = (*cells_)[col];
  auto it = std::lower_bound(list.begin(), list.end(), from,
                             [](const PendingCell& c, std::uint64_t row) { return c.row < row; });
  while (it != list.end() && it->row < to) {
    const std::uint64_t first = it->row;
    std::uint64_t count = 1;
    for (++it; it != list.end() && it->row < to && it->row == first + count; ++it) ++count;
    fn(first, count);
  }
}

Result<void, IsmError> PendingList::lay_over(std::size_t col, std::uint64_t first, std::uint64_t rows,
                                             std::uint32_t width, std::span<std::uint8_t> out) const {
  if (col >= cells_->size()) return {};
  const auto& list = (*cells_)[col];
  auto it = std::lower_bound(list.begin(), list.end(), first,
                             [](const PendingCell& c, std::uint64_t row) { return c.row < row; });
  for (; it != list.end() && it->row < first + rows; ++it) {
    if (it->bytes.size() != width) return IsmError::cell_width(it->bytes.size(), width);
    if (width > 0) std::memcpy(out.data() + (it->row - first) * width, it->bytes.data(), width);
  }
  return {};
}

std::vector<std::pair<const void*, std::uint64_t>> PendingList::identity() const {
  std::vector<std::pair<const void*, std::uint64_t>> out;
  out.reserve(cells_->size());
  for (const auto& list : *cells_) out.emplace_back(&list, list.size());
  return out;
}

Result<bool, IsmError> ism_update(const std::filesystem::path& dir, std::uint32_t seq,
                                     bool big_endian, std::span<const ColumnDesc> columns,
                                     std::uint64_t old_rows, std::uint64_t new_rows,
                                     const PendingSource& pending, bool check_only, std::any& kept,
                                     journal::FlushWriter& writer) {
  auto described = check_columns(columns, big_endian);
  if (!described) return false;
  const Request req{*described, pending, old_rows, new_rows, big_endian};
  return update_carried(dir, seq, req, check_only, carried<IsmCarry>(kept), writer);
}

}  // namespace qv::ism
