// Encoding the IncrementalStMan header, index and buckets.
#include "ism/encode.h"

#include <cassert>
#include <cstring>
#include <limits>

#include "aipsio/writer.h"
#include "ism/layout.h"
#include "util/bytes.h"

namespace qv::ism {

std::vector<std::uint8_t> encode_ism_header(const IsmHeader& header) {
  aipsio::Writer out(!header.big_endian);
  out.put_u32(aipsio::kMagic);
  out.put_object_start(kHeaderType, header.version);
  if (header.version >= kEndianByteVersion) out.put_u8(header.big_endian ? 1 : 0);
  out.put_u32(header.bucket_size);
  out.put_u32(header.num_buckets);
  out.put_u32(header.persistent_cache_size);
  out.put_u32(header.unique_number);
  out.put_u32(header.num_free_buckets);
  out.put_i32(header.first_free_bucket);
  out.put_object_end();
  return out.take();
}

std::vector<std::uint8_t> encode_ism_index(bool big_endian,
                                           std::span<const std::uint64_t> start_rows,
                                           std::span<const std::uint32_t> bucket_numbers) {
  // Start rows ascend, so the last one decides whether they need 64 bits.
  const bool wide = !start_rows.empty() && start_rows.back() > std::numeric_limits<std::uint32_t>::max();
  aipsio::Writer out(!big_endian);
  out.put_u32(aipsio::kMagic);
  out.put_object_start(kIndexType, wide ? kWideIndexVersion : 1);
  out.put_u32(static_cast<std::uint32_t>(bucket_numbers.size()));
  out.put_block(start_rows, wide);
  out.put_block(bucket_numbers);
  out.put_object_end();
  return out.take();
}

namespace {

// The rows 1 .. rows - 1 whose `width` bytes differ from the row before,
// appended to `entries`.  The widths of the scalar types get a loop of their
// own, so that each comparison is a load and not a call.
template <std::uint32_t kWidth>
void find_changes_of(const std::uint8_t* cells, std::uint64_t rows, std::vector<std::uint32_t>& entries) {
  for (std::uint64_t row = 1; row < rows; ++row) {
    if (std::memcmp(cells + row * kWidth, cells + (row - 1) * kWidth, kWidth) != 0) {
      entries.push_back(static_cast<std::uint32_t>(row));
    }
  }
}

void find_changes(const std::uint8_t* cells, std::uint32_t width, std::uint64_t rows,
                  std::vector<std::uint32_t>& entries) {
  switch (width) {
    case 1: return find_changes_of<1>(cells, rows, entries);
    case 2: return find_changes_of<2>(cells, rows, entries);
    case 4: return find_changes_of<4>(cells, rows, entries);
    case 8: return find_changes_of<8>(cells, rows, entries);
    case 16: return find_changes_of<16>(cells, rows, entries);
    default: break;
  }
  for (std::uint64_t row = 1; row < rows; ++row) {
    if (std::memcmp(cells + row * width, cells + (row - 1) * width, width) != 0) {
      entries.push_back(static_cast<std::uint32_t>(row));
    }
  }
}

// One cell's bytes, as find_changes compares them.
void copy_cell(std::uint8_t* to, const std::uint8_t* from, std::uint32_t width) {
  switch (width) {
    case 0: return;
    case 1: *to = *from; return;
    case 2: std::memcpy(to, from, 2); return;
    case 4: std::memcpy(to, from, 4); return;
    case 8: std::memcpy(to, from, 8); return;
    case 16: std::memcpy(to, from, 16); return;
    default: std::memcpy(to, from, width); return;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_ism_bucket(
    bool big_endian, std::uint32_t bucket_size, std::uint64_t rows,
    std::span<const WriteIsmColumn> columns) {
  // Row numbers are written as u32.
  if (rows > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) return std::nullopt;
  for (const auto& column : columns) {
    assert(column.cells.size() / std::max<std::uint64_t>(column.width, 1) >= rows &&
           "a column must hold a whole run of cells");
    if (column.width != 0 && column.cells.size() / column.width < rows) return std::nullopt;
  }

  // Entries: row 0, then every row whose bytes differ from the row before.
  std::vector<std::vector<std::uint32_t>> entry_rows(columns.size());
  std::uint64_t data_len = 0;
  std::uint64_t index_len = 0;
  for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
    const auto& column = columns[col_idx];
    auto& entries = entry_rows[col_idx];
    entries.reserve(static_cast<std::size_t>(rows));
    if (rows > 0) entries.push_back(0);
    if (column.width != 0) find_changes(column.cells.data(), column.width, rows, entries);
    data_len += entries.size() * std::uint64_t{column.width};
    index_len += 4 + 8 * std::uint64_t{entries.size()};
  }
  const std::uint64_t index_at = kIndexWordBytes + data_len;
  if (index_at + index_len > bucket_size) return std::nullopt;
  // The index word keeps its top four bits for the row-width flag.
  if (index_at > kIndexOffsetMask) return std::nullopt;

  std::vector<std::uint8_t> bucket(bucket_size, 0);
  const bool little = !big_endian;
  store<std::uint32_t>(bucket.data(), static_cast<std::uint32_t>(index_at), little);

  // Data area: rows ascending, within a row the columns in order; so values
  // of different columns interleave.  Offsets count from byte 4.
  std::vector<std::vector<std::uint32_t>> entry_offsets(columns.size());
  std::vector<std::size_t> next(columns.size(), 0);
  std::uint64_t data_at = 0;
  if (columns.size() == 1) {
    // One column: its values follow one another, all of them in one copy
    // when every row changes.
    const auto& column = columns[0];
    const auto& entries = entry_rows[0];
    std::uint8_t* data = bucket.data() + kIndexWordBytes;
    if (entries.size() == rows && column.width != 0) {
      std::memcpy(data, column.cells.data(), static_cast<std::size_t>(rows * column.width));
    } else {
      for (std::size_t k = 0; k < entries.size(); ++k) {
        copy_cell(data + k * column.width, column.cells.data() + std::uint64_t{entries[k]} * column.width,
                  column.width);
      }
    }
    entry_offsets[0].resize(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
      entry_offsets[0][k] = static_cast<std::uint32_t>(k * column.width);
    }
  } else {
    for (std::uint64_t row = 0; row < rows; ++row) {
      for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
        const auto& entries = entry_rows[col_idx];
        std::size_t& at = next[col_idx];
        if (at >= entries.size() || entries[at] != row) continue;
        ++at;
        const auto& column = columns[col_idx];
        entry_offsets[col_idx].push_back(static_cast<std::uint32_t>(data_at));
        copy_cell(bucket.data() + kIndexWordBytes + data_at, column.cells.data() + row * column.width,
                  column.width);
        data_at += column.width;
      }
    }
  }

  std::uint8_t* out = bucket.data() + index_at;
  const auto put = [&out, little](std::uint32_t v) {
    store<std::uint32_t>(out, v, little);
    out += 4;
  };
  for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
    put(static_cast<std::uint32_t>(entry_rows[col_idx].size()));
    for (std::uint32_t row : entry_rows[col_idx]) put(row);
    for (std::uint32_t offset : entry_offsets[col_idx]) put(offset);
  }
  return bucket;
}

std::uint32_t cell_width(DataType type) {
  if (type == DataType::Bool) return 1;  // one byte per value in a bucket
  return static_cast<std::uint32_t>(type.fixed_bytes().value_or(0));
}

std::uint64_t rows_per_bucket(std::uint32_t bucket_size, std::span<const std::uint32_t> widths) {
  const std::uint64_t columns = widths.size();
  const std::uint64_t fixed = 4 * columns + 4;  // index word and one count per column
  const std::uint64_t numerator = fixed > bucket_size ? 0 : bucket_size - fixed;
  std::uint64_t divisor = 8 * columns;  // a row number and an offset per column
  for (std::uint32_t width : widths) divisor += width;
  if (divisor == 0) divisor = 1;
  return std::max<std::uint64_t>(numerator / divisor, 1);
}

}  // namespace qv::ism
