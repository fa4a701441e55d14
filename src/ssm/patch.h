// The in-place patch of a StandardStMan data manager: writes the written
// cells of its columns into the existing table.f<N> (and table.f<N>i) without
// rewriting the files.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "journal/flush_writer.h"
#include "ssm/error.h"
#include "ssm/standard_stman.h"
#include "tabledesc/cell_edits.h"
#include "util/result.h"

namespace qv::ssm {

/// Patches the manager with sequence number `seq` in `dir`, whose private
/// blob is `blob` (nullptr when it did not parse) and whose columns, in the
/// manager's column order, carry `cols`.  Rebuild, with nothing written, when
/// a cell cannot be written in place (texts, records, a changed array shape,
/// a blob that does not parse).  Errors, for a column of any kind: a row
/// past the index ("SSM row {} out of range"), a column the blob does not
/// list, an index it names that the file lacks, a direct array in the old
/// layout; and the text
/// of what failed to open, encode, read or write.  A fault found while the
/// changes are collected leaves the files untouched; one while writing
/// leaves them as the failure left them.
/// Writes the buckets (and the array file) in steps of `writer`.
/// `kept` is the flush's carry of this manager, as a grow before the patch
/// left it.
Result<PatchOutcome, SsmError> patch_columns(const std::filesystem::path& dir,
                                                std::uint32_t seq, const StandardStMan* blob,
                                                std::span<const ColumnEdits> cols,
                                                bool big_endian, std::any& kept,
                                                journal::FlushWriter& writer);

/// Whether patch_columns takes the slices of `column` (ColumnEdits::slices):
/// indirect fixed-shape arrays of whole-byte elements, whose slices it
/// writes over the elements of the stored records where they lie.
bool patches_slices(const ColumnDesc& column);

}  // namespace qv::ssm
