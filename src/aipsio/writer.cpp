// Encoding of AipsIO primitives and object headers, with length patching.
#include "aipsio/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "util/format.h"

namespace qv::aipsio {

void Writer::put_string(std::string_view s) {
  if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
    if (!failure_) failure_ = fmt::format("string of {} bytes is too long for AipsIO", s.size());
    return;
  }
  put_u32(static_cast<std::uint32_t>(s.size()));
  out_.put_bytes(s);
}

void Writer::put_object_start(std::string_view type_name, std::uint32_t version) {
  open_objects_.push_back(out_.size());
  put_u32(0);  // the length, patched by put_object_end
  put_string(type_name);
  put_u32(version);
}

void Writer::put_object_end() {
  if (open_objects_.empty()) {
    if (!failure_) failure_ = "put_object_end without put_object_start";
    return;
  }
  const std::uint64_t at = open_objects_.back();
  open_objects_.pop_back();
  const std::uint64_t length = out_.size() - at;
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    // The length field cannot hold it; readers of this system ignore lengths,
    // but others skip by them, so a wrapped value would corrupt the stream.
    if (!failure_) failure_ = fmt::format("AipsIO object of {} bytes is too long", length);
    return;
  }
  out_.patch<std::uint32_t>(at, static_cast<std::uint32_t>(length));
}

void Writer::put_block(std::span<const std::uint32_t> values) {
  put_object_start(kBlockType, kBlockVersion);
  put_u32(static_cast<std::uint32_t>(values.size()));
  out_.put_run(values);
  put_object_end();
}

void Writer::put_block(std::span<const std::uint64_t> values, bool wide) {
  put_object_start(kBlockType, kBlockVersion);
  put_u32(static_cast<std::uint32_t>(values.size()));
  put_words(values, wide);
  put_object_end();
}

void Writer::put_words(std::span<const std::uint64_t> values, bool wide) {
  if (wide) {
    out_.put_run(values);
    return;
  }
  // Narrowed in the output's byte order through a small buffer, appended
  // without zeroing the room first.
  std::vector<std::uint8_t>& bytes = out_.bytes();
  bytes.reserve(bytes.size() + 4 * values.size());
  const bool native = little_endian() == kHostLittle;
  std::array<std::uint32_t, 2048> chunk;
  for (std::size_t from = 0; from < values.size(); from += chunk.size()) {
    const std::size_t n = std::min(chunk.size(), values.size() - from);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint32_t>(values[from + i]);
    if (!native) {
      for (std::size_t i = 0; i < n; ++i) chunk[i] = byteswap(chunk[i]);
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
    bytes.insert(bytes.end(), p, p + 4 * n);
  }
}

}  // namespace qv::aipsio
