// The IncrementalStMan entry: opening its file, reading cells (a value is
// stored where it changes), raw fills, its description, the building of new
// files and the update in place that serves both patch and growth.
#include "ism/entry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "ism/builder.h"
#include "ism/encode.h"
#include "ism/file.h"
#include "ism/update.h"
#include "record/cell_bytes.h"
#include "storage/cell_reads.h"
#include "util/bytes.h"

namespace qv::ism {

// The interface's types and the steps of the raw fill.
using namespace storage;  // NOLINT(google-build-using-namespace)

namespace {

// A column source as the IncrementalStMan reads it.
struct IsmSource {
  std::uint64_t slot = 0;
  const IsmFile* file = nullptr;
};
IsmSource ism_source(const ColumnSource& s) { return {s.slot, &s.files_as<IsmFile>()}; }

// IncrementalStMan cell width by type: 1, 2, 4, 8 or 16 bytes; 0 for types
// without a fixed width.  Strings are not stored by this system, nor arrays:
// another writer's array column keeps references into its table.f<N>i in
// the buckets, which decoded as scalars would be plausible garbage.
Result<std::uint32_t, TableReadError> ism_width(const ColumnDesc& col) {
  if (!col.kind.is_scalar()) return TableReadError(ism::IsmError::not_scalar(col.name));
  if (col.data_type == DataType::String) return TableReadError(ism::IsmError::strings_unsupported());
  return ism::cell_width(col.data_type);
}

// One stored cell of the column's type.  The widths of ism_width hold every
// byte the type needs, so only a type without a fixed width gives none.
std::optional<RecordValue> decode_cell(std::span<const std::uint8_t> bytes, const ColumnDesc& col, bool big_endian) {
  return storage::decode_fixed_cell(bytes, col.data_type, big_endian);
}

// The written cells as the IncrementalStMan update stores them, or none when
// one cannot be encoded (a text among them included).
std::optional<ism::PendingCells> ism_encoded(std::span<const ColumnEdits> cols, bool big_endian) {
  ism::PendingCells pending;
  for (const ColumnEdits& edits : cols) {
    std::vector<ism::PendingCell>& list = pending.emplace_back();
    for (const auto& [row, value] : edits.cells) {
      if (edits.column->data_type == DataType::String) return std::nullopt;
      auto bytes = record::encode_fixed_cell(big_endian, edits.column->data_type, *value);
      if (!bytes) return std::nullopt;
      list.push_back({row, std::move(*bytes)});
    }
  }
  return pending;
}

// The written cells of columnar columns as the update reads them: straight
// from the writer's buffers, a bucket's rows at a time, in the file's byte
// order, so that an update of many rows copies none of them first.
class ColumnarPending final : public ism::PendingSource {
 public:
  ColumnarPending(std::span<const ColumnEdits> cols, bool big_endian)
      : cols_(cols), swap_(big_endian != (std::endian::native == std::endian::big)) {}

  // Whether every written cell of `cols` lies in a columnar buffer.
  static bool serves(std::span<const ColumnEdits> cols) {
    return std::all_of(cols.begin(), cols.end(), [](const ColumnEdits& edits) {
      return edits.cells.empty() || edits.cells.cells->columnar();
    });
  }

  void for_each_run(std::size_t col, std::uint64_t from, std::uint64_t to,
                    const std::function<void(std::uint64_t, std::uint64_t)>& fn) const override {
    const BufferedCells* cells = held(col);
    const CellLayer* beneath = col < cols_.size() ? cols_[col].beneath : nullptr;
    if (beneath == nullptr) {
      if (cells != nullptr) cells->for_each_chunk(from, to, [&](const CellChunk& chunk) { fn(chunk.row, chunk.count); });
      return;
    }
    // The runs of both, joined: the written cells' listed first (they are a
    // part at most), the layer's merged with them as they come.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> written;
    if (cells != nullptr) {
      cells->for_each_chunk(from, to, [&](const CellChunk& chunk) { written.emplace_back(chunk.row, chunk.row + chunk.count); });
    }
    std::size_t next = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> run;
    auto add = [&](std::uint64_t a, std::uint64_t b) {
      if (run && a <= run->second) {
        run->second = std::max(run->second, b);
        return;
      }
      if (run) fn(run->first, run->second - run->first);
      run.emplace(a, b);
    };
    const std::error_code failed = beneath->for_each_run(from, to, [&](std::uint64_t first, std::uint64_t count) {
      for (; next < written.size() && written[next].first <= first; ++next) add(written[next].first, written[next].second);
      add(first, first + count);
    });
    for (; next < written.size(); ++next) add(written[next].first, written[next].second);
    if (run) fn(run->first, run->second - run->first);
    if (failed && !failure_) failure_ = failed;
  }

  Result<void, ism::IsmError> lay_over(std::size_t col, std::uint64_t first, std::uint64_t rows,
                                       std::uint32_t width, std::span<std::uint8_t> out) const override {
    QV_TRY(lay_beneath(col, first, rows, width, out));
    const BufferedCells* cells = held(col);
    if (cells == nullptr) return {};
    if (cells->cell_bytes() != width) {
      bool any = false;
      cells->for_each_chunk(first, first + rows, [&](const CellChunk&) { any = true; });
      if (any) return ism::IsmError::cell_width(cells->cell_bytes(), width);
      return {};
    }
    // Complex elements swap each of their two parts.
    const bool complex = cells->kind() == ArrayData::Complex || cells->kind() == ArrayData::DComplex;
    const std::uint64_t unit = complex ? cells->elem_bytes() / 2 : cells->elem_bytes();
    cells->for_each_chunk(first, first + rows, [&](const CellChunk& chunk) {
      copy_elements(out.data() + (chunk.row - first) * width, chunk.bytes, chunk.count * width, unit, swap_);
    });
    return {};
  }

  std::optional<std::span<const std::uint8_t>> lent(std::size_t col, std::uint64_t first, std::uint64_t rows,
                                                    std::uint32_t width) const override {
    if (col < cols_.size() && cols_[col].beneath != nullptr) return std::nullopt;
    const BufferedCells* cells = held(col);
    if (cells == nullptr || rows == 0 || cells->cell_bytes() != width) return std::nullopt;
    const bool complex = cells->kind() == ArrayData::Complex || cells->kind() == ArrayData::DComplex;
    const std::uint64_t unit = complex ? cells->elem_bytes() / 2 : cells->elem_bytes();
    if (swap_ && unit > 1) return std::nullopt;
    std::optional<std::span<const std::uint8_t>> whole;
    bool split = false;
    cells->for_each_chunk(first, first + rows, [&](const CellChunk& chunk) {
      if (chunk.row == first && chunk.count == rows && !whole && !split) {
        whole.emplace(chunk.bytes, static_cast<std::size_t>(rows * width));
      } else {
        split = true;
      }
    });
    if (split) return std::nullopt;
    return whole;
  }

  std::vector<std::pair<const void*, std::uint64_t>> identity() const override {
    std::vector<std::pair<const void*, std::uint64_t>> out;
    for (const ColumnEdits& edits : cols_) out.emplace_back(edits.cells.cells, edits.cells.size());
    return out;
  }

 private:
  const BufferedCells* held(std::size_t col) const {
    return col < cols_.size() && !cols_[col].cells.empty() ? cols_[col].cells.cells : nullptr;
  }

  // The layer's cells of rows [first, first + rows) laid over `out` in the
  // file's byte order, under the written ones.
  Result<void, ism::IsmError> lay_beneath(std::size_t col, std::uint64_t first, std::uint64_t rows,
                                          std::uint32_t width, std::span<std::uint8_t> out) const {
    const CellLayer* beneath = col < cols_.size() ? cols_[col].beneath : nullptr;
    if (beneath == nullptr || rows == 0) return {};
    if (beneath->cell_bytes() != width) return ism::IsmError::cell_width(beneath->cell_bytes(), width);
    const DataType type = cols_[col].column->data_type;
    const bool complex = type == DataType::Complex || type == DataType::DComplex;
    const std::uint32_t unit = complex ? width / 2 : width;
    std::error_code failed;
    if (!swap_ || unit <= 1) {
      // The file's order is the host's: laid where they go, rows without a
      // cell left as they are.
      failed = beneath->lay(first, rows, out.data());
    } else {
      // Laid aside, then each run of them swapped into place.
      scratch_.resize(static_cast<std::size_t>(rows * width));
      failed = beneath->lay(first, rows, scratch_.data());
      if (!failed) {
        failed = beneath->for_each_run(first, first + rows, [&](std::uint64_t a, std::uint64_t n) {
          copy_elements(out.data() + (a - first) * width, scratch_.data() + (a - first) * width, n * width, unit,
                             swap_);
        });
      }
    }
    if (!failed && failure_) failed = failure_;
    if (failed) return ism::IsmError(FileIoError({}, failed));
    return {};
  }

  std::span<const ColumnEdits> cols_;
  bool swap_;
  mutable std::vector<std::uint8_t> scratch_;
  // A read of a layer that failed while its runs were listed (the update's
  // runs are not asked to fail): told by the next lay.
  mutable std::error_code failure_;
};

// The written cells as the update reads them: the columnar buffers as they
// lie, else lists of encoded cells; none when one cannot be encoded.
class EditsPending {
 public:
  EditsPending(std::span<const ColumnEdits> cols, bool big_endian) {
    if (ColumnarPending::serves(cols)) {
      columnar_.emplace(cols, big_endian);
      return;
    }
    // Cells beneath are read only beside columnar written cells.
    if (std::any_of(cols.begin(), cols.end(), [](const ColumnEdits& edits) { return edits.beneath != nullptr; })) {
      return;
    }
    lists_ = ism_encoded(cols, big_endian);
    if (lists_) list_.emplace(*lists_);
  }
  const ism::PendingSource* get() const {
    if (columnar_) return &*columnar_;
    return list_ ? &*list_ : nullptr;
  }

 private:
  std::optional<ColumnarPending> columnar_;
  std::optional<ism::PendingCells> lists_;
  std::optional<ism::PendingList> list_;
};

std::optional<std::string_view> ism_unstorable(const ColumnDesc& column) {
  if (column.kind.is_scalar() && column.data_type != DataType::String) return std::nullopt;
  return "it stores only scalar columns of types other than string";
}

// The cells are written back by the update, over the same row count.
Result<PatchOutcome, StorageError> ism_patch(const std::filesystem::path& dir, const DataManager& dm,
                                             std::span<const ColumnEdits> cols, std::uint64_t nrow,
                                             bool big_endian, FlushCarry& carry, journal::FlushWriter& writer) {
  // The update takes no String column; a text is not encoded (maxlen bytes
  // wide) only to be refused.
  for (const ColumnEdits& edits : cols) {
    if (edits.column->data_type == DataType::String) return PatchOutcome::Rebuild;
  }
  const EditsPending edits(cols, big_endian);
  const ism::PendingSource* pending = edits.get();
  if (pending == nullptr) return PatchOutcome::Rebuild;
  QV_ASSIGN_OR_RETURN(const bool done, as_storage(ism::ism_update(dir, dm.seq, big_endian, descs_of(cols),
                                                                  nrow, nrow, *pending, false, carry.kept, writer)));
  return done ? PatchOutcome::Patched : PatchOutcome::Rebuild;
}

// The written cells ride along with the growth, so that the file is
// updated once: the preserving flush that follows finds them stored and
// writes nothing.  Cells the update cannot take leave the growth to
// defaults alone and the cells to the preserving flush.
Result<bool, StorageError> ism_grow(const std::filesystem::path& dir, const DataManager& dm,
                                    std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                    std::uint64_t new_nrow, bool big_endian, bool check_only,
                                    FlushCarry& carry, journal::FlushWriter& writer) {
  const std::vector<ColumnDesc> descs = descs_of(cols);
  std::optional<EditsPending> edits;
  if (!check_only) edits.emplace(cols, big_endian);
  if (const ism::PendingSource* pending = edits ? edits->get() : nullptr) {
    QV_ASSIGN_OR_RETURN(const bool done, as_storage(ism::ism_update(dir, dm.seq, big_endian, descs, old_nrow,
                                                                    new_nrow, *pending, false, carry.kept, writer)));
    if (done) return true;
  }
  return as_storage(ism::ism_update(dir, dm.seq, big_endian, descs, old_nrow, new_nrow, {}, check_only,
                                    carry.kept, writer));
}

std::optional<std::uint64_t> ism_rows_held(const void* files) {
  return static_cast<const ism::IsmFile*>(files)->index().rows_covered();
}

// ---- Reading

Result<RecordValue, TableReadError> ism_read_cell(const ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row) {
  const IsmSource src = ism_source(source);
  QV_ASSIGN_OR_RETURN(std::uint32_t width, ism_width(col));
  ism::CellCursor cursor(*src.file, src.slot, width);
  QV_ASSIGN_OR_RETURN(std::span<const std::uint8_t> bytes, cursor.at(row));
  std::optional<RecordValue> value = decode_cell(bytes, col, src.file->big_endian());
  if (!value) return TableReadError(ism::IsmError::no_fixed_width(col.data_type, col.name));
  return std::move(*value);
}

Result<std::vector<RecordValue>, TableReadError> ism_read_cells(const ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow) {
  if (step != 1) return cells_by_row<ism_read_cell>(source, col, start, nrow, step, table_nrow);
  const IsmSource src = ism_source(source);
  QV_ASSIGN_OR_RETURN(std::uint32_t width, ism_width(col));
  // One cursor for the run: each bucket's column index is parsed once.
  ism::CellCursor cursor(*src.file, src.slot, width);
  std::vector<RecordValue> values;
  values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nrow, table_nrow)));
  for (std::uint64_t i = 0; i < nrow; ++i) {
    const std::uint64_t row = start + i;
    auto bytes = cursor.at(row);
    if (!bytes) {
      if (bytes.error().kind == ism::IsmErrorKind::RowNotCovered) return TableReadError::row_out_of_range(col.name, row);
      return TableReadError(std::move(bytes).error());
    }
    std::optional<RecordValue> value = decode_cell(*bytes, col, src.file->big_endian());
    if (!value) return TableReadError(ism::IsmError::no_fixed_width(col.data_type, col.name));
    values.push_back(std::move(*value));
  }
  return values;
}

bool ism_raw_serves(const ColumnDesc& col) { return !col.kind.is_array(); }

void ism_drop_pages(const void* files) { static_cast<const ism::IsmFile*>(files)->buffer().drop_pages(); }

// ---------------------------------------------------------------------------
// IncrementalStMan: a value is stored where it changes; the cursor parses a
// bucket's entries once and finds each row's value in them.

// The cells of rows row + 1 .. row + count, all in the cursor's bucket, into
// `dst`, each from the bucket's entry that holds it: one pass over the
// entries for values that change at (nearly) every row.  Stops before a
// value that would end past the bucket, for the cursor to report; the rows
// copied.
template <std::uint32_t kWidth>
std::uint64_t copy_bucket_rows(const ism::CellCursor& cursor, std::uint64_t row, std::uint64_t count,
                               std::uint8_t* dst, std::uint64_t swap_unit, bool big_endian) {
  const std::vector<std::uint64_t>& rows = cursor.entries().rows;
  const std::vector<std::uint32_t>& offsets = cursor.entries().offsets;
  const std::span<const std::uint8_t> bucket = cursor.bucket();
  const bool swap = big_endian && swap_unit > 1;
  std::size_t entry = cursor.entry();
  std::uint64_t at_row = row + 1 - cursor.bucket_first_row();
  for (std::uint64_t k = 0; k < count; ++k, ++at_row, dst += kWidth) {
    while (entry + 1 < rows.size() && rows[entry + 1] <= at_row) ++entry;
    const std::uint64_t at = ism::kIndexWordBytes + offsets[entry];
    if (at + kWidth > bucket.size()) return k;
    if (swap) {
      copy_stored(dst, bucket.data() + at, kWidth, swap_unit, true);
    } else {
      std::memcpy(dst, bucket.data() + at, kWidth);
    }
  }
  return count;
}

// copy_bucket_rows for a cell of `width` bytes; 0 (nothing copied) for a
// width it has no loop for.
std::uint64_t copy_bucket_rows(const ism::CellCursor& cursor, std::uint64_t row, std::uint64_t count,
                               std::uint8_t* dst, std::uint32_t width, std::uint64_t swap_unit, bool big_endian) {
  std::uint64_t copied = 0;
  ism::with_scalar_width(width, [&](auto w) {
    copied = copy_bucket_rows<decltype(w)::value>(cursor, row, count, dst, swap_unit, big_endian);
  });
  return copied;
}

Result<void, TableReadError> walk_ism(const RawCopyRequest& req, const IsmSource& src, PageDropper& pages) {
  const bool bools = req.column_desc->data_type == DataType::Bool;
  const auto width = static_cast<std::uint32_t>(bools ? 1 : req.element_size);
  ism::CellCursor cursor(*src.file, src.slot, width);
  const std::uint64_t cell = cell_bytes_of(req);
  // Whole cells of the stored width, row after row: the rest of each
  // bucket is copied from its entries in one loop.
  const bool by_entries = !bools && req.row_step == 1 && req.slice == nullptr && cell == width;
  for (std::uint64_t k = 0; k < req.row_count;) {
    const std::uint64_t row = row_of(req, k);
    auto stored = cursor.at(row);
    if (!stored) return TableReadError(std::move(stored).error());
    pages.note(src.file->buffer(), *stored);
    std::uint8_t* first = next_slot(req, 1);
    if (bools) {
      if (first == nullptr) return buffer_too_small(req);
      *first = (*stored)[0] != 0 ? 1 : 0;
      ++*req.cells_done;
    } else if (CellCopy c = copy_cell(req, *stored); c != CellCopy::done) {
      return cell_error(req, c, *stored);
    }
    ++k;
    if (by_entries && cursor.run_end() == row + 1) {
      const std::uint64_t bucket_end = cursor.bucket_first_row() + cursor.bucket_rows();
      const std::uint64_t rest = std::min(bucket_end - row - 1, req.row_count - k);
      std::uint8_t* dst = rest > 0 ? next_slot(req, rest) : nullptr;
      if (dst != nullptr) {
        pages.note(src.file->buffer(), cursor.bucket());
        const std::uint64_t copied = copy_bucket_rows(cursor, row, rest, dst, width, swap_unit(req), req.big_endian);
        *req.cells_done += copied;
        k += copied;
        continue;
      }
    }
    // The rows after it up to the next stored value repeat the cell just
    // written: copied from the destination in doubling blocks.
    if (req.row_step != 1 || cursor.run_end() <= row + 1) continue;
    const std::uint64_t repeats = std::min(cursor.run_end() - row - 1, req.row_count - k);
    std::uint8_t* rest = next_slot(req, repeats);
    if (rest == nullptr) return buffer_too_small(req);
    std::uint64_t done = 0;
    while (done < repeats) {
      const std::uint64_t n = std::min(done + 1, repeats - done);
      std::memcpy(rest + done * cell, first, n * cell);
      done += n;
    }
    *req.cells_done += repeats;
    k += repeats;
  }
  return {};
}

Result<void, TableReadError> ism_raw_copy(const RawCopyRequest& req, const ColumnSource& source,
                                          PageDropper& pages) {
  return walk_ism(req, ism_source(source), pages);
}

Result<DmDescription, TableDatError> ism_describe(const void* files, const DataManager&) {
  const IsmHeader& h = static_cast<const ism::IsmFile*>(files)->header();
  return DmDescription{DmSpec{DmSpec::IncrementalStMan{h.persistent_cache_size, h.bucket_size,
                                                       h.persistent_cache_size}},
                       std::nullopt};
}

// ---- Building the files of a new table, and again for an existing manager

Result<BuiltManager, TableCreateError> ism_build(std::string_view, std::uint32_t, const std::string& name,
                                                 std::uint64_t nrow, const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& positions) {
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> built, ism::build_ism_data(nrow, desc, values, positions));
  return BuiltManager{.blob = ism::write_ism_blob(name), .data = std::move(built)};
}

Result<BuiltManager, TableCreateError> ism_build_encoded(std::uint32_t, const std::string& name, std::uint64_t nrow,
                                                         const TableDesc& desc,
                                                         const std::vector<std::vector<RecordValue>>& values,
                                                         const std::vector<std::size_t>& positions,
                                                         const EncodedColumns& encoded,
                                                         const StreamedColumns* fills) {
  QV_ASSIGN_OR_RETURN(ism::IsmDataFile file, ism::build_ism_file(nrow, desc, values, positions, &encoded, fills));
  return BuiltManager{.blob = ism::write_ism_blob(name), .data = {},
                      .write_data = [file = std::move(file)](const datafile::FileOut& out) {
                        return file.write_to(out);
                      }};
}

Result<RebuiltManager, StorageError> ism_rebuild(const DataManager&, std::uint64_t nrow,
                                                 const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& cols, bool,
                                                 journal::FlushWriter&, const StreamedColumns*) {
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> built, as_storage(ism::build_ism_data(nrow, desc, values, cols)));
  return RebuiltManager{.data = std::move(built)};
}

}  // namespace

const StorageManagerOps& incremental_stman_entry() {
  static constexpr StorageManagerOps kEntry{
      .type_name = "IncrementalStMan", .writable = true, .tiled = false, .reader_name = "IncrementalStMan",
      .open = open_files<IsmFile>, .rows_held = ism_rows_held,
      .check_lengths = storage::check_file_lengths<IsmFile>, .read_cell = ism_read_cell,
      .read_cells = ism_read_cells, .raw_serves = ism_raw_serves, .raw_copy = ism_raw_copy,
      .drop_pages = ism_drop_pages, .describe = ism_describe, .build = ism_build,
      .build_encoded = ism_build_encoded, .takes_encoded = takes_encoded_cells, .unstorable = ism_unstorable,
      .patch = ism_patch, .rebuild = ism_rebuild, .patch_takes_beneath = true, .grow = ism_grow};
  return kEntry;
}

}  // namespace qv::ism
