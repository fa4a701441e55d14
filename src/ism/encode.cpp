// Encoding the IncrementalStMan header, index and buckets.
#include "ism/encode.h"

#include <algorithm>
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
// own (with_scalar_width), so that each comparison is a load and not a call.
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
  if (with_scalar_width(width, [&](auto w) { find_changes_of<decltype(w)::value>(cells, rows, entries); })) return;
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

// The data area when every column has an entry at every row: row after
// row, the columns' cells one after the other.  Columns of one scalar width
// get a loop of their own.
template <std::uint32_t kWidth>
void interleave_of(std::span<const WriteIsmColumn> columns, std::uint64_t rows, std::uint8_t* data) {
  for (std::uint64_t row = 0; row < rows; ++row) {
    for (const WriteIsmColumn& column : columns) {
      std::memcpy(data, column.cells.data() + row * kWidth, kWidth);
      data += kWidth;
    }
  }
}

void interleave(std::span<const WriteIsmColumn> columns, std::uint64_t rows, std::uint8_t* data) {
  const std::uint32_t width = columns.front().width;
  const bool same = std::all_of(columns.begin(), columns.end(), [&](const WriteIsmColumn& c) { return c.width == width; });
  if (same && with_scalar_width(width, [&](auto w) { interleave_of<decltype(w)::value>(columns, rows, data); })) {
    return;
  }
  for (std::uint64_t row = 0; row < rows; ++row) {
    for (const WriteIsmColumn& column : columns) {
      copy_cell(data, column.cells.data() + row * column.width, column.width);
      data += column.width;
    }
  }
}

}  // namespace

bool BucketEncoder::encode(bool big_endian, std::uint32_t bucket_size, std::uint64_t rows,
                           std::span<const WriteIsmColumn> columns, std::span<std::uint8_t> out) {
  assert(out.size() == bucket_size && "the bucket's buffer is bucket_size bytes");
  if (out.size() != bucket_size) return false;
  // Row numbers are written as u32.
  if (rows > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) return false;
  for (const auto& column : columns) {
    assert(column.cells.size() / std::max<std::uint64_t>(column.width, 1) >= rows &&
           "a column must hold a whole run of cells");
    if (column.width != 0 && column.cells.size() / column.width < rows) return false;
  }

  // Entries: row 0, then every row whose bytes differ from the row before.
  entry_rows_.resize(columns.size());
  std::uint64_t data_len = 0;
  std::uint64_t index_len = 0;
  bool every_row = rows > 0;  // every column has an entry at every row
  for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
    const auto& column = columns[col_idx];
    auto& entries = entry_rows_[col_idx];
    entries.clear();
    entries.reserve(static_cast<std::size_t>(rows));
    if (rows > 0) entries.push_back(0);
    if (column.width != 0) find_changes(column.cells.data(), column.width, rows, entries);
    data_len += entries.size() * std::uint64_t{column.width};
    index_len += 4 + 8 * std::uint64_t{entries.size()};
    every_row = every_row && entries.size() == rows;
  }
  const std::uint64_t index_at = kIndexWordBytes + data_len;
  if (index_at + index_len > bucket_size) return false;
  // The index word keeps its top four bits for the row-width flag.
  if (index_at > kIndexOffsetMask) return false;

  std::uint8_t* bucket = out.data();
  const bool little = !big_endian;
  store<std::uint32_t>(bucket, static_cast<std::uint32_t>(index_at), little);

  // The column index: per column its count, its rows, then its offsets,
  // which the data area's layout below fills in.
  offsets_at_.resize(columns.size());
  std::uint8_t* at = bucket + index_at;
  for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
    const auto& entries = entry_rows_[col_idx];
    store<std::uint32_t>(at, static_cast<std::uint32_t>(entries.size()), little);
    at += 4;
    for (std::uint32_t row : entries) {
      store<std::uint32_t>(at, row, little);
      at += 4;
    }
    offsets_at_[col_idx] = at;
    at += 4 * entries.size();
  }
  // The rest of the bucket is zeros.
  std::memset(at, 0, static_cast<std::size_t>(bucket + bucket_size - at));

  // Data area: rows ascending, within a row the columns in order; so values
  // of different columns interleave.  Offsets count from byte 4.
  std::uint8_t* data = bucket + kIndexWordBytes;
  const auto put_offset = [little](std::uint8_t*& to, std::uint64_t offset) {
    store<std::uint32_t>(to, static_cast<std::uint32_t>(offset), little);
    to += 4;
  };
  if (columns.size() == 1) {
    // One column: its values follow one another, all of them in one copy
    // when every row changes.
    const auto& column = columns[0];
    const auto& entries = entry_rows_[0];
    if (entries.size() == rows && column.width != 0) {
      std::memcpy(data, column.cells.data(), static_cast<std::size_t>(rows * column.width));
    } else {
      for (std::size_t k = 0; k < entries.size(); ++k) {
        copy_cell(data + k * column.width, column.cells.data() + std::uint64_t{entries[k]} * column.width,
                  column.width);
      }
    }
    for (std::size_t k = 0; k < entries.size(); ++k) put_offset(offsets_at_[0], k * column.width);
  } else if (every_row) {
    // Each row holds a value of every column: column c's value of row r
    // lies at r times the row's bytes plus the widths of the columns before c.
    interleave(columns, rows, data);
    std::uint64_t row_bytes = 0;
    for (const auto& column : columns) row_bytes += column.width;
    std::uint64_t before = 0;
    for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
      std::uint8_t* to = offsets_at_[col_idx];
      for (std::uint64_t row = 0; row < rows; ++row) put_offset(to, row * row_bytes + before);
      before += columns[col_idx].width;
    }
  } else {
    next_.assign(columns.size(), 0);
    std::uint64_t data_at = 0;
    for (std::uint64_t row = 0; row < rows; ++row) {
      for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
        const auto& entries = entry_rows_[col_idx];
        std::size_t& next = next_[col_idx];
        if (next >= entries.size() || entries[next] != row) continue;
        ++next;
        const auto& column = columns[col_idx];
        put_offset(offsets_at_[col_idx], data_at);
        copy_cell(data + data_at, column.cells.data() + row * column.width, column.width);
        data_at += column.width;
      }
    }
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> encode_ism_bucket(
    bool big_endian, std::uint32_t bucket_size, std::uint64_t rows,
    std::span<const WriteIsmColumn> columns) {
  std::vector<std::uint8_t> bucket(bucket_size);
  BucketEncoder encoder;
  if (!encoder.encode(big_endian, bucket_size, rows, columns, bucket)) return std::nullopt;
  return bucket;
}

BucketStretch::BucketStretch(std::uint32_t bucket_size, std::uint64_t bytes)
    : bucket_size_(bucket_size),
      capacity_(static_cast<std::size_t>(std::max<std::uint64_t>(1, bytes / std::max<std::uint32_t>(bucket_size, 1)))),
      // Not zeroed: every bucket laid is written whole.
      buffer_(new std::uint8_t[capacity_ * bucket_size]) {}

std::span<std::uint8_t> BucketStretch::next() {
  assert(!full() && "a full stretch is handed on before more buckets are laid");
  std::uint8_t* at = buffer_.get() + held_ * std::size_t{bucket_size_};
  ++held_;
  return {at, bucket_size_};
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
