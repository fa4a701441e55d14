// Tiled growth in two steps: the check that the manager has the layout
// this system writes (its header and the cell shape of the grown files),
// then the growth: the longer tile data file and the new header.
#include "tsm/grow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "datafile/datafile.h"
#include "tsm/layout.h"
#include "tsm/tsm_file.h"
#include "tsm/writer.h"
#include "util/carried.h"
#include "util/format.h"

namespace qv::tsm {

namespace {

bool usable_shape(const std::optional<std::vector<std::int64_t>>& shape) {
  return shape && !shape->empty() &&
         std::all_of(shape->begin(), shape->end(), [](std::int64_t n) { return n >= 1; });
}

// Brings the tile data file to at least `length` bytes.  From no rows the
// old file is first replaced by an empty one (by rename, so that a snapshot
// still mapping it never finds its pages cut off) and then extended.
Result<void, TsmError> extend_tile_file(journal::FlushWriter& writer, const std::filesystem::path& path,
                                        std::uint64_t length, bool from_empty) {
  if (from_empty) {
    auto emptied = writer.replace_file(path, std::span<const std::uint8_t>{});
    if (!emptied) return TsmError(std::move(emptied).error());
  }
  QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File file, writer.open_or_create(path));
  const int fd = file.fd();
  auto sized = datafile::file_size(fd);
  if (!sized) return TsmError(FileIoError(path, sized.error()));
  // The new zero bytes lie past the old end: the flush's journal copies
  // none of them when the new rows' cells are written there afterwards.
  if (sized->size < length) QV_TRY(writer.set_length(fd, path, length));
  return {};
}

// The header file changes in place: its bytes are few, and an overwrite
// (journaled by the flush) needs no sync of a new file and its directory.
Result<void, TsmError> rewrite_header(journal::FlushWriter& writer, const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes) {
  QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File file, writer.open(path));
  const int fd = file.fd();
  QV_TRY(writer.write_at(fd, path, 0, bytes));
  QV_TRY(writer.set_length(fd, path, bytes.size()));
  return {};
}

// What the flush asks of one growth.
struct GrowRequest {
  const std::filesystem::path& dir;
  std::uint32_t seq = 0;
  bool big_endian = false;
  std::string_view type_name;
  const ColumnDesc& column;
  std::uint64_t disk_rows = 0;
  std::uint64_t new_rows = 0;
  journal::FlushWriter& writer;
};

// ---- Check: the header as this system writes it, and the cell shape

// Whether the header is that of the manager as the table describes it: its
// type, the rows on disk, the column's one data type.
bool header_matches(const TsmHeader& header, const GrowRequest& req) {
  return header.type_name == req.type_name && header.row_count == req.disk_rows &&
         header.data_types.size() == 1 && header.data_types[0] == req.column.data_type;
}

// The data hypercube's cell shape (its cube shape without the row axis),
// when it has one.
std::optional<std::vector<std::int64_t>> cube_cell_shape(const TsmHeader& header, std::string_view type_name) {
  const std::size_t data_cube = type_name == kTiledShape ? 1 : 0;
  if (header.cubes.size() <= data_cube || header.cubes[data_cube].cube_shape.empty()) return std::nullopt;
  const auto& cube = header.cubes[data_cube].cube_shape;
  return std::vector<std::int64_t>(cube.begin(), cube.end() - 1);
}

// The cell shape of the grown manager, or none when it cannot be grown.
// From no rows the files hold nothing worth keeping: any usable shape will
// do.  Else the stored cells keep theirs, in the layout this system writes.
std::optional<std::vector<std::int64_t>> grown_cell_shape(
    const TsmHeader& header, const GrowRequest& req,
    const std::optional<std::vector<std::int64_t>>& first_cell_shape) {
  const std::optional<std::vector<std::int64_t>> candidate = cube_cell_shape(header, req.type_name);
  if (req.disk_rows == 0) {
    for (const auto* shape : {&req.column.shape, &first_cell_shape, &candidate}) {
      if (usable_shape(*shape)) return **shape;
    }
    return std::nullopt;
  }
  if (!candidate || !tsm::is_quorvel_layout(header, req.column.data_type, *candidate)) return std::nullopt;
  return candidate;
}

// ---- Grow: the longer tile file, then the new header

Result<void, TsmError> write_growth(const GrowRequest& req, const TsmHeader& header,
                                    const std::vector<std::int64_t>& cell_shape) {
  auto grown = tsm::tsm_grown_header(req.type_name, req.seq, req.big_endian, header.hypercolumn,
                                     req.column.data_type, cell_shape, req.new_rows);
  if (!grown) return TsmError(grown.error());
  const auto tile_path =
      datafile::data_file_name(req.dir, req.seq, fmt::format("_TSM{}", grown->tiled_shape ? 1 : 0));

  auto step = req.writer.step();
  if (!step) return TsmError(step.error());
  QV_TRY(extend_tile_file(req.writer, tile_path, grown->file_length, req.disk_rows == 0));
  QV_TRY(rewrite_header(req.writer, datafile::data_file_name(req.dir, req.seq), grown->header));
  return {};
}

}  // namespace

Result<bool, TsmError> tsm_grow(const std::filesystem::path& dir, std::uint32_t seq,
                                   bool big_endian, std::string_view type_name,
                                   const ColumnDesc& column, std::uint64_t disk_rows,
                                   std::uint64_t new_rows,
                                   const std::optional<std::vector<std::int64_t>>& first_cell_shape,
                                   bool check_only, std::any& kept, journal::FlushWriter& writer) {
  const GrowRequest req{dir, seq, big_endian, type_name, column, disk_rows, new_rows, writer};
  // The check pass keeps the header it read for the apply pass.
  auto& checked = carried<datafile::KeptForApply<tsm::TsmHeader>>(kept);
  const auto header_path = datafile::data_file_name(dir, seq);
  std::optional<datafile::FileStamp> stamp;
  std::optional<tsm::TsmHeader> header =
      checked.take_or_open(header_path, check_only, stamp, [&]() -> std::optional<tsm::TsmHeader> {
        auto opened = tsm::TsmFile::open(dir, seq, big_endian);
        if (!opened) return std::nullopt;
        return opened->header();  // the tile files' maps are released here
      });
  if (!header || !header_matches(*header, req)) return false;
  const std::optional<std::vector<std::int64_t>> cell_shape = grown_cell_shape(*header, req, first_cell_shape);
  if (!cell_shape) return false;
  if (check_only) {
    if (stamp) checked.keep(header_path, *stamp, std::move(*header));
    return true;
  }
  QV_TRY(write_growth(req, *header, *cell_shape));
  return true;
}

}  // namespace qv::tsm
