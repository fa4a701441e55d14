// Hand-built tiled header files for the tiled storage-manager tests: any
// hypercubes, counts and row map, written field by field from the format
// (independently of the production writer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aipsio/writer.h"
#include "types/data_type.h"

namespace tsm_test {

// Turns a plain description of a tiled header into its serialized bytes. A test fills a HeaderSpec
// with its CubeSpec entries, and build_header walks it once in field order, sending every value
// through one Writer whose nested objects must be closed in reverse order of opening. Nothing is
// cross-checked, so a spec whose fields disagree is written as given.
struct CubeSpec {
  std::vector<std::int64_t> cube;
  std::vector<std::int64_t> tile;
  std::int32_t ndim = -1;        // -1: the cube shape's length
  std::int32_t file_seq = 0;
  std::uint64_t offset = 0;
  // Selects the stored width of offset: 1 gives 32 bits, any other value 64.
  std::uint32_t entry_version = 1;
  std::string record_name = "Record";
};

struct HeaderSpec {
  std::string type_name = "TiledColumnStMan";
  std::uint32_t version = 2;                 // of "TiledStMan"
  std::uint32_t seq = 0;
  std::uint64_t rows = 0;
  std::vector<std::int32_t> type_codes = {7};  // Float
  std::string hypercolumn = "HC";
  std::vector<std::int64_t> default_tile = {};
  // (present, seq, length, entry version)
  struct File { bool present; std::uint32_t seq; std::uint64_t length; std::uint32_t version; };
  std::vector<File> files = {{true, 0, 0, 1}};
  std::vector<CubeSpec> cubes;
  // Written as is, not derived from the lengths of the three vectors below; only TiledShapeStMan
  // headers carry these four fields.
  std::uint32_t used = 0;
  std::vector<std::uint32_t> last_rows, cube_numbers, positions;
};

// The length prefix comes from the vector, so an empty one writes a count of 0 and no values. Each
// value is narrowed to 32 bits.
inline void put_ipos(qv::aipsio::Writer& w, const std::vector<std::int64_t>& v) {
  w.put_object_start("IPosition", 1);
  w.put_u32(static_cast<std::uint32_t>(v.size()));
  for (auto x : v) w.put_i32(static_cast<std::int32_t>(x));
  w.put_object_end();
}

inline void put_count(qv::aipsio::Writer& w, std::uint32_t version, std::uint64_t n) {
  if (version <= 2) {
    w.put_u32(static_cast<std::uint32_t>(n));
  } else {
    w.put_u64(n);
  }
}

inline void put_block(qv::aipsio::Writer& w, const std::vector<std::uint32_t>& v) {
  w.put_object_start("Block", 1);
  w.put_u32(static_cast<std::uint32_t>(v.size()));
  for (auto x : v) w.put_u32(x);
  w.put_object_end();
}

inline std::vector<std::uint8_t> build_header(const HeaderSpec& h) {
  qv::aipsio::Writer w(false);
  w.put_u32(0xBEBEBEBE);
  w.put_object_start(h.type_name, 1);
  // TiledShapeStMan stores its default tile after the inner TiledStMan object instead.
  if (h.type_name != "TiledShapeStMan") put_ipos(w, h.default_tile);
  w.put_object_start("TiledStMan", h.version);
  if (h.version >= 2) w.put_u8(0);
  w.put_u32(h.seq);
  if (h.version <= 2) {
    w.put_u32(static_cast<std::uint32_t>(h.rows));
  } else {
    w.put_u64(h.rows);
  }
  w.put_u32(static_cast<std::uint32_t>(h.type_codes.size()));
  for (auto c : h.type_codes) w.put_i32(c);
  w.put_string(h.hypercolumn);
  w.put_u32(0);
  w.put_i32(h.cubes.empty() ? 1 : static_cast<std::int32_t>(h.cubes[0].cube.size()));
  put_count(w, h.version, h.files.size());
  for (const auto& f : h.files) {
    w.put_u8(f.present ? 1 : 0);
    // An absent file is still included in the count above but contributes only its flag byte.
    if (!f.present) continue;
    w.put_u32(f.version);
    w.put_u32(f.seq);
    // The width follows the file entry's own version, not the header's.
    if (f.version <= 1) {
      w.put_u32(static_cast<std::uint32_t>(f.length));
    } else {
      w.put_u64(f.length);
    }
  }
  put_count(w, h.version, h.cubes.size());
  for (const auto& c : h.cubes) {
    w.put_u32(c.entry_version);
    w.put_object_start(c.record_name, 1);
    w.put_object_start("RecordDesc", 2);
    w.put_u32(0);
    w.put_object_end();
    w.put_i32(1);
    w.put_object_end();
    w.put_u8(1);
    // An explicit ndim can contradict the shape: cube {4, 5} with ndim 3 writes 3 here, while
    // put_ipos still writes length 2.
    w.put_i32(c.ndim >= 0 ? c.ndim : static_cast<std::int32_t>(c.cube.size()));
    put_ipos(w, c.cube);
    put_ipos(w, c.tile);
    w.put_i32(c.file_seq);
    if (c.entry_version == 1) {
      w.put_u32(static_cast<std::uint32_t>(c.offset));
    } else {
      w.put_u64(c.offset);
    }
  }
  w.put_object_end();
  if (h.type_name == "TiledShapeStMan") {
    put_ipos(w, h.default_tile);
    w.put_u32(h.used);
    put_block(w, h.last_rows);
    put_block(w, h.cube_numbers);
    put_block(w, h.positions);
  }
  w.put_object_end();
  return w.take();
}

}  // namespace tsm_test
