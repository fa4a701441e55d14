// What a writer buffers for one column until a flush, and what it hands a
// storage manager to patch in place: the written cells of each column the
// manager stores, and what the patch came to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tabledesc/tabledesc.h"
#include "types/value.h"

namespace qv {

/// One stretch of consecutive buffered rows of a columnar BufferedCells:
/// `count` cells from `row`, their elements at `bytes` (cell_bytes() each, in
/// the host's byte order; Bool one byte 0 or 1 per element).
struct CellChunk {
  std::uint64_t row = 0;
  std::uint64_t count = 0;
  const std::uint8_t* bytes = nullptr;
};

/// The bytes of one run of columnar cells: owned, or lent by a caller that
/// keeps them alive and unchanged for as long as the cells are held (a
/// writer that puts and flushes in one call, so that a large array is
/// written from where it lies instead of from a copy).  Any change to a
/// lent run makes it its own first.
///
/// Owned bytes are reference-counted: a copy of a run (a copy of its
/// column, which a read made beside a writer keeps) shares them, and a run
/// whose bytes another copy shares is never changed where it lies: a
/// change to it makes its bytes its own first (BufferedCells changes a cell
/// of such a run by splitting the run around the cell instead, so that a
/// large run is never copied for one cell).  A run may show a part of its
/// bytes (a run split, or cut at either end).
class RunBytes {
 public:
  RunBytes(std::vector<std::uint8_t> owned)  // NOLINT(google-explicit-constructor)
      : owned_(std::make_shared<std::vector<std::uint8_t>>(std::move(owned))), size_(owned_->size()) {}
  static RunBytes lent(std::span<const std::uint8_t> bytes) {
    RunBytes run{std::vector<std::uint8_t>{}};
    run.owned_.reset();
    run.lent_ = bytes;
    run.size_ = bytes.size();
    return run;
  }
  const std::uint8_t* data() const { return (owned_ ? owned_->data() : lent_.data()) + from_; }
  /// The bytes to change in place; made the run's own first when lent or shared.
  std::uint8_t* mutable_data() {
    own();
    return owned_->data() + from_;
  }
  std::size_t size() const { return size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  /// Whether the bytes may be read by another holder (a copy of the run) or
  /// are lent: a change must not go where they lie.
  bool shared() const { return !owned_ || owned_.use_count() > 1; }
  void append(const std::uint8_t* first, const std::uint8_t* last) {
    own();
    owned_->resize(from_ + size_);  // bytes past the run's part are no one's
    owned_->insert(owned_->end(), first, last);
    size_ = owned_->size() - from_;
  }
  /// Cuts the run to its first `n` bytes, or grows it to `n` (zeros).  A cut
  /// changes no byte, so a shared run is only cut, not copied.
  void resize(std::size_t n) {
    if (n <= size_ && shared()) {
      size_ = n;
      return;
    }
    own();
    owned_->resize(from_ + n);
    size_ = n;
  }
  /// The run's bytes from byte `offset` on, sharing them (no copy).
  RunBytes tail(std::size_t offset) const {
    RunBytes rest = *this;
    rest.from_ += offset;
    rest.size_ -= offset;
    return rest;
  }

 private:
  void own() {
    if (owned_ && owned_.use_count() == 1) {
      // The last holder: whatever another copy read of these bytes it read
      // before it let them go.
      std::atomic_thread_fence(std::memory_order_acquire);
      return;
    }
    owned_ = std::make_shared<std::vector<std::uint8_t>>(data(), data() + size_);
    lent_ = {};
    from_ = 0;
  }
  std::shared_ptr<std::vector<std::uint8_t>> owned_;  // null when lent
  std::span<const std::uint8_t> lent_;
  std::size_t from_ = 0;  // the run's part of the bytes
  std::size_t size_ = 0;
};

/// Columnar cells of one column kept outside the writer (see
/// ColumnEdits::beneath), read a stretch of rows at a time, best asked of
/// ascending rows.
class CellLayer {
 public:
  virtual ~CellLayer() = default;
  /// Bytes of one cell, in the host's order.
  virtual std::uint64_t cell_bytes() const = 0;
  /// Calls fn(first, count) for each stretch of consecutive rows in
  /// [from, to) that hold a cell, ascending and disjoint.
  virtual std::error_code for_each_run(std::uint64_t from, std::uint64_t to,
                                       const std::function<void(std::uint64_t, std::uint64_t)>& fn) const = 0;
  /// Lays the cells of rows [first, first + count) over `out` (cell_bytes()
  /// a row); rows without one are left as they are.
  virtual std::error_code lay(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const = 0;
};

/// The buffered cells of one column, by row.
///
/// Columns of fixed-width elements (Bool, the integers, the floats, the
/// complex types; scalars and arrays whose cells share one shape) are held
/// columnar: runs of consecutive rows whose elements lie contiguously in the
/// column's own element type, plus a sorted list of scattered cells (a row
/// number and the cell's elements each), so that a range put is one copy and
/// no cell has a heap node of its own.  A scalar String column holds its
/// texts' bytes one after the other in one block, with a row, a place and a
/// length per text (each text costs its bytes and 20 more).  Other columns
/// (Record, String arrays, arrays of changing shape) keep one value per
/// cell.
///
/// Not thread-safe, even for reading: lookups may sort the scattered cells,
/// until settle() has sorted them; then reads change nothing until the next
/// change.  A copy shares the runs' bytes (RunBytes) and the per-cell
/// values, so copying a large column copies none of its cells but texts.
class BufferedCells {
 public:
  /// Per-cell values.
  BufferedCells() = default;
  /// Columnar when `column` holds fixed-width elements.
  explicit BufferedCells(const ColumnDesc& column);

  bool columnar() const { return columnar_; }
  /// Whether the cells are texts held one after another (a String scalar
  /// column none of whose cells was too long for it).
  bool holds_texts() const { return text_; }
  /// What the per-cell values take (their elements and what each value
  /// holds beside them); 0 for columnar cells and held texts.
  std::uint64_t held_value_bytes() const { return columnar_ || text_ ? 0 : value_bytes_; }
  /// What the held texts take: their bytes (dead ones among them) and their
  /// rows, places and lengths; 0 unless holds_texts().
  std::uint64_t held_text_bytes() const {
    return text_ ? text_bytes_.size() + text_rows_.size() * (sizeof(std::uint64_t) * 2 + sizeof(std::uint32_t)) : 0;
  }
  bool empty() const {
    if (text_) return text_rows_.empty();
    return columnar_ ? runs_.empty() && scattered_rows_.empty() : values_.empty();
  }
  /// The number of buffered cells.
  std::uint64_t size() const;

  /// Puts a cell already converted to the column's type, replacing one of
  /// the same row.  A columnar column given a cell it cannot hold in its
  /// layout (another shape) keeps per-cell values from then on.
  void put(std::uint64_t row, RecordValue value);
  /// Columnar only: puts `count` cells from `row` whose elements are `bytes`
  /// (count * cell elements of the column's element type, host byte order)
  /// and whose shape (C order; empty for a scalar) is `cell_shape`.  False,
  /// with nothing changed, when the column is not columnar or holds cells of
  /// another shape.  Lent bytes (RunBytes::lent) are held as they lie.
  bool put_cells(std::uint64_t row, std::uint64_t count, RunBytes bytes,
                 const std::vector<std::uint32_t>& cell_shape);
  /// Columnar only: put_cells of a copy of `bytes`, a stretch of 32 cells
  /// or more (or of a large cell) as a run of its own, a shorter one cell by
  /// cell as single cells are put.  False, nothing changed, as put_cells.
  bool copy_cells(std::uint64_t row, std::uint64_t count, const std::uint8_t* bytes,
                  const std::vector<std::uint32_t>& cell_shape);
  bool contains(std::uint64_t row) const;
  /// Columnar only: the bytes of row `row`'s buffered cell, to change where
  /// they lie; null when no cell of the row is buffered or its bytes are a
  /// copy's too (or lent), so that the caller puts the changed cell anew.
  std::uint8_t* cell_to_change(std::uint64_t row);
  /// The cell of `row`, when one is buffered.
  std::optional<RecordValue> get(std::uint64_t row) const;
  /// Calls fn(row, text) for each buffered cell of rows [from, to) in
  /// ascending order, its text seen where it lies (valid until the next
  /// change); false, having called fn for none or some of them, where a
  /// cell there is not a text.
  bool for_each_text(std::uint64_t from, std::uint64_t to,
                     const std::function<void(std::uint64_t, std::string_view)>& fn) const;
  /// Removes the cells of rows [from, to).
  void erase(std::uint64_t from, std::uint64_t to);
  /// Removes the cells of the rows in `gone` (ascending, distinct) and moves
  /// every later cell down by the number of removed rows before it.
  void remove_rows(std::span<const std::uint64_t> gone);
  void clear();
  /// Sorts what lookups would sort, so that reads change nothing from now
  /// until the next change and may run in several threads at once.
  void settle() const {
    if (columnar_) normalize();
    if (text_) normalize_texts();
  }

  // ---- Columnar layout
  ArrayData::Kind kind() const { return kind_; }
  /// Bytes of one element / of one cell.
  std::uint64_t elem_bytes() const { return elem_bytes_; }
  std::uint64_t cell_bytes() const { return elem_bytes_ * cell_elems_; }
  std::uint64_t cell_elems() const { return cell_elems_; }
  /// The cells' shape in C order (empty for a scalar column).
  const std::vector<std::uint32_t>& cell_shape() const { return cell_shape_; }
  /// Columnar only: calls fn(CellChunk) for every stretch of consecutive
  /// buffered rows within [from, to), ascending.
  template <class F>
  void for_each_chunk(std::uint64_t from, std::uint64_t to, F&& fn) const;
  /// The value of one columnar cell from its element bytes.
  RecordValue value_of(const std::uint8_t* cell) const;

  /// The buffered cells in ascending row order as (row, value pointer)
  /// pairs; a columnar cell's value is made for the step that shows it and
  /// lives until the iterator moves on.
  class Iterator;
  Iterator begin() const;
  Iterator end() const;

 private:
  void normalize() const;
  void demote();
  bool layout_fits(const RecordValue& value) const;
  void put_bytes(std::uint64_t row, const std::uint8_t* cell);
  void split_shared_run(std::map<std::uint64_t, RunBytes>::iterator run, std::uint64_t row,
                        const std::uint8_t* cell);
  void erase_scattered(std::uint64_t from, std::uint64_t to) const;
  const std::uint8_t* find(std::uint64_t row) const;
  std::uint64_t run_count(const RunBytes& bytes) const {
    return cell_bytes() == 0 ? 0 : bytes.size() / cell_bytes();
  }
  // Texts.
  void put_text(std::uint64_t row, const std::string& text);
  void normalize_texts() const;
  void compact_texts() const;
  void demote_texts();
  std::optional<std::size_t> find_text(std::uint64_t row) const;
  RecordValue text_value(std::size_t k) const {
    return RecordValue(text_bytes_.substr(static_cast<std::size_t>(text_at_[k]), text_len_[k]));
  }

  bool columnar_ = false;
  bool array_ = false;
  bool shape_known_ = false;
  ArrayData::Kind kind_ = ArrayData::Double;
  std::uint64_t elem_bytes_ = 0;
  std::uint64_t cell_elems_ = 1;
  std::vector<std::uint32_t> cell_shape_;
  // Columnar: runs by first row (never overlapping), and the scattered
  // cells: rows with their elements in one list, whose unsorted tail is
  // sorted in when needed (a later put of a row wins).  No row is in both.
  std::map<std::uint64_t, RunBytes> runs_;
  std::uint64_t run_cells_ = 0;
  mutable std::vector<std::uint64_t> scattered_rows_;
  mutable std::vector<std::uint8_t> scattered_bytes_;
  mutable std::size_t sorted_ = 0;  // the leading scattered cells in order, each row once
  // Per-cell values, each shared by the copies of the column (a value is
  // replaced by a put, never changed).
  std::map<std::uint64_t, std::shared_ptr<const RecordValue>> values_;
  std::uint64_t value_bytes_ = 0;  // what values_ holds, by held_bytes()
  // Texts: per text its row, where its bytes start in text_bytes_ and their
  // length; an unsorted tail sorted in when needed (a later put of a row
  // wins), as for the scattered cells.  Bytes of texts put again or erased
  // are dead until the block is compacted.
  bool text_ = false;
  mutable std::vector<std::uint64_t> text_rows_;
  mutable std::vector<std::uint64_t> text_at_;
  mutable std::vector<std::uint32_t> text_len_;
  mutable std::string text_bytes_;
  mutable std::size_t text_sorted_ = 0;
  mutable std::uint64_t text_dead_ = 0;

  friend class Iterator;
};

class BufferedCells::Iterator {
 public:
  using value_type = std::pair<std::uint64_t, const RecordValue*>;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::input_iterator_tag;

  Iterator() = default;
  // A made value lives in the iterator itself: a copy points at its own.
  Iterator(const Iterator& o) { *this = o; }
  Iterator& operator=(const Iterator& o) {
    if (this == &o) return *this;
    owner_ = o.owner_;
    run_ = o.run_;
    in_run_ = o.in_run_;
    scattered_ = o.scattered_;
    value_ = o.value_;
    row_ = o.row_;
    made_ = o.made_;
    current_ = o.current_ == &o.made_ ? &made_ : o.current_;
    return *this;
  }
  value_type operator*() const { return {row_, current_}; }
  Iterator& operator++();
  bool operator==(const Iterator& o) const { return at_end() == o.at_end() && (at_end() || row_ == o.row_); }

 private:
  friend class BufferedCells;
  bool at_end() const { return owner_ == nullptr || current_ == nullptr; }
  void settle();

  const BufferedCells* owner_ = nullptr;
  std::map<std::uint64_t, RunBytes>::const_iterator run_;
  std::uint64_t in_run_ = 0;
  std::size_t scattered_ = 0;
  std::map<std::uint64_t, std::shared_ptr<const RecordValue>>::const_iterator value_;
  std::uint64_t row_ = 0;
  RecordValue made_;
  const RecordValue* current_ = nullptr;
};

template <class F>
void BufferedCells::for_each_chunk(std::uint64_t from, std::uint64_t to, F&& fn) const {
  if (!columnar_ || from >= to) return;
  normalize();
  const std::uint64_t cb = cell_bytes();
  auto run = runs_.upper_bound(from);
  if (run != runs_.begin()) {
    auto prev = std::prev(run);
    if (prev->first + run_count(prev->second) > from) run = prev;
  }
  std::size_t s = static_cast<std::size_t>(
      std::lower_bound(scattered_rows_.begin(), scattered_rows_.end(), from) - scattered_rows_.begin());
  const std::size_t ns = scattered_rows_.size();
  while (true) {
    const bool run_left = run != runs_.end() && run->first < to;
    const bool scattered_left = s < ns && scattered_rows_[s] < to;
    if (!run_left && !scattered_left) break;
    if (run_left && (!scattered_left || run->first < scattered_rows_[s])) {
      const std::uint64_t first = std::max(run->first, from);
      const std::uint64_t last = std::min(run->first + run_count(run->second), to);
      if (last > first) fn(CellChunk{first, last - first, run->second.data() + (first - run->first) * cb});
      ++run;
      continue;
    }
    // Consecutive scattered rows, up to the next run, form one chunk.
    const std::uint64_t limit = run_left ? run->first : to;
    std::size_t e = s + 1;
    while (e < ns && scattered_rows_[e] == scattered_rows_[e - 1] + 1 && scattered_rows_[e] < limit) ++e;
    fn(CellChunk{scattered_rows_[s], e - s, scattered_bytes_.data() + s * cb});
    s = e;
  }
}

/// One rectangular part of a fixed-shape cell, as written: per cell axis
/// (C order, the stored order of the cell's elements read backwards) the
/// first position and the number of positions, and the part's elements in
/// C order over `count`, in the column's element type and host byte order,
/// as the caller's converted element list, taken over whole so that a large
/// part is not held twice while it is stored.
struct CellSlice {
  std::vector<std::uint64_t> begin;
  std::vector<std::uint64_t> count;
  ArrayData elements;  // fixed-width numbers, never texts

  /// The elements' bytes, and how many bytes they are.
  const std::uint8_t* data() const {
    return std::visit([](const auto& elems) { return reinterpret_cast<const std::uint8_t*>(elems.data()); },
                      static_cast<const ArrayDataVariant&>(elements));
  }
  std::uint64_t size() const {
    return std::visit(
        [](const auto& elems) -> std::uint64_t {
          using Elem = typename std::decay_t<decltype(elems)>::value_type;
          // Texts are never a slice's elements: their bytes are not the cell's.
          if constexpr (std::is_same_v<Elem, std::string>) {
            return 0;
          } else {
            return elems.size() * sizeof(Elem);
          }
        },
        static_cast<const ArrayDataVariant&>(elements));
  }
};

/// Calls fn(cell_offset, slice_offset, length) (bytes) for every stretch of
/// a cell of `shape` (C order, `elem` bytes an element) that the part at
/// `begin` of `count` positions per axis covers, ascending: trailing axes
/// the part covers whole join their neighbour's stretch, so that a plane of
/// a cube is one stretch.  The part lies inside the cell.
template <class F>
void for_each_stretch(std::span<const std::uint64_t> shape, std::span<const std::uint64_t> begin,
                      std::span<const std::uint64_t> count, std::uint64_t elem, F&& fn) {
  const std::size_t axes = shape.size();
  if (axes == 0) return;
  for (std::uint64_t n : count) {
    if (n == 0) return;
  }
  // The stretch: the last axis and every axis before it while the axes
  // after it are whole.
  std::size_t inner = axes - 1;
  std::uint64_t run = count[inner];
  while (inner > 0 && count[inner] == shape[inner]) {
    --inner;
    run *= count[inner];
  }
  std::vector<std::uint64_t> index(axes, 0);  // the stretch's place in the part; axes from `inner` stay 0
  const std::uint64_t length = run * elem;
  for (std::uint64_t from = 0;; from += length) {
    std::uint64_t pos = 0;
    for (std::size_t axis = 0; axis < axes; ++axis) pos = pos * shape[axis] + begin[axis] + index[axis];
    fn(pos * elem, from, length);
    std::size_t axis = inner;
    while (axis-- > 0) {
      if (++index[axis] < count[axis]) break;
      index[axis] = 0;
    }
    if (axis == static_cast<std::size_t>(-1)) return;
  }
}

/// Lays the part at `begin` of `count` positions per axis, whose elements
/// are `bytes` (C order over `count`), over `cell` (a whole cell of `shape`,
/// C order, `elem` bytes an element) where it lies.
void lay_slice(std::uint8_t* cell, std::span<const std::uint64_t> shape, std::span<const std::uint64_t> begin,
               std::span<const std::uint64_t> count, const std::uint8_t* bytes, std::uint64_t elem);
inline void lay_slice(std::uint8_t* cell, std::span<const std::uint64_t> shape, const CellSlice& slice,
                      std::uint64_t elem) {
  lay_slice(cell, shape, slice.begin, slice.count, slice.data(), elem);
}

/// The slices written into cells of one fixed-shape column of fixed-width
/// elements that are not held whole: per row, its slices in the order they
/// were written (a later one wins where they overlap).  A whole cell is
/// the stored cell with the row's slices laid over it in that order
/// (lay_over).
class PendingSlices {
 public:
  bool empty() const { return rows_.empty(); }
  bool contains(std::uint64_t row) const { return rows_.count(row) != 0; }
  /// The slices of `row` in the order written; null when it has none.
  const std::vector<CellSlice>* of(std::uint64_t row) const {
    auto it = rows_.find(row);
    return it == rows_.end() ? nullptr : &it->second;
  }
  /// Appends a slice written into row `row`'s cell after its earlier ones,
  /// dropping those it covers whole.
  void add(std::uint64_t row, CellSlice slice);
  /// One stretch of a row's cell that its slices cover: `length` bytes at
  /// byte `at` of the cell, whose bytes lie at `bytes` (in a slice).
  struct Stretch {
    std::uint64_t at = 0;
    std::uint64_t length = 0;
    const std::uint8_t* bytes = nullptr;
  };
  /// What row `row`'s slices leave in a cell of `shape` (C order, `elem`
  /// bytes an element): the stretches they cover, ascending and apart, each
  /// byte from the last slice written over it; neighbouring stretches whose
  /// bytes lie one after the other join.
  std::vector<Stretch> stretches(std::uint64_t row, std::span<const std::uint64_t> shape, std::uint64_t elem) const;
  /// Lays row `row`'s slices over `cell`, in the order written.
  void lay_over(std::uint64_t row, std::uint8_t* cell, std::span<const std::uint64_t> shape,
                std::uint64_t elem) const;
  /// The rows with slices, ascending.
  std::vector<std::uint64_t> rows() const;
  /// Whether a row of [from, to) has slices.
  bool any_in(std::uint64_t from, std::uint64_t to) const {
    auto it = rows_.lower_bound(from);
    return it != rows_.end() && it->first < to;
  }
  /// Bytes of row `row`'s slices' elements held.
  std::uint64_t bytes_of(std::uint64_t row) const;
  /// Bytes of the slices' elements held.
  std::uint64_t bytes() const { return bytes_; }
  /// Removes the slices of rows [from, to).
  void erase(std::uint64_t from, std::uint64_t to);
  /// Removes the slices of the rows in `gone` (ascending, distinct) and
  /// moves every later row down by the number of removed rows before it.
  void remove_rows(std::span<const std::uint64_t> gone);
  void clear() {
    rows_.clear();
    bytes_ = 0;
  }

 private:
  std::map<std::uint64_t, std::vector<CellSlice>> rows_;
  std::uint64_t bytes_ = 0;
};

/// The written cells of one column, ascending by row.  The cells belong to
/// the writer and outlive the patch.
struct ColumnEdits {
  /// A view of a column's written cells: iterates (row, value pointer) pairs.
  struct Cells {
    const BufferedCells* cells = nullptr;
    bool empty() const { return cells == nullptr || cells->empty(); }
    std::uint64_t size() const { return cells == nullptr ? 0 : cells->size(); }
    BufferedCells::Iterator begin() const { return cells == nullptr ? BufferedCells::Iterator() : cells->begin(); }
    BufferedCells::Iterator end() const { return BufferedCells::Iterator(); }
  };

  const ColumnDesc* column = nullptr;
  Cells cells;
  /// Rows whose cell is their stored cell with these slices laid over it
  /// (none of them among `cells`): given only to a manager whose patch
  /// writes the bytes they cover (StorageManagerOps::patches_slices), which
  /// writes them all or answers Rebuild having written nothing.
  const PendingSlices* slices = nullptr;
  /// Cells of the column kept outside the writer for this flush (staged in
  /// a file), which `cells` lie over: given only to a manager whose patch
  /// reads them (StorageManagerOps::patch_takes_beneath).
  const CellLayer* beneath = nullptr;
};

/// What an in-place patch of one data manager came to.
enum class PatchOutcome : std::uint8_t {
  Patched,  // every written cell is in the files
  Rebuild,  // nothing written; the manager's files must be rebuilt
};

/// The cells of one column given already encoded (see EncodedColumns): the
/// bytes, and for an array column without a fixed shape the one shape all
/// its cells have (C order; empty for every other column).
struct EncodedCells : std::vector<std::uint8_t> {
  EncodedCells() = default;
  EncodedCells(std::vector<std::uint8_t> bytes, std::vector<std::uint32_t> cell_shape = {})
      : std::vector<std::uint8_t>(std::move(bytes)), shape(std::move(cell_shape)) {}
  std::vector<std::uint32_t> shape;
};

/// Cells given already encoded, per column of a description: none (the
/// column's cells are values) or, for a scalar column of fixed-width numbers
/// or an array column of them (ssm::takes_encoded_cells), every row's cell
/// as the buckets hold it: the column's own element type, little-endian,
/// one after the other (an array cell's elements in stored order; Bool
/// elements a byte each, 0 or 1, which the builder packs).  The cells of an
/// array column have its fixed shape, or else the shape given with them.
using EncodedColumns = std::vector<std::optional<EncodedCells>>;

/// Whether cells of elements of `type` travel as EncodedColumns and
/// StreamedColumns lay them out: Bool, UChar, Short, UShort, Int, UInt,
/// Int64, Float, Double, Complex and DComplex (the fixed-width numbers).
bool encodable_element_type(DataType type);

/// Cells made on request instead of held, as EncodedColumns lays them out:
/// fills `out` with the cells of rows [first, first + count), count cells'
/// bytes.  A builder asks for the rows in ascending order, a stretch at a
/// time, so that no column is held whole.  A failure is an error code (the
/// maker of the cells keeps its own account of it).
using CellFill = std::function<std::error_code(std::uint64_t first, std::uint64_t count, std::uint8_t* out)>;

/// Cells made on request as values, for a column whose cells are not all
/// the same bytes long (String scalars, arrays without a fixed shape): a
/// CellFill holding one (value_fill) makes no bytes; the StandardStMan
/// builder asks it for the values of rows [first, first + count), appended
/// to `out`, in ascending stretches, and may ask for every row twice (once
/// to lay the files out, once as they are written), getting the same cells.
struct ValueFill {
  std::function<std::error_code(std::uint64_t first, std::uint64_t count, std::vector<RecordValue>& out)> make;
  /// For a column of String scalars, optionally: the same rows' texts as
  /// views, appended to `out`, valid until the next call.  A builder takes
  /// these rather than values where it has them, so that no text is copied
  /// into a value of its own, and only the texts it must copy are read.
  std::function<std::error_code(std::uint64_t first, std::uint64_t count, std::vector<std::string_view>& out)> texts;
  std::error_code operator()(std::uint64_t, std::uint64_t, std::uint8_t*) const {
    return std::make_error_code(std::errc::not_supported);
  }
};

/// The ValueFill a CellFill holds, or null.
inline const ValueFill* value_fill(const CellFill& fill) { return fill.target<ValueFill>(); }

/// Cells made on request, as a CellFill does, for an array column without a
/// fixed shape whose cells are all of one shape: `shape` in the
/// description's order (as a fixed shape is given), `rows` the rows that
/// hold a cell as ascending, disjoint runs [first, end); the other rows are
/// left without one.  The fill is asked only for rows inside one run.  The
/// tiled builder takes such a fill (tsm::build_tsm_data) as it takes one of
/// a fixed-shape column, its cells one after the other as a list of the
/// same cells would give them.
struct ShapedFill {
  CellFill cells;
  std::vector<std::int64_t> shape;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  std::error_code operator()(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    return cells(first, count, out);
  }
};

/// The ShapedFill a CellFill holds, or null.
inline const ShapedFill* shaped_fill(const CellFill& fill) { return fill.target<ShapedFill>(); }

/// Cells made on request, as a CellFill does, whose maker can also make a
/// part of one cell: bytes [from, from + length) of row `row`'s cell, laid
/// out as the whole cell would be (both on element boundaries).  A builder
/// asks for a cell larger than it holds at a time in such parts, so that a
/// column of very large cells beside the ones it rewrites is never held a
/// whole cell at a time.
struct PartedFill {
  CellFill cells;
  std::function<std::error_code(std::uint64_t row, std::uint64_t from, std::uint64_t length, std::uint8_t* out)> part;
  std::error_code operator()(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    return cells(first, count, out);
  }
};

/// The PartedFill a CellFill holds, or null.
inline const PartedFill* parted_fill(const CellFill& fill) { return fill.target<PartedFill>(); }

/// Per column of a description: no fill (empty), or the fill of every one
/// of its rows' cells, for a column EncodedColumns could give encoded (or,
/// as a ValueFill, for any column of a StandardStMan manager).
using StreamedColumns = std::vector<CellFill>;

}  // namespace qv
