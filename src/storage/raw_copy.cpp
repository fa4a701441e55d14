// The two cell steps offered to callers outside the formats' walks.
#include "storage/raw_copy.h"

namespace qv::storage {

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
