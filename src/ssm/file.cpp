// Opening a StandardStMan data manager: the header object, the index chain and
// the "SSMIndex" objects, and the bucket addressing of table.f<N>.
#include <algorithm>
#include <cstring>
#include <atomic>
#include <limits>
#include <mutex>
#include <system_error>

#include "aipsio/reader.h"
#include "datafile/datafile.h"
#include "datafile/fork_epoch.h"
#include "ssm/file.h"
#include "ssm/layout.h"
#include "util/bytes.h"

namespace qv::ssm {

namespace {

// Index data up to this size is parsed when the file is opened (a table of
// some thousands of rows); a longer one waits for its first use.
constexpr std::uint64_t kEagerIndexBytes = 16 * 1024;

// Reads a nested object header (no magic) and checks its type name, giving the
// StandardStMan error for a wrong name.
Result<aipsio::ObjectHeader, SsmError> nested_object(aipsio::Reader& in, std::string_view type) {
  QV_ASSIGN_OR_RETURN(auto head, in.read_object_start(false));
  if (head.type_name != type) return SsmError::unexpected_type(std::string(type), head.type_name);
  return head;
}

// One "SSMIndex" object at the reader's cursor.
Result<SsmIndex, SsmError> read_one_index(aipsio::Reader& in) {
  QV_ASSIGN_OR_RETURN(auto head, in.read_object_start(true));
  if (head.type_name != kIndexType) {
    return SsmError::unexpected_type(std::string(kIndexType), head.type_name);
  }
  SsmIndex index;
  QV_TRY(in.skip(4));  // number used: the Block counts are what counts
  QV_ASSIGN_OR_RETURN(index.rows_per_bucket, in.read_u32());
  QV_ASSIGN_OR_RETURN(index.column_count, in.read_u32());

  QV_TRY(nested_object(in, kOrderedMapType));
  QV_TRY(in.skip(4));  // default value
  QV_ASSIGN_OR_RETURN(std::uint32_t map_entries, in.read_u32());
  QV_TRY(in.skip(4));  // increment
  QV_TRY(in.skip(std::uint64_t{map_entries} * 8));

  QV_TRY(nested_object(in, aipsio::kBlockType));
  QV_ASSIGN_OR_RETURN(std::uint32_t row_count, in.read_u32());
  QV_ASSIGN_OR_RETURN(index.last_rows, in.read_uints(row_count, head.version != kIndexVersion32));

  QV_TRY(nested_object(in, aipsio::kBlockType));
  QV_ASSIGN_OR_RETURN(std::uint32_t bucket_count, in.read_u32());
  QV_ASSIGN_OR_RETURN(index.bucket_numbers, in.read_u32s(bucket_count));
  return index;
}

// The start of bucket b in a file of `file_len` bytes when the whole bucket
// lies inside it.  In 64 bits: b and S are both below 2^32.
std::optional<std::uint64_t> bucket_start_in(std::uint64_t file_len, std::uint32_t bucket_size,
                                             std::uint32_t bucket) {
  const std::uint64_t start = kHeaderAreaBytes + std::uint64_t{bucket} * bucket_size;
  if (start + bucket_size > file_len) return std::nullopt;
  return start;
}

}  // namespace

std::optional<BucketRows> SsmIndex::find(std::uint64_t row) const {
  if (regular) {
    // Entry i ends at row (i + 1) P - 1 and lies in bucket b0 + i; the last
    // one may end earlier.
    const std::uint64_t i = row / rows_per_bucket;
    if (i >= last_rows.size() || row > last_rows[i]) return std::nullopt;
    return BucketRows{i * rows_per_bucket, last_rows[i],
                      bucket_numbers.front() + static_cast<std::uint32_t>(i)};
  }
  const auto it = std::lower_bound(last_rows.begin(), last_rows.end(), row);
  const auto i = static_cast<std::size_t>(it - last_rows.begin());
  if (i == last_rows.size() || i >= bucket_numbers.size()) return std::nullopt;
  return BucketRows{i > 0 ? last_rows[i - 1] + 1 : 0, last_rows[i], bucket_numbers[i]};
}

void SsmIndex::note_regular(std::size_t checked) {
  regular = false;
  irregular_before = 0;
  const std::size_t n = last_rows.size();
  const std::uint64_t per = rows_per_bucket;
  if (n == 0 || per == 0 || bucket_numbers.size() != n) return;
  // Bucket numbers b0 .. b0 + n - 1 must stay below 2^32; then n P stays
  // below 2^64 as well.
  const std::uint64_t b0 = bucket_numbers.front();
  if (b0 + (n - 1) > std::numeric_limits<std::uint32_t>::max()) return;
  // Every entry but the last ends at (i + 1) P - 1 in bucket b0 + i: checked
  // in blocks without a branch per entry, so that the loop vectorises.
  constexpr std::size_t kBlock = 1024;
  for (std::size_t from = std::min(checked, n); from + 1 < n; from += kBlock) {
    const std::size_t to = std::min(n - 1, from + kBlock);
    bool same = true;
    for (std::size_t i = from; i < to; ++i) {
      same &= (bucket_numbers[i] == b0 + i) & (last_rows[i] == (i + 1) * per - 1);
    }
    if (!same) {
      irregular_before = to;
      return;
    }
  }
  const std::uint64_t full_end = n * per;
  if (bucket_numbers[n - 1] != b0 + (n - 1) || last_rows[n - 1] >= full_end ||
      last_rows[n - 1] < full_end - per) {
    return;
  }
  regular = true;
}

std::uint64_t SsmIndex::rows_covered() const {
  const std::size_t entries = std::min(last_rows.size(), bucket_numbers.size());
  if (entries == 0) return 0;
  const std::uint64_t last = last_rows[entries - 1];
  return last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
}

Result<std::uint32_t, SsmError> u32_at(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                       bool big_endian) {
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return SsmError::cell_outside_bucket(offset, 4, 0);
  }
  return load<std::uint32_t>(bytes.data() + offset, !big_endian);
}

Result<SsmHeader, SsmError> read_header(std::span<const std::uint8_t> data, bool big_endian) {
  aipsio::Reader in(data, !big_endian);
  QV_ASSIGN_OR_RETURN(auto head, in.read_object_start(true));
  if (head.type_name != kHeaderType) {
    return SsmError::unexpected_type(std::string(kHeaderType), head.type_name);
  }
  SsmHeader h;
  h.version = head.version;
  h.big_endian = big_endian;
  if (head.version > kLastVersionWithoutEndianByte) {
    // Only the lowest bit of the endian byte counts.
    QV_ASSIGN_OR_RETURN(std::uint8_t endian_byte, in.read_u8());
    const bool file_big = (endian_byte & 1) != 0;
    if (file_big != big_endian) return SsmError::endian_mismatch(file_big, big_endian);
  }
  QV_ASSIGN_OR_RETURN(h.bucket_size, in.read_u32());
  QV_ASSIGN_OR_RETURN(h.bucket_count, in.read_u32());
  QV_ASSIGN_OR_RETURN(h.cache_size, in.read_u32());
  QV_ASSIGN_OR_RETURN(h.free_bucket_count, in.read_u32());
  QV_ASSIGN_OR_RETURN(h.first_free_bucket, in.read_i32());
  QV_ASSIGN_OR_RETURN(h.index_bucket_count, in.read_u32());
  QV_ASSIGN_OR_RETURN(h.first_index_bucket, in.read_i32());
  QV_ASSIGN_OR_RETURN(h.index_bucket_offset, in.read_i32());
  QV_ASSIGN_OR_RETURN(h.last_string_bucket, in.read_i32());
  QV_ASSIGN_OR_RETURN(h.index_length, in.read_u32());
  QV_ASSIGN_OR_RETURN(h.index_count, in.read_u32());
  return h;
}

namespace {

// The bytes of a data file for the walk along the index chain: the whole
// mapping, or views of a file read in windows, each held until the next.
class FileBytes {
 public:
  explicit FileBytes(std::span<const std::uint8_t> whole) : whole_(whole), size_(whole.size()) {}
  FileBytes(const Buffer& file, const std::filesystem::path& path)
      : whole_(file.bytes()), file_(file.is_windowed() ? &file : nullptr), path_(&path), size_(file.size()) {}
  std::uint64_t size() const { return size_; }
  /// The `n` bytes at `at` (inside the file, checked by the caller).
  Result<std::span<const std::uint8_t>, SsmError> at(std::uint64_t offset, std::uint64_t n) {
    if (file_ == nullptr) return whole_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
    auto viewed = file_->view(offset, n);
    if (!viewed) return SsmError(FileIoError(*path_, viewed.error()));
    hold_ = std::move(*viewed);
    return hold_.bytes;
  }

 private:
  std::span<const std::uint8_t> whole_;
  const Buffer* file_ = nullptr;  // set for a file read in windows
  const std::filesystem::path* path_ = nullptr;
  std::uint64_t size_ = 0;
  Buffer::View hold_;
};

// Calls `piece` with each part of the index data along the chain, in order,
// never more than the index length nor than the file holds: a corrupt index
// length fails later as a truncation instead.  `piece` returns false to stop.
template <class Piece>
Result<void, SsmError> visit_index_pieces(FileBytes& data, const SsmHeader& header, Piece piece) {
  if (header.first_index_bucket < 0) return SsmError::bucket_missing(0);
  if (header.index_bucket_count == 0) return {};
  const std::uint32_t bucket_size = header.bucket_size;
  const std::uint32_t first = static_cast<std::uint32_t>(header.first_index_bucket);
  std::uint64_t remaining = std::min<std::uint64_t>(header.index_length, data.size());
  const std::uint64_t start = header.index_bucket_offset >= 1
                                  ? static_cast<std::uint64_t>(header.index_bucket_offset)
                                  : kIndexBucketDataAt;
  if (bucket_size < kIndexBucketDataAt) {
    // No room for the 8-byte head of an index bucket.
    if (!bucket_start_in(data.size(), bucket_size, first)) return SsmError::bucket_missing(first);
    return SsmError::cell_outside_bucket(kIndexBucketNextAt, 4, 0);
  }
  if (start > bucket_size) {
    // A corrupt header: the index data would start past the bucket's end.
    return SsmError::cell_outside_bucket(start, 0, first);
  }
  const std::uint64_t part = bucket_size - start;
  // No more than the index buckets can carry, nor than the file holds.
  remaining = std::min(remaining, part * header.index_bucket_count);
  std::uint32_t bucket = first;
  for (std::uint32_t visit = 0; visit < header.index_bucket_count; ++visit) {
    const auto at = bucket_start_in(data.size(), bucket_size, bucket);
    if (!at) return SsmError::bucket_missing(bucket);
    const std::uint64_t take = std::min(remaining, part);
    QV_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> part_bytes, data.at(*at + start, take));
    if (!piece(bucket, part_bytes)) return {};
    remaining -= take;
    // Everything wanted is gathered (or nothing more can be): a longer chain,
    // or one that loops, is not walked further.
    if (remaining == 0 || part == 0) break;
    QV_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> next_word, data.at(*at + kIndexBucketNextAt, 4));
    const std::int32_t next = load_be<std::int32_t>(next_word.data());
    if (next < 0) break;
    bucket = static_cast<std::uint32_t>(next);
  }
  return {};
}

Result<std::vector<std::uint8_t>, SsmError> gather_index(FileBytes& data, const SsmHeader& header) {
  std::vector<std::uint8_t> gathered;
  gathered.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(header.index_length, data.size())));
  QV_TRY(visit_index_pieces(data, header, [&](std::uint32_t, std::span<const std::uint8_t> p) {
    gathered.insert(gathered.end(), p.begin(), p.end());
    return true;
  }));
  return gathered;
}

Result<std::vector<SsmIndex>, SsmError> parse_indices(std::span<const std::uint8_t> gathered,
                                                      const SsmHeader& header, bool big_endian) {
  std::vector<SsmIndex> indices;
  aipsio::Reader in(gathered, !big_endian);
  for (std::uint32_t i = 0; i < header.index_count; ++i) {
    QV_ASSIGN_OR_RETURN(SsmIndex index, read_one_index(in));
    index.note_regular();
    indices.push_back(std::move(index));
  }
  return indices;
}

// The parsed indices of the long index data this process read or wrote
// last, by data file, with the bytes they were parsed from.  A file whose
// chain holds exactly those bytes has those indices, whoever wrote it: a
// flush then compares its index instead of parsing it again, which for a
// long table costs several times the comparison.
struct KnownIndex {
  std::filesystem::path path;
  bool big_endian = false;
  std::uint32_t index_count = 0;
  std::vector<std::uint8_t> stream;
  std::shared_ptr<std::vector<SsmIndex>> indices;
  // The file's stamp just after this process wrote the index: an open its
  // writer hands this stamp, under the write lock it wrote under, takes the
  // indices without comparing while the file is unchanged.
  std::optional<datafile::FileStamp> written;
  std::vector<std::uint8_t> spare;  // a buffer for the next growth of the index
};
constexpr std::size_t kKnownSlots = 4;
// Longer index data is not kept: its copy would cost more memory than it saves time.
constexpr std::uint64_t kKnownMaxBytes = 256ull << 20;
std::mutex known_mutex;
std::vector<KnownIndex> known_indices;  // the newest last

// The child of a fork starts with none: the mutex may be held by a thread it
// does not have, and the list half changed.  The old ones are left to leak.
void forget_known_in_child() {
  new (&known_mutex) std::mutex();
  new (&known_indices) std::vector<KnownIndex>();
}
const bool known_reset_registered = (datafile::at_fork_child(&forget_known_in_child), true);

// Whether the chain holds exactly `stream`, along the buckets `chain` when
// that is not empty.
bool chain_holds(FileBytes& data, const SsmHeader& header,
                 std::span<const std::uint8_t> stream, std::span<const std::uint32_t> chain) {
  if (header.index_length != stream.size()) return false;
  std::uint64_t at = 0;
  std::size_t visits = 0;
  bool same = true;
  auto visited = visit_index_pieces(data, header, [&](std::uint32_t bucket, std::span<const std::uint8_t> p) {
    same = p.size() <= stream.size() - at && std::memcmp(p.data(), stream.data() + at, p.size()) == 0 &&
           (chain.empty() || (visits < chain.size() && chain[visits] == bucket));
    at += p.size();
    ++visits;
    return same;
  });
  return visited && same && at == stream.size() && (chain.empty() || visits == chain.size());
}

std::shared_ptr<std::vector<SsmIndex>> find_known(const std::filesystem::path& path, FileBytes& data,
                                                        const SsmHeader& header, bool big_endian,
                                                        const std::optional<datafile::FileStamp>& trusted) {
  std::lock_guard guard(known_mutex);
  for (auto it = known_indices.begin(); it != known_indices.end(); ++it) {
    if (it->path != path) continue;
    if (it->big_endian != big_endian || it->index_count != header.index_count ||
        it->stream.size() != header.index_length) {
      return nullptr;
    }
    const bool unchanged = trusted && it->written == trusted && datafile::file_stamp(path) == trusted;
    const std::span<const std::uint32_t> chain =
        it->indices->empty() ? std::span<const std::uint32_t>() : it->indices->front().chain_buckets;
    if (!unchanged && !chain_holds(data, header, it->stream, chain)) return nullptr;
    // The newest last: it stays longest.
    std::rotate(it, it + 1, known_indices.end());
    return known_indices.back().indices;
  }
  return nullptr;
}

void keep_known(KnownIndex entry) {
  if (entry.stream.size() > kKnownMaxBytes || entry.stream.size() <= kEagerIndexBytes) return;
  std::lock_guard guard(known_mutex);
  std::erase_if(known_indices, [&](const KnownIndex& k) { return k.path == entry.path; });
  if (known_indices.size() == kKnownSlots) known_indices.erase(known_indices.begin());
  known_indices.push_back(std::move(entry));
}

}  // namespace

namespace {

// read_index, leaving the index data it gathered in `gathered`.
Result<std::vector<SsmIndex>, SsmError> read_index_gathered(FileBytes& data, const SsmHeader& header, bool big_endian,
                                                            std::vector<std::uint8_t>& gathered) {
  if (header.index_count == 0) return std::vector<SsmIndex>();
  QV_ASSIGN_OR_RETURN(gathered, gather_index(data, header));
  return parse_indices(gathered, header, big_endian);
}

}  // namespace

Result<std::vector<SsmIndex>, SsmError> read_index(std::span<const std::uint8_t> data,
                                                   const SsmHeader& header, bool big_endian) {
  std::vector<std::uint8_t> gathered;
  FileBytes bytes(data);
  return read_index_gathered(bytes, header, big_endian, gathered);
}

std::optional<datafile::FileStamp> remember_index(const std::filesystem::path& data_path, bool big_endian,
                                                  std::vector<std::uint8_t> stream,
                                                  std::vector<SsmIndex> indices,
                                                  std::vector<std::uint8_t> spare) {
  const auto count = static_cast<std::uint32_t>(indices.size());
  std::optional<datafile::FileStamp> written = datafile::file_stamp(data_path);
  keep_known({data_path, big_endian, count, std::move(stream),
              std::make_shared<std::vector<SsmIndex>>(std::move(indices)), written, std::move(spare)});
  return written;
}

struct StandardStManFile::LazyIndices {
  std::once_flag once;
  std::atomic<bool> done{false};
  std::shared_ptr<std::vector<SsmIndex>> indices;  // shared with the known indices; never
                                                   // changed while shared
  std::optional<SsmError> error;  // set when the parse failed
};

const StandardStManFile::LazyIndices& StandardStManFile::parsed() const {
  LazyIndices& lazy = *indices_;
  std::call_once(lazy.once, [&] {
    const bool long_index = header_.index_count > 0 && header_.index_length > kEagerIndexBytes;
    FileBytes bytes(data_, path_);
    if (long_index) lazy.indices = find_known(path_, bytes, header_, big_endian_, trusted_);
    if (!lazy.indices) {
      std::vector<std::uint8_t> gathered;
      auto read = read_index_gathered(bytes, header_, big_endian_, gathered);
      if (!read) {
        lazy.error = std::move(read).error();
      } else {
        lazy.indices = std::make_shared<std::vector<SsmIndex>>(std::move(*read));
        // The data it was parsed from is kept with it for the next open.
        if (long_index) {
          keep_known({path_, big_endian_, header_.index_count, std::move(gathered), lazy.indices, {}});
        }
      }
    }
    lazy.done.store(true, std::memory_order_release);
  });
  return lazy;
}

Result<const SsmIndex*, SsmError> StandardStManFile::index(std::uint64_t index_nr) const {
  const LazyIndices& lazy = parsed();
  if (lazy.error) return *lazy.error;
  const std::vector<SsmIndex>& all = *lazy.indices;
  if (index_nr >= all.size()) return SsmError::index_missing(index_nr, all.size());
  return &all[static_cast<std::size_t>(index_nr)];
}

std::vector<SsmIndex> StandardStManFile::release_indices(std::vector<std::uint8_t>* memory,
                                                        std::vector<std::uint8_t>* spare) {
  parsed();
  std::shared_ptr<std::vector<SsmIndex>> held = indices_->indices;
  if (!held) return {};
  {
    std::lock_guard guard(known_mutex);
    for (auto it = known_indices.begin(); it != known_indices.end(); ++it) {
      if (it->indices != held) continue;
      if (memory != nullptr) *memory = std::move(it->stream);
      if (spare != nullptr) *spare = std::move(it->spare);
      known_indices.erase(it);
      break;
    }
  }
  // Moved out only when this file alone held them: a snapshot that shares
  // them keeps reading them unchanged.
  if (indices_.use_count() == 1) indices_->indices.reset();
  if (held.use_count() == 1) return std::move(*held);
  return *held;
}

const std::vector<SsmIndex>& StandardStManFile::indices() const {
  static const std::vector<SsmIndex> none;
  const LazyIndices& lazy = parsed();
  return lazy.indices ? *lazy.indices : none;
}

bool StandardStManFile::indices_parsed() const { return indices_->done.load(std::memory_order_acquire); }

Result<StandardStManFile, SsmError> StandardStManFile::open(const std::filesystem::path& dir,
                                                            std::uint32_t seq, bool big_endian,
                                                            std::optional<datafile::FileStamp> trusted,
                                                            bool map_arrays) {
  StandardStManFile file;
  file.trusted_ = trusted;
  file.seq_ = seq;
  file.big_endian_ = big_endian;
  const std::filesystem::path data_path = datafile::data_file_name(dir, seq);
  file.path_ = data_path;
  // A data file too large for the address space left is read in windows:
  // its header area, index buckets and cells are viewed where they lie.
  QV_ASSIGN_OR_RETURN(file.data_, datafile::map_file(data_path, Buffer::Windows::Allowed));
  std::span<const std::uint8_t> head = file.data_.bytes();
  Buffer::View head_view;
  if (file.data_.is_windowed()) {
    const std::uint64_t head_bytes = std::min(file.data_.size(), kHeaderAreaBytes);
    auto viewed = file.data_.view(0, head_bytes);
    if (!viewed) return SsmError(FileIoError(data_path, viewed.error(), file.data_.view_mapping_bytes(0, head_bytes)));
    head_view = std::move(*viewed);
    head = head_view.bytes;
  }
  QV_ASSIGN_OR_RETURN(file.header_, read_header(head, big_endian));
  file.indices_ = std::make_shared<LazyIndices>();
  if (file.header_.index_length <= kEagerIndexBytes) {
    // A small index is parsed now, so that its faults fail the open.
    if (const auto& failed = file.parsed().error) return *failed;
  }

  // The array file is optional: a missing or non-regular table.f<N>i is no
  // error here; the array readers report it when they need it.
  std::filesystem::path array_path = data_path;
  array_path += "i";
  std::error_code status_error;
  if (map_arrays && std::filesystem::is_regular_file(array_path, status_error)) {
    QV_ASSIGN_OR_RETURN(file.array_file_, datafile::map_file(array_path, Buffer::Windows::Allowed));
  }
  return file;
}

Result<void, SsmError> StandardStManFile::check_buckets() const {
  const std::uint64_t buckets_end =
      kHeaderAreaBytes + std::uint64_t{header_.bucket_count} * std::uint64_t{header_.bucket_size};
  if (data_.size() < buckets_end) {
    return SsmError::buckets_past_file(path_.string(), header_.bucket_count, header_.bucket_size, data_.size());
  }
  return {};
}

Result<void, storage::StorageError> StandardStManFile::check_lengths() const {
  if (auto buckets = check_buckets(); !buckets) return storage::damaged_file(path_, buckets.error());
  if (!array_file_ || array_file_->size() < kArrayFileUsedAt + 8) return {};
  std::filesystem::path array_path = path_;
  array_path += "i";
  auto head = array_file_->view(kArrayFileUsedAt, 8);
  if (!head) return storage::damaged_file(array_path, FileIoError(array_path, head.error()));
  const auto used = load<std::uint64_t>(head->bytes.data(), !big_endian_);
  if (array_file_->size() < used) return storage::cut_short(array_path, "its head", used, array_file_->size());
  return {};
}

std::optional<std::uint64_t> StandardStManFile::bucket_start(std::uint32_t bucket) const {
  return bucket_start_in(data_.size(), header_.bucket_size, bucket);
}

Result<Buffer::View, SsmError> StandardStManFile::bucket_bytes(std::uint32_t bucket) const {
  const auto at = bucket_start(bucket);
  if (!at) return SsmError::bucket_missing(bucket);
  auto viewed = data_.view(*at, header_.bucket_size);
  if (!viewed) return SsmError(FileIoError(path_, viewed.error(), data_.view_mapping_bytes(*at, header_.bucket_size)));
  return std::move(*viewed);
}

}  // namespace qv::ssm
