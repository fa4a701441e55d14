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

// The cells of rows first .. end - 1 of every column, end to end per column.
// Rows below `old_end` are copied from `file` (when given) as stored; the
// rest hold the default; pending cells of the range replace either.
Result<std::vector<std::vector<std::uint8_t>>, IsmError> gather(
    const ism::IsmFile* file, const Columns& columns, const PendingCells& pending,
    std::uint64_t first, std::uint64_t end, std::uint64_t old_end) {
  std::vector<std::vector<std::uint8_t>> cells(columns.widths.size());
  for (std::size_t col_idx = 0; col_idx < cells.size(); ++col_idx) {
    const std::uint64_t width = columns.widths[col_idx];
    std::vector<std::uint8_t>& out = cells[col_idx];
    out.reserve(static_cast<std::size_t>((end - first) * width));
    if (file != nullptr && width > 0 && first < old_end) {
      ism::CellCursor cursor(*file, col_idx, columns.widths[col_idx]);
      for (std::uint64_t row = first; row < old_end; ++row) {
        auto value = cursor.at(row);
        if (!value) return std::move(value).error();
        out.insert(out.end(), value->begin(), value->end());
      }
    }
    const auto& def = columns.defaults[col_idx];
    while (out.size() < (end - first) * width) out.insert(out.end(), def.begin(), def.end());
    if (col_idx >= pending.size()) continue;
    const auto& list = pending[col_idx];
    auto it = std::lower_bound(list.begin(), list.end(), first,
                               [](const PendingCell& c, std::uint64_t row) { return c.row < row; });
    for (; it != list.end() && it->row < end; ++it) {
      if (it->bytes.size() != width) {
        return IsmError::cell_width(it->bytes.size(), width);
      }
      if (width > 0) {
        std::memcpy(out.data() + (it->row - first) * width, it->bytes.data(), it->bytes.size());
      }
    }
  }
  return cells;
}

// An update applied in this flush, and the file's stamp right after it.
struct Applied {
  std::filesystem::path path;
  datafile::FileStamp stamp;
  std::uint64_t rows = 0;
  PendingCells pending;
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
  const PendingCells& pending;
  std::uint64_t old_rows = 0;
  std::uint64_t new_rows = 0;
  bool big_endian = false;
};

// The update worked out from the opened file, before anything is written.
struct UpdatePlan {
  std::uint32_t bucket_size = 0;       // bytes
  std::uint64_t per_bucket = 0;        // rows a bucket holds
  std::vector<std::uint64_t> starts;   // the index's start rows after the rewrites
  std::vector<std::uint32_t> buckets;  // the index's bucket numbers
  // The old buckets whose bytes change, by bucket number.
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

// The new buckets are written in stretches of about this many bytes.
constexpr std::uint64_t kStreamBytes = 8U << 20U;

// One bucket of the gathered rows, or nothing when they do not fit.
std::optional<std::vector<std::uint8_t>> encode_bucket(
    bool big_endian, std::uint32_t bucket_size, const Columns& columns, std::uint64_t rows,
    const std::vector<std::vector<std::uint8_t>>& cells) {
  std::vector<ism::WriteIsmColumn> slices(cells.size());
  for (std::size_t col_idx = 0; col_idx < cells.size(); ++col_idx) {
    slices[col_idx] = {cells[col_idx], columns.widths[col_idx]};
  }
  return ism::encode_ism_bucket(big_endian, bucket_size, rows, slices);
}

// ---- Plan: what changes, worked out before anything is written

// An update that repeats the one this flush just applied to the file as it
// is now (the preserving flush after a growth that took the written cells
// along) has nothing to write.
bool repeats_applied(const IsmCarry& carry, const std::filesystem::path& path, const Request& req) {
  const std::optional<Applied>& applied = carry.applied;
  return applied && applied->path == path && req.old_rows == req.new_rows && applied->rows == req.new_rows &&
         applied->pending == req.pending && datafile::file_stamp(path) == applied->stamp;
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
  for (const auto& list : req.pending) {
    for (const PendingCell& cell : list) {
      if (cell.row >= req.old_rows) continue;
      // The index ascends and ends at old_rows, so some entry covers the row.
      const auto above = std::upper_bound(starts.begin(), starts.end(), cell.row);
      positions.push_back(static_cast<std::size_t>(above - starts.begin()) - 1);
    }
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

// Re-encodes the old buckets that change: those holding pending rows, and
// the last one when it has room for appended rows.  False when one no
// longer fits its bucket.
Result<bool, IsmError> plan_rewrites(const ism::IsmFile& file, const Request& req, UpdatePlan& plan) {
  const std::size_t used = plan.buckets.size();
  std::optional<std::size_t> extended;
  if (req.new_rows > req.old_rows && used > 0 && req.old_rows - plan.starts[used - 1] < plan.per_bucket) {
    extended = used - 1;
  }
  for (std::size_t pos : rewrite_positions(req, plan.starts, extended)) {
    const std::uint64_t first = plan.starts[pos];
    const std::uint64_t old_end = plan.starts[pos + 1];
    const std::uint64_t end = pos == extended ? std::min(req.new_rows, first + plan.per_bucket) : old_end;
    QV_ASSIGN_OR_RETURN(auto cells, gather(&file, req.columns, req.pending, first, end, old_end));
    auto bucket = encode_bucket(req.big_endian, plan.bucket_size, req.columns, end - first, cells);
    if (!bucket) return false;
    plan.starts_changed = plan.starts_changed || end != old_end;
    plan.starts[pos + 1] = end;
    // Re-encoded buckets whose bytes equal the stored ones are not written:
    // an update that repeats what the file holds (the preserving flush after
    // a growth that already took the written cells) writes nothing at all.
    if (stored_as(file, plan.buckets[pos], plan.bucket_size, *bucket)) continue;
    plan.rewritten.emplace_back(plan.buckets[pos], std::move(*bucket));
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

// Encodes the new buckets, rows writes.new_from to the new row count, and
// writes them from writes.tail_at on, a stretch at a time.  Where the
// index goes after them.
Result<std::uint64_t, IsmError> write_new_buckets(const Request& req, const UpdatePlan& plan,
                                                  const Writes& writes, journal::FlushWriter& writer, int fd,
                                                  const std::filesystem::path& path) {
  std::uint64_t at = writes.tail_at;
  std::vector<std::uint8_t> stretch;
  stretch.reserve(static_cast<std::size_t>(
      std::min(kStreamBytes, plan.new_buckets * plan.bucket_size) + plan.bucket_size));
  const auto write_stretch = [&]() -> Result<void, IsmError> {
    QV_TRY(writer.write_at(fd, path, at, stretch));
    at += stretch.size();
    stretch.clear();
    return {};
  };
  for (std::uint64_t cur = writes.new_from; cur < req.new_rows;) {
    const std::uint64_t end = std::min(req.new_rows, cur + plan.per_bucket);
    QV_ASSIGN_OR_RETURN(auto cells, gather(nullptr, req.columns, req.pending, cur, end, cur));
    auto bucket = encode_bucket(req.big_endian, plan.bucket_size, req.columns, end - cur, cells);
    if (!bucket) return IsmError::bucket_overflow(path.string());
    stretch.insert(stretch.end(), bucket->begin(), bucket->end());
    if (stretch.size() >= kStreamBytes) QV_TRY(write_stretch());
    cur = end;
  }
  if (!stretch.empty()) QV_TRY(write_stretch());
  return at;
}

// One step of the flush: readers of this process hold the gate shared while
// they read a bucket, so none sees one half written.
Result<void, IsmError> write_update(journal::FlushWriter& writer, const std::filesystem::path& path,
                                    const Request& req, const UpdatePlan& plan, const Writes& writes) {
  auto step = writer.step();
  if (!step) return IsmError(step.error());
  QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File file, writer.open(path));
  const int fd = file.fd();
  for (const auto& [bucket, bytes] : plan.rewritten) {
    QV_TRY(writer.write_at(fd, path, ism::bucket_offset(bucket, plan.bucket_size), bytes));
  }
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
  if (plan->rewritten.empty() && plan->new_buckets == 0 && !plan->starts_changed) return true;
  QV_ASSIGN_OR_RETURN(const Writes writes, lay_out_writes(*opened, req, path, *plan));
  opened.reset();  // hold no map of the file while it changes
  QV_TRY(write_update(writer, path, req, *plan, writes));
  if (auto now = datafile::file_stamp(path); now && !req.pending.empty()) {
    carry.applied = Applied{path, *now, req.new_rows, req.pending};
  }
  return true;
}

}  // namespace

Result<bool, IsmError> ism_update(const std::filesystem::path& dir, std::uint32_t seq,
                                     bool big_endian, std::span<const ColumnDesc> columns,
                                     std::uint64_t old_rows, std::uint64_t new_rows,
                                     const PendingCells& pending, bool check_only, std::any& kept,
                                     journal::FlushWriter& writer) {
  auto described = check_columns(columns, big_endian);
  if (!described) return false;
  const Request req{*described, pending, old_rows, new_rows, big_endian};
  return update_carried(dir, seq, req, check_only, carried<IsmCarry>(kept), writer);
}

}  // namespace qv::ism
