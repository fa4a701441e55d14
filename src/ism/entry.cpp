// The IncrementalStMan entry: opening its file, reading cells (a value is
// stored where it changes), raw fills, its description, the building of new
// files and the update in place that serves both patch and growth.
#include "ism/entry.h"

#include <cstring>

#include "ism/builder.h"
#include "ism/encode.h"
#include "ism/file.h"
#include "ism/update.h"
#include "record/cell_bytes.h"
#include "storage/cell_reads.h"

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
  std::optional<ism::PendingCells> pending = ism_encoded(cols, big_endian);
  if (!pending) return PatchOutcome::Rebuild;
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
  std::optional<ism::PendingCells> pending;
  if (!check_only) pending = ism_encoded(cols, big_endian);
  if (pending) {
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

Result<void, TableReadError> walk_ism(const RawCopyRequest& req, const IsmSource& src, PageDropper& pages) {
  const bool bools = req.column_desc->data_type == DataType::Bool;
  const auto width = static_cast<std::uint32_t>(bools ? 1 : req.element_size);
  ism::CellCursor cursor(*src.file, src.slot, width);
  const std::uint64_t cell = cell_bytes_of(req);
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
      .open = open_files<IsmFile>, .rows_held = ism_rows_held, .read_cell = ism_read_cell,
      .read_cells = ism_read_cells, .raw_serves = ism_raw_serves, .raw_copy = ism_raw_copy,
      .drop_pages = ism_drop_pages, .describe = ism_describe, .build = ism_build,
      .build_encoded = ism_build_encoded, .takes_encoded = takes_encoded_cells, .unstorable = ism_unstorable,
      .patch = ism_patch, .rebuild = ism_rebuild, .grow = ism_grow};
  return kEntry;
}

}  // namespace qv::ism
