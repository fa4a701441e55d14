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
  if (held_as_pattern()) {
    const std::uint64_t i = row / rows_per_bucket;
    if (i >= pattern_entries || row > last_row(i)) return std::nullopt;
    return BucketRows{i * rows_per_bucket, last_row(i), bucket(i)};
  }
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

const SsmIndex::BucketRun& SsmIndex::run_of(std::uint64_t i) const {
  const auto after = std::upper_bound(bucket_runs.begin(), bucket_runs.end(), i,
                                      [](std::uint64_t entry, const BucketRun& run) { return entry < run.entry; });
  return *(after - 1);
}

void SsmIndex::expand() {
  if (!held_as_pattern()) return;
  const auto n = static_cast<std::size_t>(pattern_entries);
  last_rows.resize(n);
  bucket_numbers.resize(n);
  for (std::size_t r = 0; r < bucket_runs.size(); ++r) {
    const std::uint64_t end = r + 1 < bucket_runs.size() ? bucket_runs[r + 1].entry : pattern_entries;
    for (std::uint64_t i = bucket_runs[r].entry; i < end; ++i) {
      bucket_numbers[static_cast<std::size_t>(i)] =
          bucket_runs[r].bucket + static_cast<std::uint32_t>(i - bucket_runs[r].entry);
    }
  }
  for (std::size_t i = 0; i < n; ++i) last_rows[i] = last_row(i);
  pattern_entries = 0;
  bucket_runs.clear();
  note_regular();
}

bool SsmIndex::operator==(const SsmIndex& other) const {
  if (rows_per_bucket != other.rows_per_bucket || column_count != other.column_count) return false;
  if (!held_as_pattern() && !other.held_as_pattern()) {
    return last_rows == other.last_rows && bucket_numbers == other.bucket_numbers;
  }
  if (entries() != other.entries() || bucket_entries() != other.bucket_entries()) return false;
  for (std::uint64_t i = 0; i < entries(); ++i) {
    if (last_row(i) != other.last_row(i)) return false;
  }
  for (std::uint64_t i = 0; i < bucket_entries(); ++i) {
    if (bucket(i) != other.bucket(i)) return false;
  }
  return true;
}

void SsmIndex::note_regular(std::size_t checked) {
  regular = held_as_pattern();
  irregular_before = 0;
  if (regular) return;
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
  const std::uint64_t covered = std::min(entries(), bucket_entries());
  if (covered == 0) return 0;
  const std::uint64_t last = last_row(covered - 1);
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

// The parts of the index data along the chain, in order, one at a time,
// never more than the index length nor than the file holds: a corrupt index
// length fails later as a truncation instead.  A part's bytes stay valid
// until the next call (a file read in windows holds one view at a time).
class IndexChain {
 public:
  struct Part {
    std::uint32_t bucket = 0;
    std::span<const std::uint8_t> bytes;
  };

  static Result<IndexChain, SsmError> start(FileBytes& data, const SsmHeader& header) {
    if (header.first_index_bucket < 0) return SsmError::bucket_missing(0);
    IndexChain chain(data, header);
    if (header.index_bucket_count == 0) {
      chain.done_ = true;
      return chain;
    }
    const std::uint32_t first = chain.bucket_;
    if (header.bucket_size < kIndexBucketDataAt) {
      // No room for the 8-byte head of an index bucket.
      if (!bucket_start_in(data.size(), header.bucket_size, first)) return SsmError::bucket_missing(first);
      return SsmError::cell_outside_bucket(kIndexBucketNextAt, 4, 0);
    }
    if (chain.start_ > header.bucket_size) {
      // A corrupt header: the index data would start past the bucket's end.
      return SsmError::cell_outside_bucket(chain.start_, 0, first);
    }
    chain.part_ = header.bucket_size - chain.start_;
    // No more than the index buckets can carry, nor than the file holds.
    chain.remaining_ = std::min(chain.remaining_, chain.part_ * header.index_bucket_count);
    return chain;
  }

  /// The bytes it can give at most.
  std::uint64_t most() const { return remaining_; }

  /// The next part, or nothing past the last.
  Result<std::optional<Part>, SsmError> next() {
    if (done_) return std::optional<Part>();
    if (follow_) {
      follow_ = false;
      QV_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> next_word, data_->at(at_ + kIndexBucketNextAt, 4));
      const std::int32_t next = load_be<std::int32_t>(next_word.data());
      if (next < 0) {
        done_ = true;
        return std::optional<Part>();
      }
      bucket_ = static_cast<std::uint32_t>(next);
    }
    if (visit_ >= header_->index_bucket_count) {
      done_ = true;
      return std::optional<Part>();
    }
    const auto at = bucket_start_in(data_->size(), header_->bucket_size, bucket_);
    if (!at) return SsmError::bucket_missing(bucket_);
    at_ = *at;
    const std::uint64_t take = std::min(remaining_, part_);
    QV_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> bytes, data_->at(at_ + start_, take));
    ++visit_;
    remaining_ -= take;
    // Everything wanted is given (or nothing more can be): a longer chain,
    // or one that loops, is not walked further.
    done_ = remaining_ == 0 || part_ == 0;
    follow_ = !done_;
    return std::optional<Part>(Part{bucket_, bytes});
  }

 private:
  IndexChain(FileBytes& data, const SsmHeader& header)
      : data_(&data),
        header_(&header),
        start_(header.index_bucket_offset >= 1 ? static_cast<std::uint64_t>(header.index_bucket_offset)
                                               : kIndexBucketDataAt),
        remaining_(std::min<std::uint64_t>(header.index_length, data.size())),
        bucket_(static_cast<std::uint32_t>(header.first_index_bucket)) {}

  FileBytes* data_;
  const SsmHeader* header_;
  std::uint64_t start_;      // of the index data in each index bucket
  std::uint64_t part_ = 0;   // index data bytes in each index bucket
  std::uint64_t remaining_;  // bytes still to give
  std::uint32_t bucket_;
  std::uint64_t at_ = 0;     // file offset of the bucket given last
  std::uint32_t visit_ = 0;
  bool follow_ = false;      // the next part is behind the last one's next word
  bool done_ = false;
};

// Calls `piece` with each part of the index data along the chain, in order;
// `piece` returns false to stop.
template <class Piece>
Result<void, SsmError> visit_index_pieces(FileBytes& data, const SsmHeader& header, Piece piece) {
  QV_ASSIGN_OR_RETURN(IndexChain chain, IndexChain::start(data, header));
  while (true) {
    QV_ASSIGN_OR_RETURN(const std::optional<IndexChain::Part> part, chain.next());
    if (!part || !piece(part->bucket, part->bytes)) return {};
  }
}

// The index data read front to back across the parts of the chain, without
// gathering it: the heads of objects through a short window of bytes copied
// ahead, runs of words handed on as they lie in each part.
class IndexStream {
 public:
  IndexStream(IndexChain chain, bool big_endian) : chain_(chain), most_(chain.most()), little_(!big_endian) {}

  /// Bytes consumed so far.
  std::uint64_t pos() const { return pos_; }

  /// Up to `n` bytes ahead of the cursor (fewer at the end), not consumed.
  Result<std::span<const std::uint8_t>, SsmError> window(std::size_t n) {
    while (ahead_.size() < n) {
      if (at_ == piece_.size()) {
        QV_ASSIGN_OR_RETURN(const bool more, advance());
        if (!more) break;
        continue;
      }
      const std::size_t take = std::min(n - ahead_.size(), piece_.size() - at_);
      ahead_.insert(ahead_.end(), piece_.begin() + static_cast<std::ptrdiff_t>(at_),
                    piece_.begin() + static_cast<std::ptrdiff_t>(at_ + take));
      at_ += take;
    }
    return std::span<const std::uint8_t>(ahead_);
  }
  /// Consumes `n` bytes of the last window.
  void consume(std::size_t n) {
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(n));
    pos_ += n;
  }

  /// Parses a head of an object in the window with `parse(reader)`, then
  /// consumes what it read.  Its errors name offsets in the index data.
  template <class Parse>
  auto head(Parse parse) -> decltype(parse(std::declval<aipsio::Reader&>())) {
    constexpr std::size_t kHeadWindow = 512;  // heads are some tens of bytes
    QV_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> bytes, window(kHeadWindow));
    aipsio::Reader in(bytes, little_);
    auto parsed = parse(in);
    if (!parsed) {
      SsmError error = std::move(parsed).error();
      if (error.kind == SsmErrorKind::AipsIo) {
        error.aipsio.offset += pos_;
        if (error.aipsio.kind == AipsIoErrorKind::Truncated) error.aipsio.len = most_;
      }
      return error;
    }
    consume(static_cast<std::size_t>(in.pos()));
    return parsed;
  }

  /// Skips `n` bytes; Truncated when the data ends first.
  Result<void, SsmError> skip(std::uint64_t n) {
    QV_TRY(check_left(n));
    const std::uint64_t from_ahead = std::min<std::uint64_t>(n, ahead_.size());
    consume(static_cast<std::size_t>(from_ahead));
    std::uint64_t left = n - from_ahead;
    while (left > 0) {
      if (at_ == piece_.size()) {
        QV_ASSIGN_OR_RETURN(const bool more, advance());
        if (!more) return truncated(left);
        continue;
      }
      const std::uint64_t take = std::min<std::uint64_t>(left, piece_.size() - at_);
      at_ += static_cast<std::size_t>(take);
      pos_ += take;
      left -= take;
    }
    return {};
  }

  /// Hands `count` words of `width` bytes (4 or 8) to `run(bytes, k)`, k
  /// whole words at a time as they lie in the parts (a word cut by the end
  /// of a part is put together first).  Truncated before anything is handed
  /// on when the index data cannot hold them.
  template <class Run>
  Result<void, SsmError> words(std::uint64_t count, std::uint32_t width, Run run) {
    // As a run read whole would fail: at the first word the data cannot hold.
    const std::uint64_t fit = (most_ - pos_) / width;
    if (count > fit) return SsmError(AipsIoError::truncated(width, pos_ + fit * width, most_));
    std::uint64_t left = count * width;
    std::array<std::uint8_t, 8> carry{};
    std::size_t carried = 0;
    auto feed = [&](std::span<const std::uint8_t> bytes) {
      std::size_t i = 0;
      if (carried != 0) {
        i = std::min<std::size_t>(width - carried, bytes.size());
        std::memcpy(carry.data() + carried, bytes.data(), i);
        carried += i;
        if (carried == width) {
          run(carry.data(), std::size_t{1});
          carried = 0;
        }
      }
      const std::size_t whole = (bytes.size() - i) / width;
      if (whole != 0) run(bytes.data() + i, whole);
      i += whole * width;
      carried += bytes.size() - i;
      std::memcpy(carry.data(), bytes.data() + i, bytes.size() - i);
    };
    const std::uint64_t from_ahead = std::min<std::uint64_t>(left, ahead_.size());
    if (from_ahead != 0) {
      feed(std::span<const std::uint8_t>(ahead_).first(static_cast<std::size_t>(from_ahead)));
      consume(static_cast<std::size_t>(from_ahead));
      left -= from_ahead;
    }
    while (left > 0) {
      if (at_ == piece_.size()) {
        QV_ASSIGN_OR_RETURN(const bool more, advance());
        if (!more) return truncated(left);
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_.size() - at_));
      feed(piece_.subspan(at_, take));
      at_ += take;
      pos_ += take;
      left -= take;
    }
    return {};
  }

  bool little_endian() const { return little_; }

 private:
  Result<bool, SsmError> advance() {
    QV_ASSIGN_OR_RETURN(const std::optional<IndexChain::Part> part, chain_.next());
    if (!part) return false;
    piece_ = part->bytes;
    at_ = 0;
    return true;
  }
  Result<void, SsmError> check_left(std::uint64_t n) const {
    if (n > most_ - pos_) return truncated(n);
    return {};
  }
  SsmError truncated(std::uint64_t n) const { return SsmError(AipsIoError::truncated(n, pos_, most_)); }

  IndexChain chain_;
  std::uint64_t most_;  // the bytes the chain can give at most
  bool little_;
  std::span<const std::uint8_t> piece_;  // the part read last
  std::size_t at_ = 0;                   // the cursor in it
  std::vector<std::uint8_t> ahead_;      // bytes copied ahead of the cursor for a window
  std::uint64_t pos_ = 0;
};

// Words held in a compact form while it can hold them, listed from the
// first it cannot.  `Form::take(i, v)` answers whether the form holds `v`
// as word i (the words come in order); `Form::list(end, out)` appends the
// first `end` words it holds.
template <class T, class Form>
class HeldList {
 public:
  HeldList(std::uint64_t count, std::vector<T>& list, Form form) : count_(count), list_(list), form_(std::move(form)) {}

  void add(T v) {
    if (!listed_ && !form_.take(i_, v)) {
      list_.reserve(static_cast<std::size_t>(count_));
      form_.list(i_, list_);
      listed_ = true;
    }
    if (listed_) list_.push_back(v);
    ++i_;
  }
  bool listed() const { return listed_; }
  Form& form() { return form_; }
  /// Lists every word added (when not listed already).
  void list_all() {
    if (listed_) return;
    form_.list(i_, list_);
    listed_ = true;
  }

 private:
  std::uint64_t count_;
  std::vector<T>& list_;
  Form form_;
  std::uint64_t i_ = 0;
  bool listed_ = false;
};

// Last rows as the regular pattern: entry i ends at row (i + 1) P - 1, the
// last one anywhere in its bucket's rows.
struct RowPattern {
  std::uint64_t count = 0;
  std::uint64_t per = 0;
  std::uint64_t last = 0;

  std::uint64_t expected(std::uint64_t i) const { return (i + 1) * per - 1; }
  bool take(std::uint64_t i, std::uint64_t v) {
    last = v;
    return i + 1 < count ? v == expected(i) : per != 0 && v >= i * per && v <= expected(i);
  }
  void list(std::uint64_t end, std::vector<std::uint64_t>& out) const {
    for (std::uint64_t k = 0; k < end; ++k) out.push_back(k + 1 < count ? expected(k) : last);
  }
};

// Bucket numbers as runs of consecutive numbers, while the runs are few.
struct BucketRunForm {
  std::uint64_t most = 0;
  std::vector<SsmIndex::BucketRun> runs;
  std::uint32_t last = 0;

  bool take(std::uint64_t i, std::uint32_t v) {
    const bool next = i > 0 && std::uint64_t{v} == std::uint64_t{last} + 1;
    last = v;
    if (next) return true;
    if (runs.size() == most) return false;
    runs.push_back({i, v});
    return true;
  }
  void list(std::uint64_t end, std::vector<std::uint32_t>& out) const {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const std::uint64_t stop = std::min(end, r + 1 < runs.size() ? runs[r + 1].entry : end);
      for (std::uint64_t i = runs[r].entry; i < stop; ++i) {
        out.push_back(runs[r].bucket + static_cast<std::uint32_t>(i - runs[r].entry));
      }
    }
  }
};

// The count of a Block at the stream's cursor (its header, then the count).
Result<std::uint32_t, SsmError> block_count(IndexStream& in) {
  return in.head([&](aipsio::Reader& r) -> Result<std::uint32_t, SsmError> {
    QV_TRY(nested_object(r, aipsio::kBlockType));
    QV_ASSIGN_OR_RETURN(const std::uint32_t count, r.read_u32());
    return count;
  });
}

// One "SSMIndex" object at the stream's cursor: held as its pattern when it
// follows it, else listed.
Result<SsmIndex, SsmError> read_one_index(IndexStream& in) {
  struct Head {
    std::uint32_t version = 0;
    std::uint32_t rows_per_bucket = 0;
    std::uint32_t column_count = 0;
    std::uint32_t map_entries = 0;
  };
  QV_ASSIGN_OR_RETURN(const Head h, in.head([](aipsio::Reader& r) -> Result<Head, SsmError> {
    QV_ASSIGN_OR_RETURN(auto object, r.read_object_start(true));
    if (object.type_name != kIndexType) return SsmError::unexpected_type(std::string(kIndexType), object.type_name);
    Head h;
    h.version = object.version;
    QV_TRY(r.skip(4));  // number used: the Block counts are what counts
    QV_ASSIGN_OR_RETURN(h.rows_per_bucket, r.read_u32());
    QV_ASSIGN_OR_RETURN(h.column_count, r.read_u32());
    QV_TRY(nested_object(r, kOrderedMapType));
    QV_TRY(r.skip(4));  // default value
    QV_ASSIGN_OR_RETURN(h.map_entries, r.read_u32());
    QV_TRY(r.skip(4));  // increment
    return h;
  }));
  SsmIndex index;
  index.rows_per_bucket = h.rows_per_bucket;
  index.column_count = h.column_count;
  QV_TRY(in.skip(std::uint64_t{h.map_entries} * 8));

  const std::uint64_t per = h.rows_per_bucket;
  const bool little = in.little_endian();
  QV_ASSIGN_OR_RETURN(const std::uint32_t row_count, block_count(in));
  HeldList<std::uint64_t, RowPattern> rows(row_count, index.last_rows, RowPattern{row_count, per});
  if (h.version != kIndexVersion32) {
    QV_TRY(in.words(row_count, 8, [&](const std::uint8_t* p, std::size_t k) {
      for (std::size_t j = 0; j < k; ++j) rows.add(load<std::uint64_t>(p + 8 * j, little));
    }));
  } else {
    QV_TRY(in.words(row_count, 4, [&](const std::uint8_t* p, std::size_t k) {
      for (std::size_t j = 0; j < k; ++j) rows.add(load<std::uint32_t>(p + 4 * j, little));
    }));
  }

  QV_ASSIGN_OR_RETURN(const std::uint32_t bucket_count, block_count(in));
  HeldList<std::uint32_t, BucketRunForm> buckets(bucket_count, index.bucket_numbers,
                                                 BucketRunForm{64 + std::uint64_t{bucket_count} / 16});
  QV_TRY(in.words(bucket_count, 4, [&](const std::uint8_t* p, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j) buckets.add(load<std::uint32_t>(p + 4 * j, little));
  }));

  const bool pattern =
      !rows.listed() && !buckets.listed() && row_count == bucket_count && row_count > 0 && per > 0;
  if (pattern) {
    index.pattern_entries = row_count;
    index.pattern_last_row = rows.form().last;
    index.bucket_runs = std::move(buckets.form().runs);
    index.regular = index.bucket_runs.size() == 1;
    return index;
  }
  // Listed: whichever list followed the pattern is made from it.
  rows.list_all();
  buckets.list_all();
  index.note_regular();
  return index;
}

Result<std::vector<SsmIndex>, SsmError> stream_indices(FileBytes& data, const SsmHeader& header, bool big_endian) {
  std::vector<SsmIndex> indices;
  if (header.index_count == 0) return indices;
  QV_ASSIGN_OR_RETURN(IndexChain chain, IndexChain::start(data, header));
  IndexStream in(chain, big_endian);
  for (std::uint32_t i = 0; i < header.index_count; ++i) {
    QV_ASSIGN_OR_RETURN(SsmIndex index, read_one_index(in));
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

Result<std::vector<SsmIndex>, SsmError> read_index(std::span<const std::uint8_t> data,
                                                   const SsmHeader& header, bool big_endian) {
  FileBytes bytes(data);
  return stream_indices(bytes, header, big_endian);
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
      // Parsed a part of the chain at a time; not kept for the next open,
      // which parses it again as cheaply as it would compare it.
      auto read = stream_indices(bytes, header_, big_endian_);
      if (!read) {
        lazy.error = std::move(read).error();
      } else {
        lazy.indices = std::make_shared<std::vector<SsmIndex>>(std::move(*read));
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
  std::vector<SsmIndex> out = held.use_count() == 1 ? std::move(*held) : *held;
  for (SsmIndex& index : out) index.expand();
  return out;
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
