// Hand-built StandardStMan files for the reader tests, written field by field
// with the AipsIO writer so that the readers and encoders are checked against
// bytes laid out independently of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aipsio/layout.h"
#include "aipsio/writer.h"
#include "temp_dir.h"
#include "util/bytes.h"

namespace qv::testing {

using Bytes = std::vector<std::uint8_t>;

/// The counters of a header, in file order.
struct HeaderFields {
  std::string type = "StandardStMan";
  std::uint32_t version = 3;
  std::uint8_t endian_byte = 0;  // written only for version > 2
  std::uint32_t bucket_size = 64;
  std::uint32_t bucket_count = 0;
  std::uint32_t cache_size = 0;
  std::uint32_t free_bucket_count = 0;
  std::int32_t first_free_bucket = -1;
  std::uint32_t index_bucket_count = 0;
  std::int32_t first_index_bucket = -1;
  std::int32_t index_bucket_offset = 0;
  std::int32_t last_string_bucket = -1;
  std::uint32_t index_length = 0;
  std::uint32_t index_count = 0;
};

inline Bytes header_object(const HeaderFields& h, bool big_endian) {
  aipsio::Writer w(!big_endian);
  w.put_u32(aipsio::kMagic);
  w.put_object_start(h.type, h.version);
  if (h.version > 2) w.put_u8(h.endian_byte);
  w.put_u32(h.bucket_size);
  w.put_u32(h.bucket_count);
  w.put_u32(h.cache_size);
  w.put_u32(h.free_bucket_count);
  w.put_i32(h.first_free_bucket);
  w.put_u32(h.index_bucket_count);
  w.put_i32(h.first_index_bucket);
  w.put_i32(h.index_bucket_offset);
  w.put_i32(h.last_string_bucket);
  w.put_u32(h.index_length);
  w.put_u32(h.index_count);
  w.put_object_end();
  return w.take();
}

/// One "SSMIndex" object; last rows as u32 for version 1, u64 otherwise.
inline Bytes index_object(bool big_endian, std::uint32_t version, std::uint32_t rows_per_bucket,
                          std::uint32_t column_count, const std::vector<std::uint64_t>& last_rows,
                          const std::vector<std::uint32_t>& buckets,
                          const std::string& first_block = "Block") {
  aipsio::Writer w(!big_endian);
  w.put_u32(aipsio::kMagic);
  w.put_object_start("SSMIndex", version);
  w.put_u32(static_cast<std::uint32_t>(last_rows.size()));
  w.put_u32(rows_per_bucket);
  w.put_u32(column_count);
  w.put_object_start("SimpleOrderedMap", 1);
  w.put_i32(0);
  w.put_u32(0);
  w.put_u32(1);
  w.put_object_end();
  w.put_object_start(first_block, 1);
  w.put_u32(static_cast<std::uint32_t>(last_rows.size()));
  for (std::uint64_t r : last_rows) {
    if (version == 1) {
      w.put_u32(static_cast<std::uint32_t>(r));
    } else {
      w.put_u64(r);
    }
  }
  w.put_object_end();
  w.put_object_start("Block", 1);
  w.put_u32(static_cast<std::uint32_t>(buckets.size()));
  for (std::uint32_t b : buckets) w.put_u32(b);
  w.put_object_end();
  w.put_object_end();
  return w.take();
}

/// A data file: the header padded to 512 bytes, then `bucket_count` zeroed
/// buckets of `bucket_size` bytes.
inline Bytes data_file(const Bytes& header, std::uint32_t bucket_size, std::uint32_t bucket_count) {
  Bytes out(header);
  out.resize(512, 0);
  out.resize(512 + std::size_t{bucket_size} * bucket_count, 0);
  return out;
}

inline std::uint8_t* bucket_at(Bytes& file, std::uint32_t bucket_size, std::uint32_t bucket) {
  return file.data() + 512 + std::size_t{bucket_size} * bucket;
}

/// Lays index data into a chain of index buckets starting at `first` (bytes
/// 0..3 0xFFFFFFFF, 4..7 the big-endian next bucket, data from byte 8).
/// Buckets of the chain that lie past the file are left out.
inline void put_index_chain(Bytes& file, std::uint32_t bucket_size,
                            const std::vector<std::uint32_t>& chain, const Bytes& index_data) {
  const std::size_t part = bucket_size - 8;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    if (512 + std::size_t{bucket_size} * (chain[k] + 1) > file.size()) continue;
    std::uint8_t* b = bucket_at(file, bucket_size, chain[k]);
    store_be<std::uint32_t>(b, 0xFFFFFFFFu);
    store_be<std::int32_t>(b + 4, k + 1 < chain.size() ? static_cast<std::int32_t>(chain[k + 1]) : -1);
    const std::size_t from = k * part;
    if (from >= index_data.size()) continue;
    const std::size_t n = std::min(part, index_data.size() - from);
    std::copy(index_data.begin() + static_cast<std::ptrdiff_t>(from),
              index_data.begin() + static_cast<std::ptrdiff_t>(from + n), b + 8);
  }
}

}  // namespace qv::testing
