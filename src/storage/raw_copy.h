// The raw column fill as the storage formats see it: the request to copy a
// run of rows of one column straight from the mapped data files into a
// caller's flat element buffer, and the cell steps every format's walk takes
// (the copy of one stored cell or of a run of them into the next slots,
// byte-reversed for a big-endian table, cut to a slice; the unpacking of
// Bool bits; the giving back of the pages read).  The table engine builds
// the request and hands it to the column's entry (StorageManagerOps::raw_copy).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>


#include "datafile/datafile.h"
#include "storage/read_error.h"
#include "tabledesc/tabledesc.h"
#include "util/bits.h"
#include "util/bytes.h"
#include "util/checked.h"
#include "util/format.h"
#include "util/result.h"

namespace qv::table {
class Table;
}  // namespace qv::table

namespace qv::storage {

/// Reads spanning at least this many bytes of the data files give their
/// pages back when they end.
inline constexpr std::uint64_t kDropPagesMinBytes = std::uint64_t{1} << 20;

/// A strided slice of every cell of a fixed-shape array column, as runs of
/// elements along the last axis of a stored cell: elements that follow one
/// another, or with a step on the last axis every run_step-th.
struct RawSlice {
  std::uint64_t cell_elements = 0;        // elements of one whole stored cell
  std::uint64_t run_elements = 0;         // elements of every run
  std::uint64_t run_step = 1;             // stored elements from one element of a run to the next
  std::vector<std::uint64_t> run_starts;  // the first element of each run, in C order of the slice
  std::vector<std::uint64_t> shape;       // the slice's axis lengths, C order
  std::uint64_t elements() const { return run_elements * run_starts.size(); }
  /// Stored elements from a run's first element to its last, inclusive.
  std::uint64_t run_span() const { return run_elements == 0 ? 0 : (run_elements - 1) * run_step + 1; }
};

/// Copies `count` elements of `size` bytes that lie `step` elements apart
/// from `src` on to `dst`, one after another.
inline void gather_elements(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t count, std::uint64_t size,
                            std::uint64_t step) {
  if (step == 1) {
    std::memcpy(dst, src, static_cast<std::size_t>(count * size));
    return;
  }
  // A loop per element width, so that each element is one load and store.
  const auto gather = [&]<std::size_t Size>() {
    const std::uint64_t stride = step * Size;
    for (std::uint64_t i = 0; i < count; ++i) std::memcpy(dst + i * Size, src + i * stride, Size);
  };
  switch (size) {
    case 1:
      gather.template operator()<1>();
      break;
    case 2:
      gather.template operator()<2>();
      break;
    case 4:
      gather.template operator()<4>();
      break;
    case 8:
      gather.template operator()<8>();
      break;
    case 16:
      gather.template operator()<16>();
      break;
    default:
      for (std::uint64_t i = 0; i < count; ++i) {
        std::memcpy(dst + i * size, src + i * step * size, static_cast<std::size_t>(size));
      }
      break;
  }
}

/// out[i] = bit (start_bit + i x step) of `bytes` as 0 or 1, for i < n.
/// Unchecked, as unpack_bits.
inline void unpack_bits_stepped(const std::uint8_t* bytes, std::uint64_t start_bit, std::uint64_t n,
                                std::uint64_t step, std::uint8_t* out) {
  if (step == 1) {
    unpack_bits(bytes, start_bit, n, out);
    return;
  }
  for (std::uint64_t i = 0, bit = start_bit; i < n; ++i, bit += step) {
    out[i] = static_cast<std::uint8_t>((bytes[bit / 8] >> (bit % 8)) & 1);
  }
}

/// One raw fill of the rows first_row, first_row + row_step, ..., row_count
/// of them.  The destination holds exactly row_count x per_cell elements of
/// element_size bytes (for Bool one byte per value, 0 or 1), cell k of the
/// range at elements k x per_cell onwards.  `cells_done` is the
/// caller's: 0 at the start, one more after each complete cell, so after a
/// failure it counts the cells written.
struct RawCopyRequest {
  const table::Table* snapshot = nullptr;  // the engine's: the formats' walks never look at it
  std::uint64_t column = 0;
  std::uint64_t first_row = 0;
  std::uint64_t row_count = 0;
  std::uint64_t row_step = 1;  // at least 1
  std::span<std::uint8_t> destination;  // row_count x per_cell x element_size bytes
  std::uint64_t* cells_done = nullptr;
  std::uint64_t per_cell = 1;
  std::uint64_t element_size = 0;
  const ColumnDesc* column_desc = nullptr;
  bool big_endian = false;
  /// When set, each cell is cut to this slice (per_cell is its elements).
  const RawSlice* slice = nullptr;
  /// Bool cells only, without a slice: when set, no value is copied; each
  /// cell's slot takes a BitCount instead, its true values counted from the
  /// stored bits with this stop, whatever the stored cell's element count
  /// (per_cell is then the element count of the column's fixed shape, or 0
  /// for a column without one).
  std::optional<BitStop> bit_counts;
};

/// A cell's slot in a request counting bits: the true values (as count_bits
/// gives them with the request's stop) and the stored cell's elements.
struct BitCount {
  std::uint64_t ones = 0;
  std::uint64_t elements = 0;
};

/// Text cells as one block of well-formed UTF-8 (stored bytes that are not
/// are replaced as a lossy decoding does): cell k is bytes[ends[k-1], ends[k]).
struct TextCells {
  std::string bytes;
  std::vector<std::uint64_t> ends;
  bool ascii = false;  // every byte below 0x80 (set by make_well_formed)

  /// Replaces each text that is not well-formed UTF-8 as a lossy decoding
  /// does and sets `ascii`.  One pass over the block when every text is
  /// well-formed, which is the rule.
  void make_well_formed();
};

/// The cell step of the typed copy: the first per_cell x element_size of
/// `stored` into the next cell slot, byte-reversed for a big-endian table.
/// The refused raw read when `stored` is shorter.
Result<void, TableReadError> raw_copy_cell(const RawCopyRequest& request,
                                           std::span<const std::uint8_t> stored);

/// The cell step of a Bool column: the stored cell of `bits` values from bit
/// `first_bit` of `stored` (least significant bit first), cut to the slice
/// when the request has one, into the next cell slot.  The refused raw read
/// when `bits` is not the stored cell's element count or the bytes hold too
/// few bits.
Result<void, TableReadError> raw_copy_bool_cell(const RawCopyRequest& request,
                                                std::span<const std::uint8_t> stored,
                                                std::uint64_t first_bit, std::uint64_t bits);

// ---------------------------------------------------------------------------
// The steps of the formats' walks.  The hot loops take them once per cell:
// each file of a walk has its own copy (an unnamed namespace), so that the
// compiler inlines them into its loops as it would functions of that file.

// The StandardStMan and tiled walks give back the pages they read after
// every this many cells ...
inline constexpr std::uint64_t kDropEveryCells = 4096;
// ... once what they read since the last time spans this many bytes (each
// release costs a system call and, in a threaded process, a flush of every
// core's address cache: at every 4096 small cells that cost more than the
// copy itself and kept parallel reads from scaling) ...
inline constexpr std::uint64_t kDropMinBytes = std::uint64_t{64} << 20;
// ... all but the last this many bytes of it.
inline constexpr std::uint64_t kKeepBytes = std::uint64_t{32} << 20;

namespace {

inline bool is_complex(DataType type) { return type == DataType::Complex || type == DataType::DComplex; }

inline TableReadError stored_too_short(const RawCopyRequest& req, std::uint64_t have, std::uint64_t need) {
  return TableReadError::raw_refused(req.column_desc->name,
                                     fmt::format("stored cell has {} bytes, expected {}", have, need));
}

// Copies `count` elements of `size` bytes, each made of parts of `unit`
// bytes (the whole element, or half of a complex one) reversed when the
// stored order is big-endian.
template <class U>
inline void swap_units(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t units) {
  for (std::uint64_t i = 0; i < units; ++i) {
    store<U>(dst + i * sizeof(U), load<U>(src + i * sizeof(U), false), true);
  }
}

inline void copy_stored(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t bytes, std::uint64_t unit,
                 bool big_endian) {
  if (!big_endian || unit == 1) {
    std::memcpy(dst, src, static_cast<std::size_t>(bytes));
    return;
  }
  const std::uint64_t units = bytes / unit;
  switch (unit) {
    case 2:
      swap_units<std::uint16_t>(dst, src, units);
      break;
    case 4:
      swap_units<std::uint32_t>(dst, src, units);
      break;
    default:
      swap_units<std::uint64_t>(dst, src, units);
      break;
  }
}

// copy_stored of `count` elements of `size` bytes that lie `step` elements
// apart in `src`: gathered, then reversed in place when big-endian.
inline void copy_stored_stepped(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t count, std::uint64_t size,
                                std::uint64_t step, std::uint64_t unit, bool big_endian) {
  if (step == 1) {
    copy_stored(dst, src, count * size, unit, big_endian);
    return;
  }
  gather_elements(dst, src, count, size, step);
  if (big_endian && unit != 1) copy_stored(dst, dst, count * size, unit, true);
}

// The byte width of one byte-reversed part of an element.
inline std::uint64_t swap_unit(const RawCopyRequest& req) {
  return is_complex(req.column_desc->data_type) ? req.element_size / 2 : req.element_size;
}

// The row of the request's k-th cell.
inline std::uint64_t row_of(const RawCopyRequest& req, std::uint64_t k) {
  return req.row_step == 1 ? req.first_row + k : stepped_row(req.first_row, k, req.row_step);
}

// Bytes of one cell in the destination.
inline std::uint64_t cell_bytes_of(const RawCopyRequest& req) {
  return req.bit_counts ? sizeof(BitCount) : req.per_cell * req.element_size;
}

// The count of the `bits` values stored from bit `first_bit` of `stored`
// into the slot `dst` of a request counting bits.
inline void put_bit_count(const RawCopyRequest& req, std::uint8_t* dst, const std::uint8_t* stored,
                          std::uint64_t first_bit, std::uint64_t bits) {
  const BitCount c{count_bits(stored, first_bit, bits, *req.bit_counts), bits};
  std::memcpy(dst, &c, sizeof c);
}

// Elements of one stored cell: the whole cell also when only a slice is copied.
inline std::uint64_t stored_cell_elements(const RawCopyRequest& req) {
  return req.slice != nullptr ? req.slice->cell_elements : req.per_cell;
}

// Bytes of one stored cell of fixed-width elements.
inline std::uint64_t stored_cell_bytes(const RawCopyRequest& req) {
  return stored_cell_elements(req) * req.element_size;
}

// Bytes holding one stored cell of packed bits (Bool) from bit `first_bit` on.
inline std::uint64_t stored_bits_bytes(const RawCopyRequest& req, std::uint64_t first_bit) {
  return (first_bit + stored_cell_elements(req) + 7) / 8;
}

// One stored cell (of stored_cell_bytes) into its destination slot: whole,
// or the runs of the request's slice one after the other.
inline void copy_one_cell(const RawCopyRequest& req, std::uint8_t* dst, const std::uint8_t* stored) {
  if (req.slice == nullptr) {
    copy_stored(dst, stored, cell_bytes_of(req), swap_unit(req), req.big_endian);
    return;
  }
  const std::uint64_t run = req.slice->run_elements;
  const std::uint64_t run_bytes = run * req.element_size;
  for (std::uint64_t start : req.slice->run_starts) {
    copy_stored_stepped(dst, stored + start * req.element_size, run, req.element_size, req.slice->run_step,
                        swap_unit(req), req.big_endian);
    dst += run_bytes;
  }
}

// `cells` stored cells that follow one another (`stride` bytes apart) into
// the next destination slots, which the caller has taken.
inline void copy_cells(const RawCopyRequest& req, std::uint8_t* dst, const std::uint8_t* stored, std::uint64_t cells,
                std::uint64_t stride) {
  const std::uint64_t size = cell_bytes_of(req);
  if (req.slice == nullptr && stride == size) {
    copy_stored(dst, stored, cells * size, swap_unit(req), req.big_endian);
    return;
  }
  for (std::uint64_t c = 0; c < cells; ++c) copy_one_cell(req, dst + c * size, stored + c * stride);
}

// One stored cell of packed bits, from bit `first_bit` of `stored`, into its
// destination slot as one byte per value: whole, or the runs of the slice.
// Unchecked: the caller has checked the cell's bytes against the file.
inline void unpack_one_cell(const RawCopyRequest& req, std::uint8_t* dst, const std::uint8_t* stored,
                            std::uint64_t first_bit) {
  if (req.slice == nullptr) {
    unpack_bits(stored, first_bit, req.per_cell, dst);
    return;
  }
  const std::uint64_t run = req.slice->run_elements;
  for (std::uint64_t start : req.slice->run_starts) {
    unpack_bits_stepped(stored, first_bit + start, run, req.slice->run_step, dst);
    dst += run;
  }
}

// `cells` stored cells of packed bits that follow one another, `stride_bits`
// apart from bit `first_bit` of `stored`, into the next destination slots,
// which the caller has taken.  Cells that follow one another bit after bit
// are unpacked in one pass.
inline void unpack_cells(const RawCopyRequest& req, std::uint8_t* dst, const std::uint8_t* stored,
                         std::uint64_t first_bit, std::uint64_t cells, std::uint64_t stride_bits) {
  if (req.bit_counts) {
    for (std::uint64_t c = 0; c < cells; ++c) {
      put_bit_count(req, dst + c * sizeof(BitCount), stored, first_bit + c * stride_bits, req.per_cell);
    }
    return;
  }
  if (req.slice == nullptr && stride_bits == req.per_cell) {
    unpack_bits(stored, first_bit, cells * req.per_cell, dst);
    return;
  }
  for (std::uint64_t c = 0; c < cells; ++c) {
    unpack_one_cell(req, dst + c * req.per_cell, stored, first_bit + c * stride_bits);
  }
}

// The place of the next `cells` cells in the destination, or null when they
// would not fit (the caller promises they do; a broken promise must not
// write past the buffer).  Cells never outnumber the rows asked, so the
// product cannot wrap for a buffer that holds them all.
inline std::uint8_t* next_slot(const RawCopyRequest& req, std::uint64_t cells) {
  const std::uint64_t size = cell_bytes_of(req);
  if (*req.cells_done + cells > req.row_count || req.destination.size() < (*req.cells_done + cells) * size) {
    return nullptr;
  }
  return req.destination.data() + *req.cells_done * size;
}

inline TableReadError buffer_too_small(const RawCopyRequest& req) {
  return TableReadError::internal(fmt::format("raw fill of column {}: buffer too small", req.column_desc->name));
}

// The cell steps without building a result on success: the hot loops call
// them once per cell, and a Result returned per cell would be cleared in
// full (the error type is large) every time.
enum class CellCopy : std::uint8_t { done, short_cell, no_room };

inline CellCopy copy_cell(const RawCopyRequest& req, std::span<const std::uint8_t> stored) {
  if (stored.size() < stored_cell_bytes(req)) return CellCopy::short_cell;
  std::uint8_t* dst = next_slot(req, 1);
  if (dst == nullptr) return CellCopy::no_room;
  copy_one_cell(req, dst, stored.data());
  ++*req.cells_done;
  return CellCopy::done;
}

inline CellCopy copy_bool_cell(const RawCopyRequest& req, std::span<const std::uint8_t> stored, std::uint64_t first_bit,
                        std::uint64_t bits) {
  // A count takes the stored cell as it is (its bytes reckoned without a
  // sum that could wrap for a count read from a damaged file); a copy needs
  // the cell the request lays out.
  if (req.bit_counts ? stored.size() < first_bit / 8 + bits / 8 + (first_bit % 8 + bits % 8 + 7) / 8
                     : bits != stored_cell_elements(req) || stored.size() < stored_bits_bytes(req, first_bit)) {
    return CellCopy::short_cell;
  }
  std::uint8_t* dst = next_slot(req, 1);
  if (dst == nullptr) return CellCopy::no_room;
  // The bytes were checked above.
  if (req.bit_counts) {
    put_bit_count(req, dst, stored.data(), first_bit, bits);
  } else {
    unpack_one_cell(req, dst, stored.data(), first_bit);
  }
  ++*req.cells_done;
  return CellCopy::done;
}

// A slice is cut by the column's fixed shape: a stored cell of another
// element count (another shape) is refused rather than cut wrongly.
inline std::optional<TableReadError> slice_refused(const RawCopyRequest& req, std::uint64_t stored_elements) {
  if (req.slice == nullptr || stored_elements == req.slice->cell_elements) return std::nullopt;
  return TableReadError::raw_refused(req.column_desc->name,
                                     fmt::format("stored cell has {} elements, the slice needs {}", stored_elements,
                                                 req.slice->cell_elements));
}

// The error of a cell step that did not copy.
inline TableReadError cell_error(const RawCopyRequest& req, CellCopy outcome, std::uint64_t have, std::uint64_t need) {
  if (outcome == CellCopy::no_room) return buffer_too_small(req);
  return stored_too_short(req, have, need);
}
inline TableReadError cell_error(const RawCopyRequest& req, CellCopy outcome, std::span<const std::uint8_t> stored) {
  return cell_error(req, outcome, stored.size(), stored_cell_bytes(req));
}
inline TableReadError bool_cell_error(const RawCopyRequest& req, CellCopy outcome, std::span<const std::uint8_t> stored,
                               std::uint64_t first_bit) {
  return cell_error(req, outcome, stored.size(), stored_bits_bytes(req, first_bit));
}

}  // namespace

// The stretches of the mapped data files that a fill has read since it last
// gave their pages back.  Only what the fill itself read is released: a
// release of every file of the snapshot would walk all of their mappings
// again and again in one long read, and would unmap the pages that other
// threads reading other columns of the same snapshot are copying from at
// that moment.
class PageDropper {
 public:
  /// Notes bytes just read; they must lie inside `file`, else nothing is noted.
  void note(const Buffer& file, std::span<const std::uint8_t> bytes) {
    if (!file.is_mapped() || bytes.empty()) return;
    const std::uint8_t* lo = bytes.data();
    const std::uint8_t* hi = bytes.data() + bytes.size();
    if (lo < file.data() || hi > file.data() + file.size()) return;
    for (Stretch& s : stretches_) {
      if (s.file == &file) {
        s.lo = std::min(s.lo, lo);
        s.hi = std::max(s.hi, hi);
        return;
      }
    }
    stretches_.push_back({&file, lo, hi});
  }
  /// Whether the stretches are long enough to be given back.
  bool due() const { return bytes() >= kDropMinBytes; }
  /// The bytes the stretches span.
  std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (const Stretch& s : stretches_) total += static_cast<std::uint64_t>(s.hi - s.lo);
    return total;
  }
  /// Gives back the pages of the stretches except their last kKeepBytes,
  /// which other threads reading the same file a little behind this one may
  /// still be copying from.
  void drop_behind() {
    for (Stretch& s : stretches_) {
      if (static_cast<std::uint64_t>(s.hi - s.lo) <= kKeepBytes) continue;
      const std::uint8_t* keep = s.hi - kKeepBytes;
      release(s.lo, keep);
      s.lo = keep;
    }
  }
  /// Gives the pages of the stretches back and forgets them.
  void drop() {
    for (const Stretch& s : stretches_) release(s.lo, s.hi);
    stretches_.clear();
  }

 private:
  // Widened down to the page holding `lo` by release_pages.
  static void release(const std::uint8_t* lo, const std::uint8_t* hi) {
    datafile::release_pages({lo, static_cast<std::size_t>(hi - lo)});
  }

  struct Stretch {
    const Buffer* file;
    const std::uint8_t* lo;
    const std::uint8_t* hi;
  };
  std::vector<Stretch> stretches_;  // one per file read, in the order first read
};

namespace {

// Gives the page cache back after every kDropEveryCells cells, when the
// stretch read is long enough.
inline void after_cells(const RawCopyRequest& req, std::uint64_t before, PageDropper& pages) {
  if (*req.cells_done / kDropEveryCells != before / kDropEveryCells && pages.due()) pages.drop_behind();
}

}  // namespace
}  // namespace qv::storage
