// The in-place patch of a tiled data manager's column: the written cells go
// into the tile files by read-modify-write of exactly the bytes they occupy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "journal/flush_writer.h"
#include "tabledesc/cell_edits.h"
#include "tsm/tsm_file.h"
#include "util/result.h"

namespace qv::tsm {

/// Patches the first column of the tiled manager `seq` in `dir`, whose table
/// has `nrow` rows.  Rebuild, with nothing written, when the files do not
/// match `nrow` or a cell does not fit its place.  Errors: "unsupported tiled
/// element type {}" and the texts of failed reads and writes.  Writes in one
/// step of `writer` (the flush gate held exclusively).
Result<PatchOutcome, TsmError> patch_column(const std::filesystem::path& dir, std::uint32_t seq,
                                               const ColumnEdits& edits, std::uint64_t nrow,
                                               bool big_endian, journal::FlushWriter& writer);

/// Whether patch_column takes the slices of `column` (ColumnEdits::slices):
/// fixed-shape cells of whole-byte elements, whose slices it cuts into a
/// piece per tile run they reach, written from where the slices hold them.
bool patches_slices(const ColumnDesc& column);

}  // namespace qv::tsm
