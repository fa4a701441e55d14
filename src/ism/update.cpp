// The IncrementalStMan update: checks, the buckets to re-encode, the gather of
// a bucket's cells (old values as raw bytes, defaults, pending cells), and the
// writes in place: the changed buckets, the new buckets with the index after
// them, the header last.
#include "ism/update.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "datafile/datafile.h"
#include "flushgate/flushgate.h"
#include "ism/encode.h"
#include "ism/file.h"
#include "ism/layout.h"
#include "record/cell_bytes.h"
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

// An update this thread applied, and the file's stamp right after it.
struct Applied {
  std::filesystem::path path;
  datafile::FileStamp stamp;
  std::uint64_t rows = 0;
  PendingCells pending;
};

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

}  // namespace

Result<bool, IsmError> ism_update(const std::filesystem::path& dir, std::uint32_t seq,
                                     bool big_endian, std::span<const ColumnDesc> columns,
                                     std::uint64_t old_rows, std::uint64_t new_rows,
                                     const PendingCells& pending, bool check_only) {
  auto described = check_columns(columns, big_endian);
  if (!described) return false;
  const std::filesystem::path path = datafile::data_file_name(dir, seq);
  // An update that repeats the one this thread just applied to the file as
  // it is now (the preserving flush after a growth that took the written
  // cells along) has nothing to write.
  thread_local std::optional<Applied> applied;
  if (!check_only && applied && applied->path == path && old_rows == new_rows &&
      applied->rows == new_rows && applied->pending == pending &&
      datafile::file_stamp(path) == applied->stamp) {
    return true;
  }
  applied.reset();
  // The check pass keeps the file it opened for the apply pass.
  thread_local datafile::KeptForApply<ism::IsmFile> checked;
  std::optional<datafile::FileStamp> stamp;
  std::optional<ism::IsmFile> opened =
      checked.take_or_open(path, check_only, stamp, [&]() -> std::optional<ism::IsmFile> {
        auto file = ism::IsmFile::open(dir, seq, big_endian);
        if (!file) return std::nullopt;
        return std::move(*file);
      });
  if (!opened) return false;
  const ism::IsmFile& file = *opened;  // valid until the writes begin
  const IsmHeader& header = file.header();
  if (header.version < kOldestHeaderVersion || header.version > kNewestHeaderVersion) return false;
  if (new_rows < old_rows || !index_as_expected(file, old_rows)) return false;

  const std::uint32_t bucket_size = header.bucket_size;
  const std::uint64_t per_bucket = ism::rows_per_bucket(bucket_size, described->widths);
  std::vector<std::uint64_t> starts = file.index().start_rows;
  std::vector<std::uint32_t> buckets = file.index().bucket_numbers;
  const std::size_t used = buckets.size();

  // Positions of the index whose buckets are re-encoded, ascending.
  std::vector<std::size_t> positions;
  for (const auto& list : pending) {
    for (const PendingCell& cell : list) {
      if (cell.row >= old_rows) continue;
      // The index ascends and ends at old_rows, so some entry covers the row.
      const auto above = std::upper_bound(starts.begin(), starts.end(), cell.row);
      positions.push_back(static_cast<std::size_t>(above - starts.begin()) - 1);
    }
  }
  const bool extend_last =
      new_rows > old_rows && used > 0 && old_rows - starts[used - 1] < per_bucket;
  if (extend_last) positions.push_back(used - 1);
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

  // Re-encoded buckets whose bytes equal the stored ones are not written:
  // an update that repeats what the file holds (the preserving flush after a
  // growth that already took the written cells) writes nothing at all.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> rewritten;
  const std::vector<std::uint64_t> old_starts = starts;
  for (std::size_t pos : positions) {
    const std::uint64_t first = starts[pos];
    const std::uint64_t old_end = starts[pos + 1];
    const std::uint64_t end =
        extend_last && pos == used - 1 ? std::min(new_rows, first + per_bucket) : old_end;
    QV_ASSIGN_OR_RETURN(auto cells, gather(&file, *described, pending, first, end, old_end));
    auto bucket = encode_bucket(big_endian, bucket_size, *described, end - first, cells);
    if (!bucket) return false;
    starts[pos + 1] = end;
    const std::uint64_t at = ism::bucket_offset(buckets[pos], bucket_size);
    const auto stored = file.bytes();
    if (at + bucket_size <= stored.size() &&
        std::equal(bucket->begin(), bucket->end(), stored.begin() + static_cast<std::ptrdiff_t>(at))) {
      continue;
    }
    rewritten.emplace_back(buckets[pos], std::move(*bucket));
  }

  // The new buckets must stay countable by the header.
  const std::uint64_t first_new_row = starts.back();
  const std::uint64_t new_bucket_count = (new_rows - first_new_row + per_bucket - 1) / per_bucket;
  if (new_bucket_count > std::numeric_limits<std::uint32_t>::max() - header.num_buckets) {
    return false;
  }
  if (check_only) {
    if (stamp) checked.keep(path, *stamp, std::move(*opened));
    return true;
  }
  if (rewritten.empty() && new_bucket_count == 0 && starts == old_starts) return true;

  // The new buckets, then the index, from where the old index began: one
  // write past the last old bucket.  The old buckets outside `rewritten`
  // are not touched.
  const std::uint64_t tail_at = ism::bucket_offset(header.num_buckets, bucket_size);
  std::vector<std::uint8_t> tail;
  std::uint32_t next = header.num_buckets;
  for (std::uint64_t cur = first_new_row; cur < new_rows;) {
    const std::uint64_t end = std::min(new_rows, cur + per_bucket);
    QV_ASSIGN_OR_RETURN(auto cells, gather(nullptr, *described, pending, cur, end, cur));
    auto bucket = encode_bucket(big_endian, bucket_size, *described, end - cur, cells);
    if (!bucket) return IsmError::bucket_overflow(path.string());
    tail.insert(tail.end(), bucket->begin(), bucket->end());
    buckets.push_back(next);
    starts.push_back(end);
    ++next;
    cur = end;
  }
  const auto index = ism::encode_ism_index(big_endian, starts, buckets);
  tail.insert(tail.end(), index.begin(), index.end());
  IsmHeader grown = header;
  grown.num_buckets = next;
  std::vector<std::uint8_t> header_bytes = ism::encode_ism_header(grown);
  if (header_bytes.size() > ism::kHeaderBytes) {
    return IsmError::header_too_long(path.string());
  }
  header_bytes.resize(ism::kHeaderBytes, 0);
  // Unchanged tail bytes (an index that only changed in its start rows
  // ends the same) are written all the same: the tail is small.
  const std::uint64_t new_length = tail_at + tail.size();
  const std::uint64_t old_length = file.bytes().size();
  opened.reset();  // hold no map of the file while it changes

  // Readers of this process hold the gate shared while they read a bucket:
  // none sees one half written.  The header goes last.
  auto gate = flushgate::gate(dir);
  auto held = gate->write();
  if (!held) return IsmError(held.error());
  QV_ASSIGN_OR_RETURN(datafile::UniqueFd fd, datafile::open_rw(path));
  for (const auto& [bucket, bytes] : rewritten) {
    QV_TRY(datafile::write_at(fd.get(), path, ism::bucket_offset(bucket, bucket_size), bytes));
  }
  QV_TRY(datafile::write_at(fd.get(), path, tail_at, tail));
  // An old index longer than the new one: the file ends with the index.
  if (new_length < old_length) QV_TRY(datafile::set_length(fd.get(), path, new_length));
  QV_TRY(datafile::write_at(fd.get(), path, 0, header_bytes));
  fd = {};
  if (auto now = datafile::file_stamp(path); now && !pending.empty()) {
    applied = Applied{path, *now, new_rows, pending};
  }
  return true;
}

}  // namespace qv::ism
