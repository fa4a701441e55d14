// The two row-count fields of an existing table.dat, and rewriting them when
// rows were only appended (the rest of the file stays byte-identical).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "journal/flush_writer.h"
#include "table/table_dat.h"
#include "util/result.h"

namespace qv::table {

/// One row-count field: byte offset and width (4 or 8).
struct NrowField {
  std::uint64_t offset = 0;
  std::uint64_t width = 0;
  bool operator==(const NrowField&) const = default;
};

/// The "Table" row count and the column-set row count of a table.dat, in that
/// order, or none when the file cannot be parsed as far as the column set.
std::optional<std::pair<NrowField, NrowField>> table_dat_nrow_fields(std::span<const std::uint8_t> bytes);

/// True when `nrow` can be written into the row-count fields of
/// <dir>/table.dat in place.
bool table_dat_nrow_fits(const std::filesystem::path& dir, std::uint64_t nrow);

/// Writes `nrow` into both row-count fields of <dir>/table.dat and replaces
/// the file atomically.  On failure (an error text naming the path) the file
/// is unchanged.  Writes in one step of `writer`.
Result<void, TableDatError> patch_table_dat_nrow(const std::filesystem::path& dir, std::uint64_t nrow,
                                                 journal::FlushWriter& writer);
/// The same outside a flush, with an unjournaled writer of its own.
inline Result<void, TableDatError> patch_table_dat_nrow(const std::filesystem::path& dir, std::uint64_t nrow) {
  journal::FlushWriter writer(dir, /*journaled=*/false);
  return patch_table_dat_nrow(dir, nrow, writer);
}

}  // namespace qv::table
