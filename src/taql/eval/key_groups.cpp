// Grouping by one numeric or text column with one-pass aggregates (see key_groups.h).
//
// Divided into: reading a column a block of rows at a time; the key index
// (a table indexed by the key while the integer keys span a narrow range,
// an open-addressing table of the key's bits otherwise); the running sums
// of one aggregated column; the pass over the rows.
#include "taql/eval/key_groups.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "table/raw_fill.h"
#include "taql/eval/column_rows.h"
#include "taql/eval/text_index.h"
#include "taql/functions/stats.h"

namespace qv::taql {

namespace {

// Rows per block: the blocks of the key, the group numbers and the values
// stay in the processor's cache while a block is worked on.
constexpr std::uint64_t kBlockRows = 16384;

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
  static constexpr std::uint64_t kDropBlocks = 16;
  std::span<const std::uint8_t> cached_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t blocks_read_ = 0;
};

}  // namespace

KeyIndex::KeyIndex(bool integer_keys, std::uint64_t rows)
    : hashed_(!integer_keys), dense_limit_(std::max(kMinDenseSpan, rows)) {
  if (hashed_) rehash(1024);
}

std::uint32_t KeyIndex::group_of_slow(std::uint64_t key) {
  if (!hashed_ && widen(key)) return group_of(key);
  std::size_t slot = static_cast<std::size_t>(mix(key)) & mask_;
  while (true) {
    const std::uint32_t id = slots_[slot];
    if (id == 0) {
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
    // Too wide: every key so far moves into the hash table.
    hashed_ = true;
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

// The running sums of one aggregated column, per group.  A real column
// keeps them as UnorderedStat does: the sum in row order and the least and
// greatest value in IEEE total order.  An integer column keeps an
// IntegerStat per group, exact whatever the order of the rows.
struct ColumnSums {
  std::uint64_t column = 0;
  bool integer = false;
  bool min_max = false;
  BlockReader reader;
  std::vector<double> sum;         // reals
  std::vector<std::uint64_t> lo;   // reals, min_max: total_order_key of the least value
  std::vector<std::uint64_t> hi;   // reals, min_max: total_order_key of the greatest value
  std::vector<IntegerStat> exact;  // integers

  void grow(std::size_t groups) {
    if (integer) {
      exact.resize(groups);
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
    for (std::size_t k = 0; k < n; ++k) exact[groups[k]].add(xs[k]);
  }

  // The statistic `stat` of `group` (of `count` rows); none where the
  // general path must answer (see IntegerStat::result).
  std::optional<TqValue> result(std::size_t group, std::uint64_t count, std::string_view stat) const {
    if (integer) return exact[group].result(stat);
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

// The key of a numeric column: each row's number as its key bits in a
// KeyIndex.
class NumberKey {
 public:
  NumberKey(BlockReader reader, std::uint64_t rows)
      : reader_(std::move(reader)), index_(integer_type(reader_.type()), rows) {}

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

 private:
  BlockReader reader_;
  KeyIndex index_;
  std::vector<std::uint64_t> keys_;  // the block's keys
};

// The key of a String scalar column: each row's text, read a block of the
// rows taken at a time (EvalCtx::typed_cells), in a TextIndex.
class TextKey {
 public:
  TextKey(EvalCtx& ctx, std::string name) : ctx_(ctx), name_(std::move(name)) {}

  bool read(std::uint64_t first, std::uint64_t count, std::span<const std::uint32_t> offsets) {
    rows_.clear();
    if (offsets.empty()) {
      for (std::uint64_t k = 0; k < count; ++k) rows_.push_back(first + k);
    } else {
      for (const std::uint32_t at : offsets) rows_.push_back(first + at);
    }
    std::optional<TypedCells> cells = ctx_.typed_cells(name_, rows_);
    if (!cells || cells->type != DataType::String || !cells->shape.empty() || cells->count != rows_.size()) {
      return false;
    }
    texts_ = std::move(cells->texts);
    return true;
  }

  std::uint32_t group(std::size_t k, std::size_t) { return index_.number_of(texts_.at(k)).first; }

 private:
  EvalCtx& ctx_;
  std::string name_;
  TextIndex index_;
  std::vector<std::uint64_t> rows_;  // the block's rows taken
  TextBlocks texts_;                 // their texts
};

// The pass over the rows, a block at a time, grouped by `Key` (NumberKey
// or TextKey).
template <class Key>
class Grouping {
 public:
  Grouping(Key key, std::vector<ColumnSums>& sums) : key_(std::move(key)), sums_(sums) {}

  // Adds rows first .. first + count - 1, or, with `offsets`, the rows
  // first + offsets[k]; false when a raw read is refused.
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
    for (ColumnSums& s : sums_) {
      s.grow(groups_.sizes.size());
      const std::uint8_t* cells = s.reader.cells(first, count);
      if (cells == nullptr) return false;
      if (s.integer) {
        add_cells(s, cells, count, offsets, integers_);
      } else {
        add_cells(s, cells, count, offsets, values_);
      }
    }
    return true;
  }

  KeyGroups& groups() { return groups_; }

 private:
  // Adds a block's cells of one column to its sums, as integers or as
  // doubles (`values` says which).
  template <class T>
  void add_cells(ColumnSums& s, const std::uint8_t* cells, std::uint64_t count, std::span<const std::uint32_t> offsets,
                 std::vector<T>& values) {
    values.resize(static_cast<std::size_t>(count));
    with_cell_type(s.reader.type(), [&](auto cell) {
      convert_cells<decltype(cell)>(cells, count, values.data(), [](auto v) { return static_cast<T>(v); });
    });
    const std::size_t n = ids_.size();
    if (!offsets.empty()) {
      for (std::size_t k = 0; k < n; ++k) values[k] = values[offsets[k]];
    }
    s.add(ids_.data(), values.data(), n);
  }

  Key key_;
  std::vector<ColumnSums>& sums_;
  KeyGroups groups_;
  std::vector<std::uint32_t> ids_;   // the group of each row of the block taken
  std::vector<double> values_;       // the block's values of one real column
  std::vector<std::int64_t> integers_;  // the block's values of one integer column
};

}  // namespace

bool one_pass_aggregate(std::string_view upper) {
  return upper == "GMIN" || upper == "GMAX" || upper == "GSUM" || upper == "GAVG" || upper == "GMEAN";
}

namespace {

template <class Key>
std::optional<KeyGroups> group_by_key(EvalCtx& ctx, Key key, std::span<const OnePassCall> calls, GroupRows rows);

}  // namespace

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
    return group_by_key(ctx, TextKey(ctx, desc.name), calls, rows);
  }
  BlockReader key;
  if (!key.open(ctx, key_column)) return std::nullopt;
  return group_by_key(ctx, NumberKey(std::move(key), taken), calls, rows);
}

namespace {

template <class Key>
std::optional<KeyGroups> group_by_key(EvalCtx& ctx, Key key, std::span<const OnePassCall> calls, GroupRows rows) {
  const std::uint64_t nrow = ctx.table().nrow();
  std::vector<ColumnSums> sums;
  std::vector<std::size_t> sums_of_call;
  for (const OnePassCall& call : calls) {
    auto same = std::find_if(sums.begin(), sums.end(), [&](const ColumnSums& s) { return s.column == call.column; });
    if (same == sums.end()) {
      ColumnSums s;
      s.column = call.column;
      if (!s.reader.open(ctx, call.column)) return std::nullopt;
      s.integer = integer_type(s.reader.type());
      sums.push_back(std::move(s));
      same = sums.end() - 1;
    }
    same->min_max = same->min_max || call.stat == "MIN" || call.stat == "MAX";
    sums_of_call.push_back(static_cast<std::size_t>(same - sums.begin()));
  }

  Grouping<Key> grouping(std::move(key), sums);
  if (!rows.list) {
    for (std::uint64_t first = 0; first < nrow; first += kBlockRows) {
      if (!grouping.add_block(first, std::min(kBlockRows, nrow - first), {})) return std::nullopt;
    }
  } else {
    // The listed rows a block at a time: those within kBlockRows of the
    // block's first row.
    const std::span<const std::uint64_t> list = *rows.list;
    std::vector<std::uint32_t> offsets;
    std::size_t at = 0;
    while (at < list.size()) {
      const std::uint64_t first = list[at];
      offsets.clear();
      while (at < list.size() && list[at] - first < kBlockRows) offsets.push_back(static_cast<std::uint32_t>(list[at++] - first));
      if (!grouping.add_block(first, std::uint64_t{offsets.back()} + 1, offsets)) return std::nullopt;
    }
  }

  KeyGroups& out = grouping.groups();
  out.aggregates.reserve(calls.size());
  for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
    const ColumnSums& s = sums[sums_of_call[call_idx]];
    std::vector<TqValue> values;
    values.reserve(out.sizes.size());
    for (std::size_t g = 0; g < out.sizes.size(); ++g) {
      std::optional<TqValue> v = s.result(g, out.sizes[g], calls[call_idx].stat);
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    out.aggregates.push_back(std::move(values));
  }
  return std::move(out);
}

}  // namespace

}  // namespace qv::taql
