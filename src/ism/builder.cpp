// Building a new IncrementalStMan data file.
#include "ism/builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "aipsio/writer.h"
#include "ism/encode.h"
#include "ism/layout.h"
#include "record/cell_bytes.h"
#include "util/format.h"

namespace qv::ism {

namespace {

// One listed column, encoded: `nrow` cells of `width` bytes end to end.
struct EncodedColumn {
  std::vector<std::uint8_t> cells;
  std::uint32_t width = 0;
};

Result<EncodedColumn, TableCreateError> encode_column(std::uint64_t nrow, const TableDesc& desc,
                                                      const ColumnDesc& column,
                                                      const std::vector<RecordValue>& values) {
  // Record columns are not scalars here either: their cells have no fixed
  // width, and storing none would lose them.
  if (!column.kind.is_scalar()) {
    return TableCreateError::with_column(TableCreateError::Kind::NotScalar, column.name);
  }
  if (column.data_type == DataType::String) {
    return TableCreateError::from_text(
        fmt::format("IncrementalStMan string column {} is not writable yet", column.name));
  }
  if (values.size() < nrow) {
    return TableCreateError::row_count_mismatch(values.size(), nrow, column.name);
  }
  EncodedColumn out;
  out.width = ism::cell_width(column.data_type);
  out.cells.resize(static_cast<std::size_t>(nrow * out.width), 0);
  for (std::size_t row = 0; row < values.size(); ++row) {
    auto cell = record::encode_fixed_cell(false, column.data_type, values[row]);
    if (!cell) {
      return TableCreateError::from_text(
          fmt::format("encode {}.{}: {}", desc.name, column.name, cell.error().message()));
    }
    if (row < nrow) {
      // The encoder writes exactly the type's width; cut or pad all the same
      // so that a cell can never spill into the next.
      std::memcpy(out.cells.data() + row * out.width, cell->data(),
                  std::min<std::size_t>(cell->size(), out.width));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>, TableCreateError> build_ism_data(
    std::uint64_t nrow, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values,
    const std::vector<std::size_t>& positions) {
  std::vector<EncodedColumn> columns;
  std::vector<std::uint32_t> widths;
  columns.reserve(positions.size());
  for (std::size_t position : positions) {
    QV_ASSIGN_OR_RETURN(auto column,
                        encode_column(nrow, desc, desc.columns[position], values[position]));
    widths.push_back(column.width);
    columns.push_back(std::move(column));
  }

  const std::uint64_t rows_per_bucket = ism::rows_per_bucket(kIsmBucketSize, widths);
  const std::uint64_t num_buckets = (nrow + rows_per_bucket - 1) / rows_per_bucket;

  // Only a manager without columns could need more buckets than the header
  // can count: every bucket holds at least one value of each column.
  if (num_buckets > std::numeric_limits<std::uint32_t>::max()) {
    return TableCreateError::from_text(
        fmt::format("{} rows need more IncrementalStMan buckets than a file can hold", nrow));
  }
  const IsmHeader header{.version = kIsmHeaderVersion,
                         .bucket_size = kIsmBucketSize,
                         .num_buckets = static_cast<std::uint32_t>(num_buckets),
                         .persistent_cache_size = 0,
                         .unique_number = 0,
                         .num_free_buckets = 0,
                         .first_free_bucket = -1,
                         .big_endian = false};
  std::vector<std::uint8_t> file;
  // Header, buckets and room for an index of 256 bytes.
  file.reserve(static_cast<std::size_t>(ism::kHeaderBytes + num_buckets * kIsmBucketSize + 256));
  const auto header_bytes = ism::encode_ism_header(header);
  file.insert(file.end(), header_bytes.begin(), header_bytes.end());
  file.resize(ism::kHeaderBytes, 0);

  std::vector<ism::WriteIsmColumn> slices(columns.size());
  std::vector<std::uint64_t> start_rows{0};
  std::vector<std::uint32_t> bucket_numbers;
  for (std::uint64_t first = 0; first < nrow; first += rows_per_bucket) {
    const std::uint64_t last = std::min(nrow, first + rows_per_bucket);
    for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
      const auto& column = columns[col_idx];
      slices[col_idx] = {std::span(column.cells).subspan(
                             static_cast<std::size_t>(first * column.width),
                             static_cast<std::size_t>((last - first) * column.width)),
                         column.width};
    }
    auto bucket = ism::encode_ism_bucket(false, kIsmBucketSize, last - first, slices);
    if (!bucket) {
      return TableCreateError::from_text("an ISM bucket of rows_per_bucket rows always fits");
    }
    file.insert(file.end(), bucket->begin(), bucket->end());
    bucket_numbers.push_back(static_cast<std::uint32_t>(bucket_numbers.size()));
    start_rows.push_back(last);
  }
  auto index = ism::encode_ism_index(false, start_rows, bucket_numbers);
  file.insert(file.end(), index.begin(), index.end());
  return file;
}

std::vector<std::uint8_t> write_ism_blob(const std::string& name) {
  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start("ISM", 3);
  w.put_string(name);
  w.put_object_end();
  return w.take();
}

}  // namespace qv::ism
