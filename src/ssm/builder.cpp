// The StandardStMan file builder (see builder.h).
//
// Layout of the data file it writes, in bucket-number order:
//   header area (512 bytes) | D data buckets | I index buckets | string buckets
// with D = ceil(rows / 32) and I the buckets the index stream needs.  Column
// k's area starts at 4 x (bits per row of the columns before it) in every
// data bucket: 32 rows of those columns.
#include "ssm/builder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>

#include "ssm/encode.h"
#include "ssm/cells.h"
#include "ssm/file.h"
#include "ssm/layout.h"
#include "record/cell_text.h"
#include "record/json.h"
#include "tabledesc/tabledesc.h"
#include "util/bits.h"
#include "util/checked.h"
#include "util/bytes.h"
#include "util/format.h"
#include "datafile/datafile.h"

namespace qv::ssm {

namespace {

// The cells a CellFill makes at a time: about this many bytes (at least one
// cell, or one bucket's rows).
inline constexpr std::uint64_t kFillBytes = std::uint64_t{1} << 20;

// Bits per row and bytes per cell of one column; bit cells are packed.
struct Geometry {
  std::uint64_t bits = 0;
  std::uint64_t bytes = 0;
  bool bit_cells = false;
};

// A number of the column's own type, appended little-endian in place: the
// common case of whole columns, spared the general codec's temporary.
template <class T>
bool append_exact(const RecordValue& value, std::vector<std::uint8_t>& out) {
  const T* v = value.get_if<T>();
  if (v == nullptr) return false;
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store<T>(out.data() + at, *v, /*little_endian=*/true);
  return true;
}

bool append_own_type(DataType type, const RecordValue& value, std::vector<std::uint8_t>& out) {
  switch (type) {
    case DataType::UChar: return append_exact<std::uint8_t>(value, out);
    case DataType::Short: return append_exact<std::int16_t>(value, out);
    case DataType::UShort: return append_exact<std::uint16_t>(value, out);
    case DataType::Int: return append_exact<std::int32_t>(value, out);
    case DataType::UInt: return append_exact<std::uint32_t>(value, out);
    case DataType::Int64: return append_exact<std::int64_t>(value, out);
    case DataType::Float: return append_exact<float>(value, out);
    case DataType::Double: return append_exact<double>(value, out);
    default: return false;
  }
}

// A scalar column of sub-records, stored as JSON text behind a string slot.
bool is_record_column(const ColumnDesc& col) {
  return col.kind.is_scalar_record() || (!col.kind.is_array() && col.data_type == DataType::Record);
}

Geometry geometry_of(const ColumnDesc& col) {
  if (col.kind.is_array()) {
    if (ssm::is_direct_array(col)) {
      const std::uint64_t n = ssm::direct_nelem(col).value_or(0);
      if (col.data_type == DataType::Bool) return {n, (n + 7) / 8, true};
      const std::uint64_t bits = ssm::direct_cell_bits(col);
      return {bits, bits / 8, false};
    }
    if (col.data_type == DataType::String) return {8 * kStringSlotBytes, kStringSlotBytes, false};
    return {64, 8, false};
  }
  if (is_record_column(col)) return {8 * kStringSlotBytes, kStringSlotBytes, false};
  if (col.data_type == DataType::Bool) return {1, 1, true};
  if (col.data_type == DataType::String) {
    const std::uint64_t bytes = col.maxlen >= 1 ? static_cast<std::uint64_t>(col.maxlen) : kStringSlotBytes;
    return {8 * bytes, bytes, false};
  }
  const std::uint64_t w = ssm::scalar_width(col.data_type);
  return {8 * w, w, false};
}

void put_slot(std::vector<std::uint8_t>& stream, std::uint32_t bucket, std::uint32_t offset, std::uint32_t length) {
  std::uint8_t slot[kStringSlotBytes];
  store<std::uint32_t>(slot, bucket, true);
  store<std::uint32_t>(slot + 4, offset, true);
  store<std::uint32_t>(slot + 8, length, true);
  stream.insert(stream.end(), slot, slot + kStringSlotBytes);
}

// One byte per element -> element i at bit (i mod 8) of byte i / 8.
std::vector<std::uint8_t> pack_bits(const std::vector<std::uint8_t>& flags) {
  std::vector<std::uint8_t> packed((flags.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] != 0) packed[i / 8] = static_cast<std::uint8_t>(packed[i / 8] | (1u << (i % 8)));
  }
  return packed;
}

// Data of `value` when its element type is the column's (Char as UChar).
bool element_type_matches(const ArrayValue& value, DataType column_elem) {
  const DataType want = column_elem == DataType::Char ? DataType(DataType::UChar) : column_elem;
  return value.data.element_type() == want;
}

// The array-file record of one cell of a column of `elem` elements, or the
// reason it has none.
Result<std::vector<std::uint8_t>, std::string> array_record_of(DataType elem, const RecordValue& value) {
  const ArrayValue* array = value.as_array();
  if (array == nullptr) return std::string("expected an array value for an array column");
  // A record of another element type would be read back as the column's.
  if (!element_type_matches(*array, elem)) {
    return fmt::format("a cell of {} elements of type {} does not fit a column of {}", array->data.size(),
                       array->data.element_type().name(), elem.name());
  }
  auto record = ssm::encode_array_record(/*big_endian=*/false, elem, *array);
  if (!record) return fmt::format("encode: {}", record.error().message());
  return std::move(*record);
}

// The rows a ValueFill makes at a time: about kFillBytes of encoded cells
// of `bytes_per_row` each, within [1, kMaxValueRows].
inline constexpr std::uint64_t kMaxValueRows = 4096;
std::uint64_t value_stretch(std::uint64_t bytes_per_row) {
  return std::clamp<std::uint64_t>(kFillBytes / std::max<std::uint64_t>(bytes_per_row, 1), 1, kMaxValueRows);
}

}  // namespace

// The records of a new array file, in the order written, as pieces: records
// encoded here, one record repeated (a column's default cell, its trailing
// zero bytes counted rather than held), or the caller's encoded cells each
// under one head.
struct SsmArrayRecords {
  struct Piece {
    std::vector<std::uint8_t> bytes;  // the records; the repeated record's bytes; the head
    std::uint64_t zeros = 0;          // zero bytes after `bytes` in each repetition
    std::uint64_t count = 1;          // repetitions (cells of `given`)
    const std::vector<std::uint8_t>* given = nullptr;  // set: `count` cells of `cell_bytes` each
    const CellFill* fill = nullptr;  // set: `count` cells of `cell_bytes` each, made as they are written
    std::uint64_t cell_bytes = 0;
    bool bools = false;  // the given cells are Bool elements a byte each, kept as bits
    // Set: `count` cells made as values, `stretch` rows at a time, encoded
    // as records of `elem` elements, `value_bytes` in all.
    const ValueFill* values = nullptr;
    DataType elem = DataType::Double;
    std::uint64_t stretch = 1;
    std::uint64_t value_bytes = 0;
  };
  std::vector<Piece> pieces;
  std::uint64_t size = 0;  // bytes of all records

  void append(std::span<const std::uint8_t> record) {
    if (pieces.empty() || pieces.back().count != 1 || pieces.back().zeros != 0 || pieces.back().given != nullptr ||
        pieces.back().fill != nullptr || pieces.back().values != nullptr) {
      pieces.emplace_back();
    }
    pieces.back().bytes.insert(pieces.back().bytes.end(), record.begin(), record.end());
    size += record.size();
  }
  // `count` records of `head` followed by `zeros` zero bytes.
  void repeat_zeros(std::vector<std::uint8_t> head, std::uint64_t zeros, std::uint64_t count) {
    size += (head.size() + zeros) * count;
    pieces.push_back(Piece{std::move(head), zeros, count});
  }
  void repeat(std::span<const std::uint8_t> record, std::uint64_t count) {
    std::size_t kept = record.size();
    while (kept > 0 && record[kept - 1] == 0) --kept;
    pieces.push_back(Piece{{record.begin(), record.begin() + static_cast<std::ptrdiff_t>(kept)},
                           record.size() - kept, count});
    size += record.size() * count;
  }
  // `count` cells, `given` (borrowed) or made by `fill` (borrowed) as the
  // file is written, each a record under `head`.
  void interleave(std::vector<std::uint8_t> head, const std::vector<std::uint8_t>* given, const CellFill* fill,
                  std::uint64_t cell_bytes, std::uint64_t count, bool bools) {
    size += count * (head.size() + (bools ? (cell_bytes + 7) / 8 : cell_bytes));
    pieces.push_back(Piece{std::move(head), 0, count, given, fill, cell_bytes, bools});
  }
  // `count` cells made by `values` (borrowed) as the file is written, their
  // records `bytes` long in all.
  void from_values(const ValueFill* values, DataType elem, std::uint64_t count, std::uint64_t bytes,
                   std::uint64_t stretch) {
    Piece p;
    p.count = count;
    p.values = values;
    p.elem = elem;
    p.stretch = stretch;
    p.value_bytes = bytes;
    pieces.push_back(std::move(p));
    size += bytes;
  }

  // Writes the records of a piece made by a ValueFill.  The cells must come
  // out as long as when the file was laid out: the references point at them.
  template <class Out>
  static Result<void, std::error_code> write_values(const Piece& p, Out& out) {
    std::vector<RecordValue> made;
    std::uint64_t bytes = 0;
    for (std::uint64_t first = 0; first < p.count; first += p.stretch) {
      const std::uint64_t n = std::min(p.stretch, p.count - first);
      made.clear();
      if (std::error_code e = p.values->make(first, n, made)) return e;
      if (made.size() != n) return std::make_error_code(std::errc::io_error);
      for (const RecordValue& value : made) {
        auto record = array_record_of(p.elem, value);
        if (!record) return std::make_error_code(std::errc::invalid_argument);
        bytes += record->size();
        if (bytes > p.value_bytes) return std::make_error_code(std::errc::io_error);
        QV_TRY(out.put(*record));
      }
    }
    if (bytes != p.value_bytes) return std::make_error_code(std::errc::io_error);
    return {};
  }

  // Writes the records of `p`, whose cells are larger than a fill's
  // stretch: each cell a part of kFillBytes at a time (Bool elements, a
  // byte each, packed as they come: a part is a whole number of bytes of
  // bits).
  template <class Out>
  static Result<void, std::error_code> write_in_parts(const Piece& p, const PartedFill& parts, Out& out) {
    std::vector<std::uint8_t> made(static_cast<std::size_t>(kFillBytes));
    std::vector<std::uint8_t> packed(p.bools ? static_cast<std::size_t>(kFillBytes / 8) : 0);
    static_assert(kFillBytes % 16 == 0, "a part holds whole elements and whole bytes of bits");
    for (std::uint64_t i = 0; i < p.count; ++i) {
      QV_TRY(out.put(p.bytes));
      for (std::uint64_t from = 0; from < p.cell_bytes; from += kFillBytes) {
        const std::uint64_t n = std::min(kFillBytes, p.cell_bytes - from);
        if (std::error_code e = parts.part(i, from, n, made.data())) return e;
        if (p.bools) {
          const std::uint64_t bytes = (n + 7) / 8;
          std::fill_n(packed.begin(), static_cast<std::ptrdiff_t>(bytes), std::uint8_t{0});
          ::qv::pack_bits(made.data(), n, packed.data(), 0);
          QV_TRY(out.put(std::span<const std::uint8_t>(packed).first(static_cast<std::size_t>(bytes))));
        } else {
          QV_TRY(out.put(std::span<const std::uint8_t>(made).first(static_cast<std::size_t>(n))));
        }
      }
      QV_TRY(out.zeros(p.zeros));
    }
    return {};
  }

  // `out`: datafile::StreamOut, or anything with its put and zeros.
  template <class Out>
  Result<void, std::error_code> write(Out& out) const {
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> made;  // the cells a fill made, a stretch at a time
    for (const Piece& p : pieces) {
      if (p.values != nullptr) {
        QV_TRY(write_values(p, out));
        continue;
      }
      if (const PartedFill* parts = p.fill != nullptr ? parted_fill(*p.fill) : nullptr;
          parts != nullptr && p.cell_bytes > kFillBytes) {
        QV_TRY(write_in_parts(p, *parts, out));
        continue;
      }
      if (p.bools) packed.resize(static_cast<std::size_t>((p.cell_bytes + 7) / 8));
      const std::uint64_t stretch = std::max<std::uint64_t>(1, kFillBytes / std::max<std::uint64_t>(p.cell_bytes, 1));
      std::uint64_t made_from = 0;
      std::uint64_t made_count = 0;
      for (std::uint64_t i = 0; i < p.count; ++i) {
        QV_TRY(out.put(p.bytes));
        if (p.fill != nullptr && i >= made_from + made_count) {
          made_from = i;
          made_count = std::min(stretch, p.count - i);
          made.resize(static_cast<std::size_t>(made_count * p.cell_bytes));
          if (std::error_code e = (*p.fill)(made_from, made_count, made.data())) return e;
        }
        if (p.given != nullptr || p.fill != nullptr) {
          const std::span<const std::uint8_t> cell =
              p.given != nullptr
                  ? std::span<const std::uint8_t>(*p.given).subspan(static_cast<std::size_t>(i * p.cell_bytes),
                                                                    static_cast<std::size_t>(p.cell_bytes))
                  : std::span<const std::uint8_t>(made).subspan(
                        static_cast<std::size_t>((i - made_from) * p.cell_bytes), static_cast<std::size_t>(p.cell_bytes));
          if (p.bools) {
            std::fill(packed.begin(), packed.end(), std::uint8_t{0});
            ::qv::pack_bits(cell.data(), cell.size(), packed.data(), 0);
            QV_TRY(out.put(packed));
          } else {
            QV_TRY(out.put(cell));
          }
        }
        QV_TRY(out.zeros(p.zeros));
      }
    }
    return {};
  }
};

namespace {

struct Encoder {
  const TableDesc& desc;
  StringBuckets& strings;
  SsmArrayRecords& arrays;
  bool& needs_array_file;

  TableCreateError fail(const ColumnDesc& col, const std::string& what) const {
    return TableCreateError::from_text(fmt::format("{}.{}: {}", desc.name, col.name, what));
  }
  TableCreateError encode_error(const ColumnDesc& col, const SsmError& e) const {
    return TableCreateError::from_text(fmt::format("encode {}.{}: {}", desc.name, col.name, e.message()));
  }

  // Appends the cells of one column; bit cells as one byte per bit for now.
  Result<void, TableCreateError> column(const ColumnDesc& col, const Geometry& geo,
                                        const std::vector<RecordValue>& cells, std::uint64_t nrow,
                                        std::vector<std::uint8_t>& out) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nrow * std::max<std::uint64_t>(geo.bytes, 1),
                                                                 std::uint64_t{1} << 30)));
    for (const RecordValue& value : cells) QV_TRY(cell(col, geo, value, out));
    if (cells.size() >= nrow) return {};
    // The rows past the list: one default value, encoded once per row, but
    // for a record in the array file, encoded once and repeated, and for a
    // fixed shape never made at all: its head and its count of zero bytes,
    // whatever the cell's size.
    if (in_array_file(col)) {
      const std::uint64_t rows = nrow - cells.size();
      if (std::optional<std::pair<std::vector<std::uint8_t>, std::uint64_t>> zero = zero_record(col)) {
        const std::uint64_t length = zero->first.size() + zero->second;
        for (std::uint64_t row = 0; row < rows; ++row) put_reference(out, arrays.size + row * length);
        arrays.repeat_zeros(std::move(zero->first), zero->second, rows);
      } else {
        QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> record, array_record(col, tabledesc::default_cell_value(col)));
        for (std::uint64_t row = 0; row < rows; ++row) put_reference(out, arrays.size + row * record.size());
        arrays.repeat(record, rows);
      }
      needs_array_file = true;
      return {};
    }
    const RecordValue def = tabledesc::default_cell_value(col);
    for (std::uint64_t row = cells.size(); row < nrow; ++row) QV_TRY(cell(col, geo, def, out));
    return {};
  }

  // The array-file record of the default cell of a fixed-shape column of
  // numbers or Bools, whose elements are zeros: its head (axes in stored
  // order) and the count of its element bytes.  None for other columns.
  static std::optional<std::pair<std::vector<std::uint8_t>, std::uint64_t>> zero_record(const ColumnDesc& col) {
    auto counted = tabledesc::fixed_cell_elements(col);
    if (!counted || !*counted || **counted == 0 || !col.shape || col.data_type == DataType::String) return std::nullopt;
    const std::optional<std::uint64_t> elements = *counted;
    const std::uint64_t width = ssm::array_element_bytes(col.data_type);
    if (width == 0 && col.data_type != DataType::Bool) return std::nullopt;
    std::optional<std::uint64_t> bytes = col.data_type == DataType::Bool ? std::optional(*elements / 8 + (*elements % 8 != 0))
                                                                          : checked_mul(*elements, width);
    if (!bytes) return std::nullopt;
    ByteWriter head(/*little_endian=*/true);
    head.put<std::uint32_t>(static_cast<std::uint32_t>(col.shape->size()));
    for (const std::int64_t axis : *col.shape) head.put<std::uint32_t>(static_cast<std::uint32_t>(axis));
    return std::pair(head.take(), *bytes);
  }

  // Whether the default cell of `col` is stored as zero bytes in its slot,
  // with nothing in the string buckets or the array file.
  Result<bool, TableCreateError> zero_default(const ColumnDesc& col, const Geometry& geo) {
    if (ssm::is_direct_array(col)) return true;
    if (col.kind.is_array() || col.data_type == DataType::String || is_record_column(col)) return false;
    std::vector<std::uint8_t> encoded;
    QV_TRY(cell(col, geo, tabledesc::default_cell_value(col), encoded));
    return std::all_of(encoded.begin(), encoded.end(), [](std::uint8_t b) { return b == 0; });
  }

  static bool in_array_file(const ColumnDesc& col) {
    return col.kind.is_array() && !is_record_column(col) && !ssm::is_direct_array(col) &&
           col.data_type != DataType::String;
  }

  static void put_reference(std::vector<std::uint8_t>& out, std::uint64_t record_at) {
    std::uint8_t ref[8];
    store<std::uint64_t>(ref, kArrayFileHeadBytes + record_at, true);
    out.insert(out.end(), ref, ref + 8);
  }

  // The array-file record of one cell of `col`.
  Result<std::vector<std::uint8_t>, TableCreateError> array_record(const ColumnDesc& col, const RecordValue& value) {
    auto record = array_record_of(col.data_type, value);
    if (!record) return fail(col, record.error());
    return std::move(*record);
  }

  // The cells of a column made by `fill` as values, a stretch of rows at a
  // time: encoded here into `out` (and the string buckets), or, for a column
  // kept in the array file, only measured here for the references and
  // made again as the array file is written, so that neither the values nor
  // the records are held whole.  With `keep_out` false, `out` holds one
  // stretch's slots at a time (for a column made only for its texts).
  Result<void, TableCreateError> value_cells(const ColumnDesc& col, const Geometry& geo, const ValueFill& fill,
                                             std::uint64_t nrow, std::vector<std::uint8_t>& out,
                                             bool keep_out = true) {
    const bool records = in_array_file(col);
    if (keep_out) {
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nrow * std::max<std::uint64_t>(geo.bytes, 1),
                                                                   std::uint64_t{1} << 30)));
    }
    if (fill.texts && takes_text_views(col)) {
      std::vector<std::string_view> views;
      std::uint64_t stretch = 64;  // until the texts are seen
      for (std::uint64_t first = 0, n = 0; first < nrow; first += n) {
        n = std::min(stretch, nrow - first);
        if (!keep_out) out.clear();
        QV_ASSIGN_OR_RETURN(const std::uint64_t bytes, text_cells(col, fill, first, n, views, out));
        stretch = value_stretch(geo.bytes + bytes / n);
      }
      return {};
    }
    std::vector<RecordValue> made;
    std::uint64_t record_bytes = 0;  // of the records so far
    std::uint64_t widest = 1;        // bytes of the largest stretch's rows, per row
    std::uint64_t stretch = std::min<std::uint64_t>(64, value_stretch(geo.bytes));  // until the cells are seen
    for (std::uint64_t first = 0, n = 0; first < nrow; first += n) {
      n = std::min(stretch, nrow - first);
      made.clear();
      if (!keep_out) out.clear();
      if (std::error_code e = fill.make(first, n, made)) {
        return fail(col, fmt::format("its cells could not be made: {}", e.message()));
      }
      if (made.size() != n) return fail(col, fmt::format("{} cells made for {} rows", made.size(), n));
      const std::uint64_t before = records ? record_bytes : out.size();
      for (const RecordValue& value : made) {
        if (records) {
          QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> record, array_record(col, value));
          put_reference(out, arrays.size + record_bytes);
          record_bytes += record.size();
        } else {
          QV_TRY(cell(col, geo, value, out));
        }
      }
      const std::uint64_t per_row = ((records ? record_bytes : out.size()) - before + n - 1) / n;
      widest = std::max(widest, per_row);
      stretch = value_stretch(per_row);
    }
    if (geo.bit_cells) out = pack_bits(out);
    if (records && nrow != 0) {
      arrays.from_values(&fill, col.data_type, nrow, record_bytes, value_stretch(widest));
      needs_array_file = true;
    }
    return {};
  }

  // Whether the cells of `col` are slots of texts of any length, which a
  // fill's views of its texts encode (ValueFill::texts).
  static bool takes_text_views(const ColumnDesc& col) {
    return col.data_type == DataType::String && col.kind.is_scalar() && col.maxlen <= 0;
  }

  // The slot of a text of such a column: the text itself when the slot
  // holds it, else where the string buckets place it.
  Result<void, TableCreateError> text_cell(const ColumnDesc& col, std::string_view text,
                                           std::vector<std::uint8_t>& out) {
    if (text.size() > static_cast<std::size_t>(kInlineStringMax)) {
      // The slot's length word is read signed: a longer text would come
      // back as another cell.
      if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return fail(col, fmt::format("a text of {} bytes is past the {} bytes a cell holds", text.size(),
                                     std::numeric_limits<std::int32_t>::max()));
      }
      const auto [bucket, offset] = strings.put(as_bytes(text));
      put_slot(out, bucket, offset, static_cast<std::uint32_t>(text.size()));
      return {};
    }
    std::uint8_t slot[kStringSlotBytes] = {};
    std::copy(text.begin(), text.end(), slot);
    store<std::uint32_t>(slot + 8, static_cast<std::uint32_t>(text.size()), true);
    out.insert(out.end(), slot, slot + kStringSlotBytes);
    return {};
  }

  // The cells of rows [first, first + n) of a column that takes text
  // views, made by `fill` as views (into `views`) and encoded onto `out`;
  // the bytes of their texts.
  Result<std::uint64_t, TableCreateError> text_cells(const ColumnDesc& col, const ValueFill& fill, std::uint64_t first,
                                                     std::uint64_t n, std::vector<std::string_view>& views,
                                                     std::vector<std::uint8_t>& out) {
    views.clear();
    if (std::error_code e = fill.texts(first, n, views)) {
      return fail(col, fmt::format("its cells could not be made: {}", e.message()));
    }
    if (views.size() != n) return fail(col, fmt::format("{} cells made for {} rows", views.size(), n));
    std::uint64_t bytes = 0;
    for (const std::string_view text : views) {
      QV_TRY(text_cell(col, text, out));
      bytes += text.size();
    }
    return bytes;
  }

  Result<void, TableCreateError> cell(const ColumnDesc& col, const Geometry& geo, const RecordValue& value,
                                      std::vector<std::uint8_t>& out) {
    if (is_record_column(col)) {
      // A record is stored as its cell text; a text is a stored cell a
      // rebuild carries over unread (see ValueFill), kept byte for byte so
      // that a cell which cannot be read blocks no write of the others.
      const TableRecord* rec = value.as_record();
      const std::string* carried = value.as_string();
      if (rec == nullptr && carried == nullptr) {
        return fail(col, fmt::format("expected a record cell, got {}", record::debug_form(value)));
      }
      const std::string made = rec != nullptr ? record::record_cell_text(*rec) : std::string();
      const std::string& text = rec != nullptr ? made : *carried;
      // The slot's length word is read signed: a longer text would come
      // back as another cell.
      if (text.size() > record::kMaxCellText) {
        return fail(col, fmt::format("a record cell of {} bytes of text is past the {} bytes a cell holds",
                                     text.size(), record::kMaxCellText));
      }
      const auto [bucket, offset] = strings.put(as_bytes(text));
      put_slot(out, bucket, offset, static_cast<std::uint32_t>(text.size()));
      return {};
    }
    if (col.kind.is_array()) return array_cell(col, geo, value, out);

    if (takes_text_views(col)) {
      if (const std::string* text = value.as_string()) return text_cell(col, *text, out);
    }
    if (append_own_type(col.data_type, value, out)) return {};
    auto bytes = ssm::encode_scalar_cell(/*big_endian=*/false, col.maxlen, col.data_type, value);
    if (!bytes) return encode_error(col, bytes.error());
    out.insert(out.end(), bytes->begin(), bytes->end());
    return {};
  }

  // The cells of an array column kept in the array file, all of one shape,
  // given as their elements' bytes one cell after the other (Bool elements one
  // byte each, packed to bits as the file is written): one record each,
  // under the same head (the number of axes and the stored-order shape).
  // The cells are `given` or made by `fill` as the file is written; a
  // column without a fixed shape takes the shape its given cells come with,
  // or that of a fill of every row's cell of one shape (a ShapedFill).
  Result<void, TableCreateError> encoded_array_cells(const ColumnDesc& col, const EncodedCells* given,
                                                     const CellFill* fill, std::uint64_t nrow,
                                                     std::vector<std::uint8_t>& out) {
    // The column's fixed shape, or the one the cells come with (stored
    // order), given or made on request (a ShapedFill of every row).
    const bool fixed = col.shape && !col.shape->empty();
    const ShapedFill* shaped = fill != nullptr ? shaped_fill(*fill) : nullptr;
    const bool every_row = shaped != nullptr && (nrow == 0 ? shaped->rows.empty()
                                                           : shaped->rows.size() == 1 && shaped->rows[0].first == 0 &&
                                                                 shaped->rows[0].second == nrow);
    if (!fixed && given == nullptr && !every_row) return fail(col, "cells made on request need a fixed shape");
    std::vector<std::int64_t> shape;
    if (fixed) {
      shape = *col.shape;
    } else if (given != nullptr) {
      shape.assign(given->shape.rbegin(), given->shape.rend());
    } else {
      shape = shaped->shape;
    }
    const bool bools = col.data_type == DataType::Bool;
    std::uint64_t cell_bytes = bools ? 1 : ssm::scalar_width(col.data_type);
    bool fits = !shape.empty() && (fixed || col.ndim <= 0 || shape.size() == static_cast<std::size_t>(col.ndim));
    for (const std::int64_t axis : shape) {
      fits = fits && axis > 0 && !__builtin_mul_overflow(cell_bytes, static_cast<std::uint64_t>(axis), &cell_bytes);
    }
    const std::uint64_t stored_bytes = bools ? (cell_bytes + 7) / 8 : cell_bytes;
    if (!fits || (given != nullptr && (given->size() / cell_bytes != nrow || given->size() % cell_bytes != 0))) {
      return fail(col, fmt::format("{} bytes of encoded cells do not fit {} rows", given ? given->size() : 0, nrow));
    }
    std::vector<std::uint8_t> head(4 + 4 * shape.size());
    store<std::uint32_t>(head.data(), static_cast<std::uint32_t>(shape.size()), true);
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      store<std::uint32_t>(head.data() + 4 + 4 * axis, static_cast<std::uint32_t>(shape[axis]), true);
    }
    out.resize(static_cast<std::size_t>(nrow * 8));
    for (std::uint64_t row = 0; row < nrow; ++row) {
      store<std::uint64_t>(out.data() + row * 8,
                           kArrayFileHeadBytes + arrays.size + row * (head.size() + stored_bytes), true);
    }
    if (nrow != 0) {
      arrays.interleave(std::move(head), given, fill, cell_bytes, nrow, bools);
      needs_array_file = true;
    }
    return {};
  }

  Result<void, TableCreateError> array_cell(const ColumnDesc& col, const Geometry& geo, const RecordValue& value,
                                            std::vector<std::uint8_t>& out) {
    const ArrayValue* array = value.as_array();
    if (array == nullptr) return fail(col, "expected an array value for an array column");
    const DataType elem = col.data_type;

    if (ssm::is_direct_array(col)) {
      const std::uint64_t n = ssm::direct_nelem(col).value_or(0);
      const std::uint64_t got = shape_product(std::span<const std::uint32_t>(array->shape)).value_or(0);
      if (got != n) {
        return fail(col, fmt::format("a Direct (fixed-shape) cell needs {} elements, got {}", n, got));
      }
      // Another element type would shift every cell after this one.
      if (!element_type_matches(*array, elem) || array->data.size() != n) {
        return fail(col, fmt::format("a cell of {} elements of type {} does not fit a column of {}",
                                     array->data.size(), array->data.element_type().name(), elem.name()));
      }
      if (geo.bit_cells) {
        for (BoolElem b : *array->data.get_if<BoolElem>()) out.push_back(b ? 1 : 0);
        return {};
      }
      auto bytes = ssm::encode_array_data(/*big_endian=*/false, *array);
      if (!bytes) return encode_error(col, bytes.error());
      out.insert(out.end(), bytes->begin(), bytes->end());
      return {};
    }

    if (elem == DataType::String) {
      if (array->shape.empty()) {
        out.insert(out.end(), kStringSlotBytes, 0);
        return {};
      }
      auto content = ssm::encode_string_array_content(*array);
      if (!content) return encode_error(col, content.error());
      const auto [bucket, offset] = strings.put(*content);
      put_slot(out, bucket, offset, static_cast<std::uint32_t>(content->size()));
      return {};
    }

    QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> record, array_record(col, value));
    put_reference(out, arrays.size);
    arrays.append(record);
    needs_array_file = true;
    return {};
  }

  static std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// String buckets (head words big-endian in every table)

void StringBuckets::new_bucket() {
  // Only the head: the texts are appended, the zeros after them written by
  // whoever writes the bucket.
  std::vector<std::uint8_t> bucket(kStringBucketDataAt, 0);
  store_be<std::uint32_t>(bucket.data() + ssm::kStringBucketUsedAt, 0);
  store_be<std::uint32_t>(bucket.data() + ssm::kStringBucketFreeAt, capacity());
  store_be<std::int32_t>(bucket.data() + ssm::kStringBucketNextAt, -1);
  buckets_.push_back(std::move(bucket));
  current_ = buckets_.size() - 1;
}

std::uint32_t StringBuckets::used(std::size_t bucket) const {
  return load_be<std::uint32_t>(buckets_[bucket].data() + ssm::kStringBucketUsedAt);
}

void StringBuckets::set_used(std::size_t bucket, std::uint32_t used_bytes) {
  store_be<std::uint32_t>(buckets_[bucket].data() + ssm::kStringBucketUsedAt, used_bytes);
  store_be<std::uint32_t>(buckets_[bucket].data() + ssm::kStringBucketFreeAt, capacity() - used_bytes);
}

std::pair<std::uint32_t, std::uint32_t> StringBuckets::put(std::span<const std::uint8_t> content) {
  if (buckets_.empty()) new_bucket();
  const std::uint32_t free_bytes = capacity() - used(current_);
  if (content.size() > free_bytes && free_bytes < kMinFreeToSplit) new_bucket();
  const std::pair<std::uint32_t, std::uint32_t> start{static_cast<std::uint32_t>(first_ + passed_ + current_),
                                                       used(current_)};
  std::size_t done = 0;
  for (;;) {
    const std::uint32_t at = used(current_);
    const std::size_t n = std::min<std::size_t>(capacity() - at, content.size() - done);
    // The bucket's bytes end at its texts' end: these follow (unless they
    // go nowhere, where only their places count).
    if (!streamed_ || sink_) {
      buckets_[current_].insert(buckets_[current_].end(), content.begin() + static_cast<std::ptrdiff_t>(done),
                                content.begin() + static_cast<std::ptrdiff_t>(done + n));
    }
    set_used(current_, at + static_cast<std::uint32_t>(n));
    done += n;
    if (done == content.size()) break;
    const std::size_t previous = current_;
    new_bucket();
    store_be<std::int32_t>(buckets_[previous].data() + ssm::kStringBucketNextAt,
                           static_cast<std::int32_t>(first_ + passed_ + current_));
  }
  if (streamed_) release(current_);
  return start;
}

void StringBuckets::release(std::size_t n) {
  if (!streamed_ || n == 0) return;
  for (std::size_t k = 0; k < n; ++k) {
    if (sink_) sink_(buckets_[k]);
  }
  buckets_.erase(buckets_.begin(), buckets_.begin() + static_cast<std::ptrdiff_t>(n));
  passed_ += n;
  current_ -= std::min(current_, n);
}

// ---------------------------------------------------------------------------
// The builder

namespace {

// The number of elements of a cell of `shape` (stored order), none when it overflows.
std::optional<std::uint64_t> shape_elements(const std::vector<std::int64_t>& shape) {
  std::uint64_t n = 1;
  for (const std::int64_t axis : shape) {
    if (axis < 0 || __builtin_mul_overflow(n, static_cast<std::uint64_t>(axis), &n)) return std::nullopt;
  }
  return n;
}

}  // namespace

bool takes_encoded_cells(const ColumnDesc& column) {
  if (is_record_column(column)) return false;
  if (column.kind.is_array()) {
    // A fixed shape of at least one element: every cell the same bytes long
    // (without one, the cells come with their one shape).
    if (column.shape && !column.shape->empty()) {
      for (const std::int64_t axis : *column.shape) {
        if (axis < 1 || axis > std::numeric_limits<std::uint32_t>::max()) return false;
      }
      if (!shape_elements(*column.shape)) return false;
    }
  } else if (!column.kind.is_scalar()) {
    return false;
  }
  return encodable_element_type(column.data_type);
}

namespace {

// The file's layout, planned before any cell is encoded.
struct SsmPlan {
  std::uint64_t nrow = 0;
  std::vector<Geometry> geo;           // per slot
  std::uint32_t bucket_size = 0;
  std::uint64_t data_buckets = 0;
  std::optional<RegularIndex> index;   // the index stream, cut into index buckets
  std::uint64_t index_buckets = 0;
  std::uint32_t first_string = 0;      // bucket number of the first string bucket
};

// The encoded columns: one contiguous stream of cells per slot, and the
// string and array contents their slots refer to.  A slot whose cells the
// caller gave encoded reads them where they are, uncopied.
struct SsmCells {
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<const std::vector<std::uint8_t>*> given;  // per slot; null when encoded here
  StringBuckets strings;
  std::shared_ptr<SsmArrayRecords> arrays = std::make_shared<SsmArrayRecords>();
  bool needs_array_file = false;
  // Per slot: the caller's fill of its cells, made a stretch of rows at a
  // time as the buckets are put together (null: the slot has a stream).
  std::vector<const CellFill*> fills = {};
  // Fills made here (text slots made again as the file is written), which
  // `fills` points at.
  std::vector<std::unique_ptr<CellFill>> own_fills = {};
  // The string buckets were only counted: they are made again from the
  // cells as the file is written (cells given as values by a fill).
  bool strings_made_again = false;
  // Per slot: its stream holds the listed rows only; the rows past them are
  // zeros, laid as the buckets are and never encoded (a Direct column's
  // default cells, however large).
  std::vector<bool> zero_tail = {};

  const std::vector<std::uint8_t>& stream(std::size_t slot) const {
    return given[slot] != nullptr ? *given[slot] : streams[slot];
  }
};

// Plan: each slot's geometry and offset in a data bucket (into `blob`), the
// bucket size and the bucket counts.
Result<SsmPlan, TableCreateError> plan_layout(std::uint64_t nrow, const TableDesc& desc,
                                              const std::vector<std::size_t>& positions, StandardStMan& blob) {
  const std::size_t nslot = positions.size();
  SsmPlan plan;
  plan.nrow = nrow;
  plan.geo.resize(nslot);
  std::uint64_t bits_total = 0;
  for (std::size_t slot = 0; slot < nslot; ++slot) {
    plan.geo[slot] = geometry_of(desc.columns[positions[slot]]);
    const std::uint64_t offset = 4 * bits_total;
    bits_total += plan.geo[slot].bits;
    if (4 * bits_total > std::numeric_limits<std::uint32_t>::max()) {
      return TableCreateError::from_text(
          fmt::format("{}: the columns of a StandardStMan bucket exceed 4 GiB", blob.name));
    }
    blob.offsets.push_back(static_cast<std::uint32_t>(offset));
    blob.index_map.push_back(0);
  }
  plan.bucket_size = std::max<std::uint32_t>(kSsmMinBucketSize, static_cast<std::uint32_t>(4 * bits_total));
  plan.data_buckets = (nrow + kSsmRowsPerBucket - 1) / kSsmRowsPerBucket;
  plan.index = ssm::RegularIndex::make(nrow, kSsmRowsPerBucket, static_cast<std::int32_t>(nslot));
  plan.index_buckets = *ssm::index_bucket_count(plan.index->size(), plan.bucket_size);
  if (plan.data_buckets + plan.index_buckets > std::numeric_limits<std::int32_t>::max()) {
    return TableCreateError::from_text(fmt::format("{}: too many rows for one StandardStMan file", blob.name));
  }
  plan.first_string = static_cast<std::uint32_t>(plan.data_buckets + plan.index_buckets);
  return plan;
}

// The caller's already encoded cells of the column at `position`, or null.
const EncodedCells* encoded_cells(const EncodedColumns* encoded, std::size_t position) {
  if (encoded == nullptr || position >= encoded->size() || !(*encoded)[position]) return nullptr;
  return &*(*encoded)[position];
}

// The caller's fill of the cells of the column at `position`, or null.
const CellFill* streamed_cells(const StreamedColumns* streamed, std::size_t position) {
  if (streamed == nullptr || position >= streamed->size() || !(*streamed)[position]) return nullptr;
  return &(*streamed)[position];
}

// Whether a column whose cells come as values has cells of one width that
// only its values and the string buckets decide (numbers, Direct arrays,
// texts, string arrays, records as text; not array-file references, nor bit
// cells): its slots can be made again, a stretch of rows at a time, as the
// data buckets are put together instead of being held for every row.
bool made_again_slots(const ColumnDesc& col, const Geometry& geo) {
  return !geo.bit_cells && geo.bytes > 0 && !Encoder::in_array_file(col);
}

// Whether the cells of such a column put texts in the string buckets, whose
// places must be laid out for every row before the buckets are written.
bool slots_hold_texts(const ColumnDesc& col) {
  return col.data_type == DataType::String || is_record_column(col);
}

// The fill that makes the slots of such a column again: its values for the
// rows asked, their texts placed from where the string buckets stood when
// the column's texts began (`start`, a copy of the counting buckets), in the
// order the layout placed them.  Rows are asked in ascending stretches; a
// request from row 0 starts again.
CellFill slots_again(const TableDesc& desc, const ColumnDesc& col, const Geometry& geo, const ValueFill& values,
                     const StringBuckets& start, std::uint64_t nrow) {
  struct State {
    const TableDesc* desc;
    const ColumnDesc* col;
    Geometry geo;
    const ValueFill* values;
    StringBuckets start;
    std::optional<StringBuckets> strings;
    std::uint64_t next = 0;
    std::uint64_t nrow = 0;
    std::uint64_t per_row = 1024;  // bytes a row's value takes, as last seen
    std::vector<RecordValue> made;
    std::vector<std::string_view> views;
    std::vector<std::uint8_t> out;
  };
  auto state =
      std::make_shared<State>(State{&desc, &col, geo, &values, start, std::nullopt, 0, nrow, 1024, {}, {}, {}});
  return [state](std::uint64_t first, std::uint64_t count, std::uint8_t* into) -> std::error_code {
    State& st = *state;
    if (first == 0 || !st.strings) {
      if (first != 0) return std::make_error_code(std::errc::invalid_argument);
      st.strings.emplace(st.start);
      st.next = 0;
    }
    if (first != st.next || count > st.nrow - first) return std::make_error_code(std::errc::invalid_argument);
    SsmArrayRecords no_arrays;
    bool no_array_file = false;
    Encoder enc{*st.desc, *st.strings, no_arrays, no_array_file};
    if (st.values->texts && Encoder::takes_text_views(*st.col)) {
      // The texts as views, a few at a time, as the layout placed them.
      for (std::uint64_t done = 0, n = 0; done < count; done += n) {
        n = std::min(count - done, value_stretch(st.per_row));
        st.out.clear();
        auto bytes = enc.text_cells(*st.col, *st.values, first + done, n, st.views, st.out);
        if (!bytes || st.out.size() != n * st.geo.bytes) return std::make_error_code(std::errc::io_error);
        std::copy(st.out.begin(), st.out.end(), into + done * st.geo.bytes);
        st.per_row = st.geo.bytes + *bytes / n;
        st.next = first + done + n;
      }
      return {};
    }
    // The values a few at a time (their texts may be long), as the layout
    // made them.
    for (std::uint64_t done = 0, n = 0; done < count; done += n) {
      n = std::min(count - done, value_stretch(st.per_row));
      st.made.clear();
      if (std::error_code e = st.values->make(first + done, n, st.made)) return e;
      if (st.made.size() != n) return std::make_error_code(std::errc::io_error);
      st.out.clear();
      std::uint64_t texts = 0;
      for (const RecordValue& value : st.made) {
        if (!enc.cell(*st.col, st.geo, value, st.out)) return std::make_error_code(std::errc::io_error);
        if (const std::string* text = value.as_string()) texts += text->size();
      }
      if (st.out.size() != n * st.geo.bytes) return std::make_error_code(std::errc::io_error);
      std::copy(st.out.begin(), st.out.end(), into + done * st.geo.bytes);
      st.per_row = std::max<std::uint64_t>(st.geo.bytes, (texts + n - 1) / n);
      st.next = first + done + n;
    }
    return {};
  };
}

// Encode: every column's cells, one contiguous stream per slot.
Result<SsmCells, TableCreateError> encode_columns(const SsmPlan& plan, const TableDesc& desc,
                                                  const std::vector<std::vector<RecordValue>>& values,
                                                  const std::vector<std::size_t>& positions,
                                                  const EncodedColumns* encoded, const StreamedColumns* streamed) {
  SsmCells cells{std::vector<std::vector<std::uint8_t>>(positions.size()),
                 std::vector<const std::vector<std::uint8_t>*>(positions.size(), nullptr),
                 StringBuckets(plan.bucket_size, plan.first_string), std::make_shared<SsmArrayRecords>(),
                 false, std::vector<const CellFill*>(positions.size(), nullptr)};
  cells.zero_tail.assign(positions.size(), false);
  cells.strings_made_again = std::any_of(positions.begin(), positions.end(), [&](std::size_t position) {
    const CellFill* fill = streamed_cells(streamed, position);
    return fill != nullptr && value_fill(*fill) != nullptr;
  });
  if (cells.strings_made_again) cells.strings.stream_to({});
  Encoder enc{desc, cells.strings, *cells.arrays, cells.needs_array_file};
  for (std::size_t slot = 0; slot < positions.size(); ++slot) {
    const ColumnDesc& col = desc.columns[positions[slot]];
    const Geometry& geo = plan.geo[slot];
    if (const CellFill* fill = streamed_cells(streamed, positions[slot])) {
      if (const ValueFill* values_fill = value_fill(*fill)) {
        if (made_again_slots(col, geo)) {
          // Made as the data buckets are; a column of texts is laid out
          // (and checked) now, the slots dropped as they are made, and its
          // slots made again from the texts' places.
          cells.own_fills.push_back(std::make_unique<CellFill>(
              slots_again(desc, col, geo, *values_fill, cells.strings, plan.nrow)));
          cells.fills[slot] = cells.own_fills.back().get();
          if (slots_hold_texts(col)) {
            QV_TRY(enc.value_cells(col, geo, *values_fill, plan.nrow, cells.streams[slot], /*keep_out=*/false));
            cells.streams[slot] = {};
          }
          continue;
        }
        QV_TRY(enc.value_cells(col, geo, *values_fill, plan.nrow, cells.streams[slot]));
        continue;
      }
      if (!takes_encoded_cells(col)) return enc.fail(col, "its cells cannot be made on request");
      if (col.kind.is_array() && !ssm::is_direct_array(col)) {
        QV_TRY(enc.encoded_array_cells(col, nullptr, fill, plan.nrow, cells.streams[slot]));
      } else {
        cells.fills[slot] = fill;
      }
      continue;
    }
    if (const EncodedCells* given = encoded_cells(encoded, positions[slot])) {
      // A caller's mistake in its length or column would misplace every
      // later cell, so it is refused.
      if (!takes_encoded_cells(col)) {
        return enc.fail(col, fmt::format("{} bytes of encoded cells do not fit {} rows", given->size(), plan.nrow));
      }
      if (col.kind.is_array() && !ssm::is_direct_array(col)) {
        QV_TRY(enc.encoded_array_cells(col, given, nullptr, plan.nrow, cells.streams[slot]));
        continue;
      }
      if (geo.bit_cells) {
        // Bool cells, given a byte per element, kept as bits.
        if (given->size() != plan.nrow * geo.bits) {
          return enc.fail(col, fmt::format("{} bytes of encoded cells do not fit {} rows", given->size(), plan.nrow));
        }
        cells.streams[slot].assign(static_cast<std::size_t>((given->size() + 7) / 8), 0);
        ::qv::pack_bits(given->data(), given->size(), cells.streams[slot].data(), 0);
        continue;
      }
      // Already the stream the buckets take.
      if (given->size() != plan.nrow * geo.bytes) {
        return enc.fail(col, fmt::format("{} bytes of encoded cells do not fit {} rows", given->size(), plan.nrow));
      }
      cells.given[slot] = given;
      continue;
    }
    const std::vector<RecordValue>& listed = values[positions[slot]];
    // A Direct cell's default is zeros, which the buckets are made of, as is
    // a number's or a Bool's: the rows past the list are laid as the buckets
    // are written and never held (a column added to a long table).
    bool zero_tail = false;
    if (listed.size() < plan.nrow) {
      QV_ASSIGN_OR_RETURN(zero_tail, enc.zero_default(col, geo));
    }
    QV_TRY(enc.column(col, geo, listed, zero_tail ? listed.size() : plan.nrow, cells.streams[slot]));
    if (geo.bit_cells) cells.streams[slot] = pack_bits(cells.streams[slot]);
    if (zero_tail) cells.zero_tail[slot] = true;
  }
  return cells;
}

SsmHeader file_header(const SsmPlan& plan, std::uint64_t string_buckets) {
  SsmHeader header;
  header.version = ssm::kHeaderVersion;
  header.bucket_size = plan.bucket_size;
  header.bucket_count = static_cast<std::uint32_t>(plan.data_buckets + plan.index_buckets + string_buckets);
  header.index_bucket_count = static_cast<std::uint32_t>(plan.index_buckets);
  header.first_index_bucket = plan.index_buckets == 0 ? -1 : static_cast<std::int32_t>(plan.data_buckets);
  header.index_bucket_offset = plan.index_buckets <= 1 ? 8 : 0;
  header.last_string_bucket =
      string_buckets == 0 ? -1 : static_cast<std::int32_t>(plan.first_string + string_buckets - 1);
  header.index_length = static_cast<std::uint32_t>(plan.index->size());
  header.index_count = 1;
  header.big_endian = false;
  return header;
}

// The bytes of one slot's stream that the data bucket of rows
// [first_row, end_row) holds: [start, end).
struct SlotPart {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

SlotPart slot_part(const Geometry& g, std::uint64_t first_row, std::uint64_t end_row) {
  return g.bit_cells ? SlotPart{first_row * g.bits / 8, (end_row * g.bits + 7) / 8}
                     : SlotPart{first_row * g.bytes, end_row * g.bytes};
}

// Checks that every data bucket's part of every slot lies in its stream and
// fits the bucket at the slot's offset, before any byte is put together.
// Which parts are largest depends on the geometry, so every bucket is
// looked at; it costs one pass over the bucket numbers.
Result<void, TableCreateError> check_slot_parts(const SsmPlan& plan, const std::vector<std::uint32_t>& offsets,
                                                const SsmCells& cells) {
  for (std::size_t slot = 0; slot < plan.geo.size(); ++slot) {
    const Geometry& g = plan.geo[slot];
    // A fill makes exactly the rows asked for; a zero tail lays the rest.
    const std::uint64_t stream_size = cells.fills[slot] != nullptr || cells.zero_tail[slot]
                                          ? slot_part(g, 0, plan.nrow).end
                                          : cells.stream(slot).size();
    for (std::uint64_t b = 0; b < plan.data_buckets; ++b) {
      const std::uint64_t first_row = b * kSsmRowsPerBucket;
      const std::uint64_t end_row = std::min(plan.nrow, first_row + kSsmRowsPerBucket);
      const SlotPart part = slot_part(g, first_row, end_row);
      if (part.end > stream_size) {
        return TableCreateError::from_text(
            fmt::format("bucket column region {}..{} > col.bytes {} (cell_size {}, rows {}, this col {})",
                        part.start, part.end, stream_size, g.bytes, plan.nrow, slot));
      }
      if (offsets[slot] + (part.end - part.start) > plan.bucket_size) {
        return TableCreateError::from_text(fmt::format(
            "bucket copy off {}+len {} (col {}, cell_size {}, rows {}, bucket_size {}) > bucket {}", offsets[slot],
            part.end - part.start, slot, g.bytes, plan.nrow, plan.bucket_size, plan.bucket_size));
      }
    }
  }
  return {};
}

}  // namespace

// A data file ready to be put together: its plan, its encoded cells (checked
// to fit the buckets) and its header.
struct SsmLayout {
  SsmPlan plan;
  SsmCells cells;
  std::vector<std::uint32_t> offsets;  // per slot, in a data bucket
  std::vector<std::uint8_t> header;    // the encoded header object
  std::uint64_t bucket_count = 0;      // data + index + string buckets

  // The rows of a filled slot made last, as its stream would hold them:
  // from a bucket's first row, about kFillBytes of cells.
  struct Window {
    std::uint64_t first_row = 0;
    std::uint64_t end_row = 0;
    std::vector<std::uint8_t> bytes;  // the stream's part (Bool packed)
    std::vector<std::uint8_t> made;   // Bool cells as made, a byte each
  };
  mutable std::vector<Window> windows = {};  // per slot
  mutable std::error_code failed = {};       // the first failure of a fill
  // What the string buckets are made again from (cells.strings_made_again):
  // the caller's description, lists and fills, which outlive the writes.
  const TableDesc* desc = nullptr;
  const std::vector<std::vector<RecordValue>>* values = nullptr;
  std::vector<std::size_t> positions = {};
  const StreamedColumns* streamed = nullptr;
  std::uint64_t string_buckets = 0;

  // Makes the string buckets again from the cells, in the order they were
  // laid out, passing each to `sink`; fails when they do not come out as
  // many as laid out.
  std::error_code make_strings_again(const std::function<void(std::span<const std::uint8_t>)>& sink) const {
    StringBuckets strings(plan.bucket_size, plan.first_string);
    strings.stream_to(sink);
    SsmArrayRecords no_arrays;
    bool no_array_file = false;
    Encoder enc{*desc, strings, no_arrays, no_array_file};
    std::vector<std::uint8_t> slots;  // the column's slots, made again and dropped
    for (std::size_t slot = 0; slot < positions.size(); ++slot) {
      const ColumnDesc& col = desc->columns[positions[slot]];
      if (col.data_type != DataType::String && !is_record_column(col)) continue;  // puts no text
      slots.clear();
      const CellFill* fill = streamed_cells(streamed, positions[slot]);
      const ValueFill* made = fill != nullptr ? value_fill(*fill) : nullptr;
      if (fill != nullptr && made == nullptr) continue;
      auto done = made != nullptr ? enc.value_cells(col, plan.geo[slot], *made, plan.nrow, slots, /*keep_out=*/false)
                                  : enc.column(col, plan.geo[slot], (*values)[positions[slot]], plan.nrow, slots);
      if (!done) return std::make_error_code(std::errc::io_error);
    }
    strings.finish();
    if (strings.count() != string_buckets) return std::make_error_code(std::errc::io_error);
    return {};
  }

  // The stream bytes of a filled slot for rows [first_row, end_row), made
  // when the slot's window does not hold them; null after a failure.
  const std::uint8_t* filled_part(std::size_t slot, std::uint64_t first_row, std::uint64_t end_row) const {
    const Geometry& g = plan.geo[slot];
    if (windows.size() != plan.geo.size()) windows.resize(plan.geo.size());
    Window& w = windows[slot];
    if (first_row < w.first_row || end_row > w.end_row) {
      const std::uint64_t cell = std::max<std::uint64_t>(g.bit_cells ? g.bits : g.bytes, 1);
      const std::uint64_t stretch = std::max<std::uint64_t>(kFillBytes / cell / kSsmRowsPerBucket, 1) * kSsmRowsPerBucket;
      const std::uint64_t n = std::min(stretch, plan.nrow - first_row);
      w.first_row = first_row;
      w.end_row = first_row + n;
      std::vector<std::uint8_t>& into = g.bit_cells ? w.made : w.bytes;
      into.resize(static_cast<std::size_t>(n * cell));
      if (std::error_code e = (*cells.fills[slot])(first_row, n, into.data())) {
        if (!failed) failed = e;
        w = Window{};
        return nullptr;
      }
      if (g.bit_cells) {
        // first_row is a bucket's first, so its bits start a byte.
        w.bytes.assign(static_cast<std::size_t>((w.made.size() + 7) / 8), 0);
        ::qv::pack_bits(w.made.data(), w.made.size(), w.bytes.data(), 0);
      }
    }
    return w.bytes.data() + (slot_part(g, first_row, end_row).start - slot_part(g, w.first_row, w.first_row).start);
  }

  // Puts the data bucket `b` together at `out` (bucket_size bytes, zero).
  void data_bucket(std::uint64_t b, std::uint8_t* out) const {
    const std::uint64_t first_row = b * kSsmRowsPerBucket;
    const std::uint64_t end_row = std::min(plan.nrow, first_row + kSsmRowsPerBucket);
    for (std::size_t slot = 0; slot < plan.geo.size(); ++slot) {
      const SlotPart part = slot_part(plan.geo[slot], first_row, end_row);
      if (cells.fills[slot] != nullptr) {
        const std::uint8_t* from = filled_part(slot, first_row, end_row);
        if (from != nullptr) std::copy_n(from, part.end - part.start, out + offsets[slot]);
        continue;
      }
      const std::span<const std::uint8_t> held = stream_held(slot, part);
      std::copy(held.begin(), held.end(), out + offsets[slot]);
    }
  }

  // The bytes of `part` that the slot's stream holds: all of them, but for
  // a zero tail.
  std::span<const std::uint8_t> stream_held(std::size_t slot, const SlotPart& part) const {
    const std::span<const std::uint8_t> stream = cells.stream(slot);
    const std::uint64_t end = std::min<std::uint64_t>(stream.size(), part.end);
    if (end <= part.start) return {};
    return stream.subspan(static_cast<std::size_t>(part.start), static_cast<std::size_t>(end - part.start));
  }

  // The fill of `slot` when it makes its cells a part at a time: a fill that
  // makes parts of cells larger than a stretch (Bool elements a byte each).
  const PartedFill* parted(std::size_t slot) const {
    const Geometry& g = plan.geo[slot];
    const PartedFill* parts = cells.fills[slot] != nullptr ? parted_fill(*cells.fills[slot]) : nullptr;
    return (g.bit_cells ? g.bits : g.bytes) > kFillBytes ? parts : nullptr;
  }

  // Puts the area of `slot` in the data bucket of rows [first_row, end_row)
  // out: a cell made a part at a time (packed as the parts come for bit
  // cells), a stretch a fill made, or the stream's bytes and zeros after a
  // zero tail.  `made` holds kFillBytes.
  Result<void, std::error_code> put_slot_area(std::size_t slot, std::uint64_t first_row, std::uint64_t end_row,
                                              std::vector<std::uint8_t>& made, datafile::StreamOut& out) const {
    const Geometry& g = plan.geo[slot];
    const SlotPart part = slot_part(g, first_row, end_row);
    if (const PartedFill* parts = parted(slot)) {
      const std::uint64_t cell = g.bit_cells ? g.bits : g.bytes;
      BitPacker bits(kFillBytes);
      for (std::uint64_t row = first_row; row < end_row; ++row) {
        for (std::uint64_t from = 0; from < cell; from += kFillBytes) {
          const std::uint64_t n = std::min(kFillBytes, cell - from);
          if (std::error_code e = parts->part(row, from, n, made.data())) return e;
          QV_TRY(out.put(g.bit_cells ? bits.add(made.data(), n)
                                     : std::span<const std::uint8_t>(made).first(static_cast<std::size_t>(n))));
        }
      }
      // A bucket's first row starts a byte, and its last bits end the area.
      return out.put(bits.finish());
    }
    if (cells.fills[slot] != nullptr) {
      const std::uint8_t* from = filled_part(slot, first_row, end_row);
      if (from == nullptr) return failed;
      return out.put({from, static_cast<std::size_t>(part.end - part.start)});
    }
    const std::span<const std::uint8_t> held = stream_held(slot, part);
    QV_TRY(out.put(held));
    return out.zeros(part.end - part.start - held.size());
  }

  // Puts the file out bucket by bucket, for buckets too large to put
  // together whole (a Direct column of large cells makes a bucket 32 of
  // them long): each data bucket's slot areas in turn, their cells made as
  // they go, with the zeros between them and after the last row left holes
  // where they run long.
  Result<void, std::error_code> write_buckets_streamed(const datafile::FileOut& file) const {
    datafile::StreamOut out(file);
    std::vector<std::uint8_t> made(static_cast<std::size_t>(kFillBytes));
    header_area(made.data());
    QV_TRY(out.put(std::span<const std::uint8_t>(made).first(kHeaderAreaBytes)));
    const std::uint64_t size = plan.bucket_size;
    const std::uint64_t held = cells.strings_made_again ? bucket_count - string_buckets : bucket_count;
    const auto& strings = cells.strings.buckets();
    for (std::uint64_t b = 0; b < held; ++b) {
      if (b < plan.data_buckets) {
        const std::uint64_t first_row = b * kSsmRowsPerBucket;
        const std::uint64_t end_row = std::min(plan.nrow, first_row + kSsmRowsPerBucket);
        std::uint64_t at = 0;  // in the bucket
        for (std::size_t slot = 0; slot < plan.geo.size(); ++slot) {
          QV_TRY(out.zeros(offsets[slot] - at));
          QV_TRY(put_slot_area(slot, first_row, end_row, made, out));
          const SlotPart part = slot_part(plan.geo[slot], first_row, end_row);
          at = offsets[slot] + (part.end - part.start);
        }
        QV_TRY(out.zeros(size - at));
      } else if (b < plan.data_buckets + plan.index_buckets) {
        // The index bucket's head and piece, then zeros.
        const std::uint64_t k = b - plan.data_buckets;
        index_bucket_head(k, made.data());
        QV_TRY(out.put(std::span<const std::uint8_t>(made).first(ssm::kIndexBucketDataAt)));
        const std::uint64_t from = k * (size - 8);
        const std::uint64_t n = std::min<std::uint64_t>(size - 8, plan.index->size() - from);
        for (std::uint64_t done = 0; done < n; done += kFillBytes) {
          const std::uint64_t m = std::min(kFillBytes, n - done);
          plan.index->copy(from + done, m, made.data());
          QV_TRY(out.put(std::span<const std::uint8_t>(made).first(static_cast<std::size_t>(m))));
        }
        QV_TRY(out.zeros(size - ssm::kIndexBucketDataAt - n));
      } else {
        const auto& bucket = strings[static_cast<std::size_t>(b - plan.first_string)];
        QV_TRY(out.put(bucket));
        QV_TRY(out.zeros(size - bucket.size()));
      }
    }
    if (cells.strings_made_again && string_buckets != 0) {
      std::error_code put_failed;
      const std::error_code remade = make_strings_again([&](std::span<const std::uint8_t> bucket) {
        if (put_failed) return;
        if (auto put = out.put(bucket); !put) {
          put_failed = put.error();
        } else if (auto zeros = out.zeros(size - bucket.size()); !zeros) {
          put_failed = zeros.error();
        }
      });
      if (failed) return failed;
      if (remade) return remade;
      if (put_failed) return put_failed;
    }
    return out.finish();
  }

  // The head of index bucket k: its word and the next bucket of the chain.
  void index_bucket_head(std::uint64_t k, std::uint8_t* out) const {
    store_be<std::uint32_t>(out, ssm::kIndexBucketHeadWord);
    const bool last = k + 1 == plan.index_buckets;
    store_be<std::uint32_t>(out + ssm::kIndexBucketNextAt,
                            last ? 0xFFFFFFFFu : static_cast<std::uint32_t>(plan.data_buckets + k + 1));
  }

  // Puts the index bucket k (of the index buckets) together at `out`: a
  // piece of S - 8 bytes of the index, chained by big-endian next words.
  void index_bucket(std::uint64_t k, std::uint8_t* out) const {
    const std::uint64_t piece = plan.bucket_size - 8;
    index_bucket_head(k, out);
    const std::uint64_t from = k * piece;
    const std::uint64_t n = std::min<std::uint64_t>(piece, plan.index->size() - from);
    plan.index->copy(from, n, out + ssm::kIndexBucketDataAt);
  }

  // Puts the buckets [first, first + count) together at `out`
  // (count x bucket_size bytes), in bucket-number order.
  void buckets(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    const std::uint64_t size = plan.bucket_size;
    std::fill_n(out, count * size, std::uint8_t{0});
    const auto& strings = cells.strings.buckets();
    for (std::uint64_t b = first; b < first + count; ++b, out += size) {
      if (b < plan.data_buckets) {
        data_bucket(b, out);
      } else if (b < plan.data_buckets + plan.index_buckets) {
        index_bucket(b - plan.data_buckets, out);
      } else {
        const auto& bucket = strings[static_cast<std::size_t>(b - plan.first_string)];
        std::copy(bucket.begin(), bucket.end(), out);
      }
    }
  }

  // The header area: the header object, then zero bytes.
  void header_area(std::uint8_t* out) const {
    std::fill_n(out, kHeaderAreaBytes, std::uint8_t{0});
    std::copy(header.begin(), header.end(), out);
  }
};

std::uint64_t SsmDataFile::size() const {
  return kHeaderAreaBytes + layout_->bucket_count * layout_->plan.bucket_size;
}

std::vector<std::uint8_t> SsmDataFile::bytes() const {
  const SsmLayout& l = *layout_;
  std::vector<std::uint8_t> file(static_cast<std::size_t>(size()));
  l.header_area(file.data());
  const std::uint64_t held = l.cells.strings_made_again ? l.bucket_count - l.string_buckets : l.bucket_count;
  l.buckets(0, held, file.data() + kHeaderAreaBytes);
  if (l.cells.strings_made_again) {
    std::uint64_t at = kHeaderAreaBytes + held * l.plan.bucket_size;
    // Each bucket's texts; the zeros after them are the file's already.
    (void)l.make_strings_again([&](std::span<const std::uint8_t> bucket) {
      if (at + l.plan.bucket_size > file.size()) return;
      std::copy(bucket.begin(), bucket.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
      at += l.plan.bucket_size;
    });
  }
  return file;
}

Result<void, std::error_code> SsmDataFile::write_to(const datafile::FileOut& out) const {
  const SsmLayout& l = *layout_;
  const std::uint64_t size = l.plan.bucket_size;
  if (size > kAssemblyBytes) return l.write_buckets_streamed(out);
  // Pieces of about kPieceBytes, put together in one buffer that is
  // neither cleared when made (every byte of a piece is laid down before
  // it is written) nor larger than the core's cache holds while the system
  // copies it out: a buffer of the whole assembly size cost more in fresh
  // pages and cleared bytes than the file's own writing.
  constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;
  const std::uint64_t per_piece = std::max<std::uint64_t>(1, kPieceBytes / size);
  // The header area goes out with the first piece, in one write.
  // String buckets made again go out after the others, as they come.
  const std::uint64_t held = l.cells.strings_made_again ? l.bucket_count - l.string_buckets : l.bucket_count;
  const std::size_t room = static_cast<std::size_t>(
      kHeaderAreaBytes + std::min<std::uint64_t>(per_piece, l.bucket_count) * size);
  const std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[room]);
  const std::span<std::uint8_t> buffer(piece.get(), room);
  l.header_area(buffer.data());
  std::uint64_t at = 0;         // file offset of the piece
  std::uint64_t head = kHeaderAreaBytes;  // bytes before the piece's buckets in the buffer
  std::uint64_t next = 0;       // first bucket of the piece
  do {
    const std::uint64_t count = std::min(per_piece, held - next);
    l.buckets(next, count, buffer.data() + head);
    if (l.failed) return l.failed;
    QV_TRY(out.write(at, std::span<const std::uint8_t>(buffer.data(), head + count * size)));
    at += head + count * size;
    next += count;
    head = 0;
  } while (next < held);
  if (!l.cells.strings_made_again || l.string_buckets == 0) return {};
  std::uint64_t filled = 0;  // bytes of the buffer holding buckets
  std::error_code write_failed;
  auto put = [&]() {
    if (write_failed || filled == 0) return;
    if (auto w = out.write(at, std::span<const std::uint8_t>(buffer.data(), filled)); !w) write_failed = w.error();
    at += filled;
    filled = 0;
  };
  const std::error_code made = l.make_strings_again([&](std::span<const std::uint8_t> bucket) {
    if (filled + size > buffer.size()) put();
    const auto start = buffer.begin() + static_cast<std::ptrdiff_t>(filled);
    std::fill(std::copy(bucket.begin(), bucket.end(), start), start + static_cast<std::ptrdiff_t>(size), std::uint8_t{0});
    filled += size;
  });
  put();
  if (l.failed) return l.failed;
  if (made) return made;
  if (write_failed) return write_failed;
  return {};
}

// The array file: its head (the word at 4 holds the file's length), then the
// records in the order written.
template <class Out>
Result<void, std::error_code> write_array_file(const SsmArrayRecords& records, Out& out) {
  std::array<std::uint8_t, kArrayFileHeadBytes> head{};
  store<std::uint64_t>(head.data() + 4, kArrayFileHeadBytes + records.size, true);
  QV_TRY(out.put(head));
  return records.write(out);
}

Result<void, std::error_code> SsmArrayFile::write_to(const datafile::FileOut& out) const {
  datafile::StreamOut stream(out);
  QV_TRY(write_array_file(*records_, stream));
  return stream.finish();
}

std::vector<std::uint8_t> SsmArrayFile::bytes() const {
  datafile::MemoryOut out;
  (void)write_array_file(*records_, out);  // writing to memory does not fail
  return std::move(out.bytes);
}

Result<SsmBuild, TableCreateError> build_ssm_data(std::uint64_t nrow, const std::string& name,
                                                  const TableDesc& desc,
                                                  const std::vector<std::vector<RecordValue>>& values,
                                                  const std::vector<std::size_t>& positions,
                                                  const EncodedColumns* encoded, const StreamedColumns* streamed) {
  StandardStMan blob;
  blob.name = name;
  QV_ASSIGN_OR_RETURN(SsmPlan plan, plan_layout(nrow, desc, positions, blob));
  QV_ASSIGN_OR_RETURN(SsmCells cells, encode_columns(plan, desc, values, positions, encoded, streamed));
  QV_TRY(check_slot_parts(plan, blob.offsets, cells));
  std::optional<SsmArrayFile> array_file;
  if (cells.needs_array_file) array_file.emplace(cells.arrays);
  cells.arrays = nullptr;
  const std::uint64_t string_buckets = cells.strings.count();
  auto layout = std::make_shared<SsmLayout>(SsmLayout{std::move(plan), std::move(cells), blob.offsets, {}, 0});
  if (layout->cells.strings_made_again) {
    layout->desc = &desc;
    layout->values = &values;
    layout->positions = positions;
    layout->streamed = streamed;
  }
  layout->string_buckets = string_buckets;
  layout->header = ssm::encode_ssm_header(file_header(layout->plan, string_buckets));
  layout->bucket_count = layout->plan.data_buckets + layout->plan.index_buckets + string_buckets;
  return SsmBuild{SsmDataFile(std::move(layout)), std::move(array_file), std::move(blob)};
}

}  // namespace qv::ssm
