// Grouping by one numeric or text column with one-pass aggregates (see key_groups.h).
//
// Divided into: reading a column a block of rows at a time; the key index
// (a table indexed by the key while the integer keys span a narrow range,
// an open-addressing table of the key's bits otherwise, up to a limit of
// groups); the running sums of one aggregated column; the pass over the
// rows through the key index; the grouping by sorting, past that limit.
#include "taql/eval/key_groups.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "table/raw_fill.h"
#include "taql/eval/block_eval.h"
#include "taql/eval/column_rows.h"
#include "taql/eval/text_index.h"
#include "taql/functions/stats.h"

namespace qv::taql {

namespace {

// Rows per block: the blocks of the key, the group numbers and the values
// stay in the processor's cache while a block is worked on.
constexpr std::uint64_t kBlockRows = 16384;
// A pass over the rows gives the table's pages back every this many
// blocks and at its end: a block of one column touches the pages of every
// column stored beside it, which the pass would otherwise keep resident.
constexpr std::uint64_t kDropBlocks = 16;

// The integer keys are indexed directly while they span at most this many
// values or, on a larger table, as many as there are rows.
constexpr std::uint64_t kMinDenseSpan = std::uint64_t{1} << 16;

bool integer_type(DataType type) {
  switch (type) {
    case DataType::UChar:
    case DataType::Short:
    case DataType::UShort:
    case DataType::Int:
    case DataType::UInt:
    case DataType::Int64: return true;
    default: return false;
  }
}

bool served_type(DataType type) { return integer_type(type) || type == DataType::Float || type == DataType::Double; }

// Calls f with a value of the C++ type that holds one cell of `type` (one
// of served_type's).
template <class F>
void with_cell_type(DataType type, F f) {
  switch (type) {
    case DataType::UChar: f(std::uint8_t{}); break;
    case DataType::Short: f(std::int16_t{}); break;
    case DataType::UShort: f(std::uint16_t{}); break;
    case DataType::Int: f(std::int32_t{}); break;
    case DataType::UInt: f(std::uint32_t{}); break;
    case DataType::Int64: f(std::int64_t{}); break;
    case DataType::Float: f(float{}); break;
    default: f(double{}); break;
  }
}

// out[k] = convert(cell k) for the `count` cells of type T at `cells`.
template <class T, class Out, class Convert>
void convert_cells(const std::uint8_t* cells, std::uint64_t count, Out* out, Convert convert) {
  for (std::uint64_t k = 0; k < count; ++k) {
    T v;
    std::memcpy(&v, cells + k * sizeof(T), sizeof(T));
    out[k] = convert(v);
  }
}

// One column's cells, a block of rows at a time, in native byte order: from
// the statement's cache when a clause read the column whole already, else
// through the raw fill into one reused buffer.
class BlockReader {
 public:
  BlockReader() = default;
  BlockReader(BlockReader&& other) noexcept { *this = std::move(other); }
  BlockReader& operator=(BlockReader&& other) noexcept {
    table_ = other.table_;
    col_ = other.col_;
    type_ = other.type_;
    width_ = other.width_;
    cached_ = other.cached_;
    buffer_ = std::move(other.buffer_);
    blocks_read_ = std::exchange(other.blocks_read_, 0);
    return *this;
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;
  ~BlockReader() {
    if (blocks_read_ != 0) table_->drop_data_file_pages();
  }

  // False when the column is not a numeric scalar the raw fill serves.
  bool open(EvalCtx& ctx, std::uint64_t col) {
    const table::Table& table = ctx.table();
    const ColumnDesc& desc = table.desc().columns[col];
    if (!desc.kind.is_scalar() || !served_type(desc.data_type)) return false;
    const std::optional<std::uint64_t> width = table::raw_element_size(desc.data_type);
    if (!width) return false;
    table_ = &table;
    col_ = col;
    type_ = desc.data_type;
    width_ = *width;
    if (const CachedColumn* cached = ctx.cached_column(col); cached != nullptr && cached->size() == table.nrow()) {
      cached_ = cached->raw_bytes();
      if (cached_.size() == table.nrow() * width_) return true;
      cached_ = {};
    }
    return table.raw_column_supported(col);
  }

  DataType type() const { return type_; }

  // The cells of rows first .. first + count - 1; null when the raw read is
  // refused.  The table's pages are given back every kDropBlocks blocks
  // and at the end: a block of one column touches the pages of every
  // column stored beside it, which a pass over the rows would otherwise
  // keep resident.
  const std::uint8_t* cells(std::uint64_t first, std::uint64_t count) {
    if (!cached_.empty()) return cached_.data() + first * width_;
    buffer_.resize(static_cast<std::size_t>(count * width_));
    if (!raw_copy_rows(*table_, col_, first, count, 1, width_, buffer_)) return nullptr;
    if (++blocks_read_ % kDropBlocks == 0) table_->drop_data_file_pages();
    return buffer_.data();
  }

 private:
  const table::Table* table_ = nullptr;
  std::uint64_t col_ = 0;
  DataType type_ = DataType::Int;
  std::uint64_t width_ = 0;
  std::span<const std::uint8_t> cached_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t blocks_read_ = 0;
};

}  // namespace

KeyIndex::KeyIndex(bool integer_keys, std::uint64_t rows, std::uint64_t hashed_limit)
    : hashed_(!integer_keys), dense_limit_(std::max(kMinDenseSpan, rows)), hashed_limit_(hashed_limit) {
  if (hashed_) rehash(1024);
}

std::uint32_t KeyIndex::group_of_slow(std::uint64_t key) {
  if (!hashed_ && widen(key)) return group_of(key);
  if (slots_.empty()) return over_limit();
  std::size_t slot = static_cast<std::size_t>(mix(key)) & mask_;
  while (true) {
    const std::uint32_t id = slots_[slot];
    if (id == 0) {
      if (groups_ >= hashed_limit_) return over_limit();
      keys_.push_back(key);
      slots_[slot] = ++groups_;
      // Three quarters full: twice the slots.  Linear probing over mixed
      // bits stays short at that load.
      if (4 * std::uint64_t{groups_} > 3 * slots_.size()) rehash(2 * slots_.size());
      return groups_ - 1;
    }
    if (keys_[id - 1] == key) return id - 1;
    slot = (slot + 1) & mask_;
  }
}

std::uint32_t KeyIndex::over_limit() {
  too_many_ = true;
  return 0;
}

std::uint64_t KeyIndex::mix(std::uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return key;
}

void KeyIndex::place(std::uint32_t id) {
  std::size_t slot = static_cast<std::size_t>(mix(keys_[id - 1])) & mask_;
  while (slots_[slot] != 0) slot = (slot + 1) & mask_;
  slots_[slot] = id;
}

void KeyIndex::rehash(std::size_t size) {
  // The keys are held by group: the old slots go before the new are made.
  slots_ = {};
  slots_.assign(size, 0);
  mask_ = size - 1;
  for (std::uint32_t id = 1; id <= groups_; ++id) place(id);
}

bool KeyIndex::widen(std::uint64_t key) {
  const bool empty = dense_.empty();
  const std::uint64_t old_hi = empty ? key : lo_ + (dense_.size() - 1);
  std::uint64_t lo = empty ? key : std::min(lo_, key);
  std::uint64_t hi = std::max(old_hi, key);
  if (hi - lo >= dense_limit_) {
    // Too wide: every key so far moves into the hash table, unless they
    // are more than it takes (the table then stays empty).
    hashed_ = true;
    if (groups_ >= hashed_limit_) {
      dense_ = {};
      return false;
    }
    keys_.resize(groups_);
    for (std::size_t offset = 0; offset < dense_.size(); ++offset) {
      if (dense_[offset] != 0) keys_[dense_[offset] - 1] = lo_ + offset;
    }
    dense_ = {};
    std::size_t size = 1024;
    while (size < 2 * std::size_t{groups_}) size *= 2;
    rehash(size);
    return false;
  }
  // Room to grow on the side that grew (both sides for the first key).
  const std::uint64_t span = hi - lo + 1;
  const std::uint64_t room = std::min(std::max<std::uint64_t>(span, 1024), dense_limit_ - span);
  if (empty || key < lo_) lo -= std::min(room, lo);
  if (empty || key > old_hi) hi += std::min(room, std::numeric_limits<std::uint64_t>::max() - hi);
  std::vector<std::uint32_t> wider(static_cast<std::size_t>(hi - lo + 1), 0);
  if (!empty) std::copy(dense_.begin(), dense_.end(), wider.begin() + static_cast<std::ptrdiff_t>(lo_ - lo));
  dense_ = std::move(wider);
  lo_ = lo;
  return true;
}

namespace {

// The running sums of one aggregated column, per group, only those the
// calls ask for.  A real column keeps them as UnorderedStat does: the sum
// in row order and the least and greatest value in IEEE total order.  An
// integer column keeps the parts of an IntegerStat the calls read (the sum,
// exact whatever the order of the rows, in 64 bits where no sum of the
// rows taken can pass them; the least and greatest value; the largest
// magnitude, which a mean asks for); the count is the group's size.
struct ColumnSums {
  std::uint64_t column = 0;
  bool integer = false;
  bool min_max = false;     // MIN or MAX asked (a real's MIN reads its MAX too)
  bool mins = false;        // integers: MIN asked
  bool maxes = false;       // integers: MAX asked
  bool sums = false;        // integers: SUM, AVG or MEAN asked
  bool magnitude = false;   // integers: AVG or MEAN asked
  bool wide_sums = false;   // integers: sums in 128 bits
  BlockReader reader;
  std::vector<double> sum;         // reals
  std::vector<std::uint64_t> lo;   // reals, min_max: total_order_key of the least value
  std::vector<std::uint64_t> hi;   // reals, min_max: total_order_key of the greatest value
  std::vector<std::int64_t> narrow_sum;  // integers, sums and not wide_sums
  std::vector<__int128> wide_sum;        // integers, sums and wide_sums
  std::vector<std::int64_t> least;       // integers, mins
  std::vector<std::int64_t> greatest;    // integers, maxes
  std::vector<std::uint64_t> max_abs;    // integers, magnitude

  // Asks for the statistic `stat` (MIN, MAX, SUM, AVG or MEAN).
  void ask(std::string_view stat) {
    mins = mins || stat == "MIN";
    maxes = maxes || stat == "MAX";
    min_max = mins || maxes;
    sums = sums || stat == "SUM" || stat == "AVG" || stat == "MEAN";
    magnitude = magnitude || stat == "AVG" || stat == "MEAN";
  }

  void grow(std::size_t groups) {
    if (integer) {
      if (sums && wide_sums) wide_sum.resize(groups, 0);
      if (sums && !wide_sums) narrow_sum.resize(groups, 0);
      if (mins) least.resize(groups, std::numeric_limits<std::int64_t>::max());
      if (maxes) greatest.resize(groups, std::numeric_limits<std::int64_t>::min());
      if (magnitude) max_abs.resize(groups, 0);
      return;
    }
    sum.resize(groups, -0.0);
    if (min_max) {
      lo.resize(groups, std::numeric_limits<std::uint64_t>::max());
      hi.resize(groups, 0);
    }
  }

  template <bool kMinMax>
  void add_reals(const std::uint32_t* groups, const double* xs, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t g = groups[k];
      const double x = xs[k];
      sum[g] += x;
      if constexpr (kMinMax) {
        const std::uint64_t key = total_order_key(x);
        lo[g] = std::min(lo[g], key);
        hi[g] = std::max(hi[g], key);
      }
    }
  }

  void add(const std::uint32_t* groups, const double* xs, std::size_t n) {
    if (min_max) return add_reals<true>(groups, xs, n);
    add_reals<false>(groups, xs, n);
  }

  void add(const std::uint32_t* groups, const std::int64_t* xs, std::size_t n) {
    if (sums && wide_sums) {
      for (std::size_t k = 0; k < n; ++k) wide_sum[groups[k]] += xs[k];
    } else if (sums) {
      for (std::size_t k = 0; k < n; ++k) narrow_sum[groups[k]] += xs[k];
    }
    if (mins) {
      for (std::size_t k = 0; k < n; ++k) least[groups[k]] = std::min(least[groups[k]], xs[k]);
    }
    if (maxes) {
      for (std::size_t k = 0; k < n; ++k) greatest[groups[k]] = std::max(greatest[groups[k]], xs[k]);
    }
    if (magnitude) {
      for (std::size_t k = 0; k < n; ++k) max_abs[groups[k]] = std::max(max_abs[groups[k]], unsigned_abs(xs[k]));
    }
  }

  // The statistic `stat` of `group` (of `count` rows); none where the
  // general path must answer (see IntegerStat::result).
  std::optional<TqValue> result(std::size_t group, std::uint64_t count, std::string_view stat) const {
    if (integer) {
      IntegerStat s;
      s.count = count;
      if (sums) s.sum = wide_sums ? wide_sum[group] : narrow_sum[group];
      if (mins) s.min = least[group];
      if (maxes) s.max = greatest[group];
      if (magnitude) s.max_abs = max_abs[group];
      return s.result(stat);
    }
    UnorderedStat s;
    s.count = count;
    s.sum = sum[group];
    if (min_max) {
      s.min = total_order_value(lo[group]);
      s.max = total_order_value(hi[group]);
    }
    return s.result(stat);
  }
};

// The rows taken, a block at a time: f(first, count, offsets) over blocks
// of every row (`offsets` empty), or, with a list, over the listed rows
// within kBlockRows of the block's first row (first + offsets[k]).  False
// as soon as f gives false.
template <class F>
bool for_each_block(std::uint64_t nrow, GroupRows rows, F f) {
  if (!rows.list) {
    for (std::uint64_t first = 0; first < nrow; first += kBlockRows) {
      if (!f(first, std::min(kBlockRows, nrow - first), std::span<const std::uint32_t>{})) return false;
    }
    return true;
  }
  const std::span<const std::uint64_t> list = *rows.list;
  std::vector<std::uint32_t> offsets;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::uint64_t first = list[at];
    offsets.clear();
    while (at < list.size() && list[at] - first < kBlockRows) offsets.push_back(static_cast<std::uint32_t>(list[at++] - first));
    if (!f(first, std::uint64_t{offsets.back()} + 1, std::span<const std::uint32_t>(offsets))) return false;
  }
  return true;
}

// Adds blocks of rows to the running sums of the aggregated columns, each
// row taken to the group given for it.
class BlockSums {
 public:
  explicit BlockSums(std::vector<ColumnSums>& sums) : sums_(sums) {}

  // Adds rows first .. first + count - 1, or, with `offsets`, the rows
  // first + offsets[k], row k to group ids[k] (of `groups` so far); false
  // when a raw read is refused.
  bool add(std::uint64_t first, std::uint64_t count, std::span<const std::uint32_t> offsets,
           std::span<const std::uint32_t> ids, std::size_t groups) {
    for (ColumnSums& s : sums_) {
      s.grow(groups);
      const std::uint8_t* cells = s.reader.cells(first, count);
      if (cells == nullptr) return false;
      if (s.integer) {
        add_cells(s, cells, count, offsets, ids, integers_);
      } else {
        add_cells(s, cells, count, offsets, ids, values_);
      }
    }
    return true;
  }

 private:
  // Adds a block's cells of one column to its sums, as integers or as
  // doubles (`values` says which).
  template <class T>
  void add_cells(ColumnSums& s, const std::uint8_t* cells, std::uint64_t count, std::span<const std::uint32_t> offsets,
                 std::span<const std::uint32_t> ids, std::vector<T>& values) {
    values.resize(static_cast<std::size_t>(count));
    with_cell_type(s.reader.type(), [&](auto cell) {
      convert_cells<decltype(cell)>(cells, count, values.data(), [](auto v) { return static_cast<T>(v); });
    });
    if (!offsets.empty()) {
      for (std::size_t k = 0; k < ids.size(); ++k) values[k] = values[offsets[k]];
    }
    s.add(ids.data(), values.data(), ids.size());
  }

  std::vector<ColumnSums>& sums_;
  std::vector<double> values_;          // the block's values of one real column
  std::vector<std::int64_t> integers_;  // the block's values of one integer column
};

// The key of a numeric column: each row's number as its key bits in a
// KeyIndex.
class NumberKey {
 public:
  NumberKey(BlockReader& reader, std::uint64_t rows, std::uint64_t hashed_limit)
      : reader_(reader), index_(integer_type(reader_.type()), rows, hashed_limit) {}

  // Reads the keys of rows first .. first + count - 1 (`offsets`, when not
  // empty, name the rows taken); false when a raw read is refused.
  bool read(std::uint64_t first, std::uint64_t count, std::span<const std::uint32_t>) {
    const std::uint8_t* key_cells = reader_.cells(first, count);
    if (key_cells == nullptr) return false;
    keys_.resize(static_cast<std::size_t>(count));
    with_cell_type(reader_.type(), [&](auto cell) {
      convert_cells<decltype(cell)>(key_cells, count, keys_.data(), [](auto v) { return key_bits(v); });
    });
    return true;
  }

  // The group of the k-th row taken, the block's row `at`.
  std::uint32_t group(std::size_t, std::size_t at) { return index_.group_of(keys_[at]); }

  // Whether the groups given passed the index's limit (KeyIndex::too_many).
  bool too_many() const { return index_.too_many(); }

 private:
  BlockReader& reader_;
  KeyIndex index_;
  std::vector<std::uint64_t> keys_;  // the block's keys
};

// The rows of a block that are taken (for_each_block's `first`, `count`
// and `offsets`), into `rows`.
void rows_taken(std::uint64_t first, std::uint64_t count, std::span<const std::uint32_t> offsets,
                std::vector<std::uint64_t>& rows) {
  rows.clear();
  if (offsets.empty()) {
    for (std::uint64_t k = 0; k < count; ++k) rows.push_back(first + k);
  } else {
    for (const std::uint32_t at : offsets) rows.push_back(first + at);
  }
}

// The key of a String scalar column: each row's text, read a block of the
// rows taken at a time (EvalCtx::typed_cells), in a TextIndex.
class TextKey {
 public:
  TextKey(EvalCtx& ctx, std::string name) : ctx_(ctx), name_(std::move(name)) {}

  bool read(std::uint64_t first, std::uint64_t count, std::span<const std::uint32_t> offsets) {
    rows_taken(first, count, offsets, rows_);
    std::optional<TypedCells> cells = ctx_.typed_cells(name_, rows_);
    if (!cells || cells->type != DataType::String || !cells->shape.empty() || cells->count != rows_.size()) {
      return false;
    }
    texts_ = std::move(cells->texts);
    return true;
  }

  std::uint32_t group(std::size_t k, std::size_t) { return index_.number_of(texts_.at(k)).first; }

  bool too_many() const { return false; }

 private:
  EvalCtx& ctx_;
  std::string name_;
  TextIndex index_;
  std::vector<std::uint64_t> rows_;  // the block's rows taken
  TextBlocks texts_;                 // their texts
};

// The key of an expression over the row (`s % 100`, `ANTENNA1 * 1000 +
// ANTENNA2`): its values at a block of the rows taken at a time, decided by
// the block evaluation (item_cells), as numbers in a KeyIndex of the kind
// the first block gives (integers or reals).  Fails, and the general
// grouping takes the statement, when the block evaluation cannot decide a
// block or a block gives the other kind.
class ExprKey {
 public:
  ExprKey(EvalCtx& ctx, const Expr& expr, std::uint64_t rows, std::uint64_t hashed_limit)
      : ctx_(ctx), expr_(expr), rows_taken_(rows), hashed_limit_(hashed_limit) {}

  bool read(std::uint64_t first, std::uint64_t count, std::span<const std::uint32_t> offsets) {
    rows_taken(first, count, offsets, rows_);
    std::optional<TypedCells> cells = item_cells(ctx_, expr_, rows_);
    if (++blocks_read_ % kDropBlocks == 0) ctx_.table().drop_data_file_pages();
    if (!cells || !cells->shape.empty() || cells->count != rows_.size() || cells->cell_bytes != 8) return false;
    const bool integers = cells->type == DataType::Int64;
    if (!integers && cells->type != DataType::Double) return false;
    if (!index_) index_.emplace(integers, rows_taken_, hashed_limit_);
    if (integers != integers_.value_or(integers)) return false;
    integers_ = integers;
    keys_.resize(rows_.size());
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      if (integers) {
        std::int64_t v = 0;
        std::memcpy(&v, cells->bytes.data() + k * 8, 8);
        keys_[k] = key_bits(v);
      } else {
        double v = 0;
        std::memcpy(&v, cells->bytes.data() + k * 8, 8);
        keys_[k] = key_bits(v);
      }
    }
    return true;
  }

  // The group of the k-th row taken.
  std::uint32_t group(std::size_t k, std::size_t) { return index_->group_of(keys_[k]); }

  bool too_many() const { return index_ && index_->too_many(); }

 private:
  EvalCtx& ctx_;
  const Expr& expr_;
  std::uint64_t rows_taken_;
  std::uint64_t hashed_limit_;
  std::optional<KeyIndex> index_;
  std::optional<bool> integers_;
  std::uint64_t blocks_read_ = 0;
  std::vector<std::uint64_t> rows_;  // the block's rows taken
  std::vector<std::uint64_t> keys_;  // their keys
};

// The pass over the rows, a block at a time, grouped by `Key` (NumberKey
// or TextKey).
template <class Key>
class Grouping {
 public:
  Grouping(Key key, std::vector<ColumnSums>& sums) : key_(std::move(key)), sums_(sums) {}

  // Adds rows first .. first + count - 1, or, with `offsets`, the rows
  // first + offsets[k]; false when a raw read is refused or the key's
  // index passed its most groups (too_many).
  bool add_block(std::uint64_t first, std::uint64_t count, std::span<const std::uint32_t> offsets) {
    if (!key_.read(first, count, offsets)) return false;
    const std::size_t n = offsets.empty() ? static_cast<std::size_t>(count) : offsets.size();
    ids_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = offsets.empty() ? k : offsets[k];
      const std::uint32_t g = key_.group(k, at);
      if (g == groups_.sizes.size()) {
        groups_.first_rows.push_back(static_cast<std::uint32_t>(first + at));
        groups_.sizes.push_back(0);
      }
      ++groups_.sizes[g];
      ids_[k] = g;
    }
    if (key_.too_many()) return false;
    return sums_.add(first, count, offsets, ids_, groups_.sizes.size());
  }

  bool too_many() const { return key_.too_many(); }
  KeyGroups& groups() { return groups_; }

 private:
  Key key_;
  BlockSums sums_;
  KeyGroups groups_;
  std::vector<std::uint32_t> ids_;  // the group of each row of the block taken
};

// Grouping by sorting, for numeric keys of more groups than the KeyIndex
// takes.  Each row taken becomes an entry of its key and its place among
// the rows taken; the entries are sorted by key in place (a radix sort on
// the key's bytes), and each run of equal keys is a group whose first row
// is the least place in the run.  A bitmap of the first rows numbers the
// groups in the order of their first rows, as the KeyIndex does.  Where
// aggregates need each row's group, the entries are relabelled with it
// and put back in row order in place.  Keys of at most 32 bits share 8
// bytes with the place; wider keys take 16 bytes.  No other list per row.
struct PackedEntries {
  using Entry = std::uint64_t;
  static constexpr int kKeyBits = 32;
  static Entry make(std::uint64_t key, std::uint32_t at) { return key << 32 | at; }
  static std::uint64_t key(Entry e) { return e >> 32; }
  static std::uint32_t at(Entry e) { return static_cast<std::uint32_t>(e); }
  // After relabel: the place, then the group.
  static Entry relabel(Entry e, std::uint32_t group) { return std::uint64_t{at(e)} << 32 | group; }
  static std::uint32_t relabelled_at(Entry e) { return static_cast<std::uint32_t>(e >> 32); }
  static std::uint32_t group(Entry e) { return static_cast<std::uint32_t>(e); }
};

struct WideEntry {
  std::uint64_t key;
  std::uint32_t at;
  std::uint32_t group;
};

struct WideEntries {
  using Entry = WideEntry;
  static constexpr int kKeyBits = 64;
  static Entry make(std::uint64_t key, std::uint32_t at) { return {key, at, 0}; }
  static std::uint64_t key(const Entry& e) { return e.key; }
  static std::uint32_t at(const Entry& e) { return e.at; }
  static Entry relabel(Entry e, std::uint32_t group) {
    e.group = group;
    return e;
  }
  static std::uint32_t relabelled_at(const Entry& e) { return e.at; }
  static std::uint32_t group(const Entry& e) { return e.group; }
};

// Relabelled entries (see PackedEntries::relabel) ordered by their place.
template <class Entries>
struct ByPlace {
  using Entry = typename Entries::Entry;
  static std::uint64_t key(const Entry& e) { return Entries::relabelled_at(e); }
};

// The key of a cell of at most 32 bits as 32 bits of the same equality as
// key_bits: the integer's bits, the float's bits with every NaN one.
template <class T>
std::uint64_t narrow_key(T v) {
  std::uint32_t bits = 0;
  if constexpr (std::is_same_v<T, float>) {
    bits = std::bit_cast<std::uint32_t>(v != v ? std::numeric_limits<float>::quiet_NaN() : v);
  } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
    bits = static_cast<std::uint32_t>(v);
  }
  return bits;
}

// Buckets this small are sorted by comparison.
constexpr std::size_t kSmallSort = 256;

// Sorts entries by key in place: the byte of the key at `shift` puts each
// entry in its bucket (an in-place distribution), then each bucket is
// sorted by the bytes below.
template <class Entries>
void sort_by_key(typename Entries::Entry* a, std::size_t n, int shift) {
  using Entry = typename Entries::Entry;
  if (n < kSmallSort) {
    std::sort(a, a + n, [](const Entry& x, const Entry& y) { return Entries::key(x) < Entries::key(y); });
    return;
  }
  const auto digit = [shift](const Entry& e) { return static_cast<std::size_t>(Entries::key(e) >> shift) & 255; };
  std::array<std::size_t, 257> start{};
  for (std::size_t i = 0; i < n; ++i) ++start[digit(a[i]) + 1];
  for (std::size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
  std::array<std::size_t, 256> next{};
  std::copy(start.begin(), start.end() - 1, next.begin());
  for (std::size_t b = 0; b < 256; ++b) {
    while (next[b] < start[b + 1]) {
      Entry e = a[next[b]];
      std::size_t d = digit(e);
      while (d != b) {
        std::swap(e, a[next[d]++]);
        d = digit(e);
      }
      a[next[b]++] = e;
    }
  }
  if (shift == 0) return;
  for (std::size_t b = 0; b < 256; ++b) sort_by_key<Entries>(a + start[b], start[b + 1] - start[b], shift - 8);
}

// Calls f(begin, end, first) for every run of equal keys of the sorted
// entries, `first` the least place in the run.
template <class Entries, class F>
void for_each_run(std::span<const typename Entries::Entry> entries, F f) {
  for (std::size_t a = 0; a < entries.size();) {
    const std::uint64_t key = Entries::key(entries[a]);
    std::uint32_t first = Entries::at(entries[a]);
    std::size_t b = a + 1;
    for (; b < entries.size() && Entries::key(entries[b]) == key; ++b) first = std::min(first, Entries::at(entries[b]));
    f(a, b, first);
    a = b;
  }
}

// The groups of the sorted path (see PackedEntries), with each row's group
// summed into `sums`; false when a raw read is refused.
template <class Entries>
bool sorted_groups(BlockReader& key, std::uint64_t nrow, GroupRows rows, std::uint64_t taken,
                   std::vector<ColumnSums>& column_sums, KeyGroups& out) {
  using Entry = typename Entries::Entry;
  std::vector<Entry> entries;
  reserve_or_say(entries, taken);
  std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t hi = 0;
  const bool read = for_each_block(nrow, rows, [&](std::uint64_t first, std::uint64_t count,
                                                   std::span<const std::uint32_t> offsets) {
    const std::uint8_t* cells = key.cells(first, count);
    if (cells == nullptr) return false;
    with_cell_type(key.type(), [&](auto cell) {
      using T = decltype(cell);
      const auto add = [&](std::uint64_t k) {
        T v;
        std::memcpy(&v, cells + k * sizeof(T), sizeof(T));
        const std::uint64_t bits = Entries::kKeyBits == 32 ? narrow_key(v) : key_bits(v);
        lo = std::min(lo, bits);
        hi = std::max(hi, bits);
        entries.push_back(Entries::make(bits, static_cast<std::uint32_t>(entries.size())));
      };
      if (offsets.empty()) {
        for (std::uint64_t k = 0; k < count; ++k) add(k);
      } else {
        for (const std::uint32_t k : offsets) add(k);
      }
    });
    return true;
  });
  if (!read) return false;
  const std::size_t n = entries.size();
  if (n != 0 && lo != hi) sort_by_key<Entries>(entries.data(), n, static_cast<int>(std::bit_width(lo ^ hi) - 1) / 8 * 8);

  // The first rows as a bitmap over the places, and the set bits before
  // each word of it: the groups numbered in the order of their first rows.
  std::vector<std::uint64_t> firsts((n + 63) / 64, 0);
  for_each_run<Entries>(entries, [&](std::size_t, std::size_t, std::uint32_t first) {
    firsts[first / 64] |= std::uint64_t{1} << (first % 64);
  });
  std::vector<std::uint32_t> before(firsts.size(), 0);
  std::uint32_t groups = 0;
  for (std::size_t w = 0; w < firsts.size(); ++w) {
    before[w] = groups;
    groups += static_cast<std::uint32_t>(std::popcount(firsts[w]));
  }
  reserve_or_say(out.first_rows, groups);
  for (std::size_t w = 0; w < firsts.size(); ++w) {
    for (std::uint64_t bits = firsts[w]; bits != 0; bits &= bits - 1) {
      const std::uint64_t at = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
      out.first_rows.push_back(static_cast<std::uint32_t>(rows.list ? (*rows.list)[at] : at));
    }
  }
  out.sizes.assign(groups, 0);
  const bool relabel = !column_sums.empty();
  for_each_run<Entries>(entries, [&](std::size_t a, std::size_t b, std::uint32_t first) {
    const std::uint64_t mask = (std::uint64_t{1} << (first % 64)) - 1;
    const std::uint32_t g = before[first / 64] + static_cast<std::uint32_t>(std::popcount(firsts[first / 64] & mask));
    out.sizes[g] = static_cast<std::uint32_t>(b - a);
    if (relabel) {
      for (std::size_t k = a; k < b; ++k) entries[k] = Entries::relabel(entries[k], g);
    }
  });
  firsts = {};
  before = {};
  if (!relabel) return true;

  // The entries back in row order (sorted by place the same way, which
  // keeps the moves within the processor's cache where a direct placement
  // would miss it at every entry), then the rows' groups a block at a time
  // into the sums.
  if (n > 1) sort_by_key<ByPlace<Entries>>(entries.data(), n, static_cast<int>(std::bit_width(n - 1) - 1) / 8 * 8);
  BlockSums sums(column_sums);
  std::vector<std::uint32_t> ids;
  std::size_t done = 0;
  return for_each_block(nrow, rows, [&](std::uint64_t first, std::uint64_t count,
                                        std::span<const std::uint32_t> offsets) {
    const std::size_t block = offsets.empty() ? static_cast<std::size_t>(count) : offsets.size();
    ids.resize(block);
    for (std::size_t k = 0; k < block; ++k) ids[k] = Entries::group(entries[done + k]);
    done += block;
    return sums.add(first, count, offsets, ids, groups);
  });
}

}  // namespace

bool one_pass_aggregate(std::string_view upper) {
  return upper == "GMIN" || upper == "GMAX" || upper == "GSUM" || upper == "GAVG" || upper == "GMEAN";
}

namespace {

// The running sums of the columns `calls` aggregate (one per column), and
// for each call the index of its column's sums; false when a column is
// not one the raw fill serves.
bool open_sums(EvalCtx& ctx, std::span<const OnePassCall> calls, std::uint64_t taken, std::vector<ColumnSums>& sums,
               std::vector<std::size_t>& sums_of_call) {
  sums.clear();
  sums_of_call.clear();
  for (const OnePassCall& call : calls) {
    auto same = std::find_if(sums.begin(), sums.end(), [&](const ColumnSums& s) { return s.column == call.column; });
    if (same == sums.end()) {
      ColumnSums s;
      s.column = call.column;
      if (!s.reader.open(ctx, call.column)) return false;
      s.integer = integer_type(s.reader.type());
      // Values of at most 32 bits over fewer than 2^31 rows sum within 64 bits.
      s.wide_sums = *table::raw_element_size(s.reader.type()) > 4 || taken >= (std::uint64_t{1} << 31);
      sums.push_back(std::move(s));
      same = sums.end() - 1;
    }
    same->ask(call.stat);
    sums_of_call.push_back(static_cast<std::size_t>(same - sums.begin()));
  }
  return true;
}

// The value of every call for every group of `out`; false where the
// general path must answer, and where a call's values are not all Int or
// all Float.
bool finish_aggregates(std::span<const OnePassCall> calls, const std::vector<ColumnSums>& sums,
                       const std::vector<std::size_t>& sums_of_call, KeyGroups& out) {
  out.aggregates.reserve(calls.size());
  for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
    const ColumnSums& s = sums[sums_of_call[call_idx]];
    GroupValues values;
    values.cells.resize(out.sizes.size() * 8);
    for (std::size_t g = 0; g < out.sizes.size(); ++g) {
      std::optional<TqValue> v = s.result(g, out.sizes[g], calls[call_idx].stat);
      if (!v) return false;
      const std::int64_t* i = v->get_if<std::int64_t>();
      const double* d = v->get_if<double>();
      if (g == 0) values.integers = i != nullptr;
      if (values.integers ? i == nullptr : d == nullptr) return false;
      std::memcpy(values.cells.data() + g * 8, values.integers ? static_cast<const void*>(i) : d, 8);
    }
    out.aggregates.push_back(std::move(values));
  }
  return true;
}

// The groups of `key` by one pass through a KeyIndex or a TextIndex; none
// when a read is refused, and, with `too_many`, when the KeyIndex held its
// most groups.
template <class Key>
std::optional<KeyGroups> group_by_index(EvalCtx& ctx, Key key, std::span<const OnePassCall> calls, GroupRows rows,
                                        bool* too_many) {
  const std::uint64_t taken = rows.list ? rows.list->size() : ctx.table().nrow();
  std::vector<ColumnSums> sums;
  std::vector<std::size_t> sums_of_call;
  if (!open_sums(ctx, calls, taken, sums, sums_of_call)) return std::nullopt;
  Grouping<Key> grouping(std::move(key), sums);
  const bool read = for_each_block(ctx.table().nrow(), rows, [&](std::uint64_t first, std::uint64_t count,
                                                                 std::span<const std::uint32_t> offsets) {
    return grouping.add_block(first, count, offsets);
  });
  if (too_many != nullptr) *too_many = grouping.too_many();
  if (!read) return std::nullopt;
  KeyGroups& out = grouping.groups();
  if (!finish_aggregates(calls, sums, sums_of_call, out)) return std::nullopt;
  return std::move(out);
}

// The groups of a numeric key: through a KeyIndex while the groups are
// few or the integer keys narrow (the fastest), else by sorting, which
// holds 8 bytes a row for keys of up to 32 bits (16 for wider keys) where
// the hash table would hold some 30 bytes a group.
std::optional<KeyGroups> group_by_number(EvalCtx& ctx, BlockReader& key, std::span<const OnePassCall> calls,
                                         GroupRows rows, std::uint64_t taken) {
  const std::uint64_t width = *table::raw_element_size(key.type());
  // The hash table of this many groups holds well under the keys' bytes.
  const std::uint64_t hashed_limit = std::max<std::uint64_t>(65536, taken * width / 64);
  bool too_many = false;
  std::optional<KeyGroups> found = group_by_index(ctx, NumberKey(key, taken, hashed_limit), calls, rows, &too_many);
  if (!too_many) return found;
  found.reset();
  std::vector<ColumnSums> sums;
  std::vector<std::size_t> sums_of_call;
  if (!open_sums(ctx, calls, taken, sums, sums_of_call)) return std::nullopt;
  KeyGroups out;
  const std::uint64_t nrow = ctx.table().nrow();
  const bool done = width <= 4 ? sorted_groups<PackedEntries>(key, nrow, rows, taken, sums, out)
                               : sorted_groups<WideEntries>(key, nrow, rows, taken, sums, out);
  if (!done || !finish_aggregates(calls, sums, sums_of_call, out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<KeyGroups> group_by_key_expr(EvalCtx& ctx, const Expr& key, std::span<const OnePassCall> calls,
                                           GroupRows rows) {
  const std::uint64_t nrow = ctx.table().nrow();
  const std::uint64_t taken = rows.list ? rows.list->size() : nrow;
  if (nrow >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Held to as many groups as a table of them takes well under the keys'
  // bytes; past it, the general grouping.
  const std::uint64_t hashed_limit = std::max<std::uint64_t>(65536, taken / 8);
  bool too_many = false;
  std::optional<KeyGroups> found = group_by_index(ctx, ExprKey(ctx, key, taken, hashed_limit), calls, rows, &too_many);
  ctx.table().drop_data_file_pages();
  if (too_many) return std::nullopt;
  return found;
}

std::optional<KeyGroups> group_by_key_column(EvalCtx& ctx, std::uint64_t key_column,
                                             std::span<const OnePassCall> calls, GroupRows rows) {
  const std::uint64_t nrow = ctx.table().nrow();
  const std::uint64_t taken = rows.list ? rows.list->size() : nrow;
  // Row numbers, sizes and group numbers are 32-bit.
  if (nrow >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const ColumnDesc& desc = ctx.table().desc().columns[key_column];
  if (desc.kind.is_scalar() && desc.data_type == DataType::String) {
    // Read by name: the name must find this column (the later of two of one name).
    if (ctx.column_index(desc.name) != key_column) return std::nullopt;
    return group_by_index(ctx, TextKey(ctx, desc.name), calls, rows, nullptr);
  }
  BlockReader key;
  if (!key.open(ctx, key_column)) return std::nullopt;
  return group_by_number(ctx, key, calls, rows, taken);
}

}  // namespace qv::taql
