// Texts of appended rows placed by the growth (see grow_texts.h).
#include "ssm/grow_texts.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ssm/array_file.h"
#include "ssm/encode.h"
#include "ssm/layout.h"
#include "util/bytes.h"

namespace qv::ssm {

namespace {

bool is_text_slot(const ColumnDesc& column) {
  return column.data_type == DataType::String && column.kind.is_scalar() && !column.kind.is_scalar_record();
}

// A null value, or one that holds no string, reads as the empty text.
std::string_view text_of(const RecordValue* value) {
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

}  // namespace

// With old_rows 100, written cells at rows 100 and 105 answer true, but at 99 and 105 false: one
// written old row rules the whole column out.
bool grow_places_texts(const ColumnDesc& column, const ColumnEdits::Cells& edits, std::uint64_t old_rows) {
  if (!is_text_slot(column) || edits.empty()) return false;
  // Ascending rows: the first one decides.
  return (*edits.begin()).first >= old_rows;
}

// Texts of 5, 8 and 20 bytes give 70: only the last exceeds the 8 inline bytes and counts 20 + 50.
std::uint64_t long_text_bytes(const ColumnDesc& column, const ColumnEdits::Cells& edits) {
  if (column.maxlen > 0) return 0;
  std::uint64_t bytes = 0;
  for (const auto& [row, value] : edits) {
    const std::uint64_t n = text_of(value).size();
    // A text may leave up to kMinFreeToSplit bytes unused before it.
    if (n > static_cast<std::uint64_t>(kInlineStringMax)) bytes += n + kMinFreeToSplit;
  }
  return bytes;
}

// The writer is held by reference and must outlive this object. Nothing is written on destruction,
// so finish() has to follow the last put().
TextAppender::TextAppender(journal::FlushWriter& writer, int fd, std::filesystem::path path,
                           std::uint32_t bucket_size, std::uint32_t first_bucket)
    : writer_(writer), fd_(fd), path_(std::move(path)), bucket_size_(bucket_size), first_(first_bucket),
      held_first_(first_bucket) {}

std::int32_t TextAppender::last_bucket() const {
  return count_ == 0 ? -1 : static_cast<std::int32_t>(first_ + count_ - 1);
}

// Held buckets are dropped only once their write succeeded. With bucket_size_ 1040, starts_ {0,
// 300, 700} and 900 bytes held, all = false writes two buckets (300 bytes + 740 zeros, 400 + 640)
// and leaves starts_ {0} with 200 bytes held. That mode needs at least one held bucket.
Result<void, SsmError> TextAppender::write_held(bool all) {
  const std::size_t out = all ? starts_.size() : starts_.size() - 1;  // the last one is still being filled
  if (out == 0) return {};
  if (zeros_.empty()) zeros_.assign(static_cast<std::size_t>(std::min<std::uint64_t>(bucket_size_, kAssemblyBytes)), 0);
  const std::size_t written = out == starts_.size() ? held_.size() : starts_[out];
  std::vector<std::span<const std::uint8_t>> parts;
  for (std::size_t k = 0; k < out; ++k) {
    const std::size_t end = k + 1 < starts_.size() ? starts_[k + 1] : held_.size();
    parts.emplace_back(held_.data() + starts_[k], end - starts_[k]);
    for (std::uint64_t left = bucket_size_ - (end - starts_[k]); left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, zeros_.size());
      parts.emplace_back(zeros_.data(), static_cast<std::size_t>(n));
      left -= n;
    }
  }
  QV_TRY(writer_.write_parts_at(fd_, path_, kHeaderAreaBytes + std::uint64_t{held_first_} * bucket_size_, parts));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(written));
  starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(out));
  for (std::size_t& start : starts_) start -= written;
  held_first_ += static_cast<std::uint32_t>(out);
  return {};
}

Result<void, SsmError> TextAppender::next_bucket(bool continued) {
  // Done before the push, while current() is still the old bucket; count_ does not yet include the
  // new one, so first_ + count_ is its number.
  if (continued && !starts_.empty()) {
    // The text goes on in the bucket begun now.
    store_be<std::int32_t>(current() + kStringBucketNextAt, static_cast<std::int32_t>(first_ + count_));
  }
  starts_.push_back(held_.size());
  held_.resize(held_.size() + kStringBucketDataAt, 0);
  store_be<std::uint32_t>(current() + kStringBucketFreeAt, static_cast<std::uint32_t>(bucket_size_ - kStringBucketDataAt));
  store_be<std::int32_t>(current() + kStringBucketNextAt, -1);
  ++count_;
  // starts_.back() is the size of the finished buckets before the new one. The new one stays held,
  // as later texts still change its lengths and next word.
  if (starts_.back() > kAppendFlushBytes) QV_TRY(write_held(false));
  return {};
}

Result<void, SsmError> TextAppender::put(const ColumnDesc& column, const RecordValue* value, bool big_endian,
                                         std::span<std::uint8_t> cell) {
  const std::string_view text = text_of(value);
  if (column.maxlen > 0 || text.size() <= static_cast<std::size_t>(kInlineStringMax)) {
    auto bytes = encode_scalar_cell(big_endian, column.maxlen, DataType::String, RecordValue(std::string(text)));
    if (!bytes) return std::move(bytes).error();
    std::copy_n(bytes->begin(), std::min(bytes->size(), cell.size()), cell.begin());
    return {};
  }
  const auto capacity = static_cast<std::uint32_t>(bucket_size_ - kStringBucketDataAt);
  // As the builder lays texts out: a text that does not fit the room left
  // starts a new bucket when that room is small.
  if (starts_.empty() || used() == capacity || (text.size() > capacity - used() && capacity - used() < kMinFreeToSplit)) {
    QV_TRY(next_bucket(false));
  }
  // Taken before the loop, where next_bucket() may raise count_: the slot names where the text
  // begins, not where it ends.
  const auto start_bucket = static_cast<std::int32_t>(first_ + count_ - 1);
  const auto start_offset = static_cast<std::int32_t>(used());
  for (std::size_t done = 0; done < text.size();) {
    if (used() == capacity) QV_TRY(next_bucket(true));
    const std::uint32_t now = used();
    const std::size_t n = std::min<std::size_t>(capacity - now, text.size() - done);
    // The bucket's bytes end at its texts' end: these follow.
    held_.insert(held_.end(), text.begin() + static_cast<std::ptrdiff_t>(done),
                 text.begin() + static_cast<std::ptrdiff_t>(done + n));
    // current() is computed again here, since the insert may have moved held_.
    store_be<std::uint32_t>(current() + kStringBucketUsedAt, now + static_cast<std::uint32_t>(n));
    store_be<std::uint32_t>(current() + kStringBucketFreeAt, capacity - now - static_cast<std::uint32_t>(n));
    done += n;
  }
  // The slot follows the table's byte order, unlike the big-endian fields of the bucket. The
  // length stored is that of the whole text, over all its buckets.
  store<std::int32_t>(cell.data(), start_bucket, !big_endian);
  store<std::int32_t>(cell.data() + 4, start_offset, !big_endian);
  store<std::int32_t>(cell.data() + 8, static_cast<std::int32_t>(text.size()), !big_endian);
  return {};
}

// Without a long text nothing is written and the result is the first bucket number itself.
Result<std::uint32_t, SsmError> TextAppender::finish() {
  QV_TRY(write_held(true));
  return first_ + count_;
}

}  // namespace qv::ssm
