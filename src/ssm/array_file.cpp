// The StandardStMan array file: appending and patching its records.
#include "ssm/array_file.h"
#include "datafile/datafile.h"

#include <algorithm>

#include "util/bytes.h"
#include "util/format.h"

namespace qv::ssm {

Result<ArrayFile, SsmError> ArrayFile::open(const std::filesystem::path& dir, std::uint32_t seq,
                                               bool big_endian, journal::FlushWriter& writer) {
  ArrayFile f(writer);
  f.path_ = datafile::data_file_name(dir, seq, "i");
  f.big_endian_ = big_endian;
  auto fd = datafile::open_read(f.path_);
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

void ArrayFile::rewrite(std::uint64_t reference, std::vector<std::uint8_t> record) {
  rewrites_.emplace_back(prefixed_ ? reference + 4 : reference, std::move(record));
}

Result<void, SsmError> ArrayFile::write_appended() {
  if (append_.empty()) return {};
  QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File f, file());
  QV_TRY(writer_->write_at(f.fd(), path_, committed_, append_));
  committed_ += append_.size();
  append_.clear();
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

Result<void, SsmError> ArrayFile::finish() && {
  if (append_.empty() && rewrites_.empty() && exists_) return {};
  auto step = writer_->step();
  if (!step) return SsmError(step.error());
  QV_TRY(write_appended());
  QV_ASSIGN_OR_RETURN(const journal::FlushWriter::File f, file());
  const int fd = f.fd();
  // Records rewritten side by side go out in one write; overlapping ones
  // (never made by the patch) keep their queue order.
  std::vector<std::size_t> order(rewrites_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rewrites_[a].first < rewrites_[b].first; });
  bool overlap = false;
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto& prev = rewrites_[order[i - 1]];
    overlap = overlap || rewrites_[order[i]].first < prev.first + prev.second.size();
  }
  if (overlap) {
    for (const auto& [offset, bytes] : rewrites_) QV_TRY(writer_->write_at(fd, path_, offset, bytes));
  } else {
    std::size_t i = 0;
    while (i < order.size()) {
      const std::uint64_t start = rewrites_[order[i]].first;
      std::vector<std::uint8_t> run = std::move(rewrites_[order[i]].second);
      for (++i; i < order.size() && rewrites_[order[i]].first == start + run.size(); ++i) {
        const std::vector<std::uint8_t>& next = rewrites_[order[i]].second;
        run.insert(run.end(), next.begin(), next.end());
      }
      QV_TRY(writer_->write_at(fd, path_, start, run));
    }
  }
  std::uint8_t end_word[8];
  store<std::uint64_t>(end_word, end_, !big_endian_);
  QV_TRY(writer_->write_at(fd, path_, kArrayFileUsedAt, end_word));
  return {};
}

}  // namespace qv::ssm
