// StandardStMan growth:
//   - default cells (SsmDefault, put_ssm_default) and the checks that build them
//   - the index chain of the old file, which the grown index reuses
//   - ssm_grow in steps: open and plan (check), place the rows (last bucket,
//     new buckets), place the index pieces, write the array file, commit
//     (pieces, links, last bucket, header under the gate), remember the index
#include "ssm/grow.h"
#include "datafile/datafile.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "ssm/carry.h"
#include "ssm/cells.h"
#include "ssm/encode.h"
#include "ssm/grow_texts.h"
#include "ssm/layout.h"
#include "tabledesc/tabledesc.h"
#include "util/bytes.h"
#include "util/byte_ranges.h"
#include "util/checked.h"
#include "util/format.h"
#include "util/give_back.h"

namespace qv::ssm {

namespace {

// Buckets are numbered by i32 in the header's first-index-bucket field.
constexpr std::uint64_t kMaxBuckets = std::numeric_limits<std::int32_t>::max();

// The default cell of one column, or nothing when growth cannot write it.
std::optional<SsmDefault> column_default(const ssm::StandardStManFile& file,
                                         const ssm::StandardStMan& blob, std::uint64_t slot,
                                         const ColumnDesc& column, bool big_endian) {
  if (column.kind.is_scalar()) {
    auto cell = ssm::encode_scalar_cell(big_endian, column.maxlen, column.data_type,
                                        column.kind.default_value);
    if (!cell) return std::nullopt;
    if (column.data_type == DataType::Bool) {
      return SsmDefault{SsmDefault::BoolBit{!cell->empty() && (*cell)[0] != 0}};
    }
    return SsmDefault{SsmDefault::Bytes{std::move(*cell)}};
  }
  if (!column.kind.is_array()) return std::nullopt;
  if (ssm::is_direct_array(column)) {
    if (!file.direct_cells_inline(blob, slot, column)) return std::nullopt;
    const std::uint64_t bits = ssm::direct_cell_bits(column);
    if (column.data_type == DataType::Bool) return SsmDefault{SsmDefault::BoolBits{bits}};
    return SsmDefault{SsmDefault::ZeroBytes{bits / 8}};
  }
  if (column.data_type == DataType::String) return std::nullopt;
  const bool fixed = column.shape && !column.shape->empty() &&
                     std::all_of(column.shape->begin(), column.shape->end(),
                                 [](std::int64_t n) { return n >= 1; });
  if (!fixed) return SsmDefault{SsmDefault::NullArray{}};
  const RecordValue def = tabledesc::default_cell_value(column);
  const ArrayValue* array = def.as_array();
  if (array == nullptr) return std::nullopt;
  auto record = ssm::encode_array_record(big_endian, column.data_type, *array);
  if (!record) return std::nullopt;
  return SsmDefault{SsmDefault::IndirectArray{std::move(*record)}};
}

// What the checks establish for the apply pass.
struct Plan {
  std::vector<SsmDefault> defaults;
  bool any_indirect = false;
  // Per column (or none at all), the new rows (from the old row count on)
  // whose fixed-shape indirect cell the patch after the grow writes.
  std::vector<std::vector<bool>> written;
  std::uint64_t old_rows = 0;
  SsmDefault no_record{SsmDefault::NullArray{}};
  // Per column (or none at all), whether the grow places its written texts
  // itself (grow_texts.h), and the string buckets they take.
  std::vector<std::uint8_t> texts;

  // The default that `row` of column `slot` gets: a written fixed-shape
  // indirect cell only a reference 0, as its record follows by the patch.
  const SsmDefault& default_of(std::size_t slot, std::uint64_t row) const {
    if (slot < written.size() && !written[slot].empty() && row >= old_rows && row - old_rows < written[slot].size() &&
        written[slot][row - old_rows]) {
      return no_record;
    }
    return defaults[slot];
  }
};

// Whether the file's layout lets the rows be appended: one index covering
// exactly `old_rows`, a whole last bucket inside the file, and room for the
// new data buckets and a whole new index in i32 bucket numbers.
bool layout_can_grow(const ssm::StandardStManFile& file, const ssm::StandardStMan& blob,
                     std::span<const ColumnDesc> columns, std::uint64_t old_rows, std::uint64_t new_rows) {
  const SsmHeader& header = file.header();
  if (header.version != 2 && header.version != 3) return false;
  if (header.index_count != 1 || file.indices().size() != 1) return false;
  if (blob.offsets.size() != columns.size()) return false;
  if (std::any_of(blob.index_map.begin(), blob.index_map.end(), [](std::uint32_t i) { return i != 0; })) {
    return false;
  }
  const std::uint32_t bucket_size = header.bucket_size;
  // Index pieces need room after their 8-byte head.
  if (bucket_size <= ssm::kIndexBucketDataAt) return false;
  const ssm::SsmIndex& index = file.indices().front();
  const std::uint64_t per_bucket = index.rows_per_bucket;
  if (per_bucket == 0 || index.entries() != index.bucket_entries()) return false;
  const std::uint64_t entries = index.entries();
  const std::uint64_t covered = entries == 0 ? 0 : index.last_row(entries - 1) + 1;
  if (covered != old_rows || new_rows < old_rows) return false;
  if (entries > 0) {
    // The last bucket must be whole, inside the file, and hold at most P rows.
    const std::uint64_t first = entries == 1 ? 0 : index.last_row(entries - 2) + 1;
    if (first > index.last_row(entries - 1) || old_rows - first > per_bucket) return false;
    if (!file.bucket_bytes(index.bucket(entries - 1))) return false;
  }
  const std::uint64_t new_buckets = (new_rows - old_rows) / per_bucket + 1;
  const std::uint64_t index_entries = entries + new_buckets;
  const std::uint64_t index_bytes = 64 + 12 * index_entries;
  const std::uint64_t index_buckets = index_bytes / (bucket_size - ssm::kIndexBucketDataAt) + 1;
  return header.bucket_count + new_buckets + index_buckets <= kMaxBuckets &&
         index_bytes <= std::numeric_limits<std::uint32_t>::max();
}

// The plan of a grow: the default cell of every column, each fitting its
// area of a bucket; none when the rows cannot be appended in place.
std::optional<Plan> check(const ssm::StandardStManFile& file, const ssm::StandardStMan& blob,
                          std::span<const ColumnDesc> columns, std::uint64_t old_rows,
                          std::uint64_t new_rows, bool big_endian) {
  if (!layout_can_grow(file, blob, columns, old_rows, new_rows)) return std::nullopt;
  const std::uint32_t bucket_size = file.header().bucket_size;
  const std::uint64_t per_bucket = file.indices().front().rows_per_bucket;
  Plan plan;
  for (std::size_t slot = 0; slot < columns.size(); ++slot) {
    auto def = column_default(file, blob, slot, columns[slot], big_endian);
    if (!def) return std::nullopt;
    const auto area = checked_mul(def->bits(), per_bucket);
    if (!area || blob.offsets[slot] + (*area + 7) / 8 > bucket_size) return std::nullopt;
    plan.any_indirect |= std::holds_alternative<SsmDefault::IndirectArray>(def->form);
    plan.defaults.push_back(std::move(*def));
  }
  return plan;
}

// Writes the defaults of rows first .. end - 1 (rows within the bucket,
// whose row 0 is table row `bucket_row`) of every column whose default is
// chosen by `pick`.
template <class Pick>
Result<void, SsmError> fill_rows(std::span<std::uint8_t> bucket,
                                    const ssm::StandardStMan& blob, const Plan& plan, std::uint64_t bucket_row,
                                    std::uint64_t first, std::uint64_t end, ArrayFile* array_file,
                                    bool big_endian, Pick pick) {
  for (std::size_t slot = 0; slot < plan.defaults.size(); ++slot) {
    if (!pick(plan.defaults[slot])) continue;
    for (std::uint64_t row = first; row < end; ++row) {
      QV_TRY(put_ssm_default(bucket, blob.offsets[slot], row, plan.default_of(slot, bucket_row + row), array_file,
                             big_endian));
    }
  }
  return {};
}

// Whether every bucket of the file is a data bucket of the index or a bucket
// of its chain, or one that nothing reaches: no string buckets (no text,
// record or string-array column) and no free list.
bool no_string_or_free_buckets(const SsmHeader& header, std::span<const ColumnDesc> columns) {
  if (header.last_string_bucket >= 0 || header.free_bucket_count != 0 || header.first_free_bucket >= 0) {
    return false;
  }
  return std::none_of(columns.begin(), columns.end(), [](const ColumnDesc& c) {
    return c.data_type == DataType::String || c.kind.is_scalar_record();
  });
}

// Up to `want` buckets below `bucket_count` that are neither data buckets
// nor in the chain, in ascending order.  Searched from the end, where the
// pieces an earlier growth moved lie.
std::vector<std::uint32_t> spare_buckets(std::uint32_t bucket_count, std::span<const std::uint32_t> data,
                                         std::span<const std::uint32_t> chain, std::uint64_t want) {
  std::vector<std::uint8_t> used(bucket_count, 0);
  for (const std::uint32_t b : data) {
    if (b < bucket_count) used[b] = 1;
  }
  for (const std::uint32_t b : chain) {
    if (b < bucket_count) used[b] = 1;
  }
  std::vector<std::uint32_t> spares;
  for (std::uint32_t b = bucket_count; b > 0 && spares.size() < want; --b) {
    if (!used[b - 1]) spares.push_back(b - 1);
  }
  std::reverse(spares.begin(), spares.end());
  return spares;
}

// Clears bits [first, first + count) of `bytes` (from the least significant
// bit of byte 0); the other bits of the bytes touched keep their values.
void clear_bits(std::uint8_t* bytes, std::uint64_t first, std::uint64_t count) {
  std::uint64_t bit = first;
  const std::uint64_t end = first + count;
  for (; bit < end && bit % 8 != 0; ++bit) {
    bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] & ~(1u << (bit % 8)));
  }
  if (bit + 8 <= end) {
    std::fill_n(bytes + bit / 8, (end - bit) / 8, std::uint8_t{0});
    bit += (end - bit) / 8 * 8;
  }
  for (; bit < end; ++bit) {
    bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] & ~(1u << (bit % 8)));
  }
}

bool is_indirect(const SsmDefault& d) {
  return std::holds_alternative<SsmDefault::IndirectArray>(d.form);
}

bool is_reference(const SsmDefault& d) {
  return is_indirect(d) || std::holds_alternative<SsmDefault::NullArray>(d.form);
}

// Notes the new rows of every fixed-shape indirect column whose cell is
// written (`written`: one per column, else nothing is noted).
void note_written(Plan& plan, std::span<const ColumnEdits> written, std::uint64_t old_rows,
                  std::uint64_t new_rows) {
  plan.old_rows = old_rows;
  if (written.size() != plan.defaults.size()) return;
  plan.written.resize(plan.defaults.size());
  for (std::size_t slot = 0; slot < plan.defaults.size(); ++slot) {
    const ColumnEdits::Cells& cells = written[slot].cells;
    if (!is_indirect(plan.defaults[slot]) || cells.empty()) continue;
    std::vector<bool>& rows = plan.written[slot];
    rows.assign(new_rows - old_rows, false);
    const auto mark = [&](std::uint64_t from, std::uint64_t to) {
      for (std::uint64_t row = std::max(from, old_rows); row < std::min(to, new_rows); ++row) {
        rows[row - old_rows] = true;
      }
    };
    if (cells.cells->columnar()) {
      cells.cells->for_each_chunk(old_rows, new_rows,
                                  [&](const CellChunk& chunk) { mark(chunk.row, chunk.row + chunk.count); });
    } else {
      for (const auto& [row, value] : cells) mark(row, row + 1);
    }
  }
}

}  // namespace

std::uint64_t SsmDefault::bits() const {
  struct Visitor {
    std::uint64_t operator()(const BoolBit&) const { return 1; }
    std::uint64_t operator()(const Bytes& b) const { return 8 * b.bytes.size(); }
    std::uint64_t operator()(const IndirectArray&) const { return 8 * ssm::kArrayRefBytes; }
    std::uint64_t operator()(const NullArray&) const { return 8 * ssm::kArrayRefBytes; }
    std::uint64_t operator()(const BoolBits& b) const { return b.count; }
    std::uint64_t operator()(const ZeroBytes& z) const { return 8 * z.count; }
  };
  return std::visit(Visitor{}, form);
}

std::vector<std::uint32_t> ssm_index_chain(const ssm::StandardStManFile& file) {
  const SsmHeader& header = file.header();
  std::vector<std::uint32_t> chain;
  if (header.first_index_bucket < 0 || header.index_bucket_count == 0) return chain;
  auto bucket = static_cast<std::uint32_t>(header.first_index_bucket);
  if (header.index_bucket_offset > 0) return {bucket};
  const std::uint64_t size = header.bucket_size;
  while (chain.size() < header.index_bucket_count) {
    chain.push_back(bucket);
    const std::uint64_t start = ssm::kHeaderAreaBytes + std::uint64_t{bucket} * size;
    if (start + size > file.data().size() || size < ssm::kIndexBucketDataAt) break;
    std::uint8_t word[4];
    if (!file.data().read(start + ssm::kIndexBucketNextAt, word)) break;
    const std::int32_t next = load_be<std::int32_t>(word);
    if (next < 0) break;
    bucket = static_cast<std::uint32_t>(next);
  }
  return chain;
}

Result<void, SsmError> put_ssm_default(std::span<std::uint8_t> bucket, std::uint32_t offset,
                                          std::uint64_t row, const SsmDefault& value,
                                          ArrayFile* array_file, bool big_endian) {
  // The cell's last bit must lie inside the bucket.
  const std::uint64_t bucket_bits = 8 * std::uint64_t{bucket.size()};
  const std::uint64_t area_bit = 8 * std::uint64_t{offset};
  const auto first_bit = checked_mul(row, value.bits());
  if (area_bit > bucket_bits || !first_bit || *first_bit > bucket_bits - area_bit ||
      value.bits() > bucket_bits - area_bit - *first_bit) {
    return SsmError::default_past_bucket(row, bucket.size());
  }
  std::uint8_t* area = bucket.data() + offset;
  if (const auto* bit = std::get_if<SsmDefault::BoolBit>(&value.form)) {
    const auto mask = static_cast<std::uint8_t>(1u << (row % 8));
    if (bit->value) {
      area[row / 8] = static_cast<std::uint8_t>(area[row / 8] | mask);
    } else {
      area[row / 8] = static_cast<std::uint8_t>(area[row / 8] & ~mask);
    }
  } else if (const auto* bytes = std::get_if<SsmDefault::Bytes>(&value.form)) {
    std::copy(bytes->bytes.begin(), bytes->bytes.end(), area + row * bytes->bytes.size());
  } else if (const auto* zeros = std::get_if<SsmDefault::ZeroBytes>(&value.form)) {
    std::fill_n(area + row * zeros->count, zeros->count, std::uint8_t{0});
  } else if (const auto* indirect = std::get_if<SsmDefault::IndirectArray>(&value.form)) {
    if (array_file == nullptr) return SsmError::no_array_file_to_grow();
    QV_ASSIGN_OR_RETURN(std::uint64_t reference, array_file->push(indirect->record));
    store<std::uint64_t>(area + ssm::kArrayRefBytes * row, reference, !big_endian);
  } else if (std::holds_alternative<SsmDefault::NullArray>(value.form)) {
    store<std::uint64_t>(area + ssm::kArrayRefBytes * row, 0, !big_endian);
  } else {
    clear_bits(area, *first_bit, std::get<SsmDefault::BoolBits>(value.form).count);
  }
  return {};
}

// ---- The steps of ssm_grow: open, plan, place the rows, place the index,
// write, commit.  What one step hands the next is in the structs below.
namespace {

// What ssm_grow was asked; the same for every step.
struct GrowRequest {
  const std::filesystem::path& dir;
  std::uint32_t seq;
  bool big_endian;
  const ssm::StandardStMan& blob;
  std::span<const ColumnDesc> columns;
  std::uint64_t old_rows;
  std::uint64_t new_rows;
  journal::FlushWriter& writer;
  std::span<const ColumnEdits> written;  // one per column, or none
};

// The file the grow works on, and its stamp from before a fresh open (for
// the check to keep it in the carry).
struct OpenedForGrow {
  std::optional<ssm::StandardStManFile> file;  // none: refused
  std::optional<datafile::FileStamp> stamp;
};

// The file the check kept in the carry while unchanged, else opened anew;
// none (refused) when it does not open.  A header whose buckets the file
// does not hold is an error.
Result<OpenedForGrow, SsmError> open_for_grow(const GrowRequest& req, bool check_only, SsmCarry& carry) {
  const std::filesystem::path data_path = datafile::data_file_name(req.dir, req.seq);
  OpenedForGrow opened;
  opened.file = carry.checked.take_or_open(data_path, check_only, opened.stamp,
                                           [&]() -> std::optional<ssm::StandardStManFile> {
                                             auto file = ssm::StandardStManFile::open(req.dir, req.seq, req.big_endian);
                                             if (!file) return std::nullopt;
                                             return std::move(*file);
                                           });
  if (!opened.file) return opened;
  // New buckets are written after the header's last one: a count the file
  // does not hold would place them far past its end, as a huge sparse file.
  QV_TRY(opened.file->check_buckets());
  return opened;
}

// The files the grow writes: table.f<N>, and the array file when a default
// is an indirect array.
struct GrowFiles {
  std::filesystem::path path;  // table.f<N>
  std::optional<journal::FlushWriter::File> file;
  int fd = -1;                 // file's
  std::optional<ArrayFile> arrays;
  ArrayFile* array_file() { return arrays ? &*arrays : nullptr; }
};

Result<GrowFiles, SsmError> open_files(const GrowRequest& req, const Plan& plan) {
  GrowFiles files;
  files.path = datafile::data_file_name(req.dir, req.seq);
  auto opened = req.writer.open(files.path);
  if (!opened) return SsmError(std::move(opened).error());
  files.fd = files.file.emplace(std::move(opened).value()).fd();
  if (plan.any_indirect) {
    QV_ASSIGN_OR_RETURN(ArrayFile opened_array, ArrayFile::open(req.dir, req.seq, req.big_endian, req.writer));
    files.arrays.emplace(std::move(opened_array));
  }
  return files;
}

// The written texts of the columns whose texts the grow places, walked in
// row order as the rows are placed, and the string buckets they go to.
struct GrowTexts {
  struct Column {
    std::size_t slot;
    const ColumnDesc* column;
    BufferedCells::Iterator at;  // the next written cell
    std::uint64_t width;         // of a cell in a bucket
  };
  std::vector<Column> columns;
  std::optional<TextAppender> appender;

  // Rows first .. end - 1 of the bucket whose row 0 is table row
  // `bucket_row`: the texts written there in place of the defaults.
  Result<void, SsmError> place(std::span<std::uint8_t> bucket, const ssm::StandardStMan& blob,
                               std::uint64_t bucket_row, std::uint64_t first, std::uint64_t end, bool big_endian) {
    return place_in([&](std::size_t slot) { return std::pair{bucket, std::uint64_t{blob.offsets[slot]}}; },
                    bucket_row, first, end, big_endian);
  }

  // The same, each column's cells going to the bytes `area_of(slot)` names:
  // (bytes, where the column's area starts in them).
  template <class AreaOf>
  Result<void, SsmError> place_in(AreaOf area_of, std::uint64_t bucket_row, std::uint64_t first,
                                  std::uint64_t end, bool big_endian) {
    for (Column& c : columns) {
      const auto [bytes, offset] = area_of(c.slot);
      for (; c.at != BufferedCells::Iterator() && (*c.at).first < bucket_row + end; ++c.at) {
        const auto [row, value] = *c.at;
        if (row < bucket_row + first) continue;
        const std::uint64_t at = offset + (row - bucket_row) * c.width;
        if (at + c.width > bytes.size()) return SsmError::default_past_bucket(row - bucket_row, bytes.size());
        QV_TRY(appender->put(*c.column, value, big_endian, bytes.subspan(at, c.width)));
      }
    }
    return {};
  }
};

// The old index, taken out of the opened file to be grown, with what the
// steps after need to know of it as it was.
struct TakenIndex {
  ssm::SsmIndex index;                   // grown by the steps
  std::vector<std::uint8_t> old_stream;  // the index data this process wrote for it, or empty
  std::vector<std::uint8_t> memory;      // a buffer to encode the grown index into
  std::size_t old_entries = 0;
  bool old_regular = false;
  std::size_t old_irregular_before = 0;
  std::vector<std::uint32_t> known_spares;  // buckets an earlier growth left free
  bool chain_known = false;                 // old_chain is the one this process wrote
  std::vector<std::uint32_t> old_chain;     // the buckets of the old index, in chain order
};

// The index, moved out of the opened file when nothing else reads it, with
// room for the entries of the new buckets, and some to spare for the next
// growth.  With an index this process wrote come the index data it wrote
// for it, which the file's chain was found to hold, and that chain;
// otherwise the chain is walked.
TakenIndex take_index(ssm::StandardStManFile& file, const GrowRequest& req) {
  TakenIndex taken;
  taken.index = std::move(file.release_indices(&taken.old_stream, &taken.memory).front());
  ssm::SsmIndex& index = taken.index;
  const std::size_t room =
      index.last_rows.size() + static_cast<std::size_t>((req.new_rows - req.old_rows) / index.rows_per_bucket + 1);
  if (index.last_rows.capacity() < room) index.last_rows.reserve(room + room / 8);
  if (index.bucket_numbers.capacity() < room) index.bucket_numbers.reserve(room + room / 8);
  taken.old_entries = index.last_rows.size();
  taken.old_regular = index.regular;
  taken.old_irregular_before = index.irregular_before;
  taken.known_spares = std::move(index.spare_buckets);
  index.spare_buckets.clear();
  taken.chain_known = !index.chain_buckets.empty();
  taken.old_chain = taken.chain_known ? std::move(index.chain_buckets) : ssm_index_chain(file);
  index.chain_buckets.clear();
  return taken;
}

std::uint64_t bucket_at(std::uint64_t bucket, std::uint32_t bucket_size) {
  return ssm::kHeaderAreaBytes + bucket * bucket_size;
}

// ---- Buckets larger than the assembly buffer, put together a part at a
// time: the new rows' cells of a column are either a pattern that any part
// of the bucket is made from alone (a repeated default, zeros, cleared
// bits), or made one by one as the rows are placed (references whose
// records are appended, placed texts, single bits); these are small and
// are made for the whole bucket first.

bool streams_buckets(std::uint32_t bucket_size) { return bucket_size > ssm::kAssemblyBytes; }

// Changed bytes this close together are read and written as one window.
constexpr std::uint64_t kMergeGapBytes = 64 * 1024;

bool is_pattern(const Plan& plan, std::size_t slot) {
  if (slot < plan.texts.size() && plan.texts[slot]) return false;
  const auto& form = plan.defaults[slot].form;
  return std::holds_alternative<SsmDefault::Bytes>(form) || std::holds_alternative<SsmDefault::ZeroBytes>(form) ||
         std::holds_alternative<SsmDefault::BoolBits>(form);
}

// The bytes of a bucket that rows [first, end) of column `slot` reach.
std::pair<std::uint64_t, std::uint64_t> row_bytes(const GrowRequest& req, const Plan& plan, std::size_t slot,
                                                  std::uint64_t first, std::uint64_t end) {
  const std::uint64_t bits = plan.defaults[slot].bits();
  const std::uint64_t offset = req.blob.offsets[slot];
  return {offset + first * bits / 8, offset + (end * bits + 7) / 8};
}

// The areas of the columns that are not a pattern, for rows [first, end)
// of one bucket: each column's area as it was (or zeros), those rows
// filled.
struct HeldAreas {
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> areas;  // (slot, the area's bytes)

  std::span<const std::uint8_t> of(std::size_t slot) const {
    for (const auto& [s, bytes] : areas) {
      if (s == slot) return bytes;
    }
    return {};
  }
};

// `old`: the file, whose bucket starts at `old_at`, for the last bucket;
// null for a new one.
Result<HeldAreas, SsmError> hold_areas(const GrowRequest& req, const Plan& plan, std::uint64_t per_bucket,
                                       std::uint64_t bucket_row, std::uint64_t first, std::uint64_t end,
                                       const Buffer* old, std::uint64_t old_at, ArrayFile* arrays,
                                       GrowTexts& texts) {
  HeldAreas held;
  for (std::size_t slot = 0; slot < plan.defaults.size(); ++slot) {
    if (is_pattern(plan, slot)) continue;
    // check() made sure that the area fits its bucket.
    std::vector<std::uint8_t> area(static_cast<std::size_t>((plan.defaults[slot].bits() * per_bucket + 7) / 8), 0);
    if (old != nullptr) {
      auto read = old->read(old_at + req.blob.offsets[slot], area);
      if (!read) return SsmError(FileIoError(datafile::data_file_name(req.dir, req.seq), read.error()));
    }
    for (std::uint64_t row = first; row < end; ++row) {
      QV_TRY(put_ssm_default(area, 0, row, plan.default_of(slot, bucket_row + row), arrays, req.big_endian));
    }
    held.areas.emplace_back(slot, std::move(area));
  }
  std::vector<std::span<std::uint8_t>> spans(plan.defaults.size());
  for (auto& [slot, bytes] : held.areas) spans[slot] = bytes;
  QV_TRY(texts.place_in([&](std::size_t slot) { return std::pair{spans[slot], std::uint64_t{0}}; }, bucket_row,
                        first, end, req.big_endian));
  return held;
}

// Bytes [from, from + window.size()) of a bucket whose rows [first, end) are
// new: the parts of their cells that fall there, laid over `window`.
void fill_window(std::span<std::uint8_t> window, std::uint64_t from, const GrowRequest& req, const Plan& plan,
                 const HeldAreas& held, std::uint64_t first, std::uint64_t end) {
  const std::uint64_t to = from + window.size();
  for (std::size_t slot = 0; slot < plan.defaults.size(); ++slot) {
    const auto [start, stop] = row_bytes(req, plan, slot, first, end);
    const std::uint64_t lo = std::max(start, from);
    const std::uint64_t hi = std::min(stop, to);
    if (lo >= hi) continue;
    const std::uint64_t offset = req.blob.offsets[slot];
    const auto& form = plan.defaults[slot].form;
    std::uint8_t* out = window.data() + (lo - from);
    if (!is_pattern(plan, slot)) {
      // The area began as the old bytes: whole bytes carry the old rows' bits.
      const std::span<const std::uint8_t> area = held.of(slot);
      std::copy_n(area.begin() + static_cast<std::ptrdiff_t>(lo - offset), hi - lo, out);
    } else if (std::holds_alternative<SsmDefault::ZeroBytes>(form)) {
      std::fill_n(out, hi - lo, std::uint8_t{0});
    } else if (const auto* bytes = std::get_if<SsmDefault::Bytes>(&form)) {
      const std::vector<std::uint8_t>& cell = bytes->bytes;
      for (std::uint64_t at = lo; at < hi; ++at) *out++ = cell[(at - offset) % cell.size()];
    } else {
      const std::uint64_t n = std::get<SsmDefault::BoolBits>(form).count;
      const std::uint64_t bit_lo = std::max(offset * 8 + first * n, from * 8);
      const std::uint64_t bit_hi = std::min(offset * 8 + end * n, to * 8);
      if (bit_lo < bit_hi) clear_bits(window.data(), bit_lo - from * 8, bit_hi - bit_lo);
    }
  }
}

// The last bucket of a file whose buckets are larger than the assembly
// buffer: the cells of its new rows [first, end) that are not a pattern,
// made before the commit writes the bytes those rows reach.
struct StreamedLast {
  HeldAreas held;
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// The last bucket with its free rows filled, written back under the gate
// just before the header.
struct LastBucket {
  std::uint32_t number = 0;
  std::vector<std::uint8_t> bytes;  // empty: no new row goes into it (or it is streamed)
  std::optional<StreamedLast> streamed;
};

// Where the new rows went.
struct PlacedRows {
  LastBucket last;
  std::uint32_t next_bucket = 0;   // the first bucket after the new data and string buckets
  std::int32_t last_string_bucket = -1;  // the last new string bucket, if any
};

// The rows the last bucket takes: its free rows, up to the new row count.
std::uint64_t rows_after_last_bucket(const GrowRequest& req, const ssm::SsmIndex& index) {
  if (index.last_rows.empty()) return req.old_rows;
  const std::size_t n = index.last_rows.size();
  const std::uint64_t first = n == 1 ? 0 : index.last_rows[n - 2] + 1;
  return std::max(req.old_rows, std::min(req.new_rows, first + index.rows_per_bucket));
}

// Which columns' written texts the grow places itself: scalar String
// columns whose written cells all lie in the new rows, as long as their
// string buckets keep the bucket numbers within the header's range.
void plan_texts(Plan& plan, const GrowRequest& req, const ssm::StandardStManFile& file) {
  plan.texts.clear();
  const SsmHeader& header = file.header();
  if (req.written.size() != req.columns.size() || header.bucket_size <= kStringBucketDataAt) return;
  std::vector<std::uint8_t> texts(req.columns.size(), 0);
  std::uint64_t bytes = 0;
  bool any = false;
  for (std::size_t slot = 0; slot < req.columns.size(); ++slot) {
    if (!grow_places_texts(req.columns[slot], req.written[slot].cells, req.old_rows)) continue;
    const std::uint64_t more = long_text_bytes(req.columns[slot], req.written[slot].cells);
    if (more > kMaxBuckets || __builtin_add_overflow(bytes, more, &bytes)) return;
    texts[slot] = 1;
    any = true;
  }
  if (!any) return;
  // The data and index buckets as layout_can_grow counted them, and the
  // texts' buckets on top.
  const ssm::SsmIndex& index = file.indices().front();
  const std::uint64_t capacity = header.bucket_size - kStringBucketDataAt;
  const std::uint64_t text_buckets = bytes / capacity + (bytes % capacity != 0 ? 1 : 0);
  const std::uint64_t data_buckets = (req.new_rows - req.old_rows) / index.rows_per_bucket + 1;
  const std::uint64_t index_bytes = 64 + 12 * (index.entries() + data_buckets);
  const std::uint64_t index_buckets = index_bytes / (header.bucket_size - ssm::kIndexBucketDataAt) + 1;
  if (text_buckets > kMaxBuckets ||
      std::uint64_t{header.bucket_count} + data_buckets + index_buckets + text_buckets > kMaxBuckets) {
    return;
  }
  plan.texts = std::move(texts);
}

// The data buckets write_new_buckets adds.
std::uint64_t new_data_buckets(const GrowRequest& req, const ssm::SsmIndex& index) {
  const std::uint64_t covered = rows_after_last_bucket(req, index);
  const std::uint64_t per_bucket = index.rows_per_bucket;
  return covered >= req.new_rows ? 0 : (req.new_rows - covered + per_bucket - 1) / per_bucket;
}

// Fills the free rows of the old last bucket (in memory) and extends its
// index entry.  Returns the rows covered then.
Result<std::uint64_t, SsmError> fill_last_bucket(const GrowRequest& req, const ssm::StandardStManFile& file,
                                                 const Plan& plan, ssm::SsmIndex& index, ArrayFile* arrays,
                                                 GrowTexts& texts, LastBucket& last) {
  if (index.last_rows.empty()) return req.old_rows;
  const std::size_t n = index.last_rows.size();
  const std::uint64_t first = n == 1 ? 0 : index.last_rows[n - 2] + 1;
  const std::uint64_t target = std::min(req.new_rows, first + index.rows_per_bucket);
  if (target <= req.old_rows) return req.old_rows;
  // check() made sure that the bucket lies inside the file.
  const std::uint32_t number = index.bucket_numbers.back();
  const std::uint32_t bucket_size = file.header().bucket_size;
  if (streams_buckets(bucket_size)) {
    last.number = number;
    QV_ASSIGN_OR_RETURN(HeldAreas held,
                        hold_areas(req, plan, index.rows_per_bucket, first, req.old_rows - first, target - first,
                                   &file.data(), bucket_at(number, bucket_size), arrays, texts));
    last.streamed = StreamedLast{std::move(held), req.old_rows - first, target - first};
    index.last_rows.back() = target - 1;
    return target;
  }
  QV_ASSIGN_OR_RETURN(const Buffer::View bucket, file.bucket_bytes(number));
  last.number = number;
  last.bytes.assign(bucket.bytes.begin(), bucket.bytes.end());
  QV_TRY(fill_rows(last.bytes, req.blob, plan, first, req.old_rows - first, target - first, arrays, req.big_endian,
                   [](const SsmDefault&) { return true; }));
  QV_TRY(texts.place(last.bytes, req.blob, first, req.old_rows - first, target - first, req.big_endian));
  index.last_rows.back() = target - 1;
  return target;
}

// Writes new data buckets for rows `from` on after every existing bucket
// (`first` on), in large pieces, and adds their index entries.  Returns the
// first bucket number after them.
Result<std::uint32_t, SsmError> write_new_buckets(const GrowRequest& req, const Plan& plan, std::uint32_t bucket_size,
                                                  std::uint32_t first, std::uint64_t from, ssm::SsmIndex& index,
                                                  GrowFiles& files, GrowTexts& texts) {
  std::uint32_t next = first;
  if (from >= req.new_rows) return next;
  const std::uint64_t per_bucket = index.rows_per_bucket;
  if (streams_buckets(bucket_size)) {
    std::vector<std::uint8_t> window;
    for (std::uint64_t cur = from; cur < req.new_rows;) {
      const std::uint64_t n = std::min(per_bucket, req.new_rows - cur);
      QV_ASSIGN_OR_RETURN(const HeldAreas held,
                          hold_areas(req, plan, per_bucket, cur, 0, n, nullptr, 0, files.array_file(), texts));
      for (std::uint64_t at = 0; at < bucket_size; at += ssm::kAssemblyBytes) {
        window.assign(static_cast<std::size_t>(std::min(ssm::kAssemblyBytes, bucket_size - at)), 0);
        fill_window(window, at, req, plan, held, 0, n);
        QV_TRY(req.writer.write_at(files.fd, files.path, bucket_at(next, bucket_size) + at, window));
      }
      index.last_rows.push_back(cur + n - 1);
      index.bucket_numbers.push_back(next);
      ++next;
      cur += n;
    }
    return next;
  }
  std::vector<std::uint8_t> tmpl(bucket_size, 0);
  QV_TRY(fill_rows(tmpl, req.blob, plan, 0, 0, per_bucket, nullptr, req.big_endian,
                   [](const SsmDefault& d) { return !is_reference(d); }));
  std::vector<std::uint8_t> out;
  std::uint32_t out_first = next;
  for (std::uint64_t cur = from; cur < req.new_rows;) {
    const std::uint64_t n = std::min(per_bucket, req.new_rows - cur);
    const std::size_t at = out.size();
    out.insert(out.end(), tmpl.begin(), tmpl.end());
    QV_TRY(fill_rows(std::span(out).subspan(at, bucket_size), req.blob, plan, cur, 0, n, files.array_file(),
                     req.big_endian, is_indirect));
    QV_TRY(texts.place(std::span(out).subspan(at, bucket_size), req.blob, cur, 0, n, req.big_endian));
    index.last_rows.push_back(cur + n - 1);
    index.bucket_numbers.push_back(next);
    ++next;
    cur += n;
    if (out.size() > kAppendFlushBytes) {
      QV_TRY(req.writer.write_at(files.fd, files.path, bucket_at(out_first, bucket_size), out));
      out.clear();
      out_first = next;
    }
  }
  QV_TRY(req.writer.write_at(files.fd, files.path, bucket_at(out_first, bucket_size), out));
  return next;
}

// The new rows: the free rows of the last bucket, then new buckets after
// every existing one.
Result<PlacedRows, SsmError> place_rows(const GrowRequest& req, const ssm::StandardStManFile& file, const Plan& plan,
                                        ssm::SsmIndex& index, GrowFiles& files) {
  PlacedRows placed;
  const SsmHeader& header = file.header();
  // The texts' string buckets follow the new data buckets.
  GrowTexts texts;
  for (std::size_t slot = 0; slot < plan.texts.size(); ++slot) {
    if (!plan.texts[slot]) continue;
    const ColumnDesc& column = req.columns[slot];
    texts.columns.push_back({slot, &column, req.written[slot].cells.begin(),
                             column.maxlen > 0 ? static_cast<std::uint64_t>(column.maxlen) : kStringSlotBytes});
  }
  const std::uint64_t data_buckets = new_data_buckets(req, index);
  texts.appender.emplace(req.writer, files.fd, files.path, header.bucket_size,
                         static_cast<std::uint32_t>(header.bucket_count + data_buckets));
  QV_ASSIGN_OR_RETURN(const std::uint64_t covered,
                      fill_last_bucket(req, file, plan, index, files.array_file(), texts, placed.last));
  QV_ASSIGN_OR_RETURN(placed.next_bucket, write_new_buckets(req, plan, header.bucket_size, header.bucket_count,
                                                            covered, index, files, texts));
  QV_ASSIGN_OR_RETURN(const std::uint32_t after_texts, texts.appender->finish());
  placed.last_string_bucket = texts.appender->last_bucket();
  if (placed.last_string_bucket >= 0) placed.next_bucket = after_texts;
  return placed;
}

// The grown index data.  Grown from the index data this process wrote last,
// the unchanged entries are copied from it and need no comparing (`same`
// then names the bytes it shares with the old data); otherwise it is
// encoded whole.  It goes into the buffer of an earlier growth, which costs
// no page faults.
struct EncodedIndex {
  std::vector<std::uint8_t> bytes;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> same;  // [from, to) as in the old data
};

EncodedIndex encode_index(const GrowRequest& req, TakenIndex& taken, std::uint32_t old_length) {
  const ssm::SsmIndex& index = taken.index;
  const auto ncol = static_cast<std::int32_t>(req.columns.size());
  if (taken.chain_known && !taken.old_stream.empty() && taken.old_stream.size() == old_length) {
    std::optional<ssm::GrownIndex> grown =
        ssm::encode_grown_ssm_index(req.big_endian, index.rows_per_bucket, ncol, index.last_rows,
                                    index.bucket_numbers, taken.old_stream, taken.old_entries, taken.memory);
    if (grown) return {std::move(grown->bytes), std::pair{grown->same_from, grown->same_to}};
  }
  return {ssm::encode_ssm_index(req.big_endian, index.rows_per_bucket, ncol, index.last_rows,
                                index.bucket_numbers, std::move(taken.memory)),
          std::nullopt};
}

// The index data cut into bucket pieces: each a head (a word, then the
// link to the next piece) and its part of the data.
struct IndexPieces {
  std::span<const std::uint8_t> encoded;
  std::uint32_t bucket_size = 0;
  std::uint64_t count = 0;
  std::uint64_t data_bytes = 0;  // of a piece but perhaps the last
  std::array<std::uint8_t, 4> head_word{};

  IndexPieces(std::span<const std::uint8_t> bytes, std::uint32_t size, bool big_endian)
      : encoded(bytes), bucket_size(size), data_bytes(size - ssm::kIndexBucketDataAt) {
    // check() refused bucket sizes without room for index pieces.
    count = *ssm::index_bucket_count(bytes.size(), size);
    store<std::uint32_t>(head_word.data(), ssm::kIndexBucketHeadWord, !big_endian);
  }
  std::span<const std::uint8_t> data(std::size_t j) const {
    const std::uint64_t from = j * data_bytes;
    return encoded.subspan(from, std::min<std::uint64_t>(data_bytes, encoded.size() - from));
  }
  // Whether the bucket `old` holds piece j as it is (its link aside).
  bool held_by(std::span<const std::uint8_t> old, std::size_t j) const {
    const auto piece = data(j);
    const auto rest = old.subspan(ssm::kIndexBucketDataAt + piece.size());
    // After the data of a streamed bucket's piece nothing is written (see
    // add_to_runs), so nothing there is compared.
    return std::equal(head_word.begin(), head_word.end(), old.begin()) &&
           std::equal(piece.begin(), piece.end(), old.begin() + static_cast<std::ptrdiff_t>(ssm::kIndexBucketDataAt)) &&
           (streams_buckets(bucket_size) || std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; }));
  }
};

// The pieces whose bytes differ from those at their place in the old chain
// (the link to the next piece aside), and new pieces: 1 each.  The chain
// this process wrote, with the heads and zero padding it wrote, holds the
// old data: a piece inside the bytes the grown index shares with it is
// unchanged.  Otherwise the pieces are compared with the file.
std::vector<std::uint8_t> changed_pieces(const IndexPieces& pieces, const EncodedIndex& encoded,
                                         std::span<const std::uint32_t> old_chain,
                                         std::span<const std::uint8_t> stored) {
  std::vector<std::uint8_t> moved(pieces.count, 1);
  for (std::size_t j = 0; j < pieces.count && j < old_chain.size(); ++j) {
    if (encoded.same) {
      const std::uint64_t from = j * pieces.data_bytes;
      moved[j] = !(from >= encoded.same->first && from + pieces.data_bytes <= encoded.same->second);
      continue;
    }
    const std::uint64_t at = bucket_at(old_chain[j], pieces.bucket_size);
    if (at + pieces.bucket_size > stored.size()) continue;
    moved[j] = !pieces.held_by(stored.subspan(at, pieces.bucket_size), j);
  }
  return moved;
}

// Changed index pieces of at least this many bytes are written into buckets
// nothing reaches instead of over the old ones, which the journal would copy
// first.  Shorter ones stay in place.
constexpr std::uint64_t kRelocateIndexBytes = 64 * 1024;

// Where each piece of the grown index goes.
struct PlacedIndex {
  std::vector<std::uint8_t> moved;    // 1: the piece is written whole
  bool relocate = false;              // changed pieces go to buckets nothing reaches
  std::vector<std::uint32_t> spares;  // such buckets below the old bucket count
  std::size_t spares_used = 0;
  std::vector<std::uint32_t> chain;  // the bucket of each piece
  std::uint32_t next_bucket = 0;     // the bucket count after the grow
};

// Buckets below the old count that nothing reaches, for relocated pieces.
// The pieces this process moved when it wrote the index last are known to
// be free: none is in the chain it wrote then, which is the file's (an index
// read from the file comes with neither that chain nor spare buckets).
// Otherwise every bucket is looked at.
std::vector<std::uint32_t> free_buckets(const TakenIndex& taken, std::uint32_t bucket_count, std::uint64_t want) {
  if (!taken.chain_known || taken.known_spares.empty()) {
    return spare_buckets(bucket_count, taken.index.bucket_numbers, taken.old_chain, want);
  }
  std::vector<std::uint32_t> spares;
  for (const std::uint32_t b : taken.known_spares) {
    if (b < bucket_count) spares.push_back(b);
  }
  return spares;
}

// Where the changed pieces go.  In place along the old chain, which grows
// by new buckets after the data buckets; but a long changed run would be
// copied into the journal first, so that it is written instead into
// buckets that nothing reaches (the pieces an earlier growth moved, then
// new ones) and the chain is linked to them: what the old header reaches
// stays as it was until the header is written.
PlacedIndex place_index(const GrowRequest& req, const SsmHeader& old_header, const TakenIndex& taken,
                        const IndexPieces& pieces, std::vector<std::uint8_t> moved, std::uint32_t next_bucket) {
  PlacedIndex placed;
  const auto moved_count = static_cast<std::uint64_t>(std::count(moved.begin(), moved.end(), 1));
  const std::vector<std::uint32_t>& old_chain = taken.old_chain;
  placed.moved = std::move(moved);
  placed.relocate = moved_count * pieces.bucket_size >= kRelocateIndexBytes && pieces.count >= 2 &&
                    old_header.index_bucket_offset <= 0 && old_chain.size() >= 2 &&
                    no_string_or_free_buckets(old_header, req.columns);
  if (placed.relocate) placed.spares = free_buckets(taken, old_header.bucket_count, moved_count);
  placed.chain.resize(pieces.count);
  for (std::size_t j = 0; j < pieces.count; ++j) {
    if (j < old_chain.size() && (!placed.moved[j] || !placed.relocate)) {
      placed.chain[j] = old_chain[j];
    } else if (placed.relocate && placed.spares_used < placed.spares.size()) {
      placed.chain[j] = placed.spares[placed.spares_used++];
    } else {
      placed.chain[j] = next_bucket++;
    }
  }
  placed.next_bucket = next_bucket;
  return placed;
}

// The writes of the grown index: moved pieces in runs of consecutive
// buckets, one write per run, each piece written from where its data lies
// (its head, its part of the encoded index and the zeros after a short last
// part); pieces left in place whose link changes get their link word alone.
struct IndexWrites {
  struct Run {
    std::uint32_t first;
    bool unreferenced;  // buckets the old header does not reach
    std::vector<std::span<const std::uint8_t>> parts;
    std::uint64_t count = 0;  // buckets
    bool whole = true;        // its parts fill its last bucket
  };
  std::vector<Run> runs;
  std::vector<std::array<std::uint8_t, ssm::kIndexBucketDataAt>> heads;  // the parts point into it
  std::vector<std::uint8_t> zeros;
  std::vector<std::pair<std::uint32_t, std::int32_t>> links;  // (bucket, new link)
};

// Adds piece j, in bucket `bucket`, to the runs.
// A piece's zero padding comes from `zeros`, as many times as it takes; in
// a bucket larger than the assembly buffer that lies inside the old file
// (`inside`) it is left out: only the index's length is read, and the
// bytes after it are not written.
void add_to_runs(IndexWrites& writes, const IndexPieces& pieces, std::size_t j, std::uint32_t bucket,
                 bool unreferenced, std::int32_t link, bool inside) {
  auto& runs = writes.runs;
  if (runs.empty() || runs.back().unreferenced != unreferenced || !runs.back().whole ||
      runs.back().first + runs.back().count != bucket) {
    runs.push_back(IndexWrites::Run{bucket, unreferenced, {}, 0});
  }
  IndexWrites::Run& run = runs.back();
  ++run.count;
  auto& head = writes.heads.emplace_back();
  std::copy(pieces.head_word.begin(), pieces.head_word.end(), head.begin());
  store_be<std::int32_t>(head.data() + ssm::kIndexBucketNextAt, link);
  const auto data = pieces.data(j);
  run.parts.push_back(head);
  run.parts.push_back(data);
  if (inside && streams_buckets(pieces.bucket_size)) {
    run.whole = data.size() == pieces.data_bytes;
    return;
  }
  for (std::uint64_t left = pieces.data_bytes - data.size(); left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, writes.zeros.size());
    run.parts.push_back(std::span(writes.zeros).first(static_cast<std::size_t>(n)));
    left -= n;
  }
}

IndexWrites index_writes(const IndexPieces& pieces, const PlacedIndex& placed, std::uint32_t old_bucket_count,
                         const Buffer& stored) {
  IndexWrites writes;
  writes.heads.reserve(static_cast<std::size_t>(std::count(placed.moved.begin(), placed.moved.end(), 1)));
  writes.zeros.assign(static_cast<std::size_t>(std::min<std::uint64_t>(pieces.bucket_size, ssm::kAssemblyBytes)), 0);
  for (std::size_t j = 0; j < pieces.count; ++j) {
    const std::uint32_t bucket = placed.chain[j];
    const std::int32_t link = j + 1 < pieces.count ? static_cast<std::int32_t>(placed.chain[j + 1]) : -1;
    if (placed.moved[j]) {
      add_to_runs(writes, pieces, j, bucket, bucket >= old_bucket_count || placed.relocate, link,
                  bucket < old_bucket_count);
      continue;
    }
    // Read, not viewed: a file read in windows has no whole mapping.  A
    // link that cannot be read is written.
    const std::uint64_t at = bucket_at(bucket, pieces.bucket_size);
    std::uint8_t word[4];
    if (!stored.read(at + ssm::kIndexBucketNextAt, word) || load_be<std::int32_t>(word) != link) {
      writes.links.emplace_back(bucket, link);
    }
  }
  return writes;
}

// The header of the grown file, padded to its area.
Result<std::vector<std::uint8_t>, SsmError> grown_header(SsmHeader header, const PlacedIndex& placed,
                                                         std::uint64_t index_length, const std::filesystem::path& path) {
  const std::vector<std::uint32_t>& chain = placed.chain;
  header.bucket_count = placed.next_bucket;
  header.index_bucket_count = static_cast<std::uint32_t>(chain.size());
  header.first_index_bucket = chain.empty() ? -1 : static_cast<std::int32_t>(chain.front());
  header.index_bucket_offset = chain.size() == 1 ? static_cast<std::int32_t>(ssm::kIndexBucketDataAt) : 0;
  header.index_length = static_cast<std::uint32_t>(index_length);
  header.index_count = 1;
  std::vector<std::uint8_t> bytes = ssm::encode_ssm_header(header);
  if (bytes.size() > ssm::kHeaderAreaBytes) return SsmError::header_too_long(path.string());
  bytes.resize(ssm::kHeaderAreaBytes, 0);
  return bytes;
}

// The new rows of a streamed last bucket: only the bytes they reach, a
// window at a time, each read as this flush left it, changed and written
// back.
Result<void, SsmError> write_streamed_last(const GrowRequest& req, const GrowFiles& files, const Plan& plan,
                                           const LastBucket& last, std::uint32_t bucket_size) {
  const StreamedLast& streamed = *last.streamed;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (std::size_t slot = 0; slot < plan.defaults.size(); ++slot) {
    const auto span = row_bytes(req, plan, slot, streamed.first, streamed.end);
    if (span.first < span.second) spans.push_back(span);
  }
  std::vector<std::uint8_t> window;
  for (const auto& [lo, hi] : merge_byte_ranges(std::move(spans), kMergeGapBytes)) {
    for (std::uint64_t at = lo; at < hi; at += ssm::kAssemblyBytes) {
      window.resize(static_cast<std::size_t>(std::min(ssm::kAssemblyBytes, hi - at)));
      const std::uint64_t file_at = bucket_at(last.number, bucket_size) + at;
      auto read = req.writer.read_into(files.fd, file_at, window);
      if (!read) return SsmError(req.writer.error_of(files.path, read.error()));
      if (*read != window.size()) {
        return SsmError(FileIoError(files.path, datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd)));
      }
      fill_window(window, at, req, plan, streamed.held, streamed.first, streamed.end);
      QV_TRY(req.writer.write_at(files.fd, files.path, file_at, window));
    }
  }
  return {};
}

// Switches the file over: the index pieces, the changed links, the last
// bucket and last the header, in one step of the flush's writer, which holds
// the directory's flush gate (readers of this process open the index under
// it shared: none sees the chain half rewritten).  Pieces in buckets the old header does not reach go first: a
// failure there (a full disk) leaves every byte it reaches as it was.
Result<void, SsmError> commit(const GrowRequest& req, const GrowFiles& files, const Plan& plan,
                              const IndexWrites& writes, const LastBucket& last, std::span<const std::uint8_t> header,
                              std::uint32_t bucket_size) {
  auto step = req.writer.step();
  if (!step) return SsmError(step.error());
  journal::FlushWriter& writer = req.writer;
  const int fd = files.fd;
  for (const bool unreferenced : {true, false}) {
    for (const IndexWrites::Run& run : writes.runs) {
      if (run.unreferenced != unreferenced) continue;
      QV_TRY(writer.write_parts_at(fd, files.path, bucket_at(run.first, bucket_size), run.parts, !unreferenced));
    }
  }
  for (const auto& [bucket, link] : writes.links) {
    std::array<std::uint8_t, 4> word{};
    store_be<std::int32_t>(word.data(), link);
    QV_TRY(writer.write_at(fd, files.path, bucket_at(bucket, bucket_size) + ssm::kIndexBucketNextAt, word));
  }
  if (!last.bytes.empty()) {
    QV_TRY(writer.write_at(fd, files.path, bucket_at(last.number, bucket_size), last.bytes));
  } else if (last.streamed) {
    QV_TRY(write_streamed_last(req, files, plan, last, bucket_size));
  }
  QV_TRY(writer.write_at(fd, files.path, 0, header));
  return {};
}

// The largest buffer of index data kept for the next growth.
constexpr std::size_t kKeptStreamBytes = 64 << 20;

// Notes the grown index for the patch of the new rows' values and the next
// growth, which open it: its chain, the buckets now free for the next
// growth (the spares not used, and the pieces moved away from), and the
// old data's buffer unless it is very large.  The patch of this flush is
// handed the file's stamp through the carry.
void remember_grown(const std::filesystem::path& path, bool big_endian, TakenIndex taken, PlacedIndex placed,
                    std::vector<std::uint8_t> encoded, SsmCarry& carry) {
  ssm::SsmIndex& index = taken.index;
  if (placed.relocate) {
    index.spare_buckets.assign(placed.spares.begin() + static_cast<std::ptrdiff_t>(placed.spares_used),
                               placed.spares.end());
    for (std::size_t j = 0; j < taken.old_chain.size() && j < placed.chain.size(); ++j) {
      if (placed.moved[j]) index.spare_buckets.push_back(taken.old_chain[j]);
    }
    std::sort(index.spare_buckets.begin(), index.spare_buckets.end());
  } else {
    index.spare_buckets = std::move(taken.known_spares);
  }
  index.chain_buckets = std::move(placed.chain);
  const std::size_t old_entries = taken.old_entries;
  if (!taken.old_regular && taken.old_irregular_before != 0 && taken.old_irregular_before <= old_entries - 1) {
    // The entry that broke the pattern is still there.
    index.regular = false;
    index.irregular_before = taken.old_irregular_before;
  } else {
    // The entries before the old last one stay as they are.
    index.note_regular(taken.old_regular && old_entries > 0 ? old_entries - 1 : 0);
  }
  std::vector<ssm::SsmIndex> grown;
  grown.push_back(std::move(index));
  if (taken.old_stream.capacity() > kKeptStreamBytes) give_back(taken.old_stream);
  carry.trusted =
      ssm::remember_index(path, big_endian, std::move(encoded), std::move(grown), std::move(taken.old_stream));
}

}  // namespace

Result<bool, SsmError> ssm_grow(const std::filesystem::path& dir, std::uint32_t seq,
                                   bool big_endian, const ssm::StandardStMan& blob,
                                   std::span<const ColumnDesc> columns, std::uint64_t old_rows,
                                   std::uint64_t new_rows, bool check_only, std::any& kept,
                                   journal::FlushWriter& writer, std::span<const ColumnEdits> written) {
  const GrowRequest req{dir, seq, big_endian, blob, columns, old_rows, new_rows, writer, written};
  SsmCarry& carry = ssm_carry(kept);
  // Plan: the check pass keeps the file it opened for the apply pass.
  QV_ASSIGN_OR_RETURN(OpenedForGrow opened, open_for_grow(req, check_only, carry));
  if (!opened.file) return false;
  std::optional<Plan> plan = check(*opened.file, blob, columns, old_rows, new_rows, big_endian);
  if (!plan) return false;
  plan_texts(*plan, req, *opened.file);
  if (check_only) {
    if (opened.stamp) carry.checked.keep(datafile::data_file_name(dir, seq), *opened.stamp, std::move(*opened.file));
    return true;
  }
  note_written(*plan, written, old_rows, new_rows);
  // Place: the new rows into the last bucket and new data buckets (written
  // now, where the old header reaches nothing), the grown index into pieces.
  const SsmHeader old_header = opened.file->header();
  QV_ASSIGN_OR_RETURN(GrowFiles files, open_files(req, *plan));
  TakenIndex taken = take_index(*opened.file, req);
  QV_ASSIGN_OR_RETURN(PlacedRows rows, place_rows(req, *opened.file, *plan, taken.index, files));
  EncodedIndex encoded = encode_index(req, taken, old_header.index_length);
  const IndexPieces pieces(encoded.bytes, old_header.bucket_size, big_endian);
  const std::span<const std::uint8_t> stored = opened.file->data().bytes();
  PlacedIndex placed = place_index(req, old_header, taken, pieces,
                                   changed_pieces(pieces, encoded, taken.old_chain, stored), rows.next_bucket);
  const IndexWrites writes = index_writes(pieces, placed, old_header.bucket_count, opened.file->data());
  opened.file.reset();  // hold no map of a file that is about to change
  // Write: the records the new rows refer to exist before the header makes
  // the rows reachable (finish writes them as a step of its own).
  SsmHeader new_header = old_header;
  if (rows.last_string_bucket >= 0) new_header.last_string_bucket = rows.last_string_bucket;
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> header,
                      grown_header(new_header, placed, encoded.bytes.size(), files.path));
  if (files.arrays) QV_TRY(std::move(*files.arrays).finish());
  // Commit.
  QV_TRY(commit(req, files, *plan, writes, rows.last, header, old_header.bucket_size));
  remember_grown(files.path, big_endian, std::move(taken), std::move(placed), std::move(encoded.bytes), carry);
  carry.texts_placed = std::move(plan->texts);
  return true;
}

}  // namespace qv::ssm
