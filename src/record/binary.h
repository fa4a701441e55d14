// Keyword records (TableRecord) in their AipsIO form, as table.dat stores the
// table, private and column keywords; and the scalar codec that also writes
// column default values and scalar cells.  The byte layout is in
// record/layout.h.
//
// Readers decode straight from the caller's bytes, never reserve more than the
// remaining bytes can fill, refuse arrays whose element count is not the
// product of their shape, and refuse nesting deeper than kMaxNesting.  A failed
// read returns nothing partial; a failed write leaves the writer's buffer
// partly filled and the caller discards it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "aipsio/reader.h"
#include "aipsio/writer.h"
#include "types/record_error.h"
#include "types/data_type.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::record {

/// The values of a record whose description is already known, in its order.
Result<std::vector<RecordValue>, RecordError> read_record_data(aipsio::Reader& in,
                                                               const RecordDesc& desc);

/// One scalar of `type` (Bool .. String, Int64; Char gives UChar).  Other types
/// fail with UnknownDataType carrying their on-disk code.
Result<RecordValue, RecordError> read_scalar_value(aipsio::Reader& in, DataType type);

/// One array object whose elements are of `element_type` (Bool .. String,
/// Int64; Char gives UChar data).  The shape is kept in stream order.
Result<ArrayValue, RecordError> read_array(aipsio::Reader& in, DataType element_type);

/// Appends a complete "TableRecord" object (version 1) holding the record's
/// synced description (version 2), its record type and its values.
Result<void, RecordError> write_table_record(aipsio::Writer& out, const TableRecord& record);

/// Appends a "RecordDesc" object, version 2.
Result<void, RecordError> write_record_desc(aipsio::Writer& out, const RecordDesc& desc);

/// Appends the values of a sub-record in values-only form, by its own
/// description.
Result<void, RecordError> write_record_data_values(aipsio::Writer& out, const TableRecord& record);

/// Appends an "Array<void>" version 3 object.  Fails when the element count is
/// not the product of the shape (an empty shape may hold 0 or 1 elements) or
/// does not fit the format's 32-bit count.
Result<void, RecordError> write_array_value(aipsio::Writer& out,
                                            std::span<const std::uint32_t> shape,
                                            const ArrayData& data);

/// Appends one scalar as the bytes of `type`, converting the value where its
/// variant differs and the conversion is defined (Int into UChar keeps the low
/// 8 bits, Float into Double widens, ...).  A value that has no conversion to
/// `type`, and any target without a scalar encoding (Record, the array types,
/// Other, Quantity), fails with "cannot write a value of type {value type} as {type}";
/// nothing is then appended.
Result<void, RecordError> write_scalar_value(aipsio::Writer& out, DataType type,
                                             const RecordValue& value);

/// The description to write for a record: a copy of its description in which
/// every Record field takes the synced description of its current sub-record.
RecordDesc synced_desc(const TableRecord& record);

}  // namespace qv::record
