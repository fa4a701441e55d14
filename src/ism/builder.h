// The IncrementalStMan file builder: the complete contents of a new
// IncrementalStMan data file from columns of scalar values.  Fixed layout:
// little-endian, header version 5, 32768-byte buckets, and a fixed number of
// rows per bucket chosen so that a bucket fits even when every value changes
// on every row.  Writes nothing: the callers write the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tabledesc/create_error.h"
#include "ism/layout.h"
#include "tabledesc/tabledesc.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::ism {

/// Builds "table.f<N>" of a data manager holding the columns of `desc` at
/// `positions` (the manager's column order), from `values` (one list per
/// column of the description, each at least `nrow` long for the columns used
/// here; values past `nrow` are encoded but not stored).
///
/// Errors: NotScalar for an array or record column; Io "IncrementalStMan
/// string column {} is not writable yet" for a String column; Io "encode
/// {table}.{column}: {encoder's text}" when a value cannot be encoded;
/// RowCountMismatch when a list holds fewer than `nrow` values; Io "an ISM
/// bucket of rows_per_bucket rows always fits" when not even one row fits in
/// a bucket (more than 8191 columns).
Result<std::vector<std::uint8_t>, TableCreateError> build_ism_data(
    std::uint64_t nrow, const TableDesc& desc,
    const std::vector<std::vector<RecordValue>>& values,
    const std::vector<std::size_t>& positions);

/// The blob table.dat keeps for an IncrementalStMan: an "ISM" object,
/// version 3, holding the manager's name.
std::vector<std::uint8_t> write_ism_blob(const std::string& name);

}  // namespace qv::ism
