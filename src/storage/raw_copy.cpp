// The two cell steps offered to callers outside the formats' walks.
#include "storage/raw_copy.h"

#include <cstring>

#include "util/utf8.h"

namespace qv::storage {

namespace {

bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<std::uint8_t>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace

void TextCells::make_well_formed() {
  ascii = all_ascii(bytes);
  if (ascii) return;
  // A well-formed block in which no text starts on a continuation byte holds
  // only well-formed texts: its sequences are not cut by the texts' bounds.
  bool each = valid_utf8(std::string_view(bytes));
  for (std::size_t k = 0; each && k < ends.size(); ++k) {
    const std::uint64_t start = k == 0 ? 0 : ends[k - 1];
    if (start < bytes.size() && (static_cast<std::uint8_t>(bytes[start]) & 0xC0) == 0x80) each = false;
  }
  if (each) return;
  std::string mended;
  mended.reserve(bytes.size());
  std::uint64_t from = 0;
  for (std::uint64_t& end : ends) {
    const std::string_view text = std::string_view(bytes).substr(from, end - from);
    if (valid_utf8(text)) {
      mended.append(text);
    } else {
      mended.append(utf8_lossy(text));
    }
    from = end;
    end = mended.size();
  }
  bytes = std::move(mended);
}

Result<void, TableReadError> raw_copy_cell(const RawCopyRequest& req, std::span<const std::uint8_t> stored) {
  if (CellCopy c = copy_cell(req, stored); c != CellCopy::done) return cell_error(req, c, stored);
  return {};
}

Result<void, TableReadError> raw_copy_bool_cell(const RawCopyRequest& req, std::span<const std::uint8_t> stored,
                                                std::uint64_t first_bit, std::uint64_t bits) {
  if (CellCopy c = copy_bool_cell(req, stored, first_bit, bits); c != CellCopy::done) {
    return bool_cell_error(req, c, stored, first_bit);
  }
  return {};
}

}  // namespace qv::storage
