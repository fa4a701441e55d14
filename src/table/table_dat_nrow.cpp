// Locating and patching the row counts of table.dat.
#include "table/table_dat_nrow.h"

#include <vector>

#include "aipsio/aipsio.h"
#include "datafile/datafile.h"
#include "tabledesc/tabledesc.h"
#include "util/format.h"

namespace qv::table {

namespace {

inline constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

}  // namespace

std::optional<std::pair<NrowField, NrowField>> table_dat_nrow_fields(std::span<const std::uint8_t> bytes) {
  aipsio::Reader r(bytes, /*little_endian=*/false);
  auto header = r.read_object_start(/*with_magic=*/true);
  if (!header || header->type_name != "Table") return std::nullopt;
  if (header->version != 2 && header->version != 3) return std::nullopt;
  const NrowField table_field{r.pos(), header->version == 2 ? 4u : 8u};
  if (!r.skip(table_field.width)) return std::nullopt;
  if (!r.read_u32() || !r.read_string()) return std::nullopt;
  if (!tabledesc::parse_table_desc(r)) return std::nullopt;
  const std::uint64_t marker_at = r.pos();
  auto marker = r.read_i32();
  if (!marker) return std::nullopt;
  // The old form (marker >= 0) has no separate field: the marker is the count.
  const NrowField column_set_field{*marker < 0 ? marker_at + 4 : marker_at, *marker < -2 ? 8u : 4u};
  // A file cut right after the marker has no room for the count to patch.
  if (column_set_field.offset + column_set_field.width > bytes.size()) return std::nullopt;
  return std::make_pair(table_field, column_set_field);
}

bool table_dat_nrow_fits(const std::filesystem::path& dir, std::uint64_t nrow) {
  auto bytes = datafile::read_file(dir / "table.dat");
  if (!bytes) return false;
  auto fields = table_dat_nrow_fields(*bytes);
  if (!fields) return false;
  return nrow <= kU32Max || (fields->first.width == 8 && fields->second.width == 8);
}

Result<void, TableDatError> patch_table_dat_nrow(const std::filesystem::path& dir, std::uint64_t nrow,
                                                 journal::FlushWriter& writer) {
  const std::filesystem::path path = dir / "table.dat";
  auto bytes = datafile::read_file(path);
  if (!bytes) return TableDatError::file_io(path.string(), bytes.error());
  auto fields = table_dat_nrow_fields(*bytes);
  if (!fields) return TableDatError::nrow_not_found(path.string());
  for (const NrowField& field : {fields->first, fields->second}) {
    if (field.width == 4 && nrow > kU32Max) return TableDatError::nrow_too_wide(path.string(), nrow);
  }
  // The two fields are patched in place (the flush's journal keeps their old
  // bytes), in one step so that no reader of this process reads the file
  // between the two writes.
  auto step = writer.step();
  if (!step) return TableDatError::storage(step.error().message());
  auto fd = writer.open(path);
  if (!fd) return TableDatError::file_io(path.string(), fd.error().error);
  for (const NrowField& field : {fields->first, fields->second}) {
    // Both fields lie inside the bytes: the locator checked them.
    std::uint8_t be[8];
    store_be<std::uint64_t>(be, nrow);
    auto written = writer.write_at(fd->fd(), path, field.offset,
                                   std::span<const std::uint8_t>(be + (8 - field.width), field.width));
    if (!written) return TableDatError::file_io(path.string(), written.error().error);
  }
  return {};
}

}  // namespace qv::table
