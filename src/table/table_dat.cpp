// Reader and writer of table.dat (layout in table_dat.h).
#include "table/table_dat.h"

#include <algorithm>
#include <limits>

#include "aipsio/layout.h"
#include "record/binary.h"
#include "table/storage_manager.h"
#include "tabledesc/create_error.h"
#include "util/format.h"

namespace qv {

namespace {

// The reader refuses a column entry that starts with any other version, and the writer puts this
// one, so a change here affects both directions.
inline constexpr std::uint32_t kPlainColumnVersion = 2;

bool is_array_column(const ColumnDesc& col) { return col.kind.is_array(); }

}  // namespace

// ---------------------------------------------------------------------------
// Errors

std::string TableCreateError::message() const {
  switch (kind) {
    case Kind::Io:
      return text;
    case Kind::MissingValues:
      return fmt::format("no rows supplied for column {}", text);
    case Kind::NotScalar:
      return fmt::format("column {} is not a scalar column (array columns are not writable yet)", text);
    case Kind::RowCountMismatch:
      return fmt::format("value count {} does not match row count {} for column {}", got, want, text);
  }
  return {};
}

namespace table {

// ---------------------------------------------------------------------------
// Reading

namespace {

// The column set, from its version marker to the end of the blobs.  Every
// failure of the stream is a ColumnSet error.
Result<table::ColumnSet, ColumnSetError> read_column_set(aipsio::Reader& r, const TableDesc& desc) {
  table::ColumnSet cs;
  // The sign and size of the marker choose the layout of everything up to the sequence count, so
  // it has to be read before any row count.
  QV_ASSIGN_OR_RETURN(std::int32_t marker, r.read_i32());
  if (marker >= 0) {
    // The old form has no version: the marker itself is the row count.
    cs.version = 1;
    cs.nrow = static_cast<std::uint64_t>(marker);
  } else if (marker >= -2) {
    // Markers -1 and -2 become versions 1 and 2, both followed by a 32-bit row count.
    cs.version = static_cast<std::uint32_t>(-marker);
    QV_ASSIGN_OR_RETURN(std::uint32_t nrow, r.read_u32());
    cs.nrow = nrow;
  } else {
    // The marker is widened to 64 bits before it is negated, because the lowest i32 value has no
    // positive i32 counterpart. A marker of -3 gives version 3.
    cs.version = static_cast<std::uint32_t>(-static_cast<std::int64_t>(marker));
    QV_ASSIGN_OR_RETURN(cs.nrow, r.read_u64());
    QV_ASSIGN_OR_RETURN(std::int32_t first, r.read_i32());
    QV_ASSIGN_OR_RETURN(std::int32_t second, r.read_i32());
    cs.extra = std::make_pair(first, second);
  }
  QV_ASSIGN_OR_RETURN(cs.seq_count, r.read_u32());
  // The count is only a claim until the entries have been read, so the reserve below is capped by
  // the bytes left: with 80 bytes remaining, room is made for at most 10 managers. A count that is
  // too large then ends in a read error instead of a huge allocation.
  QV_ASSIGN_OR_RETURN(std::uint32_t ndm, r.read_u32());
  // Each manager takes at least 8 bytes (empty name, sequence number).
  cs.data_managers.reserve(std::min<std::uint64_t>(ndm, r.remaining() / 8));
  for (std::uint32_t dm_idx = 0; dm_idx < ndm; ++dm_idx) {
    table::DataManager dm;
    QV_ASSIGN_OR_RETURN(dm.type_name, r.read_string());
    QV_ASSIGN_OR_RETURN(dm.seq, r.read_u32());
    cs.data_managers.push_back(std::move(dm));
  }

  cs.columns.reserve(desc.columns.size());
  // The stream holds no column count here. The number of entries, their order and whether a shape
  // flag follows all come from the description, so one that doesn't match the stream would shift
  // every later read.
  for (const ColumnDesc& col : desc.columns) {
    QV_ASSIGN_OR_RETURN(std::uint32_t class_version, r.read_u32());
    if (class_version != kPlainColumnVersion) return ColumnSetError::plain_column_version(class_version);
    table::ColumnInfo info;
    QV_ASSIGN_OR_RETURN(info.name, r.read_string());
    QV_TRY(r.read_u32());  // data version: any value
    QV_ASSIGN_OR_RETURN(info.dm_seq, r.read_u32());
    if (is_array_column(col)) {
      QV_ASSIGN_OR_RETURN(std::uint8_t shape_flag, r.read_u8());
      // Only the lowest bit decides whether an IPosition follows. When it is clear, info.shape
      // keeps its initial state and the next column starts right after the flag byte.
      if ((shape_flag & 1u) != 0) {
        QV_ASSIGN_OR_RETURN(info.shape, r.read_iposition());
      }
    }
    cs.columns.push_back(std::move(info));
  }

  // The blobs come after all columns and carry no name or sequence number. They are matched to the
  // managers by position alone, hence the second pass in the same order.
  for (table::DataManager& dm : cs.data_managers) {
    QV_ASSIGN_OR_RETURN(std::uint32_t blob_len, r.read_u32());
    QV_ASSIGN_OR_RETURN(std::span<const std::uint8_t> blob, r.read_bytes(blob_len));
    // A format that reads its blob parses it here; any other blob is kept
    // as its bytes.
    const StorageManagerOps* ops = find_storage_manager(dm.type_name);
    // An unknown manager type is no error at this point: its bytes are copied out of the input, so
    // the description stays readable and the blob can be written again. A parser that fails makes
    // the whole column set fail.
    if (ops != nullptr && ops->parse_blob != nullptr) {
      QV_ASSIGN_OR_RETURN(dm.blob, ops->parse_blob(blob, dm.type_name));
    } else {
      dm.blob = std::vector<std::uint8_t>(blob.begin(), blob.end());
    }
  }
  return cs;
}

}  // namespace

// Works through the stream front to back with one reader, each part starting where the previous
// one ended, and returns at the first failure. Problems before the description are reported as
// header errors or by the value that was refused.
Result<TableDat, TableDatError> parse_table_dat(std::span<const std::uint8_t> bytes) {
  aipsio::Reader r(bytes, /*little_endian=*/false);
  TableDat dat;

  auto header = r.read_object_start(/*with_magic=*/true);
  if (!header) return TableDatError::header(std::move(header).error());
  if (header->type_name != "Table") return TableDatError::root_type(header->type_name);
  if (header->version == 3) {
    auto nrow = r.read_u64();
    if (!nrow) return TableDatError::header(std::move(nrow).error());
    dat.nrow = *nrow;
  } else if (header->version == 2) {
    auto nrow = r.read_u32();
    if (!nrow) return TableDatError::header(std::move(nrow).error());
    dat.nrow = *nrow;
  } else {
    return TableDatError::version(header->version);
  }

  auto flag = r.read_u32();
  if (!flag) return TableDatError::header(std::move(flag).error());
  if (*flag > 1) return TableDatError::endian(*flag);
  dat.big_endian = *flag == 0;

  auto table_type = r.read_string();
  if (!table_type) return TableDatError::header(std::move(table_type).error());
  dat.table_type = std::move(*table_type);

  QV_ASSIGN_OR_RETURN(dat.desc, tabledesc::parse_table_desc(r));
  // Must follow the description, whose columns tell the column-set reader how many entries to
  // expect and which of them are arrays.
  QV_ASSIGN_OR_RETURN(dat.column_set, read_column_set(r, dat.desc));
  return dat;
}

// ---------------------------------------------------------------------------
// Writing

std::string column_class_name(const ColumnDesc& col) {
  // Tested first because this name has neither a type part nor padding.
  if (col.kind.is_scalar_record()) return "ScalarRecordColumnDesc";
  // Types without a case below keep this name. With the padding, a scalar Int column is written as
  // "ScalarColumnDesc<Int     ", while DComplex fills the 8 characters exactly.
  const char* type_name = "Other";
  switch (col.data_type) {
    case DataType::Bool: type_name = "Bool"; break;
    case DataType::Char:
    case DataType::UChar: type_name = "uChar"; break;
    case DataType::Short: type_name = "Short"; break;
    case DataType::UShort: type_name = "uShort"; break;
    case DataType::Int: type_name = "Int"; break;
    case DataType::UInt: type_name = "uInt"; break;
    case DataType::Float: type_name = "float"; break;
    case DataType::Double: type_name = "double"; break;
    case DataType::Complex: type_name = "Complex"; break;
    case DataType::DComplex: type_name = "DComplex"; break;
    case DataType::String: type_name = "String"; break;
    case DataType::Int64: type_name = "Int64"; break;
    default: break;
  }
  // Padded to 8 characters, with no closing bracket.
  return fmt::format("{}{:<8}", is_array_column(col) ? "ArrayColumnDesc<" : "ScalarColumnDesc<", type_name);
}

namespace {

// The data-type word of a column description: the on-disk code for the
// scalar types, Record, Int64 and ArrayInt64; every other type is written 13.
std::uint32_t column_type_word(DataType t) {
  std::uint8_t code = record::data_type_code(t);
  if (code <= 12 || t == DataType::Record || t == DataType::Int64 || t == DataType::ArrayInt64) return code;
  return 13;
}

// IPosition version 1: the low 32 bits of each axis.
void put_iposition(aipsio::Writer& w, const std::optional<std::vector<std::int64_t>>& shape) {
  w.put_object_start("IPosition", 1);
  // A missing shape is written as an IPosition with zero axes rather than left out, so the object
  // is present in either case.
  const std::size_t n = shape ? shape->size() : 0;
  w.put_u32(static_cast<std::uint32_t>(n));
  for (std::size_t axis = 0; axis < n; ++axis) {
    // An axis of -1 is stored as 0xFFFFFFFF, which reads back as -1 when taken as an i32.
    w.put_i32(static_cast<std::int32_t>(static_cast<std::uint32_t>((*shape)[axis] & 0xFFFFFFFF)));
  }
  w.put_object_end();
}

// Turns a record encoding error into a TableCreateError whose text starts with `what`, so the
// message tells which keyword set failed. Bytes already put into the writer stay there, so a
// caller has to give up the whole buffer on failure.
Result<void, TableCreateError> put_keywords(aipsio::Writer& w, const TableRecord& rec, const char* what) {
  auto written = record::write_table_record(w, rec);
  if (!written) return TableCreateError::from_text(fmt::format("{}: {}", what, written.error().message()));
  return {};
}

// Appends one column description to the open "TableDesc" object. The fields have no tags, so their
// order is the format; array columns differ from scalar ones by the extra shape and by what ends
// the entry.
Result<void, TableCreateError> put_column_desc(aipsio::Writer& w, const ColumnDesc& col) {
  const bool array = is_array_column(col);
  w.put_u32(1);
  w.put_string(column_class_name(col));
  w.put_u32(1);
  w.put_string(col.name);
  w.put_string(col.comment);
  w.put_string(col.data_manager_type);
  w.put_string(col.data_manager_group);
  w.put_u32(column_type_word(col.data_type));
  w.put_i32(col.option);
  w.put_i32(col.ndim);
  if (array) put_iposition(w, col.shape);
  w.put_i32(col.maxlen);
  QV_TRY(put_keywords(w, col.keywords, "write column keyword record"));
  w.put_u32(1);
  // The entry ends according to the column's kind: an array column with a single zero byte, a
  // scalar column with its default value encoded in its own data type, and any other kind with
  // nothing more.
  if (array) {
    w.put_u8(0);
  } else if (col.kind.is_scalar()) {
    auto written = record::write_scalar_value(w, col.data_type, col.kind.default_value);
    if (!written) {
      return TableCreateError::from_text(fmt::format("write column default value: {}", written.error().message()));
    }
  }
  return {};
}

}  // namespace

// Builds the file in memory and hands the bytes out only at the end, so an error at any step
// yields no partial result. The parts are put in the order in which parse_table_dat reads them.
Result<std::vector<std::uint8_t>, TableCreateError> build_table_dat_with_seq_count(
    bool big_endian, std::uint64_t nrow, const TableDesc& desc,
    const std::vector<table::DmBlob>& managers,
    const std::vector<std::uint32_t>& column_seqs, std::uint32_t seq_count) {
  // The column loop further down indexes column_seqs by column position, so the two lists must be
  // equally long before anything is written.
  if (column_seqs.size() != desc.columns.size()) {
    return TableCreateError::from_text(fmt::format("{} columns, {} data-manager sequence numbers",
                                                   desc.columns.size(), column_seqs.size()));
  }
  // 4294967295 rows still count as narrow, 4294967296 as wide. A wide table is refused only after
  // the description has been written, so a keyword that can't be encoded is reported ahead of the
  // row count.
  const bool wide = nrow > std::numeric_limits<std::uint32_t>::max();
  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start("Table", wide ? 3 : 2);
  if (wide) {
    w.put_u64(nrow);
  } else {
    w.put_u32(static_cast<std::uint32_t>(nrow));
  }
  // Describes the storage-manager files only; the writer above stays big-endian whatever the flag
  // says.
  w.put_u32(big_endian ? 0 : 1);
  w.put_string("PlainTable");

  w.put_object_start("TableDesc", 2);
  w.put_string(desc.name);
  w.put_string(desc.version);
  w.put_string(desc.comment);
  QV_TRY(put_keywords(w, desc.keywords, "write table keyword record"));
  QV_TRY(put_keywords(w, desc.private_keywords, "write private keyword record"));
  w.put_u32(static_cast<std::uint32_t>(desc.columns.size()));
  for (const ColumnDesc& col : desc.columns) QV_TRY(put_column_desc(w, col));
  // Closes "TableDesc" alone. The column set has no object header of its own but still lies inside
  // "Table", which stays open until the last blob is written.
  w.put_object_end();

  // The column set is written as version 2, whose row count is 32 bits wide:
  // a larger table cannot be written at all.
  if (wide) return TableCreateError::from_text("row count exceeds the u32 range of a v2 ColumnSet");
  // Sends the reader into its version 2 branch, with a u32 row count next.
  w.put_i32(-2);
  w.put_u32(static_cast<std::uint32_t>(nrow));
  w.put_u32(seq_count);
  w.put_u32(static_cast<std::uint32_t>(managers.size()));
  for (const table::DmBlob& dm : managers) {
    w.put_string(dm.type_name);
    w.put_u32(dm.seq);
  }
  for (std::size_t col_idx = 0; col_idx < desc.columns.size(); ++col_idx) {
    const ColumnDesc& col = desc.columns[col_idx];
    w.put_u32(kPlainColumnVersion);
    w.put_string(col.name);
    w.put_u32(1);
    w.put_u32(column_seqs[col_idx]);
    if (is_array_column(col)) {
      // The flag is set for every array column, even one without a fixed shape, so an IPosition
      // must always follow; it then has zero axes.
      w.put_u8(1);
      put_iposition(w, col.shape);
    }
  }
  // Same order as the manager list above, since a reader pairs blobs and managers by position.
  for (const table::DmBlob& dm : managers) {
    w.put_u32(static_cast<std::uint32_t>(dm.blob.size()));
    w.put_bytes(dm.blob);
  }
  w.put_object_end();
  return w.take();
}

// Takes the managers, their sequence numbers and the byte-order flag from `dat`, and the rows and
// description from the arguments. The result has the builder's fixed form, with a version 2 column
// set whatever version was read.
Result<std::vector<std::uint8_t>, TableCreateError> rebuild_table_dat(const TableDat& dat, std::uint64_t nrow,
                                                                      const TableDesc& desc) {
  std::vector<table::DmBlob> managers;
  managers.reserve(dat.column_set.data_managers.size());
  for (const table::DataManager& dm : dat.column_set.data_managers) {
    // A blob may be held parsed or as plain bytes; either way it goes back to bytes before the
    // builder sees it.
    managers.push_back(table::DmBlob{dm.type_name, storage::blob_bytes(dm.blob), dm.seq});
  }
  std::vector<std::uint32_t> seqs;
  seqs.reserve(dat.column_set.columns.size());
  // These numbers are paired with the columns of `desc` by position. A different number of columns
  // is refused by the builder, but a changed order isn't noticed and would assign columns to the
  // wrong managers.
  for (const table::ColumnInfo& info : dat.column_set.columns) seqs.push_back(info.dm_seq);
  // The count is never lower than the number of managers: a stored 1 with 3 managers is written as
  // 3, while a stored 5 with 3 managers stays 5.
  const auto seq_count = std::max<std::uint32_t>(
      dat.column_set.seq_count, static_cast<std::uint32_t>(dat.column_set.data_managers.size()));
  return build_table_dat_with_seq_count(dat.big_endian, nrow, desc, managers, seqs, seq_count);
}

}  // namespace table
}  // namespace qv
