/*
 * Resolves a caller's table name and finds its built-in description by a linear scan of SCHEMAS.
 * required_ms_desc chains the two steps; schema_desc alone does not translate "main".
 */
#include "ms/schema.h"

#include "util/ascii.h"

namespace qv::ms {

std::string_view ms_table_name(std::optional<std::string_view> name) {
  if (!name) return "MS";
  constexpr std::string_view kMain = "main";
  // Equal sizes keep the loop's index inside both texts; "mainx" is returned as given.
  if (name->size() != kMain.size()) return *name;
  for (std::size_t idx = 0; idx < kMain.size(); ++idx) {
    if (ascii_lower((*name)[idx]) != kMain[idx]) return *name;
  }
  return "MS";
}

Result<TableDesc, MsError> schema_desc(std::string_view name, bool complete) {
  // The rows store the set as 0 or 1, so the flag is brought to the same form for the comparison.
  const std::uint8_t set = complete ? 1 : 0;
  for (const SchemaEntry& row : SCHEMAS) {
    if (row.name != name || row.complete != set) continue;
    QV_ASSIGN_OR_RETURN(TableDesc desc, TableDesc::from_desc_json(row.json));
    return desc;
  }
  return MsError::missing_descriptor(std::string(name));
}

Result<TableDesc, MsError> required_ms_desc(std::optional<std::string_view> name) {
  return schema_desc(ms_table_name(name), false);
}

}  // namespace qv::ms
