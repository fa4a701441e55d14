// Cell, column and slice reads from a read snapshot: which data manager
// serves a column, the decoding of one cell from its mapped files, whole
// column reads, and strided slices of array cells.
#include "table/table.h"

#include <limits>

#include "table/format_entries.h"
#include "table/raw_fill.h"
#include "table/storage_manager.h"
#include "ism/encode.h"
#include "ssm/cells.h"
#include "ssm/file.h"
#include "ssm/layout.h"
#include "util/checked.h"
#include "util/format.h"

namespace qv {

namespace table {

namespace {

// The bytes a read of nrow cells of `col` spans in the data files, at
// least: its fixed width times the rows (a String or variable-shape cell
// counted as one byte, what it takes at the least).
std::uint64_t stored_bytes_at_least(const ColumnDesc& col, std::uint64_t nrow) {
  const std::uint64_t width = raw_element_size(col.data_type).value_or(1) * raw_cell_elements(col).value_or(1);
  std::uint64_t bytes = 0;
  return __builtin_mul_overflow(width, nrow, &bytes) ? std::numeric_limits<std::uint64_t>::max() : bytes;
}

bool is_array_column(const ColumnDesc& col) { return col.kind.is_array(); }

// The three words of a 12-byte string slot, in the file's byte order.
struct StringSlot {
  std::int32_t bucket = 0;
  std::int32_t offset = 0;
  std::uint32_t length = 0;
};
StringSlot read_slot(std::span<const std::uint8_t> cell, bool little) {
  return StringSlot{load<std::int32_t>(cell.data(), little), load<std::int32_t>(cell.data() + 4, little),
                    load<std::uint32_t>(cell.data() + 8, little)};
}

// An inline Bool Direct cell: n bits from the cell's first bit on, least
// significant bit first, in the column's fixed shape (C order).
ArrayValue unpack_bits(const ssm::CellBytes& bits, std::uint64_t n, const ColumnDesc& col) {
  ArrayValue out;
  if (col.shape) {
    for (auto axis = col.shape->rbegin(); axis != col.shape->rend(); ++axis) {
      out.shape.push_back(static_cast<std::uint32_t>(*axis));
    }
  }
  std::vector<BoolElem> elems(static_cast<std::size_t>(n));
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t bit = bits.bit + j;
    elems[static_cast<std::size_t>(j)] = ((bits.bytes[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1u) != 0;
  }
  out.data = ArrayData(std::move(elems));
  return out;
}

// Elements of a never-written fixed-shape cell: the product of the fixed
// shape, 0 without one or when it is not positive.
std::uint64_t default_cell_elements(const ColumnDesc& col) {
  const std::vector<std::int64_t>* fixed = col.fixed_shape();
  if (fixed == nullptr) return 0;
  std::uint64_t n = 1;
  for (std::int64_t axis : *fixed) {
    if (axis < 1) return 0;
    if (n > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(axis)) return 0;
    n *= static_cast<std::uint64_t>(axis);
  }
  return n;
}

// IncrementalStMan cell width by type: 1, 2, 4, 8 or 16 bytes; 0 for types
// without a fixed width.  Strings are not stored by this system, nor arrays:
// another writer's array column keeps references into its table.f<N>i in
// the buckets, which decoded as scalars would be plausible garbage.
Result<std::uint32_t, TableReadError> ism_width(const ColumnDesc& col) {
  if (!col.kind.is_scalar()) return TableReadError(ism::IsmError::not_scalar(col.name));
  if (col.data_type == DataType::String) return TableReadError(ism::IsmError::strings_unsupported());
  return ism::cell_width(col.data_type);
}

}  // namespace

// The rows start, start+step, ... one by one through the format's own cell
// reader, resolved at compile time.
template <Result<RecordValue, TableReadError> (*ReadCell)(const ColumnSource&, const ColumnDesc&, std::uint64_t)>
Result<std::vector<RecordValue>, TableReadError> cells_by_row(const ColumnSource& source, const ColumnDesc& col,
                                                              std::uint64_t start, std::uint64_t nrow,
                                                              std::uint64_t step, std::uint64_t table_nrow) {
  std::vector<RecordValue> values;
  // The count comes from the caller: the rows must exist before it is worth
  // reserving for all of them.
  values.reserve(std::min<std::uint64_t>(nrow, table_nrow));
  for (std::uint64_t i = 0; i < nrow; ++i) {
    QV_ASSIGN_OR_RETURN(RecordValue v, ReadCell(source, col, stepped_row(start, i, step)));
    values.push_back(std::move(v));
  }
  return values;
}

// ---------------------------------------------------------------------------
// Column resolution

Result<ColumnSource, TableReadError> Table::column_source(std::uint64_t col) const {
  const auto& columns = dat_.desc.columns;
  const auto& entries = dat_.column_set.columns;
  if (col >= columns.size() || col >= entries.size()) return TableReadError::column_missing(std::to_string(col));
  const ColumnDesc& desc = columns[col];
  const std::uint32_t seq = entries[col].dm_seq;
  // Counted once at open: a scan here made reading every column of a wide
  // table cost the square of its columns.
  const std::uint64_t slot = slots_[col];
  const table::DataManager* dm = dat_.column_set.find_manager(seq);
  const std::string& type = dm != nullptr ? dm->type_name : desc.data_manager_type;
  const StorageManagerOps* ops = find_storage_manager(type);
  if (ops == nullptr || ops->read_cell == nullptr) return TableReadError::no_readable_dm(desc.name, type);
  for (const OpenedManager& opened : managers_) {
    if (opened.seq != seq || opened.ops != ops) continue;
    if (ops->unreadable != nullptr) {
      if (auto why = ops->unreadable(dm)) return TableReadError::no_readable_dm(desc.name, std::string(*why));
    }
    if (opened.rows_to_check != 0) {
      // The check opening left for the first read (the files' own row
      // count needed parsing); after the first time rows_held is cheap.
      const std::optional<std::uint64_t> held = ops->rows_held(opened.files.get());
      if (held && *held < opened.rows_to_check) {
        return TableReadError::rows_not_held(path_.string(), opened.rows_to_check, *held, seq);
      }
    }
    return ColumnSource{ops, opened.files.get(), dm, slot};
  }
  return TableReadError::no_readable_dm(desc.name, std::string(ops->reader_name));
}

std::vector<const OpenedManager*> Table::managers_of(std::string_view type) const {
  std::vector<const OpenedManager*> out;
  for (const OpenedManager& opened : managers_) {
    if (type == "tiled" ? opened.ops->tiled : opened.ops->type_name == type) out.push_back(&opened);
  }
  return out;
}

// ---------------------------------------------------------------------------
// One cell

Result<RecordValue, TableReadError> Table::read_cell_from(const ColumnSource& source, const ColumnDesc& col,
                                                          std::uint64_t row) const {
  return source.ops->read_cell(source, col, row);
}

Result<RecordValue, TableReadError> ssm_read_cell(const ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row) {
  const SsmSource src = ssm_source(source);
  const ssm::StandardStManFile& file = *src.file;
  const ssm::StandardStMan& blob = *src.blob;
  const bool big_endian = file.big_endian();
  const bool little = !big_endian;

  if (!is_array_column(col) && col.data_manager_type != "StandardStMan") {
    return TableReadError(SsmError::not_standard_stman(col.name, col.data_manager_type));
  }
  if (src.slot >= blob.index_map.size()) return TableReadError(SsmError::index_missing(src.slot, blob.index_map.size()));
  if (src.slot >= blob.offsets.size()) return TableReadError(SsmError::index_missing(src.slot, blob.offsets.size()));
  const std::uint64_t index_nr = blob.index_map[src.slot];
  const std::uint32_t col_offset = blob.offsets[src.slot];

  if (!is_array_column(col)) {
    if (col.data_type == DataType::Record) {
      // Record cells keep their JSON text in string buckets behind a slot.
      QV_ASSIGN_OR_RETURN(ssm::CellBytes cell, file.cell_bytes(index_nr, col_offset, row, ssm::kStringSlotBytes));
      QV_ASSIGN_OR_RETURN(TableRecord rec, file.read_record_cell(cell.bytes));
      return RecordValue(std::move(rec));
    }
    std::uint64_t width = ssm::scalar_width(col.data_type);
    if (col.data_type == DataType::String) width = col.maxlen >= 1 ? static_cast<std::uint64_t>(col.maxlen) : ssm::kStringSlotBytes;
    if (col.data_type == DataType::Bool) width = 0;
    QV_ASSIGN_OR_RETURN(ssm::CellBytes cell, file.cell_bytes(index_nr, col_offset, row, width));
    if (col.data_type == DataType::Bool) {
      return RecordValue(((cell.bytes[0] >> cell.bit) & 1u) != 0);
    }
    if (col.data_type == DataType::String && col.maxlen < 1) {
      // The length word, read signed, tells an inline text from one kept in
      // string buckets.
      const StringSlot slot = read_slot(cell.bytes, little);
      if (static_cast<std::int32_t>(slot.length) > ssm::kInlineStringMax) {
        QV_ASSIGN_OR_RETURN(std::string text, file.read_long_string(slot.bucket, slot.offset, slot.length));
        return RecordValue(std::move(text));
      }
    }
    QV_ASSIGN_OR_RETURN(RecordValue v, ssm::decode_scalar(cell.bytes, col, big_endian));
    return v;
  }

  // Array cells.
  const DataType elem = col.data_type;
  if (elem != DataType::String && ssm::is_direct_array(col) && file.direct_cells_inline(blob, src.slot, col)) {
    if (elem == DataType::Bool) {
      const std::uint64_t n = ssm::direct_nelem(col).value_or(0);
      QV_ASSIGN_OR_RETURN(ssm::CellBytes bits, file.cell_bits(index_nr, col_offset, row, n));
      return RecordValue(unpack_bits(bits, n, col));
    }
    QV_ASSIGN_OR_RETURN(ssm::ArrayRegion region, file.array_cell_region(blob, src.slot, col, row));
    QV_ASSIGN_OR_RETURN(RecordValue v, ssm::decode_array_elements(big_endian, elem, std::move(region.shape),
                                                                  region.element_count, region.bytes));
    return v;
  }

  if (elem == DataType::String) {
    // String-array cells are 12-byte slots: row r's slot starts at 12 r, so
    // it is read at that width (an 8-byte read would land on another row's
    // slot).  Bucket and offset both 0 mean no array.
    QV_ASSIGN_OR_RETURN(ssm::CellBytes cell, file.cell_bytes(index_nr, col_offset, row, ssm::kStringSlotBytes));
    const StringSlot slot = read_slot(cell.bytes, little);
    if (slot.bucket == 0 && slot.offset == 0) return RecordValue(tabledesc::unwritten_array(col));
    if (slot.bucket < 0 || slot.offset < 0 || static_cast<std::int32_t>(slot.length) < 0) {
      return TableReadError(SsmError::bad_string_reference(slot.bucket, slot.offset, slot.length));
    }
    if (slot.length == 0) return RecordValue(tabledesc::unwritten_array(col));
    // The content may continue through a chain of string buckets.
    QV_ASSIGN_OR_RETURN(RecordValue v, file.read_string_array(slot.bucket, slot.offset, slot.length));
    return v;
  }
  QV_ASSIGN_OR_RETURN(ssm::CellBytes ref_cell, file.cell_bytes(index_nr, col_offset, row, ssm::kArrayRefBytes));
  // Reference 0: the cell holds no array (never written).
  if (load<std::uint64_t>(ref_cell.bytes.data(), little) == 0) return RecordValue(tabledesc::unwritten_array(col));
  QV_ASSIGN_OR_RETURN(ssm::ArrayRegion region, file.array_cell_region(blob, src.slot, col, row));
  QV_ASSIGN_OR_RETURN(RecordValue v, ssm::decode_array_elements(big_endian, elem, std::move(region.shape),
                                                                region.element_count, region.bytes));
  return v;
}

Result<RecordValue, TableReadError> ism_read_cell(const ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row) {
  const IsmSource src = ism_source(source);
  QV_ASSIGN_OR_RETURN(std::uint32_t width, ism_width(col));
  ism::CellCursor cursor(*src.file, src.slot, width);
  QV_ASSIGN_OR_RETURN(std::span<const std::uint8_t> bytes, cursor.at(row));
  auto value = ssm::decode_scalar(bytes, col, src.file->big_endian());
  if (!value) return TableReadError(ism::IsmError::cell_decode(value.error().message()));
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
    auto value = ssm::decode_scalar(*bytes, col, src.file->big_endian());
    if (!value) return TableReadError(ism::IsmError::cell_decode(value.error().message()));
    values.push_back(std::move(*value));
  }
  return values;
}

Result<RecordValue, TableReadError> tsm_read_cell(const ColumnSource& source, const ColumnDesc& col,
                                                  std::uint64_t row) {
  const TsmSource src = tsm_source(source);
  QV_ASSIGN_OR_RETURN(std::optional<ArrayValue> cell, src.file->read_cell(col.data_type, row));
  if (cell) return RecordValue(std::move(*cell));
  // A row without tile data yet reads as zeros of the fixed shape, or, in a
  // column without one, as the array of a cell never written.
  const std::vector<std::int64_t>* fixed = col.fixed_shape();
  if (fixed == nullptr) return RecordValue(tabledesc::unwritten_array(col));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> zeros, Table::tsm_default_bytes(col));
  ArrayValue out;
  for (auto axis = fixed->rbegin(); axis != fixed->rend(); ++axis) {
    out.shape.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*axis, 0)));
  }
  QV_ASSIGN_OR_RETURN(out.data, tsm::decode_tile_data(zeros, col.data_type, default_cell_elements(col),
                                                      src.file->big_endian()));
  return RecordValue(std::move(out));
}

Result<std::vector<std::uint8_t>, TableReadError> Table::tsm_default_bytes(const ColumnDesc& col) {
  const std::uint64_t n = default_cell_elements(col);
  if (col.data_type == DataType::Bool) return std::vector<std::uint8_t>(static_cast<std::size_t>((n + 7) / 8), 0);
  const std::uint64_t width = ssm::scalar_width(col.data_type);
  if (width == 0) return TableReadError(TsmError::unsupported_type(col.data_type));
  // The shape comes from table.dat: a product that no memory can hold is a
  // corrupt description, not a cell to allocate.
  if (n > (std::uint64_t{1} << 40) / width) {
    return TableReadError(TsmError::invalid_geometry(col.shape.value_or(std::vector<std::int64_t>{}), {}));
  }
  return std::vector<std::uint8_t>(static_cast<std::size_t>(n * width), 0);
}

Result<std::vector<RecordValue>, TableReadError> tsm_read_cells(const ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow) {
  return cells_by_row<tsm_read_cell>(source, col, start, nrow, step, table_nrow);
}

namespace {

// Scalar fixed-width StandardStMan cells of a row range, located once per
// bucket; nullopt when the column needs the per-row path.
std::optional<Result<std::vector<RecordValue>, TableReadError>> ssm_scalar_run(
    const ColumnSource& source, const ColumnDesc& col, std::uint64_t start, std::uint64_t nrow,
    std::uint64_t table_nrow) {
  const SsmSource src = ssm_source(source);
  // Only byte and bit cells of one fixed width; texts in string buckets,
  // records and arrays take the per-row path.
  if (col.kind.is_array() || col.kind.is_scalar_record() || col.data_manager_type != "StandardStMan") return std::nullopt;
  std::uint64_t width = ssm::scalar_width(col.data_type);
  if (col.data_type == DataType::String) width = col.maxlen >= 1 ? static_cast<std::uint64_t>(col.maxlen) : 0;
  const bool bits = col.data_type == DataType::Bool;
  if (width == 0 && !bits) return std::nullopt;
  const ssm::StandardStMan& blob = *src.blob;
  if (src.slot >= blob.index_map.size() || src.slot >= blob.offsets.size()) return std::nullopt;
  const ssm::StandardStManFile& file = *src.file;
  const std::uint64_t index_nr = blob.index_map[src.slot];
  if (index_nr >= file.indices().size()) return std::nullopt;
  const ssm::SsmIndex& index = file.indices()[index_nr];
  const std::uint32_t col_offset = blob.offsets[src.slot];

  std::vector<RecordValue> values;
  values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nrow, table_nrow)));
  const std::uint64_t end = start + std::min(nrow, std::numeric_limits<std::uint64_t>::max() - start);
  std::uint64_t row = start;
  while (row < end) {
    const auto hit = index.find(row);
    // An uncovered row, or an index whose entry starts after the row: the
    // per-row read reports it exactly.
    if (!hit || hit->first_row > row) return Result<std::vector<RecordValue>, TableReadError>(ssm_read_cell(source, col, row).error());
    const std::uint64_t run_end = hit->last_row >= end - 1 ? end : hit->last_row + 1;
    // The cells of one bucket follow one another: locating the first and the
    // last of the run checks the whole run against the file.
    auto first = file.cell_bytes(index_nr, col_offset, row, width);
    if (!first) return Result<std::vector<RecordValue>, TableReadError>(TableReadError(first.error()));
    auto last = file.cell_bytes(index_nr, col_offset, run_end - 1, width);
    if (!last) return Result<std::vector<RecordValue>, TableReadError>(TableReadError(last.error()));
    const std::uint8_t* base = first->bytes.data();
    for (std::uint64_t r = row; r < run_end; ++r) {
      const std::uint64_t k = r - row;
      if (bits) {
        const std::uint64_t bit = first->bit + k;
        values.emplace_back(((base[bit / 8] >> (bit % 8)) & 1u) != 0);
        continue;
      }
      auto value = ssm::decode_scalar(std::span(base + k * width, static_cast<std::size_t>(width)), col,
                                      file.big_endian());
      if (!value) return Result<std::vector<RecordValue>, TableReadError>(TableReadError(value.error()));
      values.push_back(std::move(*value));
    }
    row = run_end;
  }
  return Result<std::vector<RecordValue>, TableReadError>(std::move(values));
}

}  // namespace

Result<std::vector<RecordValue>, TableReadError> ssm_read_cells(const ColumnSource& source,
                                                                const ColumnDesc& col, std::uint64_t start,
                                                                std::uint64_t nrow, std::uint64_t step,
                                                                std::uint64_t table_nrow) {
  if (step == 1) {
    if (auto run = ssm_scalar_run(source, col, start, nrow, table_nrow)) return std::move(*run);
  }
  return cells_by_row<ssm_read_cell>(source, col, start, nrow, step, table_nrow);
}

Result<RecordValue, TableReadError> Table::getcell(std::uint64_t col, std::uint64_t row) const {
  auto hold = gate_->read();
  if (!hold) return TableReadError::internal(hold.error().message());
  QV_ASSIGN_OR_RETURN(ColumnSource source, column_source(col));
  return read_cell_from(source, dat_.desc.columns[col], row);
}

Result<std::vector<RecordValue>, TableReadError> Table::getcol(std::uint64_t col, std::uint64_t start,
                                                               std::uint64_t nrow, std::uint64_t step) const {
  auto hold = gate_->read();
  if (!hold) return TableReadError::internal(hold.error().message());
  QV_ASSIGN_OR_RETURN(ColumnSource source, column_source(col));
  QV_ASSIGN_OR_RETURN(std::vector<RecordValue> values,
                      source.ops->read_cells(source, dat_.desc.columns[col], start, nrow, step, dat_.nrow));
  if (stored_bytes_at_least(dat_.desc.columns[col], nrow) >= kDropPagesMinBytes) drop_data_file_pages();
  return values;
}

Result<RecordValue, TableReadError> Table::getcellslice_inc(std::uint64_t col, std::uint64_t row,
                                                            const std::vector<std::int64_t>& blc,
                                                            const std::vector<std::int64_t>& trc,
                                                            const std::vector<std::int64_t>& inc) const {
  QV_ASSIGN_OR_RETURN(RecordValue cell, getcell(col, row));
  const ArrayValue* array = cell.as_array();
  if (array == nullptr || (blc.empty() && trc.empty())) return cell;
  QV_ASSIGN_OR_RETURN(ArrayValue sliced, slice_array_value_inc(*array, blc, trc, inc));
  return RecordValue(std::move(sliced));
}

// ---------------------------------------------------------------------------
// Raw fill support

bool Table::raw_column_supported(std::uint64_t col) const {
  const auto& columns = dat_.desc.columns;
  if (col >= columns.size()) return false;
  const ColumnDesc& desc = columns[col];
  const DataType t = desc.data_type;
  if (t == DataType::Char || t == DataType::String || t == DataType::Table || t == DataType::Record) return false;
  const bool array = is_array_column(desc);
  if (array && (!desc.shape || desc.shape->empty())) return false;
  std::string type = desc.data_manager_type;
  if (col < dat_.column_set.columns.size()) {
    if (const auto* dm = dat_.column_set.find_manager(dat_.column_set.columns[col].dm_seq)) type = dm->type_name;
  }
  const StorageManagerOps* ops = find_storage_manager(type);
  return ops != nullptr && ops->raw_serves != nullptr && ops->raw_serves(desc);
}

void Table::drop_data_file_pages() const {
  for (const OpenedManager& opened : managers_) opened.ops->drop_pages(opened.files.get());
}

// ---------------------------------------------------------------------------
// Slices

Result<ArrayValue, TableReadError> slice_array_value_inc(const ArrayValue& array,
                                                         const std::vector<std::int64_t>& blc,
                                                         const std::vector<std::int64_t>& trc,
                                                         const std::vector<std::int64_t>& inc) {
  const std::size_t ndim = array.shape.size();
  auto mismatch = [&] { return TableReadError::slice_mismatch(blc, trc, array.shape); };
  if (blc.size() != ndim || trc.size() != ndim) return mismatch();

  std::vector<std::uint64_t> step(ndim, 1), count(ndim, 0), stride(ndim, 1);
  for (std::size_t axis = 0; axis < ndim; ++axis) {
    if (axis < inc.size() && inc[axis] >= 2) step[axis] = static_cast<std::uint64_t>(inc[axis]);
    if (blc[axis] < 0 || trc[axis] < blc[axis] || trc[axis] >= static_cast<std::int64_t>(array.shape[axis])) {
      return mismatch();
    }
    count[axis] = static_cast<std::uint64_t>(trc[axis] - blc[axis]) / step[axis] + 1;
  }
  for (std::size_t axis = ndim; axis-- > 1;) stride[axis - 1] = stride[axis] * array.shape[axis];

  // Flat source indices of the slice's elements, in C order of the slice.
  std::uint64_t total = 1;
  for (std::uint64_t c : count) total *= c;
  std::vector<std::uint64_t> picks;
  picks.reserve(total);
  std::vector<std::uint64_t> pos(ndim, 0);
  for (std::uint64_t k = 0; k < total; ++k) {
    std::uint64_t flat = 0;
    for (std::size_t axis = 0; axis < ndim; ++axis) {
      flat += stride[axis] * (static_cast<std::uint64_t>(blc[axis]) + pos[axis] * step[axis]);
    }
    picks.push_back(flat);
    for (std::size_t axis = ndim; axis-- > 0;) {
      if (++pos[axis] < count[axis]) break;
      pos[axis] = 0;
    }
  }

  // A stored array may hold fewer elements than its shape promises.
  const std::uint64_t have = array.data.size();
  for (std::uint64_t flat : picks) {
    if (flat >= have) return mismatch();
  }
  ArrayValue out;
  out.shape.reserve(ndim);
  for (std::uint64_t c : count) out.shape.push_back(static_cast<std::uint32_t>(c));
  out.data = std::visit(
      [&](const auto& elems) -> ArrayData {
        std::remove_cvref_t<decltype(elems)> picked;
        picked.reserve(picks.size());
        for (std::uint64_t flat : picks) picked.push_back(elems[static_cast<std::size_t>(flat)]);
        return ArrayData(std::move(picked));
      },
      static_cast<const ArrayDataVariant&>(array.data));
  return out;
}

}  // namespace table
}  // namespace qv
