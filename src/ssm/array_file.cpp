// The StandardStMan array file: appending and patching its records.
#include "ssm/array_file.h"
#include "datafile/datafile.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "util/bytes.h"
#include "util/format.h"

namespace qv::ssm {

Result<ArrayFile, SsmError> ArrayFile::open(const std::filesystem::path& dir, std::uint32_t seq,
                                               bool big_endian, journal::FlushWriter& writer) {
  ArrayFile f(writer);
  f.path_ = datafile::data_file_name(dir, seq, "i");
  f.big_endian_ = big_endian;
  auto fd = datafile::open_read(writer.reached(f.path_));
  if (!fd) return f;  // missing: created by finish
  auto sized = datafile::file_size(fd->get());
  if (!sized) return SsmError(FileIoError(f.path_, sized.error()));
  const std::uint64_t size = sized->size;
  if (size >= kArrayFileHeadBytes) {
    std::uint8_t head[4];
    auto got = datafile::read_at(fd->get(), 0, head);
    if (!got) return SsmError(FileIoError(f.path_, got.error()));
    if (*got != 4) return SsmError(FileIoError(f.path_, make_error_code(datafile::DataFileErrc::UnexpectedEnd)));
    f.prefixed_ = load<std::uint32_t>(head, !big_endian) != 0;
  }
  f.end_ = f.committed_ = std::max(size, kArrayFileHeadBytes);
  f.exists_ = true;
  return f;
}

Result<std::uint64_t, SsmError> ArrayFile::push(std::span<const std::uint8_t> record) {
  const std::uint64_t reference = end_;
  if (prefixed_) {
    std::uint8_t word[4];
    store<std::uint32_t>(word, 1, !big_endian_);
    append_.insert(append_.end(), word, word + 4);
  }
  append_.insert(append_.end(), record.begin(), record.end());
  end_ = committed_ + append_.size();
  if (append_.size() > kAppendFlushBytes) QV_TRY(write_appended());
  return reference;
}

void ArrayFile::rewrite(RecordRun run) {
  if (run.count == 0) return;
  if (!rewrites_.empty()) {
    RecordRun& last = rewrites_.back();
    if (last.cell_bytes != 0 && last.cell_bytes == run.cell_bytes && last.maker == run.maker &&
        last.length == run.length && last.reference + last.count * stride(last) == run.reference &&
        last.cell + last.count * last.cell_bytes == run.cell) {
      last.count += run.count;
      return;
    }
  }
  rewrites_.push_back(std::move(run));
}

Result<bool, SsmError> ArrayFile::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!exists_ || offset > committed_ || committed_ - offset < out.size()) return false;
  // Small reads of records that follow one another come from one read of
  // kReadAheadBytes, not a system call each; records farther apart than
  // that (large cells) are read a few KiB at a time, so that the bytes
  // between them are not copied for nothing.
  if (out.size() <= kReadAheadBytes) {
    if (offset < ahead_at_ || offset + out.size() > ahead_at_ + ahead_.size()) {
      const std::uint64_t window = ahead_hits_ > 0 || ahead_.empty() ? kReadAheadBytes
                                                                      : std::max<std::uint64_t>(out.size(), kNearBytes);
      ahead_hits_ = 0;
      ahead_.resize(static_cast<std::size_t>(std::min(window, committed_ - offset)));
      ahead_at_ = offset;
      QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File f, file());
      auto got = writer_->read_into(f.fd(), offset, ahead_);
      if (!got) {
        ahead_.clear();
        return SsmError(FileIoError(path_, got.error()));
      }
      ahead_.resize(static_cast<std::size_t>(*got));
      if (*got < out.size()) return false;
    } else {
      ++ahead_hits_;
    }
    std::memcpy(out.data(), ahead_.data() + (offset - ahead_at_), out.size());
    return true;
  }
  QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File f, file());
  auto got = writer_->read_into(f.fd(), offset, out);
  if (!got) return SsmError(FileIoError(path_, got.error()));
  return *got == out.size();
}

Result<void, SsmError> ArrayFile::write_appended() {
  if (append_.empty()) return {};
  QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File f, file());
  QV_TRY(writer_->write_at(f.fd(), path_, committed_, append_));
  committed_ += append_.size();
  append_.clear();
  ahead_.clear();  // read again from the file from now on
  return {};
}

Result<journal::FlushWriter::File, SsmError> ArrayFile::file() {
  if (!exists_) {
    QV_ASSIGN_OR_RETURN(journal::FlushWriter::File created, writer_->create(path_));
    const std::vector<std::uint8_t> head(kArrayFileHeadBytes, 0);
    QV_TRY(writer_->write_at(created.fd(), path_, 0, head));
    exists_ = true;
    return created;
  }
  QV_ASSIGN_OR_RETURN(journal::FlushWriter::File opened, writer_->open(path_));
  return opened;
}

namespace {

// The rewritten records are made into a buffer of this size, and the bytes
// around them copied through one.
constexpr std::uint64_t kRewriteBufferBytes = std::uint64_t{4} << 20;

using Parts = std::span<const std::span<const std::uint8_t>>;
using Sink = std::function<Result<void, std::error_code>(std::uint64_t, Parts)>;

// Gathers the bytes of consecutive file offsets, made into one buffer of a
// fixed size or borrowed where they lie, and hands each stretch to `sink`
// as parts when it is large enough or the next bytes go elsewhere.
class Gather {
 public:
  explicit Gather(Sink sink) : sink_(std::move(sink)), buf_(new std::uint8_t[kRewriteBufferBytes]) {}

  // Room for `len` bytes (at most kRewriteBufferBytes) at file offset `at`.
  Result<std::span<std::uint8_t>, std::error_code> room(std::uint64_t at, std::uint64_t len) {
    if (!parts_.empty() && (at != start_ + pending_ || used_ + len > kRewriteBufferBytes)) QV_TRY(flush());
    QV_TRY(follow(at));
    std::uint8_t* out = buf_.get() + used_;
    if (!parts_.empty() && parts_.back().data() + parts_.back().size() == out) {
      parts_.back() = std::span<const std::uint8_t>(parts_.back().data(), parts_.back().size() + len);
    } else {
      parts_.emplace_back(out, static_cast<std::size_t>(len));
    }
    used_ += len;
    pending_ += len;
    return std::span<std::uint8_t>(out, static_cast<std::size_t>(len));
  }

  // The bytes `bytes` at `at`, written from where they lie (they stay put
  // until the next flush).
  Result<void, std::error_code> borrow(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    if (!parts_.empty() && at != start_ + pending_) QV_TRY(flush());
    QV_TRY(follow(at));
    parts_.push_back(bytes);
    pending_ += bytes.size();
    if (pending_ >= kRewriteBufferBytes) QV_TRY(flush());
    return {};
  }

  Result<void, std::error_code> flush() {
    if (parts_.empty()) return {};
    QV_TRY(sink_(start_, parts_));
    parts_.clear();
    used_ = 0;
    pending_ = 0;
    return {};
  }

 private:
  Result<void, std::error_code> follow(std::uint64_t at) {
    if (parts_.empty()) start_ = at;
    return {};
  }

  Sink sink_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::vector<std::span<const std::uint8_t>> parts_;
  std::uint64_t start_ = 0;
  std::uint64_t used_ = 0;     // of the buffer
  std::uint64_t pending_ = 0;  // bytes of the parts
};

// The records of `run`, `stride` bytes apart, each after its prefix word
// (1, `prefix`) when `prefixed`: written from the held cells where the maker
// says they are the record's bytes as they lie, else made into the buffer.
Result<void, std::error_code> emit_run(Gather& out, const RecordRun& run, std::uint64_t stride, bool prefixed,
                                       std::span<const std::uint8_t, 4> prefix) {
  for (std::uint64_t k = 0; k < run.count; ++k) {
    std::uint64_t at = run.reference + k * stride;
    const std::uint8_t* cell = run.cell + k * run.cell_bytes;
    if (prefixed && !run.bare) {
      QV_TRY(out.borrow(at, prefix));
      at += 4;
    }
    if (const std::optional<RecordMaker::AsHeld> held = run.maker->as_held(cell)) {
      QV_TRY(out.borrow(at, held->head));
      QV_TRY(out.borrow(at + held->head.size(), held->body));
      continue;
    }
    for (std::uint64_t from = 0; from < run.length;) {
      const std::uint64_t len = std::min(run.length - from, kRewriteBufferBytes);
      QV_ASSIGN_OR_RETURN(const std::span<std::uint8_t> bytes, out.room(at + from, len));
      run.maker->make(cell, from, bytes);
      from += len;
    }
  }
  return {};
}

}  // namespace

Result<void, SsmError> ArrayFile::rewrite_in_place(int fd) {
  std::optional<FileIoError> failed;
  Gather out([&](std::uint64_t at, Parts parts) -> Result<void, std::error_code> {
    auto written = writer_->write_parts_at(fd, path_, at, parts);
    if (written) return {};
    failed = written.error();
    return failed->error;
  });
  for (const RecordRun& run : rewrites_) {
    auto emitted = emit_run(out, run, stride(run), prefixed_, prefix_word());
    if (emitted) emitted = out.flush();  // queue order kept where records overlap
    if (!emitted) return SsmError(failed ? *failed : FileIoError(path_, emitted.error()));
  }
  return {};
}

Result<void, SsmError> ArrayFile::replace_with_rewrites(std::span<const std::uint8_t, 8> end_word) {
  QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File f, file());
  const int fd = f.fd();
  // The old records written over are not read again: their cached pages
  // make room for the new file's, rather than fresh memory.
  for (const RecordRun& run : rewrites_) datafile::drop_cached(fd, run.reference, run.count * stride(run));
  std::vector<std::uint8_t> copy;
  auto replaced = writer_->replace_file(path_, [&](const datafile::FileOut& file_out) -> Result<void, std::error_code> {
    Gather out([&](std::uint64_t at, Parts parts) {
      return datafile::write_parts(file_out.fd, at, parts, file_out.writeback, file_out.recorder);
    });
    // The old bytes of [from, to), through the buffer.
    const auto copy_old = [&](std::uint64_t from, std::uint64_t to) -> Result<void, std::error_code> {
      while (from < to) {
        const std::uint64_t len = std::min(to - from, kRewriteBufferBytes);
        QV_ASSIGN_OR_RETURN(const std::span<std::uint8_t> bytes, out.room(from, len));
        QV_ASSIGN_OR_RETURN(const std::uint64_t got, writer_->read_into(fd, from, bytes));
        if (got != len) return datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd);
        from += len;
      }
      return {};
    };
    // The head, with the end word.
    QV_ASSIGN_OR_RETURN(const std::span<std::uint8_t> head, out.room(0, kArrayFileHeadBytes));
    QV_ASSIGN_OR_RETURN(const std::uint64_t got, writer_->read_into(fd, 0, head));
    if (got != head.size()) return datafile::make_error_code(datafile::DataFileErrc::UnexpectedEnd);
    std::memcpy(head.data() + kArrayFileUsedAt, end_word.data(), end_word.size());
    std::uint64_t at = kArrayFileHeadBytes;
    for (const RecordRun& run : rewrites_) {
      QV_TRY(copy_old(at, run.reference));
      QV_TRY(emit_run(out, run, stride(run), prefixed_, prefix_word()));
      at = run.reference + run.count * stride(run);
    }
    QV_TRY(copy_old(at, committed_));
    return out.flush();
  });
  if (!replaced) return SsmError(std::move(replaced).error());
  return {};
}

Result<void, SsmError> ArrayFile::finish() && {
  if (append_.empty() && rewrites_.empty() && exists_) return {};
  auto step = writer_->step();
  if (!step) return SsmError(step.error());
  QV_TRY(write_appended());
  std::uint8_t end_word[8];
  store<std::uint64_t>(end_word, end_, !big_endian_);
  // Runs apart from one another, in file order, go into a new file when
  // they are most of it.
  std::vector<RecordRun> sorted = rewrites_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RecordRun& a, const RecordRun& b) { return a.reference < b.reference; });
  bool apart = true;
  std::uint64_t rewritten = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    rewritten += sorted[i].count * stride(sorted[i]);
    if (i > 0) apart = apart && sorted[i].reference >= sorted[i - 1].reference + sorted[i - 1].count * stride(sorted[i - 1]);
  }
  if (apart && !sorted.empty() && sorted.front().reference >= kArrayFileHeadBytes &&
      sorted.back().reference + sorted.back().count * stride(sorted.back()) <= committed_ &&
      committed_ >= datafile::kReplaceFileFrom && rewritten * 2 >= committed_) {
    rewrites_ = std::move(sorted);
    return replace_with_rewrites(end_word);
  }
  if (apart) rewrites_ = std::move(sorted);
  QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File f, file());
  QV_TRY(rewrite_in_place(f.fd()));
  QV_TRY(writer_->write_at(f.fd(), path_, kArrayFileUsedAt, end_word));
  return {};
}

}  // namespace qv::ssm

