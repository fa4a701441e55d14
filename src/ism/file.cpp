// Opening an IncrementalStMan data file (header, index) and locating column
// entries and values inside its buckets.
#include "ism/file.h"
#include "datafile/datafile.h"

#include <algorithm>

#include "aipsio/reader.h"
#include "ism/layout.h"
#include "util/format.h"

namespace qv::ism {

namespace {

Result<IsmHeader, IsmError> read_header(std::span<const std::uint8_t> file, bool big_endian) {
  aipsio::Reader in(file, !big_endian);
  QV_ASSIGN_OR_RETURN(auto object, in.read_object_start(true));
  if (object.type_name != kHeaderType) {
    return IsmError::unexpected_type(std::string(kHeaderType), std::move(object.type_name));
  }
  IsmHeader header;
  header.version = object.version;
  header.big_endian = big_endian;
  if (object.version >= kEndianByteVersion) {
    QV_ASSIGN_OR_RETURN(bool file_big_endian, in.read_bool());
    if (file_big_endian != big_endian) return IsmError::endian_mismatch(file_big_endian, big_endian);
  }
  QV_ASSIGN_OR_RETURN(header.bucket_size, in.read_u32());
  QV_ASSIGN_OR_RETURN(header.num_buckets, in.read_u32());
  QV_ASSIGN_OR_RETURN(header.persistent_cache_size, in.read_u32());
  QV_ASSIGN_OR_RETURN(header.unique_number, in.read_u32());
  QV_ASSIGN_OR_RETURN(header.num_free_buckets, in.read_u32());
  QV_ASSIGN_OR_RETURN(header.first_free_bucket, in.read_i32());
  return header;
}

// Reads an inner "Block" header; its version plays no part.
Result<void, IsmError> read_block_start(aipsio::Reader& in) {
  QV_ASSIGN_OR_RETURN(auto block, in.read_object_start(false));
  if (block.type_name != aipsio::kBlockType) {
    return IsmError::unexpected_type(std::string(aipsio::kBlockType), std::move(block.type_name));
  }
  return {};
}

// The index object at the reader's cursor.
Result<IsmIndex, IsmError> read_index_at(aipsio::Reader& in) {
  QV_ASSIGN_OR_RETURN(auto object, in.read_object(true, kIndexType));
  const bool wide_rows = object.version >= kWideIndexVersion;
  QV_ASSIGN_OR_RETURN(std::uint32_t nused, in.read_u32());

  IsmIndex index;
  QV_TRY(read_block_start(in));
  QV_ASSIGN_OR_RETURN(std::uint32_t n, in.read_u32());
  QV_ASSIGN_OR_RETURN(index.start_rows, in.read_uints(n, wide_rows));

  QV_TRY(read_block_start(in));
  QV_ASSIGN_OR_RETURN(std::uint32_t m, in.read_u32());
  QV_ASSIGN_OR_RETURN(index.bucket_numbers, in.read_u32s(m));
  // Only the first `nused` bucket numbers are in use.
  if (index.bucket_numbers.size() > nused) index.bucket_numbers.resize(nused);
  return index;
}

// The index of a file read in windows, from the bytes from its start on.
Result<IsmIndex, IsmError> read_index_stream(std::span<const std::uint8_t> stream, bool big_endian) {
  aipsio::Reader in(stream, !big_endian);
  return read_index_at(in);
}

}  // namespace

Result<IsmIndex, IsmError> read_index_bytes(std::span<const std::uint8_t> file,
                                            std::uint32_t bucket_size, std::uint32_t num_buckets,
                                            bool big_endian) {
  // Cannot overflow: both factors are 32-bit.
  const std::uint64_t at = kHeaderBytes + std::uint64_t{bucket_size} * num_buckets;
  if (file.size() < at) return IsmError::file_too_short(at, file.size(), bucket_size);
  aipsio::Reader in(file, !big_endian);
  in.set_pos(at);
  return read_index_at(in);
}

std::optional<BucketSpot> IsmIndex::bucket_for(std::uint64_t row) const {
  // The last start row <= row.  For ascending start rows this is the entry
  // equal to the row, or the one before the first entry above it.
  auto above = std::upper_bound(start_rows.begin(), start_rows.end(), row);
  if (above == start_rows.begin()) return std::nullopt;  // before the first bucket
  const auto i = static_cast<std::size_t>(above - start_rows.begin()) - 1;
  // The last start row only closes the last bucket.
  if (i + 1 >= start_rows.size() || i >= bucket_numbers.size()) return std::nullopt;
  // A corrupt index whose entries do not ascend covers nothing here, rather
  // than a row count that wrapped.
  if (start_rows[i] > row || row >= start_rows[i + 1]) return std::nullopt;
  return BucketSpot{row - start_rows[i], bucket_numbers[i], start_rows[i + 1] - start_rows[i]};
}

std::uint64_t IsmIndex::rows_covered() const {
  if (start_rows.empty()) return 0;
  return start_rows[std::min(start_rows.size() - 1, bucket_numbers.size())];
}

Result<IsmFile, IsmError> IsmFile::open(const std::filesystem::path& dir, std::uint32_t seq,
                                        bool big_endian) {
  const std::filesystem::path path = datafile::data_file_name(dir, seq);
  QV_ASSIGN_OR_RETURN(Buffer buffer, datafile::map_file(path, Buffer::Windows::Allowed));
  if (!buffer.is_windowed()) {
    QV_ASSIGN_OR_RETURN(IsmHeader header, read_header(buffer.bytes(), big_endian));
    QV_ASSIGN_OR_RETURN(
        IsmIndex index,
        read_index_bytes(buffer.bytes(), header.bucket_size, header.num_buckets, big_endian));
    return IsmFile(std::move(buffer), header, std::move(index), path);
  }
  // A file too large for the address space left: its header area and its
  // index (after the buckets, to the end of the file) are viewed alone.
  auto viewed = [&](std::uint64_t offset, std::uint64_t length) -> Result<Buffer::View, IsmError> {
    auto view = buffer.view(offset, length);
    if (!view) return IsmError(FileIoError(path, view.error(), buffer.view_mapping_bytes(offset, length)));
    return std::move(*view);
  };
  QV_ASSIGN_OR_RETURN(const Buffer::View head, viewed(0, std::min(buffer.size(), kHeaderBytes)));
  QV_ASSIGN_OR_RETURN(IsmHeader header, read_header(head.bytes, big_endian));
  const std::uint64_t index_at = kHeaderBytes + std::uint64_t{header.bucket_size} * header.num_buckets;
  if (buffer.size() < index_at) return IsmError::file_too_short(index_at, buffer.size(), header.bucket_size);
  QV_ASSIGN_OR_RETURN(const Buffer::View tail, viewed(index_at, buffer.size() - index_at));
  QV_ASSIGN_OR_RETURN(IsmIndex index, read_index_stream(tail.bytes, big_endian));
  return IsmFile(std::move(buffer), header, std::move(index), path);
}

Result<Buffer::View, IsmError> IsmFile::bucket_bytes(std::uint32_t bucket) const {
  const std::uint64_t at = bucket_offset(bucket, header_.bucket_size);
  if (at + header_.bucket_size > buffer_.size()) {
    return IsmError::bucket_out_of_range(bucket, header_.num_buckets);
  }
  auto view = buffer_.view(at, header_.bucket_size);
  if (!view) return IsmError(FileIoError(path_, view.error(), buffer_.view_mapping_bytes(at, header_.bucket_size)));
  return std::move(*view);
}

Result<void, storage::StorageError> IsmFile::check_lengths() const {
  const std::uint64_t index_at = kHeaderBytes + std::uint64_t{header_.bucket_size} * header_.num_buckets;
  if (buffer_.size() < index_at) return storage::cut_short(path_, "its header", index_at, buffer_.size());
  for (const std::uint32_t bucket : index_.bucket_numbers) {
    if (bucket >= header_.num_buckets) {
      return storage::damaged_file(path_, IsmError::bucket_out_of_range(bucket, header_.num_buckets));
    }
  }
  return {};
}

Result<ColumnIndex, IsmError> IsmFile::column_index(std::uint32_t bucket,
                                                    std::uint64_t slot) const {
  ColumnIndex out;
  QV_TRY(column_index_into(bucket, slot, out));
  return out;
}

Result<void, IsmError> IsmFile::column_index_into(std::uint32_t bucket, std::uint64_t slot,
                                                  ColumnIndex& out) const {
  out.rows.clear();
  out.offsets.clear();
  QV_ASSIGN_OR_RETURN(const Buffer::View view, bucket_bytes(bucket));
  const std::span<const std::uint8_t> bytes = view.bytes;
  if (bytes.size() < kIndexWordBytes) return IsmError::bucket_too_small(header_.bucket_size);
  ByteReader in(bytes, !big_endian());
  const std::uint32_t word = *in.u32();
  const std::uint64_t row_width = word >= kWideRowsFlag ? 8 : 4;
  in.set_pos(word & kIndexOffsetMask);
  // Every read below stays inside the bucket: a short read is a column index
  // running past the bucket's end.
  const auto outside = [bucket](const ShortRead&) { return IsmError::index_outside_bucket(bucket); };
  for (std::uint64_t skipped = 0; skipped < slot; ++skipped) {
    auto k = in.u32();
    if (!k) return outside(k.error());
    // k < 2^32, so the entry size cannot overflow.
    if (auto s = in.skip(std::uint64_t{*k} * (row_width + 4)); !s) return outside(s.error());
  }
  auto k = in.u32();
  if (!k) return outside(k.error());
  if (std::uint64_t{*k} * (row_width + 4) > in.remaining()) {
    return IsmError::index_outside_bucket(bucket);
  }
  out.rows.resize(*k);
  out.offsets.resize(*k);
  // Both lists were checked to lie in the bucket above: each is decoded
  // from its view in one loop.
  const bool little = !big_endian();
  const std::uint8_t* rows = in.bytes(std::uint64_t{*k} * row_width)->data();
  const std::uint8_t* offsets = in.bytes(std::uint64_t{*k} * 4)->data();
  if (row_width == 8) {
    for (std::size_t i = 0; i < out.rows.size(); ++i) out.rows[i] = load<std::uint64_t>(rows + 8 * i, little);
  } else {
    for (std::size_t i = 0; i < out.rows.size(); ++i) out.rows[i] = load<std::uint32_t>(rows + 4 * i, little);
  }
  for (std::size_t i = 0; i < out.offsets.size(); ++i) out.offsets[i] = load<std::uint32_t>(offsets + 4 * i, little);
  return {};
}

namespace {

// NoData of a cell the file's own index promised: the file is named, as
// one damaged or cut short.
IsmError no_data_in(const IsmFile& file, std::uint64_t slot, std::uint64_t row) {
  IsmError e = IsmError::no_data(slot, row);
  e.path = file.path().string();
  return e;
}

}  // namespace

Result<std::span<const std::uint8_t>, IsmError> CellCursor::at(std::uint64_t row) {
  if (!have_bucket_ || row < first_row_ || row - first_row_ >= row_count_) {
    auto spot = file_->index().bucket_for(row);
    if (!spot) return IsmError::row_not_covered(row);
    have_bucket_ = false;
    entry_ = 0;
    QV_ASSIGN_OR_RETURN(bucket_, file_->bucket_bytes(spot->bucket));
    QV_TRY(file_->column_index_into(spot->bucket, slot_, entries_));
    first_row_ = row - spot->row_offset;
    row_count_ = spot->row_count;
    have_bucket_ = true;
  }
  const std::uint64_t offset_in_bucket = row - first_row_;
  // The last entry at or before the row holds its value.  Rows are mostly
  // asked for in order: the entry of the last row, or the one after it, is
  // tried before a search.
  const std::vector<std::uint64_t>& rows = entries_.rows;
  auto holds = [&](std::size_t k) {
    return k < rows.size() && rows[k] <= offset_in_bucket && (k + 1 == rows.size() || rows[k + 1] > offset_in_bucket);
  };
  std::vector<std::uint64_t>::const_iterator above;
  if (holds(entry_)) {
    above = rows.begin() + static_cast<std::ptrdiff_t>(entry_ + 1);
  } else if (holds(entry_ + 1)) {
    above = rows.begin() + static_cast<std::ptrdiff_t>(entry_ + 2);
  } else {
    above = std::upper_bound(rows.begin(), rows.end(), offset_in_bucket);
  }
  if (above == rows.begin()) return no_data_in(*file_, slot_, row);
  entry_ = static_cast<std::size_t>(above - rows.begin()) - 1;
  const std::uint64_t value_at =
      kIndexWordBytes + entries_.offsets[static_cast<std::size_t>(above - entries_.rows.begin()) - 1];
  if (value_at + width_ > bucket_.bytes.size()) return no_data_in(*file_, slot_, row);
  run_end_ = first_row_ + (above != entries_.rows.end() ? std::min(*above, row_count_) : row_count_);
  return bucket_.bytes.subspan(static_cast<std::size_t>(value_at), width_);
}

}  // namespace qv::ism
