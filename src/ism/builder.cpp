// Building a new IncrementalStMan data file.
#include "ism/builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <system_error>

#include "aipsio/writer.h"
#include "ism/encode.h"
#include "ism/write_behind.h"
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

bool takes_encoded_cells(const ColumnDesc& column) {
  return column.kind.is_scalar() && encodable_element_type(column.data_type) && cell_width(column.data_type) != 0;
}

// A new data file laid out: its columns' cells (encoded here, given
// encoded, or made by a fill a stretch of buckets at a time), its bucket
// geometry and its header.
struct IsmLayout {
  std::uint64_t nrow = 0;
  std::uint64_t rows_per_bucket = 1;
  std::uint64_t num_buckets = 0;
  std::vector<std::uint8_t> header;                    // padded to kHeaderBytes
  std::vector<std::uint32_t> widths;                   // per slot
  std::vector<EncodedColumn> encoded;                  // per slot; empty for a given or filled one
  std::vector<const std::vector<std::uint8_t>*> given;  // per slot; null: not given
  std::vector<const CellFill*> fills;                  // per slot; null: not filled

  // Puts the file together: the header, the buckets a stretch of about
  // kStretchBytes of cells at a time, the index.
  template <class Out>
  Result<void, std::error_code> write(Out& out) const {
    QV_TRY(out.put(header));
    std::uint64_t row_bytes = 1;
    for (std::uint32_t w : widths) row_bytes += w;
    const std::uint64_t stretch =
        std::max<std::uint64_t>(1, kStretchBytes / row_bytes / rows_per_bucket) * rows_per_bucket;
    std::vector<std::vector<std::uint8_t>> made(widths.size());
    std::vector<WriteIsmColumn> slices(widths.size());
    // Buckets are encoded where they are written from: a stream's buffer
    // of them goes out in one write, without a copy, while the next is laid.
    BucketEncoder encoder;
    std::error_code put_failed;  // set on the writing thread, read after finish()
    WriteBehind laid(kIsmBucketSize, datafile::StreamOut::kBufferBytes, [&](std::span<const std::uint8_t> stretch) {
      auto put = out.put(stretch);
      if (!put) put_failed = put.error();
      return static_cast<bool>(put);
    });
    std::vector<std::uint64_t> start_rows{0};
    std::vector<std::uint32_t> bucket_numbers;
    for (std::uint64_t from = 0; from < nrow && !laid.failed(); from += stretch) {
      const std::uint64_t to = std::min(nrow, from + stretch);
      // Each column's cells of the stretch, where they lie or as made.
      std::vector<std::span<const std::uint8_t>> cells(widths.size());
      for (std::size_t slot = 0; slot < widths.size(); ++slot) {
        const std::uint64_t w = widths[slot];
        if (fills[slot] != nullptr) {
          made[slot].resize(static_cast<std::size_t>((to - from) * w));
          if (std::error_code e = (*fills[slot])(from, to - from, made[slot].data())) return e;
          cells[slot] = made[slot];
        } else {
          const std::vector<std::uint8_t>& all = given[slot] != nullptr ? *given[slot] : encoded[slot].cells;
          cells[slot] = std::span<const std::uint8_t>(all).subspan(static_cast<std::size_t>(from * w),
                                                                    static_cast<std::size_t>((to - from) * w));
        }
      }
      for (std::uint64_t first = from; first < to; first += rows_per_bucket) {
        const std::uint64_t last = std::min(to, first + rows_per_bucket);
        for (std::size_t slot = 0; slot < widths.size(); ++slot) {
          slices[slot] = {cells[slot].subspan(static_cast<std::size_t>((first - from) * widths[slot]),
                                              static_cast<std::size_t>((last - first) * widths[slot])),
                          widths[slot]};
        }
        // Checked when the layout was made: a bucket of rows_per_bucket rows fits.
        if (!encoder.encode(false, kIsmBucketSize, last - first, slices, laid.next())) {
          return std::make_error_code(std::errc::value_too_large);
        }
        bucket_numbers.push_back(static_cast<std::uint32_t>(bucket_numbers.size()));
        start_rows.push_back(last);
      }
    }
    if (!laid.finish()) return put_failed;
    return out.put(ism::encode_ism_index(false, start_rows, bucket_numbers));
  }

  // What the file's cells come to before it is written: the stretch of
  // cells a fill makes at a time.
  static constexpr std::uint64_t kStretchBytes = std::uint64_t{1} << 20;
};

Result<void, std::error_code> IsmDataFile::write_to(const datafile::FileOut& out) const {
  datafile::StreamOut stream(out);
  QV_TRY(layout_->write(stream));
  return stream.finish();
}

Result<std::vector<std::uint8_t>, std::error_code> IsmDataFile::bytes() const {
  datafile::MemoryOut out;
  QV_TRY(layout_->write(out));
  return std::move(out.bytes);
}

Result<IsmDataFile, TableCreateError> build_ism_file(std::uint64_t nrow, const TableDesc& desc,
                                                     const std::vector<std::vector<RecordValue>>& values,
                                                     const std::vector<std::size_t>& positions,
                                                     const EncodedColumns* encoded, const StreamedColumns* streamed) {
  auto layout = std::make_shared<IsmLayout>();
  layout->nrow = nrow;
  for (std::size_t position : positions) {
    const ColumnDesc& column = desc.columns[position];
    const std::vector<std::uint8_t>* given =
        encoded != nullptr && position < encoded->size() && (*encoded)[position] ? &*(*encoded)[position] : nullptr;
    const CellFill* fill =
        streamed != nullptr && position < streamed->size() && (*streamed)[position] ? &(*streamed)[position] : nullptr;
    if ((given != nullptr || fill != nullptr) && !takes_encoded_cells(column)) {
      return TableCreateError::from_text(
          fmt::format("{}.{}: its cells cannot be given encoded", desc.name, column.name));
    }
    const std::uint32_t width = cell_width(column.data_type);
    if (given != nullptr && given->size() != nrow * width) {
      return TableCreateError::from_text(fmt::format("{}.{}: {} bytes of encoded cells do not fit {} rows", desc.name,
                                                     column.name, given->size(), nrow));
    }
    layout->given.push_back(given);
    layout->fills.push_back(fill);
    if (given != nullptr || fill != nullptr) {
      layout->widths.push_back(width);
      layout->encoded.emplace_back();
      continue;
    }
    QV_ASSIGN_OR_RETURN(auto cells, encode_column(nrow, desc, column, values[position]));
    layout->widths.push_back(cells.width);
    layout->encoded.push_back(std::move(cells));
  }

  layout->rows_per_bucket = ism::rows_per_bucket(kIsmBucketSize, layout->widths);
  layout->num_buckets = (nrow + layout->rows_per_bucket - 1) / layout->rows_per_bucket;

  // Only a manager without columns could need more buckets than the header
  // can count: every bucket holds at least one value of each column.
  if (layout->num_buckets > std::numeric_limits<std::uint32_t>::max()) {
    return TableCreateError::from_text(
        fmt::format("{} rows need more IncrementalStMan buckets than a file can hold", nrow));
  }
  // A bucket of rows_per_bucket rows, every value changing, must fit
  // (without rows there is no bucket to fill).
  if (nrow > 0) {
    std::vector<std::vector<std::uint8_t>> probe(layout->widths.size());
    std::vector<WriteIsmColumn> slices(layout->widths.size());
    const std::uint64_t rows = std::min<std::uint64_t>(layout->rows_per_bucket, nrow);
    for (std::size_t slot = 0; slot < probe.size(); ++slot) {
      probe[slot].resize(static_cast<std::size_t>(rows * layout->widths[slot]));
      for (std::size_t i = 0; i < probe[slot].size(); ++i) probe[slot][i] = static_cast<std::uint8_t>(i + 1);
      slices[slot] = {probe[slot], layout->widths[slot]};
    }
    if (!ism::encode_ism_bucket(false, kIsmBucketSize, rows, slices)) {
      return TableCreateError::from_text("an ISM bucket of rows_per_bucket rows always fits");
    }
  }
  const IsmHeader header{.version = kIsmHeaderVersion,
                         .bucket_size = kIsmBucketSize,
                         .num_buckets = static_cast<std::uint32_t>(layout->num_buckets),
                         .persistent_cache_size = 0,
                         .unique_number = 0,
                         .num_free_buckets = 0,
                         .first_free_bucket = -1,
                         .big_endian = false};
  layout->header = ism::encode_ism_header(header);
  layout->header.resize(ism::kHeaderBytes, 0);
  return IsmDataFile(std::move(layout));
}

Result<std::vector<std::uint8_t>, TableCreateError> build_ism_data(
    std::uint64_t nrow, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values,
    const std::vector<std::size_t>& positions) {
  QV_ASSIGN_OR_RETURN(IsmDataFile file, build_ism_file(nrow, desc, values, positions, nullptr, nullptr));
  auto bytes = file.bytes();
  if (!bytes) return TableCreateError::from_text("an ISM bucket of rows_per_bucket rows always fits");
  return std::move(*bytes);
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
