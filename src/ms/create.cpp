#include "ms/create.h"

#include <string>
#include <string_view>
#include <utility>

#include "ms/schema.h"
#include "table/create.h"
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

namespace {

// The site of a new table at `dir`, its refusal as the writer's.
Result<table::NewTableSite, MsError> site_at(const std::filesystem::path& dir) {
  auto site = table::NewTableSite::at(dir);
  if (!site) return MsError(WriteTableError(std::move(site).error()));
  return std::move(*site);
}

Result<void, MsError> finish(table::NewTableSite& site, std::string_view type) {
  if (auto finished = site.finish(type); !finished) return MsError(WriteTableError(std::move(finished).error()));
  return {};
}

// Writes the subtable described by `desc` into `dir`, where nothing is yet.
Result<void, MsError> write_subtable(const std::filesystem::path& dir, TableDesc desc) {
  WritableTable table = WritableTable::create(dir, std::move(desc));
  QV_TRY(table.flush());
  return {};
}

}  // namespace

Result<void, MsError> create_subtable(const std::filesystem::path& dir, std::string_view name) {
  // The name is checked before the site makes anything at the path.
  QV_ASSIGN_OR_RETURN(TableDesc desc, schema_desc(name, false));
  QV_ASSIGN_OR_RETURN(table::NewTableSite site, site_at(table::absolute_dir(dir)));
  QV_TRY(write_subtable(site.build_dir(), std::move(desc)));
  return finish(site, "");
}

Result<void, MsError> create_ms(const std::filesystem::path& path, const TableRecord* caller) {
  QV_ASSIGN_OR_RETURN(TableDesc main_desc, schema_desc("MS", false));
  if (caller != nullptr) {
    QV_TRY(merge_columns(main_desc, *caller));
  }
  // The whole MeasurementSet, its subtables included, is written where the
  // site says and takes the place of a table at the path only when done.
  QV_ASSIGN_OR_RETURN(table::NewTableSite site, site_at(table::absolute_dir(path)));
  const std::filesystem::path& dir = site.build_dir();
  WritableTable main = WritableTable::create(dir, std::move(main_desc));
  for (std::string_view name : kStandardSubtables) {
    // putkeyword stores the reference relative to the table: "././NAME".
    main.putkeyword(name, RecordValue(TableRef{(dir / name).string()}));
  }
  QV_TRY(main.flush());
  for (std::string_view name : kStandardSubtables) {
    QV_ASSIGN_OR_RETURN(TableDesc desc, schema_desc(name, false));
    QV_ASSIGN_OR_RETURN(table::NewTableSite sub, site_at(dir / name));
    QV_TRY(write_subtable(sub.build_dir(), std::move(desc)));
    QV_TRY(finish(sub, ""));
  }
  return finish(site, kMeasurementSetType);
}

}  // namespace qv::ms
