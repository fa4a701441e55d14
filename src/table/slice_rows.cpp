// A part of the cells of many rows written at once (see slice_rows.h).
//
// Holding each row's part apart until the flush (WritableTable::put_slice)
// costs a node and its vectors per row, and its flush lays or patches the
// parts row by row; for short cells over many rows the cells themselves are
// few bytes more, and a run of whole cells is what every flush writes
// fastest.  So the cells are read as a column read gives them, a block at a
// time, and stored as putcol stores a run.
#include "table/slice_rows.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "table/merged_view.h"
#include "table/raw_fill.h"
#include "tabledesc/cell_edits.h"
#include "util/format.h"

namespace qv::table {

namespace {

// length bytes from byte `from` of a part to byte `at` of its cell.
struct Stretch {
  std::uint64_t at = 0;
  std::uint64_t from = 0;
  std::uint64_t length = 0;
};

// Whether the parts lie inside cells of `shape` and the cells are short
// enough, and the rows many enough, for the block way.
bool block_way_serves(const ColumnDesc& column, const PartPlace& place, std::uint64_t rows,
                      std::span<const std::uint64_t> shape, std::uint64_t cell_bytes) {
  if (rows < kSliceRowsMin || cell_bytes == 0 || cell_bytes > kSliceRowsCellMax) return false;
  if (!column.kind.is_array() || column.fixed_shape() == nullptr || !encodable_element_type(column.data_type)) {
    return false;
  }
  if (place.begin.size() != shape.size() || place.count.size() != shape.size()) return false;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (place.count[axis] == 0 || place.begin[axis] >= shape[axis] ||
        place.count[axis] > shape[axis] - place.begin[axis]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::uint64_t, WriteTableError> put_slice_rows(WriteData& data, std::uint64_t col, std::uint64_t first,
                                                      const PartPlace& place,
                                                      std::span<const std::uint8_t* const> parts) {
  const std::vector<ColumnDesc>& columns = data.writable.desc().columns;
  if (col >= columns.size()) return std::uint64_t{0};
  const ColumnDesc& column = columns[static_cast<std::size_t>(col)];
  const std::optional<std::uint64_t> elem = raw_element_size(column.data_type);
  const std::optional<std::uint64_t> elems = raw_cell_elements(column);
  if (!elem || !elems) return std::uint64_t{0};
  const std::vector<std::uint64_t> shape = raw_cell_shape(column);
  const std::uint64_t cell_bytes = *elem * *elems;
  const std::uint64_t rows = parts.size();
  if (!block_way_serves(column, place, rows, shape, cell_bytes)) return std::uint64_t{0};
  if (first > data.writable.nrow() || rows > data.writable.nrow() - first) return std::uint64_t{0};
  std::vector<std::uint32_t> shape32;
  for (std::uint64_t n : shape) shape32.push_back(static_cast<std::uint32_t>(n));
  const std::uint64_t block_rows = std::max<std::uint64_t>(1, kSliceRowsBlockBytes / cell_bytes);
  // Where the part's bytes go in every cell, worked out once.
  std::vector<Stretch> stretches;
  for_each_stretch(shape, place.begin, place.count, *elem, [&](std::uint64_t at, std::uint64_t from, std::uint64_t length) {
    stretches.push_back(Stretch{at, from, length});
  });
  const std::uint64_t cols[] = {col};
  std::uint64_t done = 0;
  while (done < rows) {
    const std::uint64_t start = first + done;
    const std::uint64_t n = std::min(block_rows, rows - done);
    std::vector<std::uint8_t> cells;
    {
      // The view shares the buffered cells: it goes before they change.
      const StoreView view = take_view(data, cols);
      const std::optional<MergedRange> range = raw_overlay(view, col, start, n);
      if (!range) return done;
      // Fresh memory costs mostly its first touch: made present by a few
      // threads at once, as putcol's copy is.
      cells.reserve(static_cast<std::size_t>(n * cell_bytes));
      datafile::populate_pages(std::span(cells.data(), cells.capacity()));
      cells.resize(static_cast<std::size_t>(n * cell_bytes));
      std::uint64_t cells_done = 0;
      const RawCopyRequest request =
          raw_copy_request(*view.snapshot, *range->disk, start, n, *elems, *elem, cells, &cells_done);
      if (auto read = raw_copy_column(request); !read) {
        return WriteTableError::lower(WriteCause(fmt::format("column {}: rows {}..{}: {}", column.name, start,
                                                             start + n - 1, read.error().message())));
      }
      overlay_written(*range, nullptr, cells.data());
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint8_t* cell = cells.data() + i * cell_bytes;
      const std::uint8_t* part = parts[done + i];
      for (const Stretch& st : stretches) std::memcpy(cell + st.at, part + st.from, static_cast<std::size_t>(st.length));
    }
    QV_ASSIGN_OR_RETURN(const bool put, data.writable.putcol_cells(col, start, n, RunBytes(std::move(cells)), shape32));
    if (!put) return done;
    data.dirty = true;
    done += n;
  }
  return done;
}

}  // namespace qv::table
