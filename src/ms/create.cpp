#include "ms/create.h"

#include <string>
#include <utility>

#include "ms/schema.h"
#include "table/table.h"
#include "table/writable.h"

namespace qv::ms {

Result<void, MsError> merge_columns(TableDesc& desc, const TableRecord& caller) {
  for (std::size_t field_idx = 0; field_idx < caller.desc.fields.size(); ++field_idx) {
    const std::string& name = caller.desc.fields[field_idx].name;
    if (name.starts_with("_")) continue;  // "_keywords_" and the like are not columns
    QV_ASSIGN_OR_RETURN(ColumnDesc column,
                        tabledesc::column_from_desc_dict(name, caller.values[field_idx]));
    bool replaced = false;
    for (ColumnDesc& existing : desc.columns) {
      if (existing.name == name) {
        existing = std::move(column);
        replaced = true;
        break;
      }
    }
    if (!replaced) desc.columns.push_back(std::move(column));
  }
  return {};
}

Result<void, MsError> create_subtable(const std::filesystem::path& dir, std::string_view name) {
  QV_ASSIGN_OR_RETURN(TableDesc desc, schema_desc(name, false));
  WritableTable table = WritableTable::create(table::absolute_dir(dir), std::move(desc));
  QV_TRY(table.flush());
  return {};
}

Result<void, MsError> create_ms(const std::filesystem::path& path, const TableRecord* caller) {
  const std::filesystem::path dir = table::absolute_dir(path);
  QV_ASSIGN_OR_RETURN(TableDesc main_desc, schema_desc("MS", false));
  if (caller != nullptr) {
    QV_TRY(merge_columns(main_desc, *caller));
  }
  WritableTable main = WritableTable::create(dir, std::move(main_desc));
  for (std::string_view name : kStandardSubtables) {
    // putkeyword stores the reference relative to the table: "././NAME".
    main.putkeyword(name, RecordValue(TableRef{(dir / name).string()}));
  }
  QV_TRY(main.flush());
  for (std::string_view name : kStandardSubtables) {
    QV_TRY(create_subtable(dir / name, name));
  }
  return {};
}

}  // namespace qv::ms
