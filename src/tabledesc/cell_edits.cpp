// BufferedCells: a column's buffered cells, columnar where the cells have a
// fixed width.
#include "tabledesc/cell_edits.h"

#include <algorithm>
#include <complex>
#include <cstring>
#include <numeric>

#include "util/give_back.h"

namespace qv {

namespace {

// Calls fn(T{}) with the element type of `kind` (Bool as BoolElem).
template <class F>
decltype(auto) with_element(ArrayData::Kind kind, F&& fn) {
  // All the branches must give fn's result the same type, which is why callers that return
  // something spell out a common one (std::uint64_t, RecordValue). String shares the DComplex
  // fallback only so that the switch is complete: the constructor does not make a column of that
  // kind columnar.
  switch (kind) {
    case ArrayData::Bool: return fn(BoolElem{});
    case ArrayData::UChar: return fn(std::uint8_t{});
    case ArrayData::Short: return fn(std::int16_t{});
    case ArrayData::UShort: return fn(std::uint16_t{});
    case ArrayData::Int: return fn(std::int32_t{});
    case ArrayData::UInt: return fn(std::uint32_t{});
    case ArrayData::Int64: return fn(std::int64_t{});
    case ArrayData::Float: return fn(float{});
    case ArrayData::Double: return fn(double{});
    case ArrayData::Complex: return fn(std::complex<float>{});
    case ArrayData::DComplex:
    case ArrayData::String: break;
  }
  return fn(std::complex<double>{});
}

// Scattered cells of this many consecutive rows become a run.
constexpr std::size_t kRunFrom = 32;
// A cell of this many bytes or more is a run of its own: put once where it
// will stay, instead of copied again each time a growing block of cells
// moves (which held the cells put so far twice).
constexpr std::uint64_t kOwnRunBytes = std::uint64_t{1} << 20;
// A run grows by the cells put after it up to this many bytes; the next
// cell starts a run of its own, so that growing a run never moves more.
constexpr std::uint64_t kRunJoinBytes = std::uint64_t{64} << 20;
// Lookups search an unsorted tail of at most this many scattered cells
// without sorting it first.
constexpr std::size_t kTailScan = 256;

// What a held per-cell value takes: its elements' bytes (a text's, an
// array's; a record's those of its fields), with the map node, value and
// shared count beside it (and each field's).
std::uint64_t held_bytes(const RecordValue& value) {
  // A flat allowance, not a measurement. What matters is that the same value gives the same figure
  // every time, because value_bytes_ is kept by adding this on a put and subtracting it again on
  // an erase or a replacement; the values are held const, so the two agree.
  constexpr std::uint64_t kBeside = 128;
  if (const ArrayValue* array = value.as_array()) {
    return kBeside + std::visit(
                         [](const auto& elems) -> std::uint64_t {
                           using Elem = typename std::decay_t<decltype(elems)>::value_type;
                           if constexpr (std::is_same_v<Elem, std::string>) {
                             std::uint64_t n = 0;
                             // Strings count their object and their characters. Two texts of 5 and
                             // 10 characters in an array come to 128 + 2 * sizeof(std::string) +
                             // 15.
                             for (const std::string& text : elems) n += sizeof(std::string) + text.size();
                             return n;
                           } else {
                             return elems.size() * sizeof(Elem);
                           }
                         },
                         static_cast<const ArrayDataVariant&>(array->data));
  }
  if (const std::string* text = value.as_string()) return kBeside + text->size();
  if (const TableRecord* record = value.as_record()) {
    std::uint64_t n = kBeside;
    // Nested records recurse, so every field adds an allowance of its own: a record of three plain
    // scalars counts 128 + 3 * 128 = 512 bytes.
    for (const RecordValue& field : record->values) n += held_bytes(field);
    return n;
  }
  return kBeside;
}

// The scalar value type of a cell of element type T.
template <class T>
using ScalarOf = std::conditional_t<std::is_same_v<T, BoolElem>, bool, T>;

}  // namespace

// Chooses one of three layouts. Scalar strings go into one text block, cells of a fixed-width
// element type into runs and scattered cells, and everything else (records, arrays of strings,
// types without an empty array) stays with one value per row in values_. Returning early leaves
// the flags set so far as the choice.
BufferedCells::BufferedCells(const ColumnDesc& column) {
  if (column.kind.is_scalar() && column.data_type == DataType::String) {
    text_ = true;
    return;
  }
  if (column.kind.is_scalar_record() || column.data_type == DataType::String) return;
  std::optional<ArrayData> empty = ArrayData::empty_of(column.data_type);
  if (!empty || empty->kind() == ArrayData::String) return;
  columnar_ = true;
  kind_ = empty->kind();
  elem_bytes_ = with_element(kind_, [](auto t) { return static_cast<std::uint64_t>(sizeof(t)); });
  array_ = column.kind.is_array();
  // A scalar column knows its cell layout from the start. An array column learns it from the first
  // cells it accepts, and from then on holds to that shape.
  shape_known_ = !array_;
}

// Sorting first folds together several puts of one row, so that each row counts once. The sum of
// the two parts is right because a row is held either in a run or among the scattered cells, not
// in both.
std::uint64_t BufferedCells::size() const {
  if (text_) {
    normalize_texts();
    return text_rows_.size();
  }
  if (!columnar_) return values_.size();
  normalize();
  return run_cells_ + scattered_rows_.size();
}

// Tells whether the value can be stored as raw bytes beside the cells already held; put gives up
// the columnar layout when it cannot. Before a shape is known, any non-empty array of the right
// element kind whose shape matches its element count will do, and put then adopts that shape.
bool BufferedCells::layout_fits(const RecordValue& value) const {
  if (!shape_known_) {
    const ArrayValue* array = value.as_array();
    if (array == nullptr || array->data.kind() != kind_) return false;
    const std::optional<std::uint64_t> n = shape_product(array->shape);
    return n && *n > 0 && *n == array->size();
  }
  if (!array_) {
    // The value kind and the array kind are separate enumerations compared by number, so their
    // scalar entries must keep the same numbering. Reordering one alone would send cells down the
    // wrong path.
    return static_cast<std::size_t>(value.kind()) == static_cast<std::size_t>(kind_);
  }
  const ArrayValue* array = value.as_array();
  return array != nullptr && array->data.kind() == kind_ && array->shape == cell_shape_ &&
         array->size() == cell_elems_;
}

void BufferedCells::put(std::uint64_t row, RecordValue value) {
  if (text_) {
    const std::string* text = value.as_string();
    // Lengths are kept in 32 bits, so a longer text cannot go into the block. Like a value that is
    // no text, it moves the whole column to one value per cell.
    if (text != nullptr && text->size() <= UINT32_MAX) {
      put_text(row, *text);
      return;
    }
    demote_texts();
  }
  // One value that does not fit converts the cells already held as well, since the layout is a
  // property of the column and not of a row. Control then falls into the branch below.
  if (columnar_ && !layout_fits(value)) demote();
  if (!columnar_) {
    auto [at, fresh] = values_.try_emplace(row);
    // The old value's share has to come off before the pointer is replaced. The value itself is
    // not changed in place but exchanged for a new one, so another holder of the shared pointer
    // keeps what it had.
    if (!fresh) value_bytes_ -= held_bytes(*at->second);
    at->second = std::make_shared<const RecordValue>(std::move(value));
    value_bytes_ += held_bytes(*at->second);
    return;
  }
  if (const ArrayValue* array = value.as_array()) {
    // The shape must be set before put_bytes, which works out offsets from the cell's size.
    if (!shape_known_) {
      cell_shape_ = array->shape;
      cell_elems_ = array->size();
      shape_known_ = true;
    }
    const auto* src = std::visit(
        [](const auto& v) { return reinterpret_cast<const std::uint8_t*>(v.data()); },
        static_cast<const ArrayDataVariant&>(array->data));
    put_bytes(row, src);
    return;
  }
  // Sixteen bytes hold the widest element, a std::complex<double>. Only the leading bytes that the
  // element type takes are filled and read.
  std::uint8_t cell[16] = {};
  with_element(kind_, [&](auto t) {
    using T = decltype(t);
    // The dereference relies on layout_fits having matched the value's kind to kind_ above.
    const ScalarOf<T> v = *value.get_if<ScalarOf<T>>();
    if constexpr (std::is_same_v<T, BoolElem>) {
      cell[0] = v ? 1 : 0;
    } else {
      std::memcpy(cell, &v, sizeof(T));
    }
  });
  put_bytes(row, cell);
}

// Takes over a whole block of consecutive cells as one run, without going through them singly.
// False means that nothing was changed and the caller has to store the cells another way: the
// column is not columnar, the shape is empty or differs, or the byte count does not match.
bool BufferedCells::put_cells(std::uint64_t row, std::uint64_t count, RunBytes bytes,
                              const std::vector<std::uint32_t>& cell_shape) {
  if (!columnar_) return false;
  const std::optional<std::uint64_t> elems = shape_product(cell_shape);
  if (!elems || *elems == 0) return false;
  if (shape_known_ && (cell_shape != cell_shape_ || *elems != cell_elems_)) return false;
  // For example 10 cells of shape [2, 3] with 4-byte elements must bring 10 * 6 * 4 = 240 bytes.
  if (bytes.size() != count * *elems * elem_bytes_) return false;
  if (!shape_known_) {
    cell_shape_ = cell_shape;
    cell_elems_ = *elems;
    shape_known_ = true;
  }
  // A call with no cells succeeds and still fixes the shape of a column that had none.
  if (count == 0) return true;
  // The rows must be free of earlier cells before the run goes in: emplace would leave an existing
  // run at that key as it is, and an overlap would count rows twice. run_cells_ is raised only
  // after erase has taken off what it removed.
  erase(row, row + count);
  run_cells_ += count;
  runs_.emplace(row, std::move(bytes));
  return true;
}

bool BufferedCells::copy_cells(std::uint64_t row, std::uint64_t count, const std::uint8_t* bytes,
                               const std::vector<std::uint32_t>& cell_shape) {
  const std::optional<std::uint64_t> elems = shape_product(cell_shape);
  if (!columnar_ || !elems || *elems == 0) return false;
  const std::uint64_t cb = *elems * elem_bytes_;
  // Long batches and large cells are copied once into a run of their own. With 8-byte cells, 40
  // rows become a run of 320 bytes here, while 10 rows go one by one through put_bytes, where they
  // may extend a neighbouring run.
  if (count >= kRunFrom || cb >= kOwnRunBytes) {
    const auto n = static_cast<std::size_t>(count * cb);
    return put_cells(row, count, RunBytes(std::vector<std::uint8_t>(bytes, bytes + n)), cell_shape);
  }
  // The same checks as in put_cells, made before the first cell is stored, so that a refusal
  // leaves the column as it was.
  if (shape_known_ && (cell_shape != cell_shape_ || *elems != cell_elems_)) return false;
  if (!shape_known_) {
    cell_shape_ = cell_shape;
    cell_elems_ = *elems;
    shape_known_ = true;
  }
  for (std::uint64_t k = 0; k < count; ++k) put_bytes(row + k, bytes + k * cb);
  return true;
}

// Places one cell, trying in turn: overwrite inside a run, extend the run that ends just before
// the row, start a run for a large cell, replace the last scattered cell, turn a consecutive tail
// into a run, and at last append to the scattered cells. The order matters, since a row already in
// a run must not be added to the scattered ones as well.
void BufferedCells::put_bytes(std::uint64_t row, const std::uint8_t* cell) {
  const std::uint64_t cb = cell_bytes();
  // upper_bound gives the first run that starts after the row, so the run before it is the only
  // one that can contain the row or end right at it.
  auto next = runs_.upper_bound(row);
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    const std::uint64_t end = prev->first + run_count(prev->second);
    if (row < end) {
      if (prev->second.shared()) {
        split_shared_run(prev, row, cell);
        return;
      }
      std::memcpy(prev->second.mutable_data() + (row - prev->first) * cb, cell, cb);
      return;
    }
    if (row == end && !prev->second.shared() && cb < kOwnRunBytes && prev->second.size() + cb <= kRunJoinBytes) {
      // Extends the run before it, and joins the run after it when they meet
      // (a run a copy of the column shares is left as it is: joined, its
      // bytes would be copied).
      erase_scattered(row, row + 1);
      prev->second.append(cell, cell + cb);
      ++run_cells_;
      // With runs at rows 10 to 19 and 21 to 30, a put of row 20 extends the first and then takes
      // in the second, leaving one run for 10 to 30. run_cells_ grows by one only, as the cells of
      // the second run were counted already.
      if (next != runs_.end() && next->first == row + 1 && !next->second.shared() &&
          prev->second.size() + next->second.size() <= kRunJoinBytes) {
        prev->second.append(next->second.begin(), next->second.end());
        runs_.erase(next);
      }
      return;
    }
  }
  if (cb >= kOwnRunBytes) {
    // An earlier scattered cell of the same row would otherwise stay behind and be counted beside
    // the run.
    erase_scattered(row, row + 1);
    runs_.emplace(row, RunBytes(std::vector<std::uint8_t>(cell, cell + cb)));
    ++run_cells_;
    return;
  }
  // Putting the same row repeatedly overwrites the last entry, so the unsorted tail does not grow.
  // The order of the rows is untouched, hence sorted_ stays valid.
  if (!scattered_rows_.empty() && scattered_rows_.back() == row) {
    std::memcpy(scattered_bytes_.data() + (scattered_rows_.size() - 1) * cb, cell, cb);
    return;
  }
  const std::size_t n = scattered_rows_.size();
  // True while the scattered rows are fully sorted and the new row lies past the last one. Only
  // then does appending keep everything sorted, and only then does the test below prove the rows
  // consecutive.
  const bool in_order = sorted_ == n && (n == 0 || scattered_rows_.back() < row);
  // In a strictly ascending list, the ends alone prove that there is no gap. With n = 31 scattered
  // rows 100 to 130 and row 131, the entry at index 0 is 100, and 100 + 31 == 131, so all 32 rows
  // are present.
  if (in_order && n + 1 >= kRunFrom && scattered_rows_[n + 1 - kRunFrom] + (kRunFrom - 1) == row) {
    // The last cells and this one are consecutive rows: they become a run,
    // which the next rows extend.
    const std::size_t moved = kRunFrom - 1;
    std::vector<std::uint8_t> bytes(scattered_bytes_.end() - static_cast<std::ptrdiff_t>(moved * cb),
                                    scattered_bytes_.end());
    bytes.insert(bytes.end(), cell, cell + cb);
    scattered_rows_.resize(n - moved);
    scattered_bytes_.resize((n - moved) * cb);
    if (scattered_bytes_.empty() && scattered_bytes_.capacity() >= kOwnRunBytes) {
      give_back(scattered_bytes_);  // its room is not held beside the run
    }
    sorted_ = scattered_rows_.size();
    // All 32 cells count as run cells now: 31 left the scattered list, whose own size makes up the
    // other part of size(), and one is new.
    run_cells_ += kRunFrom;
    auto run = runs_.emplace(row - moved, std::move(bytes)).first;
    auto after = std::next(run);
    if (after != runs_.end() && after->first == row + 1 && !after->second.shared() &&
        run->second.size() + after->second.size() <= kRunJoinBytes) {
      run->second.append(after->second.begin(), after->second.end());
      runs_.erase(after);
    }
    return;
  }
  scattered_rows_.push_back(row);
  scattered_bytes_.insert(scattered_bytes_.end(), cell, cell + cb);
  // An out-of-order row leaves sorted_ where it was. It and everything appended after it form the
  // unsorted tail until normalize is called.
  if (in_order) sorted_ = scattered_rows_.size();
}

// A cell put into a run whose bytes a copy of the column shares (a read
// under way in another thread): the run is split around the cell, its two
// parts still showing the shared bytes, and the cell becomes a run of its
// own, so that the read sees the bytes it began with and no byte of the run
// is copied.  A cell right after an owned run (puts in row order) joins it.
void BufferedCells::split_shared_run(std::map<std::uint64_t, RunBytes>::iterator run, std::uint64_t row,
                                     const std::uint8_t* cell) {
  // run_cells_ is not touched in this method, because the row was already counted in the run being
  // split.
  const std::uint64_t cb = cell_bytes();
  const std::uint64_t first = run->first;
  const std::uint64_t end = first + run_count(run->second);
  const auto at = static_cast<std::size_t>((row - first) * cb);
  std::optional<RunBytes> after;
  // The rear part has to be taken before the run is shortened or erased. For a run of rows 10 to
  // 19 with 8-byte cells and row 14, the cut lies at byte 32: rows 10 to 13 stay, row 14 stands
  // alone, and the rear part from byte 40 starts at row 15.
  if (row + 1 < end) after = run->second.tail(at + static_cast<std::size_t>(cb));
  std::map<std::uint64_t, RunBytes>::iterator before = runs_.end();
  if (row == first) {
    // Only a put at the run's first row can touch an earlier run. After row 14 was split off, a
    // put of row 15 hits the first row of the rear part and is appended to the run that row 14
    // began, so a pass in row order does not leave one run per cell.
    if (run != runs_.begin()) before = std::prev(run);
    runs_.erase(run);
  } else {
    run->second.resize(at);
  }
  if (before != runs_.end() && before->first + run_count(before->second) == row && !before->second.shared()) {
    before->second.append(cell, cell + cb);
  } else {
    runs_.emplace(row, RunBytes(std::vector<std::uint8_t>(cell, cell + cb)));
  }
  if (after) runs_.emplace(row + 1, std::move(*after));
}

// Sorts the unsorted tail of the scattered cells into the sorted part (a
// later put of a row wins).
void BufferedCells::normalize() const {
  // Const, yet it replaces the scattered vectors, so a pointer that find gave into them does not
  // outlive it. The set of rows and their latest cells stay the same.
  const std::size_t n = scattered_rows_.size();
  if (sorted_ == n) return;
  const std::uint64_t cb = cell_bytes();
  // The tail is sorted as indexes, so that cells are copied only once, into the merged vectors.
  // The stable sort keeps puts of one row in the order they were made, on which the choice of the
  // last one depends.
  std::vector<std::size_t> tail(n - sorted_);
  std::iota(tail.begin(), tail.end(), sorted_);
  std::stable_sort(tail.begin(), tail.end(),
                   [&](std::size_t a, std::size_t b) { return scattered_rows_[a] < scattered_rows_[b]; });
  std::vector<std::uint64_t> rows;
  std::vector<std::uint8_t> bytes;
  rows.reserve(n);
  bytes.reserve(n * cb);
  const auto emit = [&](std::size_t idx) {
    rows.push_back(scattered_rows_[idx]);
    const std::uint8_t* src = scattered_bytes_.data() + idx * cb;
    bytes.insert(bytes.end(), src, src + cb);
  };
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < sorted_ || b < tail.size()) {
    // Of equal rows in the tail the last put comes last in the stable order.
    while (b + 1 < tail.size() && scattered_rows_[tail[b + 1]] == scattered_rows_[tail[b]]) ++b;
    // Sorted rows 3, 7 and tail rows 7, 5, 5 merge as follows: 3 comes from the sorted part, the
    // second 5 from the tail, then the sorted 7 is skipped in favour of the 7 in the tail, giving
    // 3, 5, 7.
    if (b >= tail.size() || (a < sorted_ && scattered_rows_[a] < scattered_rows_[tail[b]])) {
      emit(a++);
      continue;
    }
    if (a < sorted_ && scattered_rows_[a] == scattered_rows_[tail[b]]) ++a;  // put again later
    emit(tail[b++]);
  }
  scattered_rows_ = std::move(rows);
  scattered_bytes_ = std::move(bytes);
  sorted_ = scattered_rows_.size();
}

void BufferedCells::erase_scattered(std::uint64_t from, std::uint64_t to) const {
  if (scattered_rows_.empty()) return;
  // The binary searches below need the whole list in order, and an earlier duplicate of an erased
  // row in the tail must go with it.
  normalize();
  const auto first = std::lower_bound(scattered_rows_.begin(), scattered_rows_.end(), from);
  const auto last = std::lower_bound(first, scattered_rows_.end(), to);
  if (first == last) return;
  const std::uint64_t cb = cell_bytes();
  const auto a = static_cast<std::ptrdiff_t>(static_cast<std::uint64_t>(first - scattered_rows_.begin()) * cb);
  const auto b = static_cast<std::ptrdiff_t>(static_cast<std::uint64_t>(last - scattered_rows_.begin()) * cb);
  scattered_bytes_.erase(scattered_bytes_.begin() + a, scattered_bytes_.begin() + b);
  scattered_rows_.erase(first, last);
  // Removing a stretch from a sorted list leaves it sorted, so nothing has to be sorted again.
  sorted_ = scattered_rows_.size();
}

// ---- Texts

namespace {

// Dead bytes of the text block past which it is compacted: more than the
// live ones, and at least this many.
constexpr std::uint64_t kDeadTextBytes = std::uint64_t{1} << 20;

}  // namespace

void BufferedCells::put_text(std::uint64_t row, const std::string& text) {
  const std::size_t n = text_rows_.size();
  if (n > 0 && text_rows_.back() == row) {
    // The same row again: the last entry takes the new text.
    text_dead_ += text_len_.back();
    // The new text is appended below, so it will start at the block's present end. The offset must
    // be taken before that append.
    text_at_.back() = text_bytes_.size();
    text_len_.back() = static_cast<std::uint32_t>(text.size());
  } else {
    // As with scattered cells, an ascending put extends the sorted part, and any other starts or
    // lengthens the unsorted tail.
    const bool in_order = text_sorted_ == n && (n == 0 || text_rows_.back() < row);
    text_rows_.push_back(row);
    text_at_.push_back(text_bytes_.size());
    text_len_.push_back(static_cast<std::uint32_t>(text.size()));
    if (in_order) text_sorted_ = text_rows_.size();
  }
  text_bytes_.append(text);
  // Both conditions must hold: with 3 MiB dead in a block of 5 MiB, 2 MiB are live and the block
  // is compacted; with 3 MiB dead in one of 10 MiB it is not. Thus the copying stays in proportion
  // to the bytes thrown away.
  if (text_dead_ > kDeadTextBytes && text_dead_ > text_bytes_.size() - text_dead_) compact_texts();
}

// Sorts the unsorted tail of the texts into the sorted part (a later put of
// a row wins; the text it replaces becomes dead bytes).
void BufferedCells::normalize_texts() const {
  // The same merge as for scattered cells, but only rows, offsets and lengths are moved. The
  // characters stay where they are in the block, and replaced entries merely add to text_dead_.
  const std::size_t n = text_rows_.size();
  if (text_sorted_ == n) return;
  std::vector<std::size_t> tail(n - text_sorted_);
  std::iota(tail.begin(), tail.end(), text_sorted_);
  std::stable_sort(tail.begin(), tail.end(), [&](std::size_t a, std::size_t b) { return text_rows_[a] < text_rows_[b]; });
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> at;
  std::vector<std::uint32_t> len;
  rows.reserve(n);
  at.reserve(n);
  len.reserve(n);
  const auto emit = [&](std::size_t idx) {
    rows.push_back(text_rows_[idx]);
    at.push_back(text_at_[idx]);
    len.push_back(text_len_[idx]);
  };
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < text_sorted_ || b < tail.size()) {
    while (b + 1 < tail.size() && text_rows_[tail[b + 1]] == text_rows_[tail[b]]) text_dead_ += text_len_[tail[b++]];
    if (b >= tail.size() || (a < text_sorted_ && text_rows_[a] < text_rows_[tail[b]])) {
      emit(a++);
      continue;
    }
    // The sorted entry loses to a later put in the tail: its length is added to the dead bytes and
    // it is passed over without being emitted.
    if (a < text_sorted_ && text_rows_[a] == text_rows_[tail[b]]) text_dead_ += text_len_[a++];
    emit(tail[b++]);
  }
  text_rows_ = std::move(rows);
  text_at_ = std::move(at);
  text_len_ = std::move(len);
  text_sorted_ = text_rows_.size();
}

// Copies the live texts into a new block, in row order.
void BufferedCells::compact_texts() const {
  // Must come first: it drops replaced entries and counts their bytes as dead, which makes the
  // reserved size below the size of the live texts.
  normalize_texts();
  std::string bytes;
  bytes.reserve(text_bytes_.size() - text_dead_);
  for (std::size_t k = 0; k < text_rows_.size(); ++k) {
    // The new offset is noted before appending, while the old one is still needed to read from the
    // old block. Only afterwards is it overwritten.
    const std::uint64_t at = bytes.size();
    bytes.append(text_bytes_, static_cast<std::size_t>(text_at_[k]), text_len_[k]);
    text_at_[k] = at;
  }
  text_bytes_ = std::move(bytes);
  text_dead_ = 0;
}

std::optional<std::size_t> BufferedCells::find_text(std::uint64_t row) const {
  // A short tail is searched as it stands; a longer one is sorted first, after which the loop has
  // nothing to look at and the binary search does all the work.
  if (text_rows_.size() - text_sorted_ > kTailScan) normalize_texts();
  // Backwards, so that the latest put of a row is found before an older one, and the tail before
  // the sorted part, whose entry it may replace.
  for (std::size_t k = text_rows_.size(); k > text_sorted_; --k) {
    if (text_rows_[k - 1] == row) return k - 1;
  }
  const auto prefix_end = text_rows_.begin() + static_cast<std::ptrdiff_t>(text_sorted_);
  const auto at = std::lower_bound(text_rows_.begin(), prefix_end, row);
  if (at == prefix_end || *at != row) return std::nullopt;
  return static_cast<std::size_t>(at - text_rows_.begin());
}

// From now on one value per cell (a value that is not a text).
void BufferedCells::demote_texts() {
  // Leaves each row once and in ascending order, so the hint at the end of the map is right for
  // every insertion.
  normalize_texts();
  std::map<std::uint64_t, std::shared_ptr<const RecordValue>> values;
  for (std::size_t k = 0; k < text_rows_.size(); ++k) {
    values.emplace_hint(values.end(), text_rows_[k], std::make_shared<const RecordValue>(text_value(k)));
  }
  // Cleared only after every text has been copied out of the block, whose memory is then given
  // back. Nothing in these methods sets the flag again, so the column stays with one value per
  // cell.
  text_ = false;
  give_back(text_rows_);
  give_back(text_at_);
  give_back(text_len_);
  give_back(text_bytes_);
  text_sorted_ = 0;
  text_dead_ = 0;
  values_ = std::move(values);
  value_bytes_ = 0;
  for (const auto& [row, value] : values_) value_bytes_ += held_bytes(*value);
}

// Removes the cells of the half-open range from `from` up to but not including `to`, in whichever
// layout is in use. An empty or reversed range does nothing.
void BufferedCells::erase(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  if (text_) {
    normalize_texts();
    const auto first = std::lower_bound(text_rows_.begin(), text_rows_.end(), from);
    const auto last = std::lower_bound(first, text_rows_.end(), to);
    if (first == last) return;
    const auto a = first - text_rows_.begin();
    const auto b = last - text_rows_.begin();
    // The characters stay in the block as dead bytes; only the index entries are removed.
    for (auto k = a; k < b; ++k) text_dead_ += text_len_[static_cast<std::size_t>(k)];
    text_rows_.erase(first, last);
    text_at_.erase(text_at_.begin() + a, text_at_.begin() + b);
    text_len_.erase(text_len_.begin() + a, text_len_.begin() + b);
    text_sorted_ = text_rows_.size();
    // With no entry left, the whole block is dead and can simply be emptied, without a compaction.
    if (text_rows_.empty()) {
      text_bytes_.clear();
      text_dead_ = 0;
    } else if (text_dead_ > kDeadTextBytes && text_dead_ > text_bytes_.size() - text_dead_) {
      compact_texts();
    }
    return;
  }
  if (!columnar_) {
    const auto end = values_.lower_bound(to);
    for (auto at = values_.lower_bound(from); at != end; at = values_.erase(at)) value_bytes_ -= held_bytes(*at->second);
    return;
  }
  erase_scattered(from, to);
  const std::uint64_t cb = cell_bytes();
  // The run that starts at or before `from` may reach into the range, so the walk begins one run
  // earlier; if that run ends before the range, it is stepped over.
  auto it = runs_.upper_bound(from);
  if (it != runs_.begin()) --it;
  while (it != runs_.end() && it->first < to) {
    const std::uint64_t start = it->first;
    const std::uint64_t end = start + run_count(it->second);
    if (end <= from) {
      ++it;
      continue;
    }
    if (end > to) {
      // The part past `to` stays as a run of its own.
      // (Bytes a copy of the column shares are shown, not copied.)
      const auto cut = static_cast<std::size_t>((to - start) * cb);
      RunBytes tail = it->second.shared()
                          ? it->second.tail(cut)
                          : RunBytes(std::vector<std::uint8_t>(it->second.begin() + cut, it->second.end()));
      // Erasing rows 13 and 14 from a run of rows 10 to 19 (from 13, to 15) first puts rows 15 to
      // 19 into a run at 15, then shortens the old one to 10 to 12. Taking the rear part first is
      // necessary, as the shortening or erasing below drops its bytes from this run.
      runs_.emplace(to, std::move(tail));
    }
    const std::uint64_t cut_from = std::max(start, from);
    const std::uint64_t cut_to = std::min(end, to);
    // Only the overlap leaves the count: here min(20, 15) - max(10, 13) = 2 cells. The rear part
    // was never taken off, so adding its run needs no correction.
    run_cells_ -= cut_to - cut_from;
    if (start < from) {
      it->second.resize(static_cast<std::size_t>((from - start) * cb));
      ++it;
    } else {
      it = runs_.erase(it);
    }
  }
}

// Gives a pointer to the cell's bytes, or null when the row has none. It points into the column's
// own storage, so it must be used before the next change or sort of the cells.
const std::uint8_t* BufferedCells::find(std::uint64_t row) const {
  auto next = runs_.upper_bound(row);
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    // A row inside a run has no scattered cell as well, so the search can end here.
    if (row < prev->first + run_count(prev->second)) {
      return prev->second.data() + (row - prev->first) * cell_bytes();
    }
  }
  // A short unsorted tail is searched as it is (its last put of the row
  // wins), so that puts and reads taking turns do not sort every time.
  if (scattered_rows_.size() - sorted_ > kTailScan) normalize();
  for (std::size_t k = scattered_rows_.size(); k > sorted_; --k) {
    if (scattered_rows_[k - 1] == row) return scattered_bytes_.data() + (k - 1) * cell_bytes();
  }
  const auto prefix_end = scattered_rows_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  const auto at = std::lower_bound(scattered_rows_.begin(), prefix_end, row);
  if (at == prefix_end || *at != row) return nullptr;
  return scattered_bytes_.data() + static_cast<std::uint64_t>(at - scattered_rows_.begin()) * cell_bytes();
}

// Gives the cell's bytes for changing in place. Null means either that the row has no columnar
// cell or that its run is shared; writing there would alter what the other holder reads, so such a
// change has to go through a put.
std::uint8_t* BufferedCells::cell_to_change(std::uint64_t row) {
  if (!columnar_) return nullptr;
  auto next = runs_.upper_bound(row);
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    if (row < prev->first + run_count(prev->second)) {
      if (prev->second.shared()) return nullptr;
      return prev->second.mutable_data() + (row - prev->first) * cell_bytes();
    }
  }
  // The scattered bytes are this column's own: a copy copies them.
  normalize();
  const auto at = std::lower_bound(scattered_rows_.begin(), scattered_rows_.end(), row);
  if (at == scattered_rows_.end() || *at != row) return nullptr;
  return scattered_bytes_.data() + static_cast<std::uint64_t>(at - scattered_rows_.begin()) * cell_bytes();
}

bool BufferedCells::contains(std::uint64_t row) const {
  if (text_) return find_text(row).has_value();
  if (!columnar_) return values_.contains(row);
  return find(row) != nullptr;
}

std::optional<RecordValue> BufferedCells::get(std::uint64_t row) const {
  if (text_) {
    const std::optional<std::size_t> k = find_text(row);
    if (!k) return std::nullopt;
    return text_value(*k);
  }
  if (!columnar_) {
    auto it = values_.find(row);
    if (it == values_.end()) return std::nullopt;
    return *it->second;
  }
  const std::uint8_t* cell = find(row);
  if (cell == nullptr) return std::nullopt;
  return value_of(cell);
}

// Calls fn for the texts of the half-open range in row order. On false, fn may already have been
// called for the rows before the first value that is no text, so a caller must be ready to discard
// those. fn must not change the column, whose storage is being walked.
bool BufferedCells::for_each_text(std::uint64_t from, std::uint64_t to,
                                  const std::function<void(std::uint64_t, std::string_view)>& fn) const {
  if (text_) {
    normalize_texts();
    for (auto at = std::lower_bound(text_rows_.begin(), text_rows_.end(), from); at != text_rows_.end() && *at < to;
         ++at) {
      const auto k = static_cast<std::size_t>(at - text_rows_.begin());
      fn(*at, std::string_view(text_bytes_).substr(static_cast<std::size_t>(text_at_[k]), text_len_[k]));
    }
    return true;
  }
  // Fixed-width cells are no texts, so this succeeds only when there are none at all.
  if (columnar_) return empty();
  for (auto at = values_.lower_bound(from); at != values_.end() && at->first < to; ++at) {
    const std::string* text = at->second->as_string();
    if (text == nullptr) return false;
    fn(at->first, *text);
  }
  return true;
}

RecordValue BufferedCells::value_of(const std::uint8_t* cell) const {
  return with_element(kind_, [&](auto t) -> RecordValue {
    using T = decltype(t);
    if (array_) {
      std::vector<T> elems(static_cast<std::size_t>(cell_elems_));
      // Cells are plain bytes in a larger block, so they are copied into properly typed elements
      // and not read through a cast pointer.
      if (cell_elems_ > 0) std::memcpy(elems.data(), cell, static_cast<std::size_t>(cell_bytes()));
      return RecordValue(ArrayValue{cell_shape_, ArrayData(std::move(elems))});
    }
    if constexpr (std::is_same_v<T, BoolElem>) {
      return RecordValue(cell[0] != 0);
    } else {
      T v;
      std::memcpy(&v, cell, sizeof(T));
      return RecordValue(v);
    }
  });
}

// Rebuilds every cell as a value of its own and leaves the columnar layout. The values are made
// while the runs, kind and shape are still in force, because value_of depends on them; only then
// is the storage emptied and the flag changed.
void BufferedCells::demote() {
  std::map<std::uint64_t, std::shared_ptr<const RecordValue>> values;
  for_each_chunk(0, UINT64_MAX, [&](const CellChunk& chunk) {
    for (std::uint64_t k = 0; k < chunk.count; ++k) {
      values.emplace_hint(values.end(), chunk.row + k,
                          std::make_shared<const RecordValue>(value_of(chunk.bytes + k * cell_bytes())));
    }
  });
  runs_.clear();
  run_cells_ = 0;
  scattered_rows_.clear();
  scattered_bytes_.clear();
  sorted_ = 0;
  columnar_ = false;
  values_ = std::move(values);
  // Counted afresh from the new map, since the columnar layouts do not keep this total.
  value_bytes_ = 0;
  for (const auto& [row, value] : values_) value_bytes_ += held_bytes(*value);
}

// Deletes the given rows and moves later cells down to close the gaps. `gone` must be ascending
// and free of duplicates: it is searched by bisection, and a row's shift is the number of entries
// below it.
void BufferedCells::remove_rows(std::span<const std::uint64_t> gone) {
  if (gone.empty()) return;
  // The cells before the first removed row keep their rows: only those from
  // there on are moved, so removing the last rows costs what they hold.
  const std::uint64_t first = gone.front();
  const auto shift_of = [&](std::uint64_t row) {
    // With rows 2 and 5 gone, row 3 moves down by 1 to row 2, and row 7 by 2 to row 5.
    return static_cast<std::uint64_t>(std::lower_bound(gone.begin(), gone.end(), row) - gone.begin());
  };
  const auto removed = [&](std::uint64_t row) { return std::binary_search(gone.begin(), gone.end(), row); };
  if (text_) {
    // Rows keep their order: the texts from `first` on are moved down in
    // place, the removed ones left as dead bytes.
    normalize_texts();
    std::size_t out = static_cast<std::size_t>(
        std::lower_bound(text_rows_.begin(), text_rows_.end(), first) - text_rows_.begin());
    for (std::size_t k = out; k < text_rows_.size(); ++k) {
      const std::uint64_t row = text_rows_[k];
      if (removed(row)) {
        text_dead_ += text_len_[k];
        continue;
      }
      // `out` never runs ahead of `k`, so writing here cannot overwrite an entry that is still to
      // be read.
      text_rows_[out] = row - shift_of(row);
      text_at_[out] = text_at_[k];
      text_len_[out] = text_len_[k];
      ++out;
    }
    text_rows_.resize(out);
    text_at_.resize(out);
    text_len_.resize(out);
    // The shift keeps the remaining rows distinct and ascending, so the whole index counts as
    // sorted.
    text_sorted_ = out;
    if (text_dead_ > kDeadTextBytes && text_dead_ > text_bytes_.size() - text_dead_) compact_texts();
    return;
  }
  if (!columnar_) {
    // The remaining cells are set aside first and put back under their new rows once the old
    // entries from `first` on are gone. Only pointers move; the values are not copied.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const RecordValue>>> moved;
    for (auto it = values_.lower_bound(first); it != values_.end(); it = values_.erase(it)) {
      if (removed(it->first)) {
        value_bytes_ -= held_bytes(*it->second);
      } else {
        moved.emplace_back(it->first - shift_of(it->first), std::move(it->second));
      }
    }
    // Every moved row lies at or past `first`, after the cells that stay.
    for (auto& [row, value] : moved) values_.emplace_hint(values_.end(), row, std::move(value));
    return;
  }
  const std::uint64_t cb = cell_bytes();
  std::vector<std::uint64_t> rows;
  std::vector<std::uint8_t> bytes;
  // Cells are copied out before anything is erased, because the chunks show the column's own
  // storage. With rows 4 and 6 gone, cells 5 and 7 are collected as rows 4 and 5.
  for_each_chunk(first, UINT64_MAX, [&](const CellChunk& chunk) {
    for (std::uint64_t k = 0; k < chunk.count; ++k) {
      const std::uint64_t row = chunk.row + k;
      if (removed(row)) continue;
      rows.push_back(row - shift_of(row));
      bytes.insert(bytes.end(), chunk.bytes + k * cb, chunk.bytes + (k + 1) * cb);
    }
  });
  // Clears the old places, then puts the cells again in ascending order, so that consecutive rows
  // can join into runs as with ordinary puts. A moved row cannot fall below `first`, so the cells
  // before it are not overwritten.
  erase(first, UINT64_MAX);
  for (std::size_t idx = 0; idx < rows.size(); ++idx) put_bytes(rows[idx], bytes.data() + idx * cb);
}

// Empties the cells but keeps the chosen layout and any shape already learned. A column that had
// fallen back to one value per cell stays so, and an array column still expects its earlier shape.
void BufferedCells::clear() {
  value_bytes_ = 0;
  runs_.clear();
  run_cells_ = 0;
  scattered_rows_.clear();
  scattered_bytes_.clear();
  sorted_ = 0;
  values_.clear();
  text_rows_.clear();
  text_at_.clear();
  text_len_.clear();
  text_bytes_.clear();
  text_sorted_ = 0;
  text_dead_ = 0;
}

// ---- Iteration

BufferedCells::Iterator BufferedCells::begin() const {
  Iterator it;
  it.owner_ = this;
  // The iterator walks scattered cells and texts by index and in row order, so both must be sorted
  // before it starts. Changing the column during a walk would upset its positions.
  if (columnar_) normalize();
  if (text_) normalize_texts();
  it.run_ = runs_.begin();
  it.value_ = values_.begin();
  it.settle();
  return it;
}

BufferedCells::Iterator BufferedCells::end() const { return Iterator(); }

void BufferedCells::Iterator::settle() {
  // Null stands for the end: every early return below leaves it so when no cell is left.
  current_ = nullptr;
  const BufferedCells& o = *owner_;
  if (o.text_) {
    // A text column uses the same index that otherwise counts scattered cells.
    if (scattered_ >= o.text_rows_.size()) return;
    row_ = o.text_rows_[scattered_];
    // Texts and columnar cells have no value object to point at, so one is built here and replaced
    // at the next step. Cells held singly are pointed at where they are.
    made_ = o.text_value(scattered_);
    current_ = &made_;
    return;
  }
  if (!o.columnar_) {
    if (value_ == o.values_.end()) return;
    row_ = value_->first;
    current_ = value_->second.get();
    return;
  }
  const bool run_left = run_ != o.runs_.end();
  const bool scattered_left = scattered_ < o.scattered_rows_.size();
  if (!run_left && !scattered_left) return;
  const std::uint8_t* cell = nullptr;
  // Merges two ascending sequences by taking the smaller row. With a run of rows 10 to 12 and
  // scattered rows 5 and 20, the order is 5, 10, 11, 12, 20. No tie can arise, as a row is in one
  // of them only.
  if (run_left && (!scattered_left || run_->first + in_run_ < o.scattered_rows_[scattered_])) {
    row_ = run_->first + in_run_;
    cell = run_->second.data() + in_run_ * o.cell_bytes();
  } else {
    row_ = o.scattered_rows_[scattered_];
    cell = o.scattered_bytes_.data() + scattered_ * o.cell_bytes();
  }
  made_ = o.value_of(cell);
  current_ = &made_;
}

BufferedCells::Iterator& BufferedCells::Iterator::operator++() {
  if (at_end()) return *this;
  const BufferedCells& o = *owner_;
  if (o.text_) {
    ++scattered_;
  } else if (!o.columnar_) {
    ++value_;
  } else if (run_ != o.runs_.end() && run_->first + in_run_ == row_) {
    // The current row came from the run exactly when the run's position gives that row. Past its
    // last cell, the walk goes on to the next run from its first cell.
    if (++in_run_ >= o.run_count(run_->second)) {
      ++run_;
      in_run_ = 0;
    }
  } else {
    ++scattered_;
  }
  settle();
  return *this;
}

void lay_slice(std::uint8_t* cell, std::span<const std::uint64_t> shape, std::span<const std::uint64_t> begin,
               std::span<const std::uint64_t> count, const std::uint8_t* bytes, std::uint64_t elem) {
  // Each stretch is a contiguous piece of the slice: `at` is its byte offset in the cell, `from`
  // its offset in the slice's packed bytes. The cell must have room for the full shape.
  for_each_stretch(shape, begin, count, elem, [&](std::uint64_t at, std::uint64_t from, std::uint64_t length) {
    std::memcpy(cell + at, bytes + from, static_cast<std::size_t>(length));
  });
}

void PendingSlices::add(std::uint64_t row, CellSlice slice) {
  // Creates the row's list on its first slice. The list keeps the order of the puts, which
  // lay_over and stretches need so that later slices win.
  std::vector<CellSlice>& slices = rows_[row];
  // An earlier slice the new one covers whole is written over everywhere:
  // it goes, so that a part written again and again is held once.
  std::erase_if(slices, [&](const CellSlice& old) {
    // Tested axis by axis: an old part covering 2 to 4 on an axis lies within a new one covering 0
    // to 7. A part that sticks out on even one axis is kept whole, with its overlap settled only
    // when the slices are laid.
    for (std::size_t axis = 0; axis < old.begin.size(); ++axis) {
      if (axis >= slice.begin.size() || old.begin[axis] < slice.begin[axis] ||
          old.begin[axis] + old.count[axis] > slice.begin[axis] + slice.count[axis]) {
        return false;
      }
    }
    // The total is adjusted inside the test, which runs once for each old slice, so it stays the
    // sum over the slices held.
    bytes_ -= old.size();
    return true;
  });
  bytes_ += slice.size();
  slices.push_back(std::move(slice));
}

void PendingSlices::lay_over(std::uint64_t row, std::uint8_t* cell, std::span<const std::uint64_t> shape,
                             std::uint64_t elem) const {
  if (const std::vector<CellSlice>* slices = of(row)) {
    // Oldest first, so that where slices overlap the bytes put last remain.
    for (const CellSlice& slice : *slices) lay_slice(cell, shape, slice, elem);
  }
}

std::vector<PendingSlices::Stretch> PendingSlices::stretches(std::uint64_t row, std::span<const std::uint64_t> shape,
                                                             std::uint64_t elem) const {
  // The covered bytes by where they start in the cell; a later slice cuts
  // what it covers out of the earlier ones.
  std::map<std::uint64_t, Stretch> covered;
  // Adds one stretch while keeping the map free of overlaps. An earlier stretch that starts before
  // it is trimmed, then those that start within it are dropped or cut to what lies past its end.
  const auto cover = [&](const Stretch& s) {
    const std::uint64_t end = s.at + s.length;
    auto it = covered.lower_bound(s.at);
    if (it != covered.begin()) {
      auto before = std::prev(it);
      const std::uint64_t before_end = before->second.at + before->second.length;
      if (before_end > s.at) {
        if (before_end > end) {
          // The new stretch lies inside the earlier one: its tail stays.
          const std::uint64_t skip = end - before->second.at;
          // With bytes 0 to 99 covered and a new stretch over 40 to 59, skip is 60: a piece for 60
          // to 99 is added, reading from 60 bytes further on in the old slice, and the old piece
          // is then cut to 0 to 39.
          covered[end] = Stretch{end, before_end - end, before->second.bytes + skip};
        }
        before->second.length = s.at - before->second.at;
      }
    }
    it = covered.lower_bound(s.at);
    // The piece added for the part past `end` has `end` as its key, so it is not visited by this
    // loop.
    while (it != covered.end() && it->first < end) {
      const std::uint64_t it_end = it->second.at + it->second.length;
      if (it_end > end) {
        const std::uint64_t skip = end - it->second.at;
        covered[end] = Stretch{end, it_end - end, it->second.bytes + skip};
      }
      it = covered.erase(it);
    }
    covered[s.at] = s;
  };
  if (const std::vector<CellSlice>* slices = of(row)) {
    for (const CellSlice& slice : *slices) {
      for_each_stretch(shape, slice.begin, slice.count, elem, [&](std::uint64_t at, std::uint64_t from, std::uint64_t length) {
        // The stretches point at the slices' bytes and copy nothing, so they may be used only as
        // long as those slices are held unchanged.
        cover(Stretch{at, length, slice.data() + from});
      });
    }
  }
  std::vector<Stretch> out;
  out.reserve(covered.size());
  for (const auto& entry : covered) {
    const Stretch& s = entry.second;
    if (s.length == 0) continue;
    // Neighbours are joined only if they follow each other both in the cell and in memory. Pieces
    // that touch in the cell but come from different places must stay apart, since one pointer has
    // to serve the whole stretch.
    if (!out.empty() && out.back().at + out.back().length == s.at && out.back().bytes + out.back().length == s.bytes) {
      out.back().length += s.length;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::uint64_t PendingSlices::bytes_of(std::uint64_t row) const {
  std::uint64_t n = 0;
  if (const std::vector<CellSlice>* slices = of(row)) {
    // Adds up whole slices, so bytes covered by several of them count once for each; this is what
    // is held, not how much of the cell is covered.
    for (const CellSlice& slice : *slices) n += slice.size();
  }
  return n;
}

std::vector<std::uint64_t> PendingSlices::rows() const {
  std::vector<std::uint64_t> out;
  out.reserve(rows_.size());
  // The map is ordered, so the rows come out ascending and without duplicates.
  for (const auto& entry : rows_) out.push_back(entry.first);
  return out;
}

void PendingSlices::erase(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  auto first = rows_.lower_bound(from);
  auto last = rows_.lower_bound(to);
  for (auto it = first; it != last; ++it) {
    // The held total must be lowered while the slices still exist, before the map entries go.
    for (const CellSlice& slice : it->second) bytes_ -= slice.size();
  }
  rows_.erase(first, last);
}

// As for the buffered cells, `gone` must be ascending and without duplicates.
void PendingSlices::remove_rows(std::span<const std::uint64_t> gone) {
  if (gone.empty()) return;
  // Rows before the first removed one keep their place.
  std::map<std::uint64_t, std::vector<CellSlice>> moved;
  auto it = rows_.lower_bound(gone.front());
  while (it != rows_.end()) {
    // The iterator is advanced before the node is taken out, since extraction makes a position on
    // that node useless for walking on. Extracted nodes can be given a new key, so the slices are
    // not copied.
    auto node = rows_.extract(it++);
    const std::uint64_t row = node.key();
    if (std::binary_search(gone.begin(), gone.end(), row)) {
      for (const CellSlice& slice : node.mapped()) bytes_ -= slice.size();
      continue;
    }
    node.key() = row - static_cast<std::uint64_t>(std::lower_bound(gone.begin(), gone.end(), row) - gone.begin());
    moved.insert(std::move(node));
  }
  // Rows still in the map lie before the first removed row, and moved ones at or after it, so no
  // keys clash and every node is taken over.
  rows_.merge(moved);
}

bool encodable_element_type(DataType type) {
  // Accepts the boolean, integer, floating and complex types listed; strings and any other type
  // are refused by the default.
  switch (type) {
    case DataType::Bool:
    case DataType::UChar: case DataType::Short: case DataType::UShort: case DataType::Int: case DataType::UInt:
    case DataType::Int64: case DataType::Float: case DataType::Double: case DataType::Complex:
    case DataType::DComplex:
      return true;
    default: return false;
  }
}

}  // namespace qv
