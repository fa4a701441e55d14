// What a TaQL statement hands back: its in-memory result table, or the path
// of a table it created, and the list of directories it touched on disk.
#pragma once

#include <algorithm>
#include <cstring>
#include <new>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taql/error.h"
#include "util/alloc_refusal.h"
#include "datafile/mapped_bytes.h"
#include "types/data_type.h"
#include "types/value.h"

namespace qv::table {
class StoresHeld;  // the stores a call holds, passed down with it (table/store.h)
}  // namespace qv::table

namespace qv::taql {

/// The texts of a result column of String scalars, held once: whole texts
/// one after the other in blocks of at most 64 KiB (a text longer than that
/// has a block of its own), so that the column grows without ever copying
/// what it holds, and costs its texts plus about 2 bytes a cell: a text's
/// end in its block is below 2^16.  The blocks lie one after another in
/// slabs of up to 4 MiB mapped for themselves, which go back to the system
/// with the texts.  The cells may be shown in another order, or a selection of
/// them, through `select` (4 bytes a cell more), which moves no text.
class TextBlocks {
 public:
  TextBlocks() = default;
  TextBlocks(TextBlocks&&) noexcept = default;
  TextBlocks& operator=(TextBlocks&&) noexcept = default;
  /// A copy holds the texts anew, in slabs of its own.
  TextBlocks(const TextBlocks& other) : order_(other.order_), ordered_(other.ordered_) {
    reserve(other.held());
    for (std::uint64_t k = 0; k < other.held(); ++k) append_held(other.held_text(k));
  }
  TextBlocks& operator=(const TextBlocks& other) {
    if (this != &other) *this = TextBlocks(other);
    return *this;
  }

  /// Appends a held text (only while no order is set).
  void append(std::string_view text) { append_held(text); }
  /// Room for the ends of `n` texts in all, so that a list of known length
  /// is not grown by doubling (for a while half again the room it needs).
  void reserve(std::uint64_t n) {
    try {
      ends_.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      throw AllocationRefused(n * sizeof(std::uint16_t));
    }
  }
  /// The cells shown.
  std::uint64_t size() const { return ordered_ ? order_.size() : ends_.size(); }
  /// The texts held (what `select` picks from).
  std::uint64_t held() const { return ends_.size(); }
  /// Whether `select` can show these texts: fewer than 2^32 of them.
  bool selectable() const { return ends_.size() < kNoCell; }
  /// Shows cell k as the cell order[k] shown before (a permutation or a
  /// selection; repeats allowed).  Needs selectable().
  void select(std::vector<std::uint32_t> order) {
    if (ordered_) {
      for (std::uint32_t& k : order) k = order_[k];
    }
    order_ = std::move(order);
    ordered_ = true;
  }
  /// The text of cell k (k < size()).
  std::string_view at(std::uint64_t k) const {
    return held_text(ordered_ ? order_[static_cast<std::size_t>(k)] : k);
  }
  /// Gives back the room the list of ends does not use.
  void shrink_to_fit() { ends_.shrink_to_fit(); }

 private:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 16;
  static constexpr std::size_t kSlabBytes = std::size_t{4} << 20;
  static constexpr std::uint64_t kHintCells = 1024;
  static constexpr std::uint64_t kNoCell = std::uint64_t{1} << 32;
  struct Block {
    char* data;
    std::size_t size;
  };

  void append_held(std::string_view text) {
    // Room for one more of each list, grown by doubling, before anything
    // changes: the pushes below cannot fail and leave the lists out of step.
    const auto room_for_one = [](auto& list) {
      if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(16, 2 * list.size()));
    };
    room_for_one(ends_);
    room_for_one(hint_);
    room_for_one(blocks_);
    room_for_one(first_cell_);
    room_for_one(slabs_);
    // A text shares a block only where it ends below kBlockBytes, and a
    // block grows only where its slab has room after it.
    const bool own = blocks_.empty() || (blocks_.back().size != 0 && blocks_.back().size + text.size() >= kBlockBytes);
    const bool room = !slabs_.empty() && slabs_.back().size() - slab_used_ >= text.size();
    if (own || !room) {
      if (!room) {
        // Slabs as large as what is held already, from a block's size to
        // 4 MiB: a few texts take little room.
        const std::size_t bytes = std::max(std::clamp(slab_bytes_, kBlockBytes, kSlabBytes), text.size());
        slabs_.emplace_back(bytes);  // the statement's refusal names the amount
        slab_used_ = 0;
        slab_bytes_ += bytes;
      }
      blocks_.push_back(Block{slabs_.back().data() + slab_used_, 0});
      first_cell_.push_back(ends_.size());
    }
    if (ends_.size() % kHintCells == 0) hint_.push_back(static_cast<std::uint32_t>(blocks_.size() - 1));
    Block& block = blocks_.back();
    if (!text.empty()) std::memcpy(block.data + block.size, text.data(), text.size());
    block.size += text.size();
    slab_used_ += text.size();
    // The end of a block's last text is the block's size, so only ends
    // inside a block shared with a later text are kept, and those lie
    // below kBlockBytes: 16 bits hold them whatever the texts' sizes (the
    // last text's own is cut, and never read).
    ends_.push_back(static_cast<std::uint16_t>(std::min<std::size_t>(block.size, kBlockBytes - 1)));
  }

  // The held text k (k < held()).
  std::string_view held_text(std::uint64_t k) const {
    // The block is among those the hints of k's stretch and the next name.
    const std::size_t hint = static_cast<std::size_t>(k / kHintCells);
    const auto lo = first_cell_.begin() + hint_[hint];
    const auto hi = hint + 1 < hint_.size() ? first_cell_.begin() + hint_[hint + 1] + 1 : first_cell_.end();
    const auto after = std::upper_bound(lo, hi, k);
    const auto block = static_cast<std::size_t>(after - first_cell_.begin()) - 1;
    const std::uint64_t start = k == first_cell_[block] ? 0 : ends_[static_cast<std::size_t>(k) - 1];
    const bool last = block + 1 == first_cell_.size() ? k + 1 == ends_.size() : k + 1 == first_cell_[block + 1];
    const std::uint64_t end = last ? blocks_[block].size : ends_[static_cast<std::size_t>(k)];
    return std::string_view(blocks_[block].data + start, static_cast<std::size_t>(end - start));
  }

  std::vector<datafile::MappedBytes> slabs_;
  std::size_t slab_used_ = 0;              // bytes of the last slab its blocks take
  std::size_t slab_bytes_ = 0;             // of every slab
  std::vector<Block> blocks_;              // each in a slab, after the one before in its slab
  std::vector<std::uint64_t> first_cell_;  // per block, its first cell
  std::vector<std::uint32_t> hint_;        // per kHintCells cells, the block of the first
  std::vector<std::uint16_t> ends_;        // per cell, where its text ends in its block (a block's last: its size)
  std::vector<std::uint32_t> order_;       // ordered_: the held cell each shown cell is
  bool ordered_ = false;
};

/// The cells of a result column of fixed-width numbers (a numeric scalar
/// column or one of fixed-shape arrays of numbers) held as one buffer
/// rather than one value per cell: what a stored column of such cells reads
/// as, handed on to the table writer without being boxed.
struct TypedCells {
  DataType type = DataType::Double;   // the element type
  std::vector<std::uint32_t> shape;   // every cell's shape in C order; empty for a scalar column
  std::uint64_t count = 0;            // cells
  std::uint64_t cell_bytes = 0;       // bytes of one cell: its elements at the raw fill's width
  std::vector<std::uint8_t> bytes;    // count x cell_bytes, native byte order
  // A String scalar column (type String, cell_bytes 0, no bytes): its texts.
  TextBlocks texts;
};

/// The column a result column without rows takes: that of the column or
/// expression it comes from, which no value is there to tell.
struct EmptyColumnType {
  DataType type = DataType::Int64;    // the element type of an array column
  bool array = false;
  std::int32_t ndim = -1;             // an array column's axes; -1 when unknown
  std::vector<std::uint32_t> shape;   // an array column's one fixed shape in C order; empty when none
};

/// An in-memory result table.  Every column has the same length, the row
/// count; a result with no rows keeps its names and has empty lists.  The
/// empty result table has no names, no columns and an empty record.
struct TaqlTable {
  std::vector<std::string> colnames;               // result order; need not be unique
  std::vector<std::vector<RecordValue>> columns;  // index-aligned with colnames
  /// Empty, or index-aligned with `columns`: a column with typed cells here
  /// has an empty list in `columns`, and these are its cells.  Only the
  /// statement entry point's own results carry them (see
  /// box_typed_columns for everyone else).
  std::vector<std::optional<TypedCells>> typed;
  /// Empty, or index-aligned with `columns` in a result without rows: the
  /// type each column takes (none where nothing tells it).
  std::vector<std::optional<EmptyColumnType>> empty_types;
  TableRecord source_keywords;                     // keywords of the table a SELECT read
  std::string source_dir;                          // the directory of that table (empty: none)

  std::uint64_t nrows() const {
    if (columns.empty()) return 0;
    if (!typed.empty() && typed.front()) return typed.front()->count;
    return columns.front().size();
  }
};

/// The outcome of one statement: a result table, the path of a table the
/// statement made on disk (CREATE TABLE, SELECT ... INTO), or a SELECT's
/// result written as a table where its caller asked (Written; see ResultSite
/// in statements/select.h).
struct TaqlResult {
  enum class Kind : std::uint8_t { Query, Created, Written };

  Kind kind = Kind::Query;
  TaqlTable table;   // Query
  std::string path;  // Created, Written

  static TaqlResult query(TaqlTable t) {
    TaqlResult r;
    r.table = std::move(t);
    return r;
  }
  static TaqlResult created(std::string p) {
    TaqlResult r;
    r.kind = Kind::Created;
    r.path = std::move(p);
    return r;
  }
  static TaqlResult written(std::string p) {
    TaqlResult r;
    r.kind = Kind::Written;
    r.path = std::move(p);
    return r;
  }
};

/// Directories a statement created or changed, appended in the order the
/// changes happen (entries may repeat).  Owned by the caller; a statement
/// only appends.  A statement's writers are given the stores its caller
/// holds (table::StoresHeld) along with it.
using TouchedPaths = std::vector<std::string>;

}  // namespace qv::taql
