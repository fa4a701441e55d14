// Grouping by one numeric or text column with one-pass aggregates.
//
// `SELECT K, GMEAN(X), GCOUNT() FROM t GROUPBY K` needs of each group only
// its first row, its size and a few running sums.  This path reads the key
// and the aggregated columns a block of rows at a time straight from the
// raw fill (or from the statement's cache when a clause read them already),
// finds each row's group in a table indexed by the key (integers over a
// narrow range) or in an open-addressing table of the key's bits, and adds
// the row to its group's sums at once: no value per cell, no key list per
// row, no row list per group.  Numeric keys of more groups than the
// index is allowed to hold are grouped one range of keys at a time
// instead: each row's key beside its place (8 bytes a row for keys of up
// to 32 bits, 16 for wider keys), spread over buckets by the key's top
// bits and each bucket grouped in row order; that holds one range's rows
// beside the groups, and its passes stay in the processor's cache where
// an index of millions of groups would miss it at every row.  A String
// key is read a block of rows at a time too, and each group's text is
// held once in an open-addressing table of group numbers.  The groups,
// their sizes and the aggregates are those the general grouping and
// `EvalCtx::aggregate` give, whichever way they are found.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "datafile/chunk_list.h"
#include "taql/eval/eval.h"
#include "taql/values/value.h"

namespace qv::taql {

/// The G aggregates that one pass over the rows computes for every group
/// (upper case): GMIN, GMAX, GSUM, GAVG and GMEAN.
bool one_pass_aggregate(std::string_view upper);

/// One aggregate asked of every group.
struct OnePassCall {
  std::string stat;          // the statistic without its G: MIN, MAX, SUM, AVG or MEAN
  std::uint64_t column = 0;  // the aggregated column's index
};

/// The rows a grouping runs over: every row of the table when `list` is
/// absent, else the listed rows (ascending, below the table's row count).
struct GroupRows {
  std::optional<std::span<const std::uint64_t>> list;
};

/// The value one aggregate gives for every group, all Int or all Float,
/// held as the cells of a result column would hold them: 8 bytes a group,
/// an Int64 or a Double in native order.
struct GroupValues {
  bool integers = false;
  std::vector<std::uint8_t> cells;

  TqValue at(std::size_t group) const {
    std::int64_t i = 0;
    double d = 0;
    if (integers) {
      std::memcpy(&i, cells.data() + group * 8, 8);
      return TqValue(i);
    }
    std::memcpy(&d, cells.data() + group * 8, 8);
    return TqValue(d);
  }
};

/// The groups of one key column, in the order of their first rows.  Row
/// numbers and sizes are 32-bit: a table of more rows takes the general
/// grouping.
struct KeyGroups {
  // Per group; in chunks that a result column made from them a stretch of
  // groups at a time gives back as it goes.
  datafile::ChunkList<std::uint32_t> first_rows;
  datafile::ChunkList<std::uint32_t> sizes;  // rows per group
  std::vector<GroupValues> aggregates;       // per call
  // A text key column's texts by group, as the grouping held them once
  // each: its values at the groups' first rows, without reading them again.
  std::optional<TextBlocks> key_texts;
};

/// The key of a number as 64 bits whose equality is the grouping's key
/// equality: an integer by its value (mapped so that the unsigned order is
/// the signed one), a real by the bits of its double (a Float widened
/// exactly, as the values the general grouping compares are), every NaN as
/// one key (key_bits_of).
template <class T>
std::uint64_t key_bits(T v) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) ^ (std::uint64_t{1} << 63);
  } else {
    return key_bits_of(static_cast<double>(v));
  }
}

/// Group numbers by key (key_bits), given in the order the keys first
/// come.  Integer keys are indexed directly while they span a range no
/// wider than the rows grouped (at least 65536 values, at most a limit),
/// the table widening as keys come; past that, and for reals, an
/// open-addressing table of group numbers over the keys' bits, up to a
/// limit of groups (past which the grouping takes the keys another way).
class KeyIndex {
 public:
  /// `integer_keys`: the keys are key_bits of integers; `rows`: how many
  /// rows will be grouped, which bounds the direct table, as `dense_limit`
  /// does; `hashed_limit`: the most groups the hash table takes.
  KeyIndex(bool integer_keys, std::uint64_t rows,
           std::uint64_t hashed_limit = std::numeric_limits<std::uint64_t>::max(),
           std::uint64_t dense_limit = std::numeric_limits<std::uint64_t>::max());

  /// Whether a key came that would pass the hash table's limit of groups;
  /// the groups given since are not to be used.
  bool too_many() const { return too_many_; }

  /// The group of `key`; a key not seen before opens the next group, or,
  /// the hash table holding its limit of groups, sets too_many and gives
  /// group 0 (so that a caller may check once per block of keys).
  std::uint32_t group_of(std::uint64_t key) {
    if (!hashed_) {
      const std::uint64_t offset = key - lo_;
      if (offset < dense_.size()) {
        std::uint32_t& id = dense_[static_cast<std::size_t>(offset)];
        if (id == 0) id = ++groups_;
        return id - 1;
      }
    }
    return group_of_slow(key);
  }

  /// The bits of a key mixed, so that keys of any pattern spread over a
  /// table's slots.
  static std::uint64_t mix(std::uint64_t key);

 private:
  std::uint32_t group_of_slow(std::uint64_t key);
  void place(std::uint32_t id);
  void rehash(std::size_t size);
  // Makes the direct table reach `key`; false, with every key moved into
  // the hash table, when the span would pass the limit.
  bool widen(std::uint64_t key);

  std::uint32_t over_limit();

  bool hashed_;
  bool too_many_ = false;
  std::uint64_t dense_limit_;
  std::uint64_t hashed_limit_;
  std::uint32_t groups_ = 0;
  std::uint64_t lo_ = 0;              // the key of dense_[0]
  std::vector<std::uint32_t> dense_;  // group + 1 by key - lo_; 0 for none yet
  // Once hashed_: the open-addressing table of group + 1 (0 for a free
  // slot), at most three quarters full, and each group's key.  A group
  // costs its key and 5 to 11 bytes of slots.
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> keys_;   // by group
  std::size_t mask_ = 0;              // slots_.size() - 1
};

/// Numeric keys of many groups are grouped one range of keys at a time,
/// its rows' entries (8 or 16 bytes a row, held twice) at most
/// `part_bytes` (a range of one key value, which needs none, may pass it).
inline constexpr std::uint64_t kKeyRangeBytes = std::uint64_t{64} << 20;

/// Groups `rows` by the value of column `key_column` (key equality as the
/// general grouping has it: integers by value, reals by their bits, texts
/// by their bytes) and
/// computes `calls` for every group in the same pass, each group's values
/// taken in row order.  None when the path cannot serve the statement: a
/// key column that is neither a numeric scalar (UChar .. Double, Int64) the
/// raw fill reads nor a String scalar whose texts it reads, a refused raw
/// read (the general path then reports it), a table of more rows than 32
/// bits number, an integer sum past the 64-bit range (the
/// general path reports it), or a mean of integers whose sum of sorted
/// doubles could differ from the exact sum (the general path sorts those).
/// Integer columns are summed, and their minimum and maximum found, in
/// integers: exact at any size.
std::optional<KeyGroups> group_by_key_column(EvalCtx& ctx, std::uint64_t key_column,
                                             std::span<const OnePassCall> calls, GroupRows rows,
                                             std::uint64_t part_bytes = kKeyRangeBytes);

/// group_by_key_column for a key that is an expression over the row: its
/// values at a block of rows at a time (the block evaluation), integers or
/// reals.  None, besides the cases above, when the block evaluation cannot
/// decide the key for every row or the groups pass a limit (the general
/// grouping then takes the statement).
std::optional<KeyGroups> group_by_key_expr(EvalCtx& ctx, const Expr& key, std::span<const OnePassCall> calls,
                                           GroupRows rows);

}  // namespace qv::taql
