// The StandardStMan entry's cell and column reads: one cell decoded from the
// mapped files, and runs of scalar cells located once per bucket.
#include <limits>

#include "ssm/cells.h"
#include "ssm/entry.h"
#include "ssm/layout.h"
#include "storage/cell_reads.h"
#include "util/bytes.h"
#include "util/checked.h"

namespace qv::ssm {

using storage::cells_by_row;
using storage::ColumnSource;

namespace {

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

}  // namespace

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
      // A cell that cannot be read fails this read alone, named.
      auto rec = file.read_record_cell(cell.bytes);
      if (!rec) return TableReadError(SsmError::record_cell_unreadable(col.name, row, rec.error()));
      return RecordValue(std::move(rec).value());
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
      QV_ASSIGN_OR_RETURN(RecordValue v, ssm::read_array_cell(bits, n, col));
      return v;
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

Result<std::string, TableReadError> ssm_record_text(const ColumnSource& source, const ColumnDesc& col,
                                                   std::uint64_t row) {
  const SsmSource src = ssm_source(source);
  const ssm::StandardStMan& blob = *src.blob;
  if (src.slot >= blob.index_map.size()) return TableReadError(SsmError::index_missing(src.slot, blob.index_map.size()));
  if (src.slot >= blob.offsets.size()) return TableReadError(SsmError::index_missing(src.slot, blob.offsets.size()));
  QV_ASSIGN_OR_RETURN(ssm::CellBytes cell, src.file->cell_bytes(blob.index_map[src.slot], blob.offsets[src.slot], row,
                                                                ssm::kStringSlotBytes));
  auto text = src.file->record_cell_text(cell.bytes);
  if (!text) return TableReadError(SsmError::record_cell_unreadable(col.name, row, text.error()));
  return std::move(text).value();
}

Result<std::optional<std::vector<std::uint64_t>>, TableReadError> ssm_cell_shape(const ColumnSource& source,
                                                                                 const ColumnDesc& col,
                                                                                 std::uint64_t row) {
  using Shape = std::optional<std::vector<std::uint64_t>>;
  const SsmSource src = ssm_source(source);
  const ssm::StandardStManFile& file = *src.file;
  const ssm::StandardStMan& blob = *src.blob;
  // Only the indirect arrays of types with elements of their own: their
  // records carry their shape; a String array or a Direct cell goes the
  // general way.
  if (!is_array_column(col) || col.data_type == DataType::String) return Shape{};
  if (ssm::is_direct_array(col) && file.direct_cells_inline(blob, src.slot, col)) return Shape{};
  if (src.slot >= blob.index_map.size()) return TableReadError(SsmError::index_missing(src.slot, blob.index_map.size()));
  if (src.slot >= blob.offsets.size()) return TableReadError(SsmError::index_missing(src.slot, blob.offsets.size()));
  QV_ASSIGN_OR_RETURN(ssm::CellBytes ref_cell,
                      file.cell_bytes(blob.index_map[src.slot], blob.offsets[src.slot], row, ssm::kArrayRefBytes));
  if (load<std::uint64_t>(ref_cell.bytes.data(), !file.big_endian()) == 0) return Shape{};  // never written
  QV_ASSIGN_OR_RETURN(ssm::ArrayRegion region, file.array_cell_region(blob, src.slot, col, row));
  return Shape(std::vector<std::uint64_t>(region.shape.begin(), region.shape.end()));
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
  // The runs below span a bucket's cells in one view; bit cells of a data
  // file read in windows are read cell by cell.
  if (bits && file.data().is_windowed()) return std::nullopt;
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
    // The cells of one bucket follow one another: a run of them is viewed at
    // once (bit cells through the first and the last), checked against the
    // file's end.
    auto first = bits ? file.cell_bytes(index_nr, col_offset, row, width)
                      : file.cell_run(index_nr, col_offset, row, width, run_end - row);
    if (!first) return Result<std::vector<RecordValue>, TableReadError>(TableReadError(first.error()));
    if (bits) {
      auto last = file.cell_bytes(index_nr, col_offset, run_end - 1, width);
      if (!last) return Result<std::vector<RecordValue>, TableReadError>(TableReadError(last.error()));
    }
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

}  // namespace qv::ssm
