// The free-space rule for the cells a new column or new rows will write.
#include "table/disk_room.h"

#include <system_error>
#include <vector>

#include "datafile/datafile.h"
#include "util/format.h"

namespace qv::table {

namespace {

using u128 = unsigned __int128;

// Takes digits from the low end and puts each in front of the last, so 120 grows as "0", "20",
// "120". Zero would never enter the loop and would give an empty text, hence its own return.
std::string decimal(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// The nearest directory at or above `dir` that exists: where a new table's
// files take their space.
std::filesystem::path existing_parent(std::filesystem::path dir) {
  std::error_code ec;
  // Made absolute first so that the climb through a relative path can reach directories above its
  // first component. The climb ends at the root, which is its own parent.
  dir = std::filesystem::absolute(dir, ec);
  while (!dir.empty() && !std::filesystem::is_directory(dir, ec) && dir != dir.parent_path()) dir = dir.parent_path();
  return dir.empty() ? std::filesystem::current_path(ec) : dir;
}

}  // namespace

Result<std::uint64_t, TableDescError> row_disk_bits(const ColumnDesc& column) {
  if (column.kind.is_scalar_record()) return 0;
  const std::optional<std::uint64_t> width = column.data_type.fixed_bytes();
  if (!width || column.data_type == DataType::String) return 0;
  std::uint64_t elements = 1;
  if (column.kind.is_array()) {
    QV_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> fixed, tabledesc::fixed_cell_elements(column));
    if (!fixed) return 0;
    elements = *fixed;
  }
  // Bool cells are counted in bits and not rounded here: a cell of 12 Bools gives 12, and the
  // caller rounds once over the whole column.
  const std::uint64_t element_bits = column.data_type == DataType::Bool ? 1 : 8 * *width;
  std::uint64_t bits = 0;
  // An overflowing product becomes the largest count instead of wrapping to a small one that would
  // seem to fit.
  if (__builtin_mul_overflow(elements, element_bits, &bits)) return UINT64_MAX;
  return bits;
}

std::optional<std::string> disk_room_refusal(const std::filesystem::path& table_dir,
                                             std::span<const ColumnDesc> columns, std::uint64_t nrow,
                                             std::string_view what) {
  if (nrow == 0 || columns.empty()) return std::nullopt;
  u128 total = 0;
  u128 largest = 0;
  std::size_t largest_at = 0;
  std::vector<std::size_t> named;  // the columns that need room
  for (std::size_t k = 0; k < columns.size(); ++k) {
    auto bits = row_disk_bits(columns[k]);
    if (!bits) return bits.error().message();  // names the column
    if (*bits == 0) continue;
    // The cast comes before the multiplication; two 64-bit factors would otherwise wrap in 64
    // bits.
    const u128 column_bits = static_cast<u128>(*bits) * nrow;  // below 2^128
    // Rounds up to whole bytes per column: 10 rows of a scalar Bool are 10 bits, 1 byte plus 1 for
    // the remainder, so 2.
    const u128 bytes = column_bits / 8 + (column_bits % 8 != 0 ? 1 : 0);
    // Compares with the headroom left before adding, so the sum sticks at the maximum rather than
    // wrapping.
    total = total > ~u128{0} - bytes ? ~u128{0} : total + bytes;
    // Strictly greater, so the first of equally large columns is the one named.
    if (bytes > largest) {
      largest = bytes;
      largest_at = k;
    }
    named.push_back(k);
  }
  if (total == 0) return std::nullopt;
  const std::filesystem::path at = existing_parent(table_dir);
  // A file system that cannot tell its free space leaves the write to
  // report what it could not write.
  auto free = datafile::free_bytes(at);
  // A need exactly equal to the free space still passes.
  if (!free || total <= *free) return std::nullopt;
  std::string which;
  if (named.size() == 1) {
    which = fmt::format("column {}", columns[named.front()].name);
  } else {
    which = "columns ";
    for (std::size_t k = 0; k < named.size(); ++k) {
      if (k > 0) which += ", ";
      which += columns[named[k]].name;
    }
  }
  std::string share;
  if (named.size() > 1) share = fmt::format(" (column {} {} bytes)", columns[largest_at].name, decimal(largest));
  return fmt::format("the {} of {} ({} rows) of {} need at least {} bytes on disk{}, and the file system "
                     "holding {} has {} bytes free",
                     what, which, nrow, table_dir.string(), decimal(total), share, at.string(), *free);
}

}  // namespace qv::table
