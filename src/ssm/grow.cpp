// StandardStMan growth:
//   - default cells (SsmDefault, put_ssm_default) and the checks that build them
//   - the index chain of the old file, which the grown index reuses
//   - ssm_grow: last bucket, new buckets, index, array file, header
#include "ssm/grow.h"
#include "datafile/datafile.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "flushgate/flushgate.h"
#include "ssm/carry.h"
#include "ssm/cells.h"
#include "ssm/encode.h"
#include "ssm/layout.h"
#include "tabledesc/tabledesc.h"
#include "util/bytes.h"
#include "util/checked.h"
#include "util/format.h"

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
    // A cell too large for any bucket is refused by the fit check; do not
    // allocate for it.
    if (bits / 8 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return SsmDefault{SsmDefault::Bytes{std::vector<std::uint8_t>(bits / 8, 0)}};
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
};

std::optional<Plan> check(const ssm::StandardStManFile& file, const ssm::StandardStMan& blob,
                          std::span<const ColumnDesc> columns, std::uint64_t old_rows,
                          std::uint64_t new_rows, bool big_endian) {
  const SsmHeader& header = file.header();
  if (header.version != 2 && header.version != 3) return std::nullopt;
  if (header.index_count != 1 || file.indices().size() != 1) return std::nullopt;
  if (blob.offsets.size() != columns.size()) return std::nullopt;
  if (std::any_of(blob.index_map.begin(), blob.index_map.end(), [](std::uint32_t i) { return i != 0; })) {
    return std::nullopt;
  }
  const std::uint32_t bucket_size = header.bucket_size;
  // Index pieces need room after their 8-byte head.
  if (bucket_size <= ssm::kIndexBucketDataAt) return std::nullopt;
  const ssm::SsmIndex& index = file.indices().front();
  const std::uint64_t per_bucket = index.rows_per_bucket;
  if (per_bucket == 0 || index.last_rows.size() != index.bucket_numbers.size()) return std::nullopt;
  const std::size_t entries = index.last_rows.size();
  const std::uint64_t covered = entries == 0 ? 0 : index.last_rows.back() + 1;
  if (covered != old_rows || new_rows < old_rows) return std::nullopt;
  if (entries > 0) {
    // The last bucket must be whole, inside the file, and hold at most P rows.
    const std::uint64_t first = entries == 1 ? 0 : index.last_rows[entries - 2] + 1;
    if (first > index.last_rows.back() || old_rows - first > per_bucket) return std::nullopt;
    if (!file.bucket_bytes(index.bucket_numbers.back())) return std::nullopt;
  }
  // Room for the new data buckets and a whole new index in i32 bucket numbers.
  const std::uint64_t new_buckets = (new_rows - old_rows) / per_bucket + 1;
  const std::uint64_t index_entries = entries + new_buckets;
  const std::uint64_t index_bytes = 64 + 12 * index_entries;
  const std::uint64_t index_buckets = index_bytes / (bucket_size - ssm::kIndexBucketDataAt) + 1;
  if (header.bucket_count + new_buckets + index_buckets > kMaxBuckets ||
      index_bytes > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }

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

// Writes the defaults of rows first .. end - 1 (rows within the bucket) of
// every column whose default is chosen by `pick`.
template <class Pick>
Result<void, SsmError> fill_rows(std::span<std::uint8_t> bucket,
                                    const ssm::StandardStMan& blob, const Plan& plan,
                                    std::uint64_t first, std::uint64_t end, ArrayFile* array_file,
                                    bool big_endian, Pick pick) {
  for (std::size_t slot = 0; slot < plan.defaults.size(); ++slot) {
    if (!pick(plan.defaults[slot])) continue;
    for (std::uint64_t row = first; row < end; ++row) {
      QV_TRY(put_ssm_default(bucket, blob.offsets[slot], row, plan.defaults[slot], array_file,
                             big_endian));
    }
  }
  return {};
}

// Changed index pieces of at least this many bytes are written into buckets
// nothing reaches instead of over the old ones, which the journal would copy
// first.  Shorter ones stay in place.
constexpr std::uint64_t kRelocateIndexBytes = 64 * 1024;
// The largest buffer of index data a thread keeps between growths.
constexpr std::size_t kKeptStreamBytes = 64 << 20;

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

bool is_indirect(const SsmDefault& d) {
  return std::holds_alternative<SsmDefault::IndirectArray>(d.form);
}

bool is_reference(const SsmDefault& d) {
  return is_indirect(d) || std::holds_alternative<SsmDefault::NullArray>(d.form);
}

}  // namespace

std::uint64_t SsmDefault::bits() const {
  struct Visitor {
    std::uint64_t operator()(const BoolBit&) const { return 1; }
    std::uint64_t operator()(const Bytes& b) const { return 8 * b.bytes.size(); }
    std::uint64_t operator()(const IndirectArray&) const { return 8 * ssm::kArrayRefBytes; }
    std::uint64_t operator()(const NullArray&) const { return 8 * ssm::kArrayRefBytes; }
    std::uint64_t operator()(const BoolBits& b) const { return b.count; }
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
    const std::int32_t next =
        load_be<std::int32_t>(file.data().data() + start + ssm::kIndexBucketNextAt);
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
  } else if (const auto* indirect = std::get_if<SsmDefault::IndirectArray>(&value.form)) {
    if (array_file == nullptr) return SsmError::no_array_file_to_grow();
    QV_ASSIGN_OR_RETURN(std::uint64_t reference, array_file->push(indirect->record));
    store<std::uint64_t>(area + ssm::kArrayRefBytes * row, reference, !big_endian);
  } else if (std::holds_alternative<SsmDefault::NullArray>(value.form)) {
    store<std::uint64_t>(area + ssm::kArrayRefBytes * row, 0, !big_endian);
  } else {
    const std::uint64_t count = std::get<SsmDefault::BoolBits>(value.form).count;
    std::uint64_t bit = *first_bit;
    const std::uint64_t end = bit + count;
    for (; bit < end && bit % 8 != 0; ++bit) {
      area[bit / 8] = static_cast<std::uint8_t>(area[bit / 8] & ~(1u << (bit % 8)));
    }
    for (; bit + 8 <= end; bit += 8) area[bit / 8] = 0;
    for (; bit < end; ++bit) {
      area[bit / 8] = static_cast<std::uint8_t>(area[bit / 8] & ~(1u << (bit % 8)));
    }
  }
  return {};
}

Result<bool, SsmError> ssm_grow(const std::filesystem::path& dir, std::uint32_t seq,
                                   bool big_endian, const ssm::StandardStMan& blob,
                                   std::span<const ColumnDesc> columns, std::uint64_t old_rows,
                                   std::uint64_t new_rows, bool check_only, std::any& kept) {
  // The check pass keeps the file it opened for the apply pass.
  datafile::KeptForApply<ssm::StandardStManFile>& checked = ssm_carry(kept).checked;
  const std::filesystem::path data_path = datafile::data_file_name(dir, seq);
  std::optional<datafile::FileStamp> stamp;
  std::optional<ssm::StandardStManFile> opened =
      checked.take_or_open(data_path, check_only, stamp, [&]() -> std::optional<ssm::StandardStManFile> {
        auto file = ssm::StandardStManFile::open(dir, seq, big_endian);
        if (!file) return std::nullopt;
        return std::move(*file);
      });
  if (!opened) return false;
  {
    // New buckets are written after the header's last one: a count the file
    // does not hold would place them far past its end, as a huge sparse file.
    const SsmHeader& header = opened->header();
    const std::uint64_t length = opened->data().size();
    const std::uint64_t claimed =
        ssm::kHeaderAreaBytes + std::uint64_t{header.bucket_count} * header.bucket_size;
    if (claimed > length) {
      return SsmError::buckets_past_file(datafile::data_file_name(dir, seq).string(),
                                         header.bucket_count, header.bucket_size, length);
    }
  }
  std::optional<Plan> plan = check(*opened, blob, columns, old_rows, new_rows, big_endian);
  if (!plan) return false;
  if (check_only) {
    if (stamp) checked.keep(data_path, *stamp, std::move(*opened));
    return true;
  }

  const SsmHeader old_header = opened->header();
  const std::uint32_t bucket_size = old_header.bucket_size;
  // The index, moved out of the opened file when nothing else reads it,
  // with room for the entries of the new buckets, and some to spare for the
  // next growth.  With an index this process wrote comes the index data it
  // wrote for it, which the file's chain was found to hold.
  std::vector<std::uint8_t> old_stream;
  ssm::SsmIndex index = std::move(opened->release_indices(&old_stream).front());
  {
    const std::size_t room = index.last_rows.size() +
                             static_cast<std::size_t>((new_rows - old_rows) / index.rows_per_bucket + 1);
    if (index.last_rows.capacity() < room) index.last_rows.reserve(room + room / 8);
    if (index.bucket_numbers.capacity() < room) index.bucket_numbers.reserve(room + room / 8);
  }
  // The entries before the old last one stay as they are.
  const std::size_t old_entries = index.last_rows.size();
  const bool old_regular = index.regular;
  const std::size_t old_irregular_before = index.irregular_before;
  std::vector<std::uint32_t> known_spares = std::move(index.spare_buckets);
  index.spare_buckets.clear();
  const std::size_t unchanged_entries = old_regular && old_entries > 0 ? old_entries - 1 : 0;
  const std::uint64_t per_bucket = index.rows_per_bucket;
  // The chain its writer wrote comes with an index known from it (the
  // file's chain was found to be that one); otherwise it is walked.
  const bool chain_known = !index.chain_buckets.empty();
  const std::vector<std::uint32_t> old_chain =
      chain_known ? std::move(index.chain_buckets) : ssm_index_chain(*opened);
  index.chain_buckets.clear();
  const auto bucket_at = [&](std::uint64_t b) { return ssm::kHeaderAreaBytes + b * bucket_size; };

  // The last bucket with its free rows filled, written back under the gate
  // just before the header.
  std::optional<std::vector<std::uint8_t>> last_bucket;
  const std::uint32_t last_bucket_number =
      index.bucket_numbers.empty() ? 0 : index.bucket_numbers.back();
  std::uint64_t last_first = 0;   // first row of the last bucket
  std::uint64_t last_target = 0;  // rows it will end before
  std::uint64_t cur = old_rows;
  if (!index.last_rows.empty()) {
    const std::size_t n = index.last_rows.size();
    last_first = n == 1 ? 0 : index.last_rows[n - 2] + 1;
    last_target = std::min(new_rows, last_first + per_bucket);
    if (last_target > cur) {
      // check() made sure that the bucket lies inside the file.
      auto bytes = *opened->bucket_bytes(last_bucket_number);
      last_bucket.emplace(bytes.begin(), bytes.end());
    }
  }

  const std::filesystem::path path = datafile::data_file_name(dir, seq);
  QV_ASSIGN_OR_RETURN(datafile::UniqueFd fd, datafile::open_rw(path));
  std::optional<ArrayFile> array_file;
  if (plan->any_indirect) {
    QV_ASSIGN_OR_RETURN(ArrayFile opened_array, ArrayFile::open(dir, seq, big_endian));
    array_file.emplace(std::move(opened_array));
  }
  ArrayFile* arrays = array_file ? &*array_file : nullptr;

  if (last_bucket) {
    QV_TRY(fill_rows(*last_bucket, blob, *plan, cur - last_first, last_target - last_first, arrays,
                     big_endian, [](const SsmDefault&) { return true; }));
    index.last_rows.back() = last_target - 1;
    cur = last_target;
  }

  // New data buckets after every existing bucket, written in large pieces.
  std::uint32_t next = old_header.bucket_count;
  if (cur < new_rows) {
    std::vector<std::uint8_t> tmpl(bucket_size, 0);
    QV_TRY(fill_rows(tmpl, blob, *plan, 0, per_bucket, nullptr, big_endian,
                     [](const SsmDefault& d) { return !is_reference(d); }));
    std::vector<std::uint8_t> out;
    std::uint32_t out_first = next;
    while (cur < new_rows) {
      const std::uint64_t n = std::min(per_bucket, new_rows - cur);
      const std::size_t at = out.size();
      out.insert(out.end(), tmpl.begin(), tmpl.end());
      QV_TRY(fill_rows(std::span(out).subspan(at, bucket_size), blob, *plan, 0, n, arrays,
                       big_endian, is_indirect));
      index.last_rows.push_back(cur + n - 1);
      index.bucket_numbers.push_back(next);
      ++next;
      cur += n;
      if (out.size() > kAppendFlushBytes) {
        QV_TRY(datafile::write_at(fd.get(), path, bucket_at(out_first), out));
        out.clear();
        out_first = next;
      }
    }
    QV_TRY(datafile::write_at(fd.get(), path, bucket_at(out_first), out));
  }

  // An index only grows at its end and in the block after its last rows, so
  // only the pieces whose bytes change are written: the least the format
  // allows, since the bucket numbers follow the last rows in one stream.
  // The new index data goes into the buffer of an earlier growth, which
  // costs no page faults.  Grown from the index data this process wrote
  // last, the unchanged entries are copied from it and need no comparing;
  // otherwise it is encoded whole and compared.
  thread_local std::vector<std::uint8_t> stream_memory;
  const bool old_known = chain_known && !old_stream.empty() && old_stream.size() == old_header.index_length;
  std::optional<ssm::GrownIndex> grown_stream;
  if (old_known) {
    grown_stream = ssm::encode_grown_ssm_index(big_endian, index.rows_per_bucket,
                                               static_cast<std::int32_t>(columns.size()), index.last_rows,
                                               index.bucket_numbers, old_stream, old_entries, stream_memory);
  }
  std::vector<std::uint8_t> encoded =
      grown_stream ? std::move(grown_stream->bytes)
                   : ssm::encode_ssm_index(big_endian, index.rows_per_bucket,
                                           static_cast<std::int32_t>(columns.size()), index.last_rows,
                                           index.bucket_numbers, std::move(stream_memory));
  // check() refused bucket sizes without room for index pieces.
  const std::uint64_t piece_count = *ssm::index_bucket_count(encoded.size(), bucket_size);
  const std::uint64_t piece_bytes = bucket_size - ssm::kIndexBucketDataAt;
  const auto piece_data = [&](std::size_t j) {
    const std::uint64_t from = j * piece_bytes;
    return std::span<const std::uint8_t>(encoded).subspan(
        from, std::min<std::uint64_t>(piece_bytes, encoded.size() - from));
  };
  std::array<std::uint8_t, 4> head_word{};
  store<std::uint32_t>(head_word.data(), ssm::kIndexBucketHeadWord, !big_endian);

  // The pieces whose bytes differ from those at their place in the old chain
  // (the link to the next piece aside), and new pieces.
  const std::span<const std::uint8_t> stored = opened->data().bytes();
  std::vector<std::uint8_t> moved(piece_count, 1);
  std::uint64_t moved_count = piece_count;
  // The chain this process wrote, with the heads and zero padding it wrote,
  // holds `old_stream`: a piece inside the bytes the grown index shares with
  // it is unchanged.  Otherwise the pieces are compared with the file.
  for (std::size_t j = 0; grown_stream && j < piece_count && j < old_chain.size(); ++j) {
    const std::uint64_t from = j * piece_bytes;
    if (from >= grown_stream->same_from && from + piece_bytes <= grown_stream->same_to) {
      moved[j] = 0;
      --moved_count;
    }
  }
  for (std::size_t j = 0; !grown_stream && j < piece_count && j < old_chain.size(); ++j) {
    const std::uint64_t at = bucket_at(old_chain[j]);
    if (at + bucket_size > stored.size()) continue;
    const auto old = stored.subspan(at, bucket_size);
    const auto data = piece_data(j);
    const auto rest = old.subspan(ssm::kIndexBucketDataAt + data.size());
    if (std::equal(head_word.begin(), head_word.end(), old.begin()) &&
        std::equal(data.begin(), data.end(), old.begin() + static_cast<std::ptrdiff_t>(ssm::kIndexBucketDataAt)) &&
        std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; })) {
      moved[j] = 0;
      --moved_count;
    }
  }

  // Where the changed pieces go.  In place along the old chain, which grows
  // by new buckets after the data buckets; but a long changed run would be
  // copied into the journal first, so that it is written instead into
  // buckets that nothing reaches (the pieces an earlier growth moved, then
  // new ones) and the chain is linked to them: what the old header reaches
  // stays as it was until the header is written.
  const bool relocate = moved_count * bucket_size >= kRelocateIndexBytes && piece_count >= 2 &&
                        old_header.index_bucket_offset <= 0 && old_chain.size() >= 2 &&
                        no_string_or_free_buckets(old_header, columns);
  std::vector<std::uint32_t> spares;
  if (relocate) {
    // The pieces this process moved when it wrote the index last are known
    // to be free: none is in the chain it wrote then, which is the file's
    // (an index read from the file comes with neither that chain nor spare
    // buckets).  Otherwise every bucket is looked at.
    if (chain_known && !known_spares.empty()) {
      for (const std::uint32_t b : known_spares) {
        if (b < old_header.bucket_count) spares.push_back(b);
      }
    } else {
      spares = spare_buckets(old_header.bucket_count, index.bucket_numbers, old_chain, moved_count);
    }
  }
  std::size_t next_spare = 0;
  std::vector<std::uint32_t> chain(piece_count);
  for (std::size_t j = 0; j < piece_count; ++j) {
    if (j < old_chain.size() && (!moved[j] || !relocate)) {
      chain[j] = old_chain[j];
    } else if (relocate && next_spare < spares.size()) {
      chain[j] = spares[next_spare++];
    } else {
      chain[j] = next++;
    }
  }

  // Moved pieces in runs of consecutive buckets, one write per run, each
  // piece written from where its data lies: its head, its part of the
  // encoded index and the zeros after a short last part.  Pieces left in
  // place whose link changes get their link word alone.
  struct Run {
    std::uint32_t first;
    bool unreferenced;  // buckets the old header does not reach
    std::vector<std::span<const std::uint8_t>> parts;
    std::uint64_t count = 0;  // buckets
  };
  std::vector<Run> runs;
  std::vector<std::array<std::uint8_t, ssm::kIndexBucketDataAt>> heads;
  heads.reserve(static_cast<std::size_t>(moved_count));  // the parts point into it
  const std::vector<std::uint8_t> zeros(bucket_size, 0);
  std::vector<std::pair<std::uint32_t, std::int32_t>> links;  // (bucket, new link)
  for (std::size_t j = 0; j < piece_count; ++j) {
    const std::int32_t link = j + 1 < piece_count ? static_cast<std::int32_t>(chain[j + 1]) : -1;
    if (!moved[j]) {
      const std::uint64_t at = bucket_at(chain[j]);
      if (load_be<std::int32_t>(stored.data() + at + ssm::kIndexBucketNextAt) != link) {
        links.emplace_back(chain[j], link);
      }
      continue;
    }
    const bool unreferenced = chain[j] >= old_header.bucket_count || relocate;
    if (runs.empty() || runs.back().unreferenced != unreferenced ||
        runs.back().first + runs.back().count != chain[j]) {
      runs.push_back(Run{chain[j], unreferenced, {}, 0});
    }
    Run& run = runs.back();
    ++run.count;
    auto& head = heads.emplace_back();
    std::copy(head_word.begin(), head_word.end(), head.begin());
    store_be<std::int32_t>(head.data() + ssm::kIndexBucketNextAt, link);
    const auto data = piece_data(j);
    run.parts.push_back(head);
    run.parts.push_back(data);
    if (data.size() < piece_bytes) {
      run.parts.push_back(std::span(zeros).first(static_cast<std::size_t>(piece_bytes - data.size())));
    }
  }
  opened.reset();  // hold no map of a file that is about to change

  SsmHeader header = old_header;
  header.bucket_count = next;
  header.index_bucket_count = static_cast<std::uint32_t>(chain.size());
  header.first_index_bucket = chain.empty() ? -1 : static_cast<std::int32_t>(chain.front());
  header.index_bucket_offset = chain.size() == 1 ? static_cast<std::int32_t>(ssm::kIndexBucketDataAt) : 0;
  header.index_length = static_cast<std::uint32_t>(encoded.size());
  header.index_count = 1;
  std::vector<std::uint8_t> header_bytes = ssm::encode_ssm_header(header);
  if (header_bytes.size() > ssm::kHeaderAreaBytes) {
    return SsmError::header_too_long(path.string());
  }
  header_bytes.resize(ssm::kHeaderAreaBytes, 0);

  // The records the new rows refer to exist before the header makes the rows
  // reachable (finish takes the gate itself).
  if (array_file) QV_TRY(std::move(*array_file).finish());

  // Readers of this process open the index under the gate shared: none
  // sees the chain half rewritten.
  auto gate = flushgate::gate(dir);
  auto held = gate->write();
  if (!held) return SsmError(held.error());
  // Pieces in buckets the old header does not reach first: a failure there
  // (a full disk) leaves every byte it reaches as it was.
  for (const bool unreferenced : {true, false}) {
    for (const Run& run : runs) {
      if (run.unreferenced != unreferenced) continue;
      QV_TRY(datafile::write_parts_at(fd.get(), path, bucket_at(run.first), run.parts, !unreferenced));
    }
  }
  for (const auto& [bucket, link] : links) {
    std::array<std::uint8_t, 4> word{};
    store_be<std::int32_t>(word.data(), link);
    QV_TRY(datafile::write_at(fd.get(), path, bucket_at(bucket) + ssm::kIndexBucketNextAt, word));
  }
  if (last_bucket) {
    QV_TRY(datafile::write_at(fd.get(), path, bucket_at(last_bucket_number), *last_bucket));
  }
  QV_TRY(datafile::write_at(fd.get(), path, 0, header_bytes));
  // The buckets now free for the next growth: the spares not used, and the
  // pieces moved away from.
  if (relocate) {
    index.spare_buckets.assign(spares.begin() + static_cast<std::ptrdiff_t>(next_spare), spares.end());
    for (std::size_t j = 0; j < old_chain.size() && j < piece_count; ++j) {
      if (moved[j]) index.spare_buckets.push_back(old_chain[j]);
    }
    std::sort(index.spare_buckets.begin(), index.spare_buckets.end());
  } else {
    index.spare_buckets = std::move(known_spares);
  }
  index.chain_buckets = std::move(chain);
  // The patch of the new rows' values, and the next growth, open this index.
  std::vector<ssm::SsmIndex> grown;
  if (!old_regular && old_irregular_before != 0 && old_irregular_before <= old_entries - 1) {
    // The entry that broke the pattern is still there.
    index.regular = false;
    index.irregular_before = old_irregular_before;
  } else {
    index.note_regular(unchanged_entries);
  }
  grown.push_back(std::move(index));
  ssm::remember_index(path, big_endian, std::move(encoded), std::move(grown));
  // The old data's buffer serves the next growth, unless it is very large.
  if (old_stream.capacity() <= kKeptStreamBytes) stream_memory = std::move(old_stream);
  return true;
}

}  // namespace qv::ssm
