// Written cells staged in a file until their flush (see staged_cells.h).
#include "table/staged_cells.h"

#include <algorithm>
#include <cstring>

#include "aipsio/reader.h"
#include "aipsio/writer.h"
#include "record/binary.h"
#include "table/writable.h"
#include "tabledesc/layout.h"

namespace qv::table {

namespace {

// Writes at a file's end through a buffer, so that many short stretches
// (cells at scattered rows) cost a few large writes; a long stretch goes
// from where it lies.
class Spool {
 public:
  // `at` is the file offset where the first appended byte lands. The reserve covers the largest
  // buffer append() ever builds, so the buffer does not grow by reallocation.
  Spool(int fd, std::uint64_t at) : fd_(fd), at_(at) { buffer_.reserve(kBufferBytes); }

  // Adds n bytes after what has been appended so far. With 1,000,000 bytes buffered, another
  // 100,000 would exceed 1,048,576, so the buffer is written out first and the new bytes then
  // start it afresh.
  Result<void, std::error_code> append(const std::uint8_t* bytes, std::uint64_t n) {
    // This has to come before the direct write below: at_ is the right place for a long stretch
    // only when nothing is buffered. If n reaches kBufferBytes and even one byte is waiting, the
    // sum is over the limit and the buffer is emptied here.
    if (buffer_.size() + n > kBufferBytes) QV_TRY(drain());
    if (n >= kBufferBytes) {
      QV_TRY(datafile::write_all_at(fd_, at_, {bytes, static_cast<std::size_t>(n)}, datafile::Writeback::Leave));
      at_ += n;
      return {};
    }
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    return {};
  }
  // Must be called after the last append, since nothing else writes out the remaining tail. at_
  // moves only after a successful write.
  Result<void, std::error_code> drain() {
    if (buffer_.empty()) return {};
    QV_TRY(datafile::write_all_at(fd_, at_, buffer_, datafile::Writeback::Leave));
    at_ += buffer_.size();
    buffer_.clear();
    return {};
  }
  // The end as it will be once drained, buffered bytes included, so a caller can note where its
  // next section begins without forcing a write.
  std::uint64_t end() const { return at_ + buffer_.size(); }

 private:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
  int fd_;
  std::uint64_t at_;
  std::vector<std::uint8_t> buffer_;
};

// Reads exactly `out.size()` bytes at `at`; a file shorter than what this
// process wrote to it is an I/O fault.
Result<void, std::error_code> read_exactly(int fd, std::uint64_t at, std::span<std::uint8_t> out) {
  // read_at gives the number of bytes it got, so a short read is turned into an error here instead
  // of leaving part of `out` unfilled.
  QV_ASSIGN_OR_RETURN(const std::uint64_t got, datafile::read_at(fd, at, out));
  if (got != out.size()) return datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd);
  return {};
}

// A staged value's bytes: a record of one field holding it, in the form
// keywords take (arrays of every element type and shape, records); none
// for a value that form cannot hold.
constexpr std::string_view kCellField = "cell";

// The byte order is fixed to little-endian here and in decode_cell; the two must change together,
// as must the field name.
std::optional<std::vector<std::uint8_t>> encode_cell(const RecordValue& value) {
  TableRecord record;
  if (!record.append(kCellField, value)) return std::nullopt;
  aipsio::Writer out(/*little_endian=*/true);
  if (!record::write_table_record(out, record)) return std::nullopt;
  return out.take();
}

// The inverse of encode_cell. The value is moved out of the local record, which is dropped on
// return.
std::optional<RecordValue> decode_cell(std::string_view bytes) {
  aipsio::Reader in(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), /*little_endian=*/true);
  auto record = TableRecord::read(in);
  if (!record) return std::nullopt;
  RecordValue* value = record->get(kCellField);
  if (value == nullptr) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// Ties a bare error code to the directory of the staging file, which has no name of its own to
// report.
WriteTableError StagedCells::failed(std::error_code e) const { return WriteTableError::storage(FileIoError(dir_, e)); }

// Opens the file on first use and does nothing after that: the parts of all columns share this one
// descriptor, one after another.
Result<void, WriteTableError> StagedCells::open_file() {
  if (fd_.valid()) return {};
  auto made = datafile::open_unnamed(dir_);
  if (!made) return failed(made.error());
  fd_ = std::move(*made);
  return {};
}

// Writes fixed-size cells as two adjoining sections: the cells' bytes packed without gaps, then a
// table of (row, count) pairs, 16 bytes a stretch. A stretch's place in the data is not stored;
// readers get it by adding up the counts before it.
Result<void, WriteTableError> StagedCells::write_part(const BufferedCells& cells, Part& part) {
  QV_TRY(open_file());
  part.data_at = end_;
  Spool spool(fd_.get(), end_);
  const std::uint64_t cell_bytes = cells.cell_bytes();
  Result<void, std::error_code> written;
  // The callback returns nothing, so the first failure is kept in `written` and later appends are
  // skipped. first_row and end_row come from the first and the last chunk, which relies on chunks
  // arriving in ascending row order.
  cells.for_each_chunk(0, UINT64_MAX, [&](const CellChunk& chunk) {
    if (written) written = spool.append(chunk.bytes, chunk.count * cell_bytes);
    if (part.stretches == 0) part.first_row = chunk.row;
    part.end_row = chunk.row + chunk.count;
    ++part.stretches;
  });
  part.data_bytes = spool.end() - part.data_at;
  part.table_at = spool.end();
  // This second walk has to give the same chunks in the same order as the first, because entry k
  // of the table describes the k-th stretch of bytes.
  cells.for_each_chunk(0, UINT64_MAX, [&](const CellChunk& chunk) {
    const std::uint64_t entry[2] = {chunk.row, chunk.count};
    if (written) written = spool.append(reinterpret_cast<const std::uint8_t*>(entry), sizeof entry);
  });
  if (written) written = spool.drain();
  if (!written) return failed(written.error());
  // end_ moves only once everything is written. After a failure it still marks the old end, and
  // the next part is written over whatever the failed one left.
  end_ = spool.end();
  return {};
}

// Writes cells of varying length as three sections: their bytes, one 8-byte length per cell, and
// the (row, count) table. Returns false when a cell cannot be put in staged form; end_ is then
// unchanged and the caller must drop `part`.
Result<bool, WriteTableError> StagedCells::write_cell_part(const BufferedCells& cells, Part& part) {
  QV_TRY(open_file());
  part.kind = cells.holds_texts() ? Kind::Texts : Kind::Values;
  part.data_at = end_;
  Spool spool(fd_.get(), end_);
  // The lengths and the stretches are a part's few bytes a cell beside its
  // bytes, written after them.
  std::vector<std::uint64_t> lens;
  lens.reserve(static_cast<std::size_t>(cells.size()));
  std::vector<std::uint64_t> table;
  Result<void, std::error_code> written;
  const auto put = [&](std::uint64_t row, std::span<const std::uint8_t> bytes) {
    if (written) written = spool.append(bytes.data(), bytes.size());
    lens.push_back(bytes.size());
    // The last two entries are the open stretch's row and count, so their sum is the row that
    // would extend it. Rows 5, 6, 7, 9 give (5, 3) and (9, 1).
    if (!table.empty() && table[table.size() - 2] + table.back() == row) {
      ++table.back();
    } else {
      table.push_back(row);
      table.push_back(1);
    }
  };
  if (part.kind == Kind::Texts) {
    if (!cells.for_each_text(0, UINT64_MAX, [&](std::uint64_t row, std::string_view text) {
          put(row, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        })) {
      return false;
    }
  } else {
    for (const auto& [row, value] : cells) {
      std::optional<std::vector<std::uint8_t>> bytes = encode_cell(*value);
      if (!bytes) return false;
      put(row, *bytes);
    }
  }
  // Taken before the lengths are appended, so that it counts the cells' bytes alone; lay_cell_part
  // checks the lengths it reads against it.
  part.data_bytes = spool.end() - part.data_at;
  part.lens_at = spool.end();
  if (written) written = spool.append(reinterpret_cast<const std::uint8_t*>(lens.data()), lens.size() * 8);
  part.table_at = spool.end();
  if (written) written = spool.append(reinterpret_cast<const std::uint8_t*>(table.data()), table.size() * 8);
  if (written) written = spool.drain();
  if (!written) return failed(written.error());
  part.cells = lens.size();
  part.stretches = table.size() / 2;
  if (!table.empty()) {
    part.first_row = table.front();
    part.end_row = table[table.size() - 2] + table.back();
  }
  end_ = spool.end();
  return true;
}

// How many held bytes of the column staging could take out of memory; 0 means the column is not to
// be staged, and take() uses it as its test.
std::uint64_t StagedCells::stageable_bytes(const WritableTable& writable, std::uint64_t col) {
  const PendingColumn* now = writable.pending(col);
  // A column that also holds parts of cells (slices) is left as it is, whatever its whole cells
  // amount to.
  if (now == nullptr || !now->slices.empty()) return 0;
  if (now->written.columnar()) return now->written.size() * now->written.cell_bytes();
  // Texts, arrays and records only where the manager's rewrite takes them
  // from a fill, which lays the part's cells in as it goes; elsewhere they
  // would come back into the writer whole for the flush.
  const ColumnDesc& column = writable.desc().columns[static_cast<std::size_t>(col)];
  if (column.data_manager_type != tabledesc::kStandardStMan) return 0;
  if (now->written.holds_texts()) return now->written.held_text_bytes();
  return column.kind.is_array() || column.kind.is_scalar_record() ? now->written.held_value_bytes() : 0;
}

// Moves a column's written cells into the file as a new part. False means that nothing was staged
// and the column's cells stay with the writer.
Result<bool, WriteTableError> StagedCells::take(WritableTable& writable, std::uint64_t col) {
  if (stageable_bytes(writable, col) == 0) return false;
  const BufferedCells& cells = writable.pending(col)->written;
  Part part;
  part.col = col;
  if (!cells.columnar()) {
    QV_ASSIGN_OR_RETURN(const bool written, write_cell_part(cells, part));
    if (!written) return false;
  } else {
    part.shape = cells.cell_shape();
    part.cells = cells.size();
    QV_TRY(write_part(cells, part));
  }
  // Comes after the part has been written in full, so a failed write returns with the cells still
  // held. `cells` refers into the pending column and must not be used past this call.
  if (!writable.take_written(col)) return false;
  // The three vectors run in parallel: entry k of cursors_ and of run_cursors_ belongs to
  // parts_[k]. Parts stay in the order they were staged, which decides whose cell wins where they
  // overlap.
  parts_.push_back(std::move(part));
  cursors_.emplace_back();
  run_cursors_.emplace_back();
  return true;
}

// None for a column without parts, the common kind when its parts agree, else Mixed. Mixed is
// final, since no later part's kind can equal it.
StagedCells::Kind StagedCells::kind(std::uint64_t col) const {
  Kind kind = Kind::None;
  for (const Part& part : parts_) {
    if (part.col != col) continue;
    kind = kind == Kind::None || kind == part.kind ? part.kind : Kind::Mixed;
  }
  return kind;
}

// Puts one part's cells back into `into`. To rebuild a column staged several times, load its parts
// in ascending index, so that newer cells replace older ones.
Result<void, WriteTableError> StagedCells::load(std::size_t index, BufferedCells& into) const {
  const Part& part = parts_[index];
  if (part.kind != Kind::Fixed) {
    // Read as the rewrite reads it, through a cursor of its own.
    Cursor cursor;
    auto laid = lay_part_values(part, cursor, part.first_row, part.end_row,
                                [&](std::uint64_t row, RecordValue value) { into.put(row, std::move(value)); });
    if (!laid) return failed(laid.error());
    return {};
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(part.data_bytes));
  if (auto read = read_exactly(fd_.get(), part.data_at, data); !read) return failed(read.error());
  std::vector<std::uint64_t> table(static_cast<std::size_t>(part.stretches * 2));
  const std::span<std::uint8_t> table_bytes(reinterpret_cast<std::uint8_t*>(table.data()), table.size() * 8);
  if (auto read = read_exactly(fd_.get(), part.table_at, table_bytes); !read) return failed(read.error());
  // The size comes from the element size of `into` and the part's shape: 4-byte elements of shape
  // {2, 3} make 24 bytes a cell. `into` must therefore have the element type the part was staged
  // with.
  std::uint64_t cell_bytes = into.elem_bytes();
  for (const std::uint32_t n : part.shape) cell_bytes *= n;
  if (part.stretches == 1) {
    // One stretch: its bytes are the run, not copied.
    if (!into.put_cells(table[0], table[1], RunBytes(std::move(data)), part.shape)) {
      return failed(std::make_error_code(std::errc::invalid_argument));
    }
    return {};
  }
  std::uint64_t at = 0;
  for (std::size_t k = 0; k < part.stretches; ++k) {
    const std::uint64_t row = table[2 * k];
    const std::uint64_t count = table[2 * k + 1];
    if (!into.copy_cells(row, count, data.data() + at, part.shape)) {
      return failed(std::make_error_code(std::errc::invalid_argument));
    }
    // The stretches' bytes lie back to back whatever the gaps between their rows, so the offset
    // grows by cells and not by row numbers.
    at += count * cell_bytes;
  }
  return {};
}

// Adds up the parts' own counts, so a row staged in two parts counts twice.
std::uint64_t StagedCells::column_cells(std::uint64_t col) const {
  std::uint64_t cells = 0;
  for (const Part& part : parts_) {
    if (part.col == col) cells += part.cells;
  }
  return cells;
}

// Gives stretch k as (first row, count), reading the table a block at a time through the cursor. k
// must be below part.stretches, or the subtraction that sizes the block would wrap.
Result<std::pair<std::uint64_t, std::uint64_t>, std::error_code> StagedCells::stretch(const Part& part,
                                                                                      Cursor& cursor,
                                                                                      std::uint64_t k) const {
  constexpr std::uint64_t kBlockStretches = 4096;
  if (k < cursor.block_first || k >= cursor.block_first + cursor.block.size() / 2) {
    // The block starts at k itself, which suits callers moving forward: with 0..4095 loaded,
    // asking for 5000 loads up to 4096 stretches from 5000 on.
    const std::uint64_t n = std::min(kBlockStretches, part.stretches - k);
    cursor.block.resize(static_cast<std::size_t>(2 * n));
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(cursor.block.data()), cursor.block.size() * 8);
    QV_TRY(read_exactly(fd_.get(), part.table_at + 16 * k, bytes));
    cursor.block_first = k;
  }
  const auto at = static_cast<std::size_t>(2 * (k - cursor.block_first));
  return std::pair(cursor.block[at], cursor.block[at + 1]);
}

// Lays the part's cells of rows first..end-1 into `out`, where row `first` is at byte 0; rows the
// part does not hold are left untouched. The cursor stops at the first stretch ending past
// `first`, so the next call for the same or later rows does not search from the start.
Result<void, std::error_code> StagedCells::lay_part(const Part& part, Cursor& cursor, std::uint64_t first,
                                                    std::uint64_t end, std::uint64_t cell_bytes,
                                                    std::uint8_t* out) const {
  // The cursor only moves forward, so an earlier row than last time needs a search from stretch 0.
  if (first < cursor.asked) cursor = Cursor{};
  cursor.asked = first;
  // Past the stretches that end before the rows asked.
  while (cursor.next < part.stretches) {
    QV_ASSIGN_OR_RETURN(const auto s, stretch(part, cursor, cursor.next));
    if (s.first + s.second > first) break;
    cursor.cells_before += s.second;
    ++cursor.next;
  }
  // The stretches that meet the rows, their cells read together in pieces
  // of about 1 MiB (one read for the rows of a dense part).
  constexpr std::uint64_t kReadBytes = std::uint64_t{1} << 20;
  std::vector<std::uint8_t> buffer;
  // Local copies do the reading: were the cursor itself moved on, a following call starting within
  // these rows would miss their stretches.
  std::uint64_t k = cursor.next;
  std::uint64_t cells = cursor.cells_before;
  while (k < part.stretches) {
    QV_ASSIGN_OR_RETURN(const auto head, stretch(part, cursor, k));
    if (head.first >= end) break;
    // Stretches k .. j-1 read at once.
    std::uint64_t j = k;
    std::uint64_t run_cells = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> group;
    while (j < part.stretches) {
      QV_ASSIGN_OR_RETURN(const auto s, stretch(part, cursor, j));
      // The first stretch is taken whatever its size (j > k), otherwise one above 1 MiB would
      // leave the group empty and the loop without progress.
      if (s.first >= end || (j > k && (run_cells + s.second) * cell_bytes > kReadBytes)) break;
      group.push_back(s);
      run_cells += s.second;
      ++j;
    }
    // Only the cells of the rows asked: the first stretch may begin before
    // them, the last end after them.
    const std::uint64_t skip = first > group.front().first ? first - group.front().first : 0;
    const std::uint64_t last_end = group.back().first + group.back().second;
    const std::uint64_t cut = last_end > end ? last_end - end : 0;
    // For stretches (10, 5) and (20, 5) with rows 12..21 asked (end 22), run_cells is 10, skip 2
    // and cut 3, leaving 5 cells: rows 12, 13, 14, 20 and 21.
    const std::uint64_t wanted = run_cells - skip - cut;
    buffer.resize(static_cast<std::size_t>(wanted * cell_bytes));
    // One read serves the whole group because its cells adjoin in the file even where their rows
    // do not; the loop below spreads them out to their rows.
    QV_TRY(read_exactly(fd_.get(), part.data_at + (cells + skip) * cell_bytes, buffer));
    std::uint64_t at = 0;  // cells of the buffer laid
    for (std::size_t g = 0; g < group.size(); ++g) {
      const std::uint64_t a = std::max(group[g].first, first);
      const std::uint64_t b = std::min(group[g].first + group[g].second, end);
      if (b <= a) continue;
      std::memcpy(out + (a - first) * cell_bytes, buffer.data() + at * cell_bytes,
                  static_cast<std::size_t>((b - a) * cell_bytes));
      at += b - a;
    }
    cells += run_cells;
    k = j;
    // A stretch reaching past `end` was the last that could matter, as the later ones begin
    // further on.
    if (cut > 0) break;
  }
  return {};
}

Result<void, std::error_code> StagedCells::lay(std::uint64_t col, std::uint64_t first, std::uint64_t count,
                                               std::uint64_t cell_bytes, std::uint8_t* out) const {
  // The cursors are changed even by these const readers, so the lock is held for the whole walk.
  const std::lock_guard<std::recursive_mutex> hold(*reading_);
  const std::uint64_t end = first + count;
  // Goes through the parts in the order they were staged, so where two hold the same row the later
  // one overwrites the earlier in `out`.
  for (std::size_t k = 0; k < parts_.size(); ++k) {
    const Part& part = parts_[k];
    if (part.col != col || part.kind != Kind::Fixed || part.end_row <= first || part.first_row >= end) continue;
    QV_TRY(lay_part(part, cursors_[k], first, end, cell_bytes, out));
  }
  return {};
}

// Moves the cursor n cells on within its stretch. Cells differ in length, so the byte offset can
// only be found by adding up the lengths passed, read here at most 65536 (512 KiB) at a time.
Result<void, std::error_code> StagedCells::skip_cells(const Part& part, Cursor& cursor, std::uint64_t n) const {
  constexpr std::uint64_t kBlockLens = 65536;
  std::vector<std::uint64_t> lens;
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t m = std::min(kBlockLens, n - done);
    lens.resize(static_cast<std::size_t>(m));
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(lens.data()), lens.size() * 8);
    QV_TRY(read_exactly(fd_.get(), part.lens_at + 8 * (cursor.cells_before + done), bytes));
    for (const std::uint64_t len : lens) cursor.bytes_before += len;
    done += m;
  }
  cursor.cells_before += n;
  cursor.in += n;
  return {};
}

// Hands fn the bytes of the part's cells in rows first..end-1, in row order. The cursor keeps the
// stretch (next), the cells of it already passed (in), and the cells and bytes of the part before
// its position; these four have to advance together.
Result<void, std::error_code> StagedCells::lay_cell_part(
    const Part& part, Cursor& cursor, std::uint64_t first, std::uint64_t end,
    const std::function<void(std::uint64_t, std::string_view)>& fn) const {
  // Such a cursor passes the cells it reads: every cell below the end of
  // the rows asked last is behind it.
  if (first < cursor.asked) cursor = Cursor{};
  // Set to `end`, unlike in lay_part, because the cells read are passed. Asking for rows 0..99 and
  // then from 50 starts over; asking from 100 carries on.
  cursor.asked = end;
  // To the first cell at or past `first`.
  while (cursor.next < part.stretches) {
    QV_ASSIGN_OR_RETURN(const auto s, stretch(part, cursor, cursor.next));
    const std::uint64_t at = s.first + cursor.in;
    // With stretch (10, 10) and in = 4, `at` is 14: first = 17 skips 3 cells, while first = 30 is
    // held to the stretch's end at 20 and skips 6. The inner max keeps a stretch that begins after
    // `first` from being skipped at all.
    const std::uint64_t to = std::min(s.first + s.second, std::max(first, at));
    if (to > at) QV_TRY(skip_cells(part, cursor, to - at));
    if (cursor.in < s.second) break;
    ++cursor.next;
    cursor.in = 0;
  }
  // The cells of the rows asked follow one another in the part: their
  // lengths in one read, their bytes in another.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // row, count
  const std::uint64_t first_cell = cursor.cells_before;
  while (cursor.next < part.stretches) {
    QV_ASSIGN_OR_RETURN(const auto s, stretch(part, cursor, cursor.next));
    const std::uint64_t at = s.first + cursor.in;
    if (at >= end) break;
    const std::uint64_t n = std::min(s.first + s.second, end) - at;
    pieces.emplace_back(at, n);
    cursor.in += n;
    cursor.cells_before += n;
    // `end` fell inside this stretch; next and in stay put so that the following call resumes in
    // the middle of it.
    if (cursor.in < s.second) break;
    ++cursor.next;
    cursor.in = 0;
  }
  const std::uint64_t cells = cursor.cells_before - first_cell;
  if (cells == 0) return {};
  cursor.lens.resize(static_cast<std::size_t>(cells));
  const std::span<std::uint8_t> lens_bytes(reinterpret_cast<std::uint8_t*>(cursor.lens.data()), cursor.lens.size() * 8);
  QV_TRY(read_exactly(fd_.get(), part.lens_at + 8 * first_cell, lens_bytes));
  std::uint64_t bytes = 0;
  for (const std::uint64_t len : cursor.lens) {
    // Checked one by one before the sum is used, so that a damaged length cannot size the buffer
    // below.
    if (len > part.data_bytes) return datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd);
    bytes += len;
  }
  // The min keeps the subtraction from wrapping: if bytes_before were past the part's bytes, the
  // room left comes out as 0.
  if (bytes > part.data_bytes - std::min(part.data_bytes, cursor.bytes_before)) {
    return datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd);
  }
  cursor.bytes.resize(static_cast<std::size_t>(bytes));
  QV_TRY(read_exactly(fd_.get(), part.data_at + cursor.bytes_before,
                      {reinterpret_cast<std::uint8_t*>(cursor.bytes.data()), cursor.bytes.size()}));
  cursor.bytes_before += bytes;
  std::size_t cell = 0;
  std::size_t at = 0;
  for (const auto& [row, n] : pieces) {
    for (std::uint64_t k = 0; k < n; ++k, ++cell) {
      // The view points into cursor.bytes, which the next read through this cursor reuses, so fn
      // has to copy what it keeps.
      fn(row + k, std::string_view(cursor.bytes).substr(at, static_cast<std::size_t>(cursor.lens[cell])));
      at += static_cast<std::size_t>(cursor.lens[cell]);
    }
  }
  return {};
}

// As lay_cell_part, but gives fn values: a text as a string, other cells decoded from their record
// form.
Result<void, std::error_code> StagedCells::lay_part_values(
    const Part& part, Cursor& cursor, std::uint64_t first, std::uint64_t end,
    const std::function<void(std::uint64_t, RecordValue)>& fn) const {
  // The walk cannot be stopped from its callback, so after a cell that fails to decode the rest
  // are passed over and the error is returned at the end. fn has by then received the cells before
  // it.
  bool decoded = true;
  QV_TRY(lay_cell_part(part, cursor, first, end, [&](std::uint64_t row, std::string_view bytes) {
    if (!decoded) return;
    if (part.kind == Kind::Texts) {
      fn(row, RecordValue(std::string(bytes)));
      return;
    }
    std::optional<RecordValue> value = decode_cell(bytes);
    if (!value) {
      decoded = false;
      return;
    }
    fn(row, std::move(*value));
  }));
  if (!decoded) return std::make_error_code(std::errc::invalid_argument);
  return {};
}

// Calls fn for staged texts only, with the lock held. A row staged in several parts comes once per
// part, oldest first, so the last call for a row is the one that counts.
Result<void, std::error_code> StagedCells::lay_texts(
    std::uint64_t col, std::uint64_t first, std::uint64_t count,
    const std::function<void(std::uint64_t, std::string_view)>& fn) const {
  const std::lock_guard<std::recursive_mutex> hold(*reading_);
  const std::uint64_t end = first + count;
  for (std::size_t k = 0; k < parts_.size(); ++k) {
    const Part& part = parts_[k];
    if (part.col != col || part.kind != Kind::Texts || part.end_row <= first || part.first_row >= end) continue;
    QV_TRY(lay_cell_part(part, cursors_[k], first, end, fn));
  }
  return {};
}

// Serves Texts and Values parts alike, and so also a column that mixes them; the last call for a
// row counts here too.
Result<void, std::error_code> StagedCells::lay_values(
    std::uint64_t col, std::uint64_t first, std::uint64_t count,
    const std::function<void(std::uint64_t, RecordValue)>& fn) const {
  const std::lock_guard<std::recursive_mutex> hold(*reading_);
  const std::uint64_t end = first + count;
  for (std::size_t k = 0; k < parts_.size(); ++k) {
    const Part& part = parts_[k];
    if (part.col != col || part.kind == Kind::Fixed || part.end_row <= first || part.first_row >= end) continue;
    QV_TRY(lay_part_values(part, cursors_[k], first, end, fn));
  }
  return {};
}

// Reports the rows staged in any part, of whatever kind, as ascending runs (row, count) that
// neither overlap nor touch. It merges the parts' sorted stretches: (0, 5), (10, 5) in one part
// and (3, 4) in another give (0, 7) and (10, 5).
Result<void, std::error_code> StagedCells::for_each_run(
    std::uint64_t col, std::uint64_t from, std::uint64_t to,
    const std::function<void(std::uint64_t, std::uint64_t)>& fn) const {
  const std::lock_guard<std::recursive_mutex> hold(*reading_);
  // Per part of the column: the stretch it is at (clipped to the rows
  // asked), or none once it has no more there.
  struct At {
    std::size_t part;
    std::uint64_t k;  // the stretch
    std::uint64_t first;
    std::uint64_t end;
  };
  std::vector<At> at;
  // Finds the part's first stretch from k on that meets the rows asked, cut to them. It reads
  // through run_cursors_, so this walk does not disturb the places lay() and its kin keep in
  // cursors_.
  auto clip = [&](std::size_t p, std::uint64_t k) -> Result<std::optional<At>, std::error_code> {
    const Part& part = parts_[p];
    for (; k < part.stretches; ++k) {
      QV_ASSIGN_OR_RETURN(const auto s, stretch(part, run_cursors_[p], k));
      if (s.first >= to) return std::optional<At>();
      const std::uint64_t a = std::max(s.first, from);
      const std::uint64_t b = std::min(s.first + s.second, to);
      if (a < b) return std::optional<At>(At{p, k, a, b});
    }
    return std::optional<At>();
  };
  for (std::size_t p = 0; p < parts_.size(); ++p) {
    const Part& part = parts_[p];
    if (part.col != col || part.end_row <= from || part.first_row >= to) continue;
    Cursor& cursor = run_cursors_[p];
    if (from < cursor.asked) cursor = Cursor{};
    cursor.asked = from;
    // Past the stretches that end before the rows asked.
    while (cursor.next < part.stretches) {
      QV_ASSIGN_OR_RETURN(const auto s, stretch(part, cursor, cursor.next));
      if (s.first + s.second > from) break;
      ++cursor.next;
    }
    QV_ASSIGN_OR_RETURN(const std::optional<At> first, clip(p, cursor.next));
    if (first) at.push_back(*first);
  }
  // The lowest stretch of all the parts next, joined with what it meets.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> run;
  while (!at.empty()) {
    const auto low = std::min_element(at.begin(), at.end(), [](const At& a, const At& b) { return a.first < b.first; });
    // Equality joins too: a stretch starting exactly where the run ends continues it. The run is
    // given to fn only when a gap follows, since another part may still extend it.
    if (run && low->first <= run->second) {
      run->second = std::max(run->second, low->end);
    } else {
      if (run) fn(run->first, run->second - run->first);
      run.emplace(low->first, low->end);
    }
    // Replaces the stretch just used by the same part's next one, so `at` holds at most one entry
    // per part and the lowest first row is the next of them all.
    QV_ASSIGN_OR_RETURN(const std::optional<At> next, clip(low->part, low->k + 1));
    if (next) {
      *low = *next;
    } else {
      at.erase(low);
    }
  }
  // The last run has no gap after it to send it out.
  if (run) fn(run->first, run->second - run->first);
  return {};
}

namespace {

// One column's staged cells as a layer beneath its written cells.
class StagedLayer final : public CellLayer {
 public:
  // Keeps a reference, so the StagedCells must outlive the layer and stay at the same address.
  StagedLayer(const StagedCells& staged, std::uint64_t col, std::uint64_t cell_bytes)
      : staged_(staged), col_(col), cell_bytes_(cell_bytes) {}
  std::uint64_t cell_bytes() const override { return cell_bytes_; }
  // CellLayer reports failure by error code, so a default-constructed code stands for success here
  // and in lay().
  std::error_code for_each_run(std::uint64_t from, std::uint64_t to,
                               const std::function<void(std::uint64_t, std::uint64_t)>& fn) const override {
    auto done = staged_.for_each_run(col_, from, to, fn);
    return done ? std::error_code() : done.error();
  }
  std::error_code lay(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const override {
    auto done = staged_.lay(col_, first, count, cell_bytes_, out);
    return done ? std::error_code() : done.error();
  }

 private:
  const StagedCells& staged_;
  std::uint64_t col_;
  std::uint64_t cell_bytes_;
};

}  // namespace

// The layer's lay() fills in Fixed parts only, so it is of use for columns staged as fixed-size
// cells. cell_bytes must be the size they were staged with, as offsets into the parts are worked
// out from it.
std::unique_ptr<CellLayer> StagedCells::layer(std::uint64_t col, std::uint64_t cell_bytes) const {
  return std::make_unique<StagedLayer>(*this, col, cell_bytes);
}

}  // namespace qv::table
