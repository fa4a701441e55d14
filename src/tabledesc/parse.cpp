// Reading the "TableDesc" object of table.dat and its column descriptions.
#include "tabledesc/layout.h"
#include "tabledesc/tabledesc.h"

#include "record/binary.h"

namespace qv::tabledesc {

Result<TableDesc, TableDescError> parse_table_desc(aipsio::Reader& in) {
  QV_ASSIGN_OR_RETURN(aipsio::ObjectHeader header, in.read_object_start(false));
  if (header.type_name != kTableDescType) {
    return TableDescError::unexpected_type(header.type_name, std::string(kTableDescType));
  }
  TableDesc desc;
  QV_ASSIGN_OR_RETURN(desc.name, in.read_string());
  QV_ASSIGN_OR_RETURN(desc.version, in.read_string());
  QV_ASSIGN_OR_RETURN(desc.comment, in.read_string());
  QV_ASSIGN_OR_RETURN(desc.keywords, TableRecord::read(in));
  if (header.version != kVersionWithoutPrivateKeywords) {
    QV_ASSIGN_OR_RETURN(desc.private_keywords, TableRecord::read(in));
  }
  QV_ASSIGN_OR_RETURN(std::uint32_t column_count, in.read_u32());
  // Not reserved from the stored count: a corrupt count fails as truncated at
  // the first missing column instead of as a huge allocation.
  for (std::uint32_t column_idx = 0; column_idx < column_count; ++column_idx) {
    QV_ASSIGN_OR_RETURN(ColumnDesc column, parse_column_desc(in));
    desc.columns.push_back(std::move(column));
  }
  return desc;
}

Result<ColumnDesc, TableDescError> parse_column_desc(aipsio::Reader& in) {
  QV_TRY(in.read_u32());  // description version, not checked
  QV_ASSIGN_OR_RETURN(std::string class_name, in.read_string());
  // Only the prefix names the kind; the element type and any padding or
  // closing '>' after it are not read.
  ColumnKind::Tag tag;
  if (class_name.starts_with(kScalarClassPrefix)) {
    tag = ColumnKind::Scalar;
  } else if (class_name.starts_with(kScalarRecordClassPrefix)) {
    tag = ColumnKind::ScalarRecord;
  } else if (class_name.starts_with(kArrayClassPrefix)) {
    tag = ColumnKind::Array;
  } else {
    return TableDescError::unknown_column_class(std::move(class_name));
  }
  QV_TRY(in.read_u32());  // base version, not checked
  ColumnDesc column;
  QV_ASSIGN_OR_RETURN(column.name, in.read_string());
  QV_ASSIGN_OR_RETURN(column.comment, in.read_string());
  QV_ASSIGN_OR_RETURN(column.data_manager_type, in.read_string());
  QV_ASSIGN_OR_RETURN(column.data_manager_group, in.read_string());
  QV_ASSIGN_OR_RETURN(std::int32_t code, in.read_i32());
  QV_ASSIGN_OR_RETURN(column.data_type, DataType::from_i32(code));
  QV_ASSIGN_OR_RETURN(column.option, in.read_i32());
  QV_ASSIGN_OR_RETURN(column.ndim, in.read_i32());
  if (tag == ColumnKind::Array) {
    QV_ASSIGN_OR_RETURN(column.shape, in.read_iposition());
  }
  QV_ASSIGN_OR_RETURN(column.maxlen, in.read_i32());
  QV_ASSIGN_OR_RETURN(column.keywords, TableRecord::read(in));
  QV_TRY(in.read_u32());  // class version, not checked
  switch (tag) {
    case ColumnKind::Scalar: {
      QV_ASSIGN_OR_RETURN(RecordValue default_value,
                          record::read_scalar_value(in, column.data_type));
      column.kind = ColumnKind::scalar(std::move(default_value));
      break;
    }
    case ColumnKind::Array:
      QV_TRY(in.read_u8());  // written 0, ignored
      column.kind = ColumnKind::array();
      break;
    case ColumnKind::ScalarRecord:
      column.kind = ColumnKind::scalar_record();
      break;
  }
  return column;
}

}  // namespace qv::tabledesc
