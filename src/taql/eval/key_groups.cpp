// Grouping by one numeric or text column with one-pass aggregates (see key_groups.h).
//
// Divided into: reading a column a block of rows at a time; the key index
// (a table indexed by the key while the integer keys span a narrow range,
// an open-addressing table of the key's bits otherwise, up to a limit of
// groups); the running sums of one aggregated column; the pass over the
// rows through the key index; the grouping by ranges of keys, past that
// limit.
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

#include "datafile/chunk_list.h"
#include "table/raw_fill.h"
#include "taql/eval/block_eval.h"
#include "taql/eval/column_rows.h"
#include "taql/eval/text_index.h"
#include "taql/functions/stats.h"
#include "util/give_back.h"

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
// ... and, for a key column, at most this many: a larger table, looked up
// at random, misses the processor's cache at every row, where grouping by
// ranges of keys does not.
constexpr std::uint64_t kMaxDenseSpan = std::uint64_t{1} << 22;
// The most groups a KeyIndex of a numeric key column takes before the
// grouping goes by ranges of keys, for the same reason.
constexpr std::uint64_t kMaxIndexedGroups = std::uint64_t{1} << 20;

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

KeyIndex::KeyIndex(bool integer_keys, std::uint64_t rows, std::uint64_t hashed_limit, std::uint64_t dense_limit)
    : hashed_(!integer_keys),
      dense_limit_(std::max(kMinDenseSpan, std::min(rows, dense_limit))),
      hashed_limit_(hashed_limit) {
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
  give_back(slots_);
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
      give_back(dense_);
      return false;
    }
    keys_.resize(groups_);
    for (std::size_t offset = 0; offset < dense_.size(); ++offset) {
      if (dense_[offset] != 0) keys_[dense_[offset] - 1] = lo_ + offset;
    }
    give_back(dense_);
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

// A running value of 8 bytes (an Int64 or a Double) per group, held as the
// bytes of a result column's cells in native order, so that the finished
// values are given over to the result without a copy of every group.
template <class T>
class GroupCells {
  static_assert(sizeof(T) == 8);

 public:
  std::size_t size() const { return bytes_.size() / 8; }
  // The values, for a loop that runs over many of them.
  T* values() { return reinterpret_cast<T*>(bytes_.data()); }
  T operator[](std::size_t group) const {
    T v;
    std::memcpy(&v, bytes_.data() + group * 8, 8);
    return v;
  }
  // Grows to `groups` values, the new ones `fill`.
  void resize(std::size_t groups, T fill) {
    const std::size_t old = size();
    if (groups <= old) return;
    bytes_.resize(groups * 8);
    for (std::size_t g = old; g < groups; ++g) std::memcpy(bytes_.data() + g * 8, &fill, 8);
  }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  // The cells, given over.
  std::vector<std::uint8_t> take() { return std::exchange(bytes_, {}); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The running sums of one aggregated column, per group, only those the
// calls ask for.  A real column keeps them as UnorderedStat does: the sum
// in row order and the least and greatest value in IEEE total order.  An
// integer column keeps the parts of an IntegerStat the calls read (the sum,
// exact whatever the order of the rows, in 64 bits where no sum of the
// rows taken can pass them; the least and greatest value; the bits of the
// largest magnitude, which a mean asks for); the count is the group's size.
struct ColumnSums {
  std::uint64_t column = 0;
  bool integer = false;
  bool mins = false;        // MIN asked
  bool maxes = false;       // MAX asked
  bool sums = false;        // SUM, AVG or MEAN asked
  bool magnitude = false;   // integers: AVG or MEAN asked
  bool wide_sums = false;   // integers: sums in 128 bits
  BlockReader reader;
  // The running values no result cell is made of directly lie in chunks,
  // given back as the statistics made from them are made a stretch of
  // groups at a time; each starts at zero.
  GroupCells<double> sum;                      // reals
  datafile::ChunkList<std::uint64_t> lo;       // reals, mins: the greatest min_answer_key
  datafile::ChunkList<std::uint64_t> hi;       // reals, maxes: the greatest max_answer_key
  GroupCells<std::int64_t> narrow_sum;         // integers, sums and not wide_sums
  datafile::ChunkList<__int128> wide_sum;      // integers, sums and wide_sums
  GroupCells<std::int64_t> least;              // integers, mins
  GroupCells<std::int64_t> greatest;           // integers, maxes
  // integers, magnitude: the bits of the largest magnitude, which bound it
  // closely enough for a mean's test of exactness in a byte a group
  datafile::ChunkList<std::uint8_t> magnitude_bits;

  // Asks for the statistic `stat` (MIN, MAX, SUM, AVG or MEAN).
  void ask(std::string_view stat) {
    mins = mins || stat == "MIN";
    maxes = maxes || stat == "MAX";
    sums = sums || stat == "SUM" || stat == "AVG" || stat == "MEAN";
    magnitude = magnitude || stat == "AVG" || stat == "MEAN";
  }

  void grow(std::size_t groups) {
    if (integer) {
      if (sums && wide_sums) wide_sum.resize(groups);
      if (sums && !wide_sums) narrow_sum.resize(groups, 0);
      if (mins) least.resize(groups, std::numeric_limits<std::int64_t>::max());
      if (maxes) greatest.resize(groups, std::numeric_limits<std::int64_t>::min());
      if (magnitude) magnitude_bits.resize(groups);
      return;
    }
    if (sums) sum.resize(groups, -0.0);
    if (mins) lo.resize(groups);
    if (maxes) hi.resize(groups);
  }

  template <bool kSums, bool kMins, bool kMaxes>
  void add_reals(const std::uint32_t* groups, const double* xs, std::size_t n) {
    double* sums_of = sum.values();
    const auto least_of = lo.places();
    const auto greatest_of = hi.places();
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t g = groups[k];
      const double x = xs[k];
      if constexpr (kSums) sums_of[g] += x;
      if constexpr (kMins) least_of[g] = std::max(least_of[g], min_answer_key(x));
      if constexpr (kMaxes) greatest_of[g] = std::max(greatest_of[g], max_answer_key(x));
    }
  }

  void add(const std::uint32_t* groups, const double* xs, std::size_t n) {
    switch (int{sums} << 2 | int{mins} << 1 | int{maxes}) {
      case 1: return add_reals<false, false, true>(groups, xs, n);
      case 2: return add_reals<false, true, false>(groups, xs, n);
      case 3: return add_reals<false, true, true>(groups, xs, n);
      case 4: return add_reals<true, false, false>(groups, xs, n);
      case 5: return add_reals<true, false, true>(groups, xs, n);
      case 6: return add_reals<true, true, false>(groups, xs, n);
      case 7: return add_reals<true, true, true>(groups, xs, n);
      default: return;
    }
  }

  void add(const std::uint32_t* groups, const std::int64_t* xs, std::size_t n) {
    if (sums && wide_sums) {
      const auto to = wide_sum.places();
      for (std::size_t k = 0; k < n; ++k) to[groups[k]] += xs[k];
    } else if (sums) {
      std::int64_t* to = narrow_sum.values();
      for (std::size_t k = 0; k < n; ++k) to[groups[k]] += xs[k];
    }
    if (mins) {
      std::int64_t* to = least.values();
      for (std::size_t k = 0; k < n; ++k) to[groups[k]] = std::min(to[groups[k]], xs[k]);
    }
    if (maxes) {
      std::int64_t* to = greatest.values();
      for (std::size_t k = 0; k < n; ++k) to[groups[k]] = std::max(to[groups[k]], xs[k]);
    }
    if (magnitude) {
      const auto bits_of = magnitude_bits.places();
      for (std::size_t k = 0; k < n; ++k) {
        std::uint8_t& most = bits_of[groups[k]];
        most = std::max(most, static_cast<std::uint8_t>(std::bit_width(unsigned_abs(xs[k]))));
      }
    }
  }

  // Whether the statistic `stat` of every one of `groups` groups (each of
  // one row or more) is a running value itself, as `result` gives it: a sum
  // of reals, a sum of integers in 64 bits, the least or greatest of
  // integers.
  bool holds(std::string_view stat, std::size_t groups) const {
    if (integer && stat == "SUM" && !wide_sums) return narrow_sum.size() >= groups;
    if (integer && stat == "MIN") return least.size() >= groups;
    if (integer && stat == "MAX") return greatest.size() >= groups;
    if (!integer && stat == "SUM") return sum.size() >= groups;
    return false;
  }

  // Those running values as a result column's cells (where `holds` says),
  // given over with `give` (no later call reads them), else copied.
  std::vector<std::uint8_t> held(std::string_view stat, std::size_t groups, bool give, bool& integers) {
    integers = integer;
    const auto cells_of = [&](auto& running) {
      if (!give) return std::vector<std::uint8_t>(running.data(), running.data() + groups * 8);
      std::vector<std::uint8_t> cells = running.take();
      cells.resize(groups * 8);
      return cells;
    };
    if (integer && stat == "MIN") return cells_of(least);
    if (integer && stat == "MAX") return cells_of(greatest);
    if (integer) return cells_of(narrow_sum);
    return cells_of(sum);
  }

  // Gives back the running values of the groups below `end` that no held
  // statistic is: the 128-bit sums, the largest magnitudes and the bounds
  // of reals.
  void give_back_unheld(std::size_t end) {
    wide_sum.give_back_before(end);
    magnitude_bits.give_back_before(end);
    lo.give_back_before(end);
    hi.give_back_before(end);
  }

  // Whether the statistic `later` reads the running values that `stat`
  // is (see held): the sum serves SUM, AVG and MEAN, and MIN and MAX their
  // own.
  static bool reads_same(std::string_view stat, std::string_view later) {
    const auto family = [](std::string_view st) { return st == "MIN" ? 1 : st == "MAX" ? 2 : 0; };
    return family(stat) == family(later);
  }

  // The running sums as 8-byte cells, which a mean that is their one
  // reader overwrites with its own, group by group; none for 128-bit sums.
  std::uint8_t* sum_cells() {
    if (!sums) return nullptr;
    if (!integer) return sum.data();
    return wide_sums ? nullptr : narrow_sum.data();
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
      // The largest magnitude of that many bits: a mean passes the test
      // where the magnitude itself would, but at the test's very edge.
      if (magnitude) {
        const int bits = magnitude_bits[group];
        s.max_abs = bits == 0 ? 0 : std::numeric_limits<std::uint64_t>::max() >> (64 - bits);
      }
      return s.result(stat);
    }
    if (count != 0 && stat == "MIN" && mins) return TqValue(min_answer_value(lo[group]));
    if (count != 0 && stat == "MAX" && maxes) return TqValue(max_answer_value(hi[group]));
    UnorderedStat s;
    s.count = count;
    if (sums) s.sum = sum[group];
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
      : reader_(reader), index_(integer_type(reader_.type()), rows, hashed_limit, kMaxDenseSpan) {}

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
    hashes_.resize(rows_.size());
    for (std::size_t k = 0; k < hashes_.size(); ++k) hashes_[k] = TextIndex::hash_of(texts_.at(k));
    return true;
  }

  std::uint32_t group(std::size_t k, std::size_t) {
    if (k + kAhead < hashes_.size()) index_.prefetch(hashes_[k + kAhead]);
    return index_.number_of(texts_.at(k), hashes_[k]).first;
  }

  bool too_many() const { return false; }

  // The texts met, by group (a group's number is its text's, both in the
  // order first met); the key is spent after.
  TextBlocks take_texts() { return std::move(index_).take_texts(); }

 private:
  EvalCtx& ctx_;
  std::string name_;
  // How many texts ahead a probe's slot is asked for.
  static constexpr std::size_t kAhead = 16;

  TextIndex index_;
  std::vector<std::uint64_t> rows_;  // the block's rows taken
  TextBlocks texts_;                 // their texts
  std::vector<std::size_t> hashes_;  // and their hashes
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
  Key& key() { return key_; }

 private:
  Key key_;
  BlockSums sums_;
  KeyGroups groups_;
  std::vector<std::uint32_t> ids_;  // the group of each row of the block taken
};

// Grouping by ranges of keys, for numeric keys of more groups than the
// KeyIndex takes in the processor's cache.  The keys are cut into ranges
// whose rows' entries (and a second copy) are at most `part_bytes` (from a
// count of the keys by their top 16 bits); each range's rows become
// entries of their key and their place among the rows taken, gathered in
// row order in a pass over the key column.  The entries are spread stably
// over buckets by the top bits of their key in the range, so that each
// bucket's groups fit the processor's cache, each bucket is grouped
// through a hash table in row order (a group's first entry is its first
// row), and the entries go back to row order carrying what their group
// gave them.  The groups' first places and sizes come out of each range in
// row order; a bitmap of the first places numbers the groups in the order
// of their first rows, as the KeyIndex does.  Where aggregates need each
// row's group, the ranges are grouped again, each entry carrying its
// group's number, and added to the sums range by range (a group's rows all
// lie in one range, so each group adds its rows in row order).  Keys of at
// most 32 bits share 8 bytes with the place; wider keys take 16 bytes.
// What is held beside the groups is one range's entries twice (a range of
// one key value, which needs none, may pass the bound) and a bit and a
// half per row for the bitmap.
struct PackedEntries {
  using Entry = std::uint64_t;
  static constexpr int kKeyBits = 32;
  static Entry make(std::uint64_t key, std::uint32_t at) { return key << 32 | at; }
  static std::uint64_t key(Entry e) { return e >> 32; }
  static std::uint32_t at(Entry e) { return static_cast<std::uint32_t>(e); }
  // After relabel: the place, then a number the group gave.
  static Entry relabel(Entry e, std::uint32_t group) { return std::uint64_t{at(e)} << 32 | group; }
  static Entry regroup(Entry e, std::uint32_t group) { return (e >> 32) << 32 | group; }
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
  static Entry regroup(Entry e, std::uint32_t group) { return relabel(e, group); }
  static std::uint32_t relabelled_at(const Entry& e) { return e.at; }
  static std::uint32_t group(const Entry& e) { return e.group; }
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

// Calls f(key bits, place) for every row taken, in row order; false when
// a raw read is refused.
template <class Entries, class F>
bool for_each_key(BlockReader& key, std::uint64_t nrow, GroupRows rows, F f) {
  std::uint32_t place = 0;
  return for_each_block(nrow, rows, [&](std::uint64_t first, std::uint64_t count,
                                        std::span<const std::uint32_t> offsets) {
    const std::uint8_t* cells = key.cells(first, count);
    if (cells == nullptr) return false;
    with_cell_type(key.type(), [&](auto cell) {
      using T = decltype(cell);
      const auto one = [&](std::uint64_t k) {
        T v;
        std::memcpy(&v, cells + k * sizeof(T), sizeof(T));
        f(Entries::kKeyBits == 32 ? narrow_key(v) : key_bits(v), place++);
      };
      if (offsets.empty()) {
        for (std::uint64_t k = 0; k < count; ++k) one(k);
      } else {
        for (const std::uint32_t k : offsets) one(k);
      }
    });
    return true;
  });
}

// A range of keys (inclusive) and how many rows taken have a key in it.
struct KeyRange {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::uint64_t rows = 0;
};

// Splits `range` (of more rows than `part_rows`) into ranges of at most
// `part_rows` rows each, appended to `out`, from a count of its rows by
// the top 16 bits of their key's offset in it; a part of that count past
// the bound is split the same way, down to a single key value, which
// stands alone whatever its rows.  False when a raw read is refused.
template <class Entries>
bool split_range(BlockReader& key, std::uint64_t nrow, GroupRows rows, const KeyRange& range,
                 std::uint64_t part_rows, std::vector<KeyRange>& out) {
  const int shift = std::max(static_cast<int>(std::bit_width(range.hi - range.lo)) - 16, 0);
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(((range.hi - range.lo) >> shift) + 1), 0);
  if (!for_each_key<Entries>(key, nrow, rows, [&](std::uint64_t bits, std::uint32_t) {
        if (bits - range.lo <= range.hi - range.lo) ++counts[static_cast<std::size_t>((bits - range.lo) >> shift)];
      })) {
    return false;
  }
  for (std::size_t b = 0; b < counts.size(); ++b) {
    if (counts[b] == 0) continue;
    const std::uint64_t from = range.lo + (std::uint64_t{b} << shift);
    const std::uint64_t to = b + 1 == counts.size() ? range.hi : from + ((std::uint64_t{1} << shift) - 1);
    if (!out.empty() && out.back().rows + counts[b] <= part_rows) {
      out.back().hi = to;
      out.back().rows += counts[b];
    } else if (counts[b] > part_rows && from != to) {
      if (!split_range<Entries>(key, nrow, rows, KeyRange{from, to, counts[b]}, part_rows, out)) return false;
    } else {
      out.push_back(KeyRange{from, to, counts[b]});
    }
  }
  return true;
}

// The ranges of keys the grouping takes one at a time (see split_range):
// one range of every key when the rows taken are at most `part_rows`.
// Empty when a raw read is refused.
template <class Entries>
std::vector<KeyRange> key_ranges(BlockReader& key, std::uint64_t nrow, GroupRows rows, std::uint64_t taken,
                                 std::uint64_t part_rows) {
  std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t hi = 0;
  if (!for_each_key<Entries>(key, nrow, rows, [&](std::uint64_t bits, std::uint32_t) {
        lo = std::min(lo, bits);
        hi = std::max(hi, bits);
      })) {
    return {};
  }
  const KeyRange all{lo, hi, taken};
  if (taken <= part_rows || lo == hi) return {all};
  std::vector<KeyRange> ranges;
  if (!split_range<Entries>(key, nrow, rows, all, part_rows, ranges)) return {};
  return ranges;
}

// Buckets one range's entries are spread over: a bucket's groups then fit
// the processor's cache, and spreading writes to as many places at once.
constexpr std::size_t kRangeBuckets = 256;

// Group numbers by key within one bucket of a range, given in the order
// the keys first come: an open-addressing table of group + 1 (0 for a free
// slot), at most half full, reused from bucket to bucket.
class BucketIndex {
 public:
  // Empties the table for a bucket of `rows` rows.
  void start(std::size_t rows) {
    keys_.clear();
    std::size_t size = 64;
    while (size < 2 * std::min<std::size_t>(rows, std::size_t{1} << 16)) size *= 2;
    resize(size);
  }

  std::uint32_t group_of(std::uint64_t key) {
    std::size_t slot = static_cast<std::size_t>(KeyIndex::mix(key)) & mask_;
    while (true) {
      const std::uint32_t id = slots_[slot];
      if (id == 0) {
        keys_.push_back(key);
        slots_[slot] = static_cast<std::uint32_t>(keys_.size());
        if (2 * keys_.size() > mask_ + 1) grow();
        return static_cast<std::uint32_t>(keys_.size() - 1);
      }
      if (keys_[id - 1] == key) return id - 1;
      slot = (slot + 1) & mask_;
    }
  }

 private:
  void resize(std::size_t size) {
    if (slots_.size() < size) slots_.resize(size);
    std::fill(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(size), 0);
    mask_ = size - 1;
  }

  void grow() {
    resize(2 * (mask_ + 1));
    for (std::size_t id = 1; id <= keys_.size(); ++id) {
      std::size_t slot = static_cast<std::size_t>(KeyIndex::mix(keys_[id - 1])) & mask_;
      while (slots_[slot] != 0) slot = (slot + 1) & mask_;
      slots_[slot] = static_cast<std::uint32_t>(id);
    }
  }

  std::vector<std::uint32_t> slots_;  // the first mask_ + 1 are the table
  std::vector<std::uint64_t> keys_;   // by group
  std::size_t mask_ = 0;
};

// The grouping of one range of keys at a time (see PackedEntries), its
// entries, their spread copy and the buckets' index reused from range to
// range.
template <class Entries>
class RangeGroups {
 public:
  using Entry = typename Entries::Entry;

  // Room for ranges of up to `most` rows.
  explicit RangeGroups(std::uint64_t most) {
    reserve_or_say(entries_, most + 1);
    reserve_or_say(spread_, most);
  }

  // Gathers the entries of the rows taken whose keys lie in `range` (of
  // range.rows rows), in row order; false when a raw read is refused.
  bool gather(BlockReader& key, std::uint64_t nrow, GroupRows rows, const KeyRange& range) {
    lo_ = range.lo;
    shift_ = std::max(static_cast<int>(std::bit_width(range.hi - range.lo)) - 8, 0);
    const std::uint64_t width = range.hi - range.lo;
    // Every row's entry is written at the next place, which only a row in
    // the range takes: no branch a row (one place more for the last row).
    entries_.resize(static_cast<std::size_t>(range.rows) + 1);
    Entry* next = entries_.data();
    const Entry* const end = next + range.rows;
    const bool read = for_each_key<Entries>(key, nrow, rows, [&](std::uint64_t bits, std::uint32_t place) {
      *next = Entries::make(bits, place);
      next += static_cast<std::size_t>(bits - range.lo <= width && next != end);
    });
    entries_.resize(static_cast<std::size_t>(next - entries_.data()));
    return read;
  }

  // Groups the gathered entries and puts them back in row order, each
  // relabelled (its place, and a number): with `number`, the number
  // `number(first place, size)` gave its group; else its group's size for
  // a group's first entry and 0 for the others.
  template <class Number>
  void group(bool numbered, Number number) {
    std::array<std::size_t, kRangeBuckets + 1> start{};
    for (const Entry& e : entries_) ++start[digit(e) + 1];
    for (std::size_t b = 0; b < kRangeBuckets; ++b) start[b + 1] += start[b];
    std::array<std::size_t, kRangeBuckets> next{};
    std::copy(start.begin(), start.end() - 1, next.begin());
    spread_.resize(entries_.size());
    for (const Entry& e : entries_) spread_[next[digit(e)]++] = e;
    for (std::size_t b = 0; b < kRangeBuckets; ++b) group_bucket(start[b], start[b + 1], numbered, number);
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (Entry& e : entries_) e = spread_[next[digit(e)]++];
  }

  std::span<const Entry> entries() const { return entries_; }

 private:
  std::size_t digit(const Entry& e) const {
    return static_cast<std::size_t>((Entries::key(e) - lo_) >> shift_) & (kRangeBuckets - 1);
  }

  template <class Number>
  void group_bucket(std::size_t from, std::size_t to, bool numbered, Number& number) {
    index_.start(to - from);
    firsts_.clear();
    values_.clear();
    for (std::size_t k = from; k < to; ++k) {
      const std::uint32_t g = index_.group_of(Entries::key(spread_[k]));
      if (g == firsts_.size()) {
        firsts_.push_back(Entries::at(spread_[k]));
        values_.push_back(0);
      }
      ++values_[g];
      spread_[k] = Entries::relabel(spread_[k], g);
    }
    if (numbered) {
      for (std::size_t g = 0; g < firsts_.size(); ++g) values_[g] = number(firsts_[g], values_[g]);
    }
    for (std::size_t k = from; k < to; ++k) {
      const std::uint32_t g = Entries::group(spread_[k]);
      const bool shown = numbered || Entries::relabelled_at(spread_[k]) == firsts_[g];
      spread_[k] = Entries::regroup(spread_[k], shown ? values_[g] : 0);
    }
  }

  std::vector<Entry> entries_;
  std::vector<Entry> spread_;
  std::uint64_t lo_ = 0;
  int shift_ = 0;
  BucketIndex index_;
  std::vector<std::uint32_t> firsts_;  // a bucket's groups' first places
  std::vector<std::uint32_t> values_;  // their sizes, then their numbers
};

// Adds the rows of `entries` (relabelled and in row order) to `sums`, a
// block of rows at a time; false when a raw read is refused.
template <class Entries>
bool add_entries(std::span<const typename Entries::Entry> entries, GroupRows rows, std::size_t groups,
                 BlockSums& sums) {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> ids;
  const auto row_of = [&](std::size_t k) {
    const std::uint32_t place = Entries::relabelled_at(entries[k]);
    return rows.list ? (*rows.list)[place] : std::uint64_t{place};
  };
  for (std::size_t k = 0; k < entries.size();) {
    const std::uint64_t first = row_of(k);
    offsets.clear();
    ids.clear();
    for (; k < entries.size() && row_of(k) - first < kBlockRows; ++k) {
      offsets.push_back(static_cast<std::uint32_t>(row_of(k) - first));
      ids.push_back(Entries::group(entries[k]));
    }
    if (!sums.add(first, std::uint64_t{offsets.back()} + 1, offsets, ids, groups)) return false;
  }
  return true;
}

// The first place of the rows taken whose key is `value`, or none; false
// when a raw read is refused.
template <class Entries>
bool first_place_of(BlockReader& key, std::uint64_t nrow, GroupRows rows, std::uint64_t value,
                    std::optional<std::uint32_t>& first) {
  first.reset();
  return for_each_key<Entries>(key, nrow, rows, [&](std::uint64_t bits, std::uint32_t place) {
    if (!first && bits == value) first = place;
  });
}

// The groups of the ranged path (see PackedEntries), with each row's group
// summed into `column_sums`; false when a raw read is refused.
template <class Entries>
bool ranged_groups(BlockReader& key, std::uint64_t nrow, GroupRows rows, std::uint64_t taken,
                   std::uint64_t part_bytes, std::vector<ColumnSums>& column_sums, KeyGroups& out) {
  using Entry = typename Entries::Entry;
  if (taken == 0) return true;
  // At most a quarter of the rows at a time too, so that what is held
  // beside the groups (one group for every few rows here) stays a small
  // part of what they hold, whatever the table's length.
  const std::uint64_t part_rows = std::min(std::max<std::uint64_t>(part_bytes / (2 * sizeof(Entry)), 1),
                                           std::max<std::uint64_t>(taken / 4, 65536));
  const std::vector<KeyRange> ranges = key_ranges<Entries>(key, nrow, rows, taken, part_rows);
  if (ranges.empty()) return false;
  std::uint64_t most = 0;
  for (const KeyRange& range : ranges) most = std::max(most, range.lo == range.hi ? 0 : range.rows);
  std::optional<RangeGroups<Entries>> grouping(std::in_place, most);

  // Each range's groups as their first places and sizes (a 64-bit word
  // each), in row order: in memory mapped for itself, which goes back to
  // the system with the list, before the aggregates and the result are made
  // (memory the heap lent might stay with the process).
  std::optional<datafile::ChunkList<std::uint64_t>> runs(std::in_place);
  // A range of one key value: one group, of the range's rows, no entries
  // needed; its first place, found once, serves both rounds.
  std::vector<std::uint32_t> one_value_first(ranges.size(), 0);
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const KeyRange& range = ranges[r];
    if (range.lo == range.hi) {
      std::optional<std::uint32_t> first;
      if (!first_place_of<Entries>(key, nrow, rows, range.lo, first) || !first) return false;
      one_value_first[r] = *first;
      runs->push_back(std::uint64_t{*first} << 32 | range.rows);
      continue;
    }
    if (!grouping->gather(key, nrow, rows, range)) return false;
    grouping->group(false, [](std::uint32_t, std::uint32_t size) { return size; });
    for (const Entry& e : grouping->entries()) {
      if (Entries::group(e) != 0) runs->push_back(std::uint64_t{Entries::relabelled_at(e)} << 32 | Entries::group(e));
    }
  }

  // The first places as a bitmap, and the set bits before each word of it:
  // a group's number is the count of first places before its own.  Each
  // range's groups come in row order, so that they are placed a few
  // ascending streams at a time.
  std::vector<std::uint64_t> firsts((taken + 63) / 64, 0);
  for (std::size_t k = 0; k < runs->size(); ++k) {
    const std::uint64_t at = (*runs)[k] >> 32;
    firsts[at / 64] |= std::uint64_t{1} << (at % 64);
  }
  std::vector<std::uint32_t> before(firsts.size(), 0);
  std::uint32_t counted = 0;
  for (std::size_t w = 0; w < firsts.size(); ++w) {
    before[w] = counted;
    counted += static_cast<std::uint32_t>(std::popcount(firsts[w]));
  }
  const auto number_of = [&](std::uint32_t first) {
    const std::uint64_t mask = (std::uint64_t{1} << (first % 64)) - 1;
    return before[first / 64] + static_cast<std::uint32_t>(std::popcount(firsts[first / 64] & mask));
  };
  grouping.reset();
  const std::size_t groups = runs->size();
  out.first_rows.resize(groups);
  out.sizes.resize(groups);
  for (std::size_t k = 0; k < groups; ++k) {
    const std::uint64_t run = (*runs)[k];
    const std::uint32_t at = static_cast<std::uint32_t>(run >> 32);
    const std::uint32_t g = number_of(at);
    out.first_rows[g] = static_cast<std::uint32_t>(rows.list ? (*rows.list)[at] : at);
    out.sizes[g] = static_cast<std::uint32_t>(run);
  }
  runs.reset();
  if (column_sums.empty()) return true;

  BlockSums sums(column_sums);
  grouping.emplace(most);
  std::vector<Entry> one_key;  // a few blocks of the rows of a one-value range
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const KeyRange& range = ranges[r];
    if (range.lo == range.hi) {
      const std::uint32_t g = number_of(one_value_first[r]);
      bool added = true;
      one_key.clear();
      if (!for_each_key<Entries>(key, nrow, rows, [&](std::uint64_t bits, std::uint32_t place) {
            if (bits != range.lo || !added) return;
            one_key.push_back(Entries::relabel(Entries::make(bits, place), g));
            if (one_key.size() == kBlockRows * 4) {
              added = add_entries<Entries>(one_key, rows, groups, sums);
              one_key.clear();
            }
          }) ||
          !added || !add_entries<Entries>(one_key, rows, groups, sums)) {
        return false;
      }
      continue;
    }
    if (!grouping->gather(key, nrow, rows, range)) return false;
    grouping->group(true, [&](std::uint32_t first, std::uint32_t) { return number_of(first); });
    if (!add_entries<Entries>(grouping->entries(), rows, groups, sums)) return false;
  }
  return true;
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
// all Float.  The values made group by group from the running ones come
// first, a stretch of groups at a time, each stretch's running values
// that no held statistic is (a mean's largest magnitudes, 128-bit sums,
// the bounds of reals) going after it; then the statistics that are
// running values themselves are given over to the result, or copied where
// a later call reads the same values.
bool finish_aggregates(std::span<const OnePassCall> calls, std::vector<ColumnSums>& sums,
                       const std::vector<std::size_t>& sums_of_call, KeyGroups& out) {
  const std::size_t groups = out.sizes.size();
  out.aggregates.resize(calls.size());
  const auto is_held = [&](std::size_t call) { return sums[sums_of_call[call]].holds(calls[call].stat, groups); };
  // A mean whose column's sums no other call reads makes its cells over
  // them, in place.
  const auto reads_sums = [&](std::size_t call) { return ColumnSums::reads_same(calls[call].stat, "SUM"); };
  std::vector<bool> in_place(calls.size(), false);
  for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
    if (is_held(call_idx)) continue;
    if (reads_sums(call_idx) && sums[sums_of_call[call_idx]].sum_cells() != nullptr) {
      std::size_t readers = 0;
      for (std::size_t other = 0; other < calls.size(); ++other) {
        readers += sums_of_call[other] == sums_of_call[call_idx] && reads_sums(other);
      }
      in_place[call_idx] = readers == 1;
    }
    // Room without pages: each stretch's cells touch their own.
    if (!in_place[call_idx]) out.aggregates[call_idx].cells.reserve(groups * 8);
  }
  // A stretch of groups at a time, so that the running values only these
  // statistics read go as their cells are made.
  constexpr std::size_t kStretch = datafile::ChunkList<std::uint64_t>::kChunk;
  for (std::size_t start = 0; start < groups; start += kStretch) {
    const std::size_t end = std::min(groups, start + kStretch);
    for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
      if (is_held(call_idx)) continue;
      ColumnSums& s = sums[sums_of_call[call_idx]];
      GroupValues& values = out.aggregates[call_idx];
      if (!in_place[call_idx]) values.cells.resize(end * 8);
      std::uint8_t* cells = in_place[call_idx] ? s.sum_cells() : values.cells.data();
      for (std::size_t g = start; g < end; ++g) {
        std::optional<TqValue> v = s.result(g, out.sizes[g], calls[call_idx].stat);
        if (!v) return false;
        const std::int64_t* i = v->get_if<std::int64_t>();
        const double* d = v->get_if<double>();
        if (g == 0) values.integers = i != nullptr;
        if (values.integers ? i == nullptr : d == nullptr) return false;
        std::memcpy(cells + g * 8, values.integers ? static_cast<const void*>(i) : d, 8);
      }
    }
    for (ColumnSums& s : sums) s.give_back_unheld(end);
  }
  for (ColumnSums& s : sums) s.give_back_unheld(std::numeric_limits<std::size_t>::max());
  for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
    if (!in_place[call_idx]) continue;
    // The sums' cells, which now hold the mean's, given over (the mean's
    // kind of number stays as its cells were made).
    bool sums_integers = false;
    out.aggregates[call_idx].cells = sums[sums_of_call[call_idx]].held("SUM", groups, /*give=*/true, sums_integers);
  }
  for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
    if (!is_held(call_idx)) continue;
    ColumnSums& s = sums[sums_of_call[call_idx]];
    bool read_later = false;
    for (std::size_t later = call_idx + 1; later < calls.size(); ++later) {
      read_later = read_later || (is_held(later) && sums_of_call[later] == sums_of_call[call_idx] &&
                                  s.reads_same(calls[call_idx].stat, calls[later].stat));
    }
    GroupValues& values = out.aggregates[call_idx];
    values.cells = s.held(calls[call_idx].stat, groups, !read_later, values.integers);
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
  if constexpr (std::is_same_v<Key, TextKey>) out.key_texts = grouping.key().take_texts();
  return std::move(out);
}

// The groups of a numeric key: through a KeyIndex while the groups are
// few or the integer keys narrow (the fastest), else by ranges of keys,
// which hold one range's rows at a time where the hash table would hold
// some 30 bytes a group, and stay in the processor's cache.
std::optional<KeyGroups> group_by_number(EvalCtx& ctx, BlockReader& key, std::span<const OnePassCall> calls,
                                         GroupRows rows, std::uint64_t taken, std::uint64_t part_bytes) {
  const std::uint64_t width = *table::raw_element_size(key.type());
  // The hash table of this many groups holds well under the keys' bytes,
  // and fits the processor's cache.
  const std::uint64_t hashed_limit = std::clamp<std::uint64_t>(taken * width / 64, 65536, kMaxIndexedGroups);
  bool too_many = false;
  std::optional<KeyGroups> found = group_by_index(ctx, NumberKey(key, taken, hashed_limit), calls, rows, &too_many);
  if (!too_many) return found;
  found.reset();
  std::vector<ColumnSums> sums;
  std::vector<std::size_t> sums_of_call;
  if (!open_sums(ctx, calls, taken, sums, sums_of_call)) return std::nullopt;
  KeyGroups out;
  const std::uint64_t nrow = ctx.table().nrow();
  const bool done = width <= 4 ? ranged_groups<PackedEntries>(key, nrow, rows, taken, part_bytes, sums, out)
                               : ranged_groups<WideEntries>(key, nrow, rows, taken, part_bytes, sums, out);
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
                                             std::span<const OnePassCall> calls, GroupRows rows,
                                             std::uint64_t part_bytes) {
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
  return group_by_number(ctx, key, calls, rows, taken, part_bytes);
}

}  // namespace qv::taql
