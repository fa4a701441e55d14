// Column and row edits of the Python class `table`.
//
// Divided into: the store of a writable handle; addcols (the three
// description forms, the dminfo records, the addition); removecols and
// removecol; addrows and removerows (the stored rows behind removed ones
// mapped by the writer, not read); the Python methods.
#include "tables/columns/editing.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/from_py.h"
#include "core/binding.h"
#include "core/errors.h"
#include "table/create.h"
#include "table/storage_manager.h"
#include "tables/columns/column_read.h"
#include "util/ascii.h"
#include "util/format.h"
#include "util/quote.h"

namespace qv::python::tables {

namespace {

// The value of `key` in `dict` (borrowed), nullptr when absent; nullptr with
// an exception set when the lookup failed.
PyObject* dict_item(PyObject* dict, const char* key) {
  PyRef key_obj(PyUnicode_FromString(key));
  if (!key_obj) return nullptr;
  return PyDict_GetItemWithError(dict, key_obj.get());
}

// The text of `dict[key]` when that is a str; none when the key is missing,
// the lookup fails or the value is another kind (no exception is left set).
std::optional<std::string> text_item(PyObject* dict, const char* key) {
  PyObject* value = dict_item(dict, key);
  if (value != nullptr && PyUnicode_Check(value)) {
    if (std::optional<std::string_view> text = to_str(value)) return std::string(*text);
  }
  PyErr_Clear();
  return std::nullopt;
}

bool is_tiled(std::string_view dm_type) {
  return dm_type.size() >= 5 && dm_type.starts_with("Tiled");
}

// ---------------------------------------------------------------------------
// addcols

// `coldesc` as a table-description dict {column name: column description}.
// A dict without "name" is one already (the maketabdesc form); otherwise it
// is {"name": n, "desc": d} (make*desc) or a getcoldesc dict with "name"
// added.  Empty with the exception set on failure.
PyRef table_desc_form(PyObject* coldesc) {
  PyObject* name = dict_item(coldesc, "name");
  if (name == nullptr) {
    if (PyErr_Occurred() != nullptr) return PyRef();
    return PyRef::borrow(coldesc);
  }
  PyRef name_ref = PyRef::borrow(name);  // the dict may drop it while we work
  if (!PyUnicode_Check(name)) return type_error("addcols: 'name' must be a string"), PyRef();
  PyRef out(PyDict_New());
  if (!out) return PyRef();
  PyObject* desc = dict_item(coldesc, "desc");
  if (desc == nullptr && PyErr_Occurred() != nullptr) return PyRef();
  if (desc != nullptr && PyDict_Size(coldesc) == 2) {
    if (PyDict_SetItem(out.get(), name, desc) < 0) return PyRef();
    return out;
  }
  PyObject* value_type = dict_item(coldesc, "valueType");
  if (value_type == nullptr) {
    if (PyErr_Occurred() == nullptr) {
      value_error(
          "addcols: unrecognized descriptor form (expected a maketabdesc, make*desc or getcoldesc "
          "dict)");
    }
    return PyRef();
  }
  // The getcoldesc form: every entry but "name", in the dict's order.  The
  // items are taken as a list first, so that code run by a conversion cannot
  // change the dict under the walk.
  PyRef items(PyDict_Items(coldesc));
  if (!items) return PyRef();
  PyRef column(PyDict_New());
  if (!column) return PyRef();
  for (Py_ssize_t item_idx = 0; item_idx < PyList_GET_SIZE(items.get()); ++item_idx) {
    PyObject* item = PyList_GET_ITEM(items.get(), item_idx);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    std::optional<std::string_view> key_text = to_str(key);
    if (!key_text) return PyRef();
    if (*key_text == "name") continue;
    if (PyDict_SetItem(column.get(), key, PyTuple_GET_ITEM(item, 1)) < 0) return PyRef();
  }
  // A copy of a tiled column keeps its own hypercube apart from the
  // original's: its group becomes its own name in lower case.
  const std::string dm_type = text_item(coldesc, "dataManagerType").value_or("");
  const std::string dm_group = text_item(coldesc, "dataManagerGroup").value_or("");
  if (is_tiled(dm_type) && !dm_group.empty()) {
    std::optional<std::string_view> name_text = to_str(name);
    if (!name_text) return PyRef();
    if (!set_text(column.get(), "dataManagerGroup", ascii_lower(*name_text))) return PyRef();
  }
  if (PyDict_SetItem(out.get(), name, column.get()) < 0) return PyRef();
  return out;
}

// The data-manager types a dminfo request may name, in the order listed to
// users.
std::vector<std::string_view> accepted_managers() {
  std::vector<std::string_view> out;
  for (const qv::table::StorageManagerOps& ops : qv::table::storage_managers()) {
    if (ops.writable) out.push_back(ops.type_name);
  }
  return out;
}

// Applies the dminfo argument to the new columns.  Nothing is added yet, so a
// failure leaves the table as it was.
bool apply_dminfo(std::vector<ColumnDesc>& columns, PyObject* dminfo) {
  if (!PyDict_Check(dminfo)) return type_error("dminfo must be a dict"), false;
  if (columns.empty() || PyDict_Size(dminfo) == 0) return true;
  // One record for every new column when the dict itself holds "TYPE".
  if (dict_item(dminfo, "TYPE") != nullptr) {
    const std::optional<std::string> type = text_item(dminfo, "TYPE");
    const std::optional<std::string> name = text_item(dminfo, "NAME");
    for (ColumnDesc& column : columns) {
      if (!apply_dm_record(column, type, name)) return false;
    }
    return true;
  }
  PyErr_Clear();  // a failing lookup counts as no "TYPE"
  PyRef items(PyDict_Items(dminfo));
  if (!items) return false;
  for (Py_ssize_t item_idx = 0; item_idx < PyList_GET_SIZE(items.get()); ++item_idx) {
    PyObject* item = PyList_GET_ITEM(items.get(), item_idx);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* record = PyTuple_GET_ITEM(item, 1);
    if (!PyDict_Check(record)) return type_error("dminfo values must be dicts"), false;
    const std::optional<std::string> type = text_item(record, "TYPE");
    std::optional<std::string> name = text_item(record, "NAME");
    if (!name && PyUnicode_Check(key)) {
      std::optional<std::string_view> key_text = to_str(key);
      if (key_text) {
        name = std::string(*key_text);
      } else {
        PyErr_Clear();
      }
    }
    PyObject* listed = dict_item(record, "COLUMNS");
    if (listed == nullptr) {
      if (PyErr_Occurred() != nullptr) return false;
      for (ColumnDesc& column : columns) {
        if (!apply_dm_record(column, type, name)) return false;
      }
      continue;
    }
    std::optional<std::vector<std::string>> names = to_str_list(listed);
    if (!names) return false;
    for (const std::string& wanted : *names) {
      auto found = std::find_if(columns.begin(), columns.end(),
                                [&](const ColumnDesc& c) { return c.name == wanted; });
      if (found == columns.end()) {
        return key_error(fmt::format(
                   "dminfo names column {}, which is not among the columns being added",
                   quote_text(wanted))),
               false;
      }
      if (!apply_dm_record(*found, type, name)) return false;
    }
  }
  return true;
}

}  // namespace

bool apply_dm_record(ColumnDesc& column, const std::optional<std::string>& type,
                     const std::optional<std::string>& name) {
  if (type) {
    const qv::table::StorageManagerOps* ops = qv::table::find_storage_manager(*type);
    if (ops == nullptr || !ops->writable) {
      return value_error(fmt::format("unsupported data-manager type {} in dminfo; quorvel supports {}",
                                     quote_text(*type), fmt::join(accepted_managers(), ", "))),
             false;
    }
    column.data_manager_type = *type;
  }
  column.data_manager_group = name ? *name : column.data_manager_type;
  return true;
}

std::optional<TableDesc> desc_from_dict(PyObject* dict) {
  std::optional<TableRecord> record = convert::dict_to_table_record(dict);
  if (!record) return std::nullopt;
  auto parsed = TableDesc::from_desc_record(*record);
  if (!parsed) return err(parsed.error()), std::nullopt;
  return std::move(*parsed);
}

namespace {

// A store made ready for a change: its mutex held by `hold` (see lock_for_change).
// A change that leaves the store clean (refused, or empty) lets go of what
// it took for the change (see ReleaseIfUnchanged).
struct Change {
  StoreRef store;
  std::unique_lock<std::mutex> hold;
  Change(StoreRef s, std::unique_lock<std::mutex> h) : store(std::move(s)), hold(std::move(h)) {}
  Change(Change&&) noexcept = default;
  Change& operator=(Change&&) = delete;
  ~Change() {
    if (store && hold.owns_lock()) const ReleaseIfUnchanged unchanged{*store};
  }
  WriteData& data() const { return store->data; }
};

// The store of a writable handle made ready for a change; none, with the
// Python error set, for a read-only handle or a store that cannot be.
std::optional<Change> begin_change(TableHandle& handle) {
  StoreRef store = writable_store(handle);
  if (!store) return std::nullopt;
  std::optional<std::unique_lock<std::mutex>> hold = lock_for_change(*store);
  if (!hold) return std::nullopt;
  return Change{std::move(store), std::move(*hold)};
}

}  // namespace

bool addcols(TableHandle& handle, PyObject* coldesc, PyObject* dminfo) {
  // The writable test comes before any look at the arguments.  A handle's
  // data source never changes between a snapshot and a store, so the store
  // taken here is the one to edit below.
  StoreRef store = writable_store(handle);
  if (!store) return false;
  PyRef tabledesc = table_desc_form(coldesc);
  if (!tabledesc) return false;
  std::optional<TableDesc> parsed = desc_from_dict(tabledesc.get());
  if (!parsed) return false;
  // Only the columns are used: addcols changes no table keyword.
  std::vector<ColumnDesc> columns = std::move(parsed->columns);
  if (dminfo != nullptr && dminfo != Py_None && !apply_dminfo(columns, dminfo)) return false;
  for (const ColumnDesc& column : columns) {
    if (std::optional<std::string_view> why = qv::table::unstorable_column(column)) {
      return value_error(fmt::format("addcols: column {} cannot be stored by {}: {}", column.name,
                                     column.data_manager_type, *why)),
             false;
    }
  }

  std::optional<std::unique_lock<std::mutex>> hold = lock_for_change(*store);
  if (!hold) return false;
  const ReleaseIfUnchanged unchanged{*store};
  WriteData& data = store->data;
  // Two columns of one name would make the stored description ambiguous
  // (and the flush would write both under that name): refuse the request.
  const auto& existing = data.writable.desc().columns;
  for (auto it = columns.begin(); it != columns.end(); ++it) {
    const auto same = [&](const ColumnDesc& c) { return c.name == it->name; };
    if (std::any_of(existing.begin(), existing.end(), same) || std::any_of(columns.begin(), it, same)) {
      hold->unlock();
      return value_error(fmt::format("addcols: column {} already exists", it->name)), false;
    }
  }
  const std::uint64_t first_new = data.writable.desc().columns.size();
  if (auto added = data.writable.add_columns(std::move(columns), "addcols"); !added) {
    hold->unlock();
    return err(added.error()), false;
  }
  for (std::uint64_t col = first_new; col < data.writable.desc().columns.size(); ++col) {
    // A column removed earlier under this name and type is still in the
    // disk snapshot, and both the merged view and the flush would take its
    // old cells for the new column: its rows are given their defaults.
    // (Otherwise no default cell is made: a large fixed shape's is large.)
    if (!disk_col_index(data, col)) continue;
    const RecordValue fallback = qv::table::default_cell_value(data.writable.desc().columns[col]);
    for (std::uint64_t row = 0; row < data.writable.nrow(); ++row) {
      auto put = data.writable.putcell(col, row, fallback);
      if (!put) {
        data.dirty = true;
        hold->unlock();
        return err(put.error()), false;
      }
    }
  }
  data.dirty = true;
  return true;
}

// ---------------------------------------------------------------------------
// removecols

bool removecols(TableHandle& handle, PyObject* columns) {
  std::vector<std::string> names;
  if (PyUnicode_Check(columns)) {
    std::optional<std::string_view> name = to_str(columns);
    if (!name) return false;
    names.emplace_back(*name);
  } else {
    std::optional<std::vector<std::string>> list = to_str_list(columns);
    if (!list) return false;
    names = std::move(*list);
  }
  // Unknown names are reported before the writable test.
  const TableDesc desc = handle.desc();
  for (const std::string& name : names) {
    if (std::none_of(desc.columns.begin(), desc.columns.end(),
                     [&](const ColumnDesc& c) { return c.name == name; })) {
      return key_error(fmt::format("no such column: {}", name)), false;
    }
  }
  std::optional<Change> change = begin_change(handle);
  if (!change) return false;
  WriteData& data = change->data();
  // Positions are taken again under the store's lock: another handle may
  // have edited the columns since the description was read.
  const auto& current = data.writable.desc().columns;
  std::vector<std::uint64_t> positions;
  for (const std::string& name : names) {
    auto found = std::find_if(current.begin(), current.end(),
                              [&](const ColumnDesc& c) { return c.name == name; });
    if (found == current.end()) {
      change->hold.unlock();
      return key_error(fmt::format("no such column: {}", name)), false;
    }
    positions.push_back(static_cast<std::uint64_t>(found - current.begin()));
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  // From the top down, so that the lower positions stay valid.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) data.writable.removecol(*it);
  data.dirty = true;
  return true;
}

namespace {

// ---------------------------------------------------------------------------
// addrows and removerows

// The row numbers of removerows: a sequence of non-negative integers, or
// failing that any iterable of them.
std::optional<std::vector<std::uint64_t>> row_numbers(PyObject* rownrs) {
  if (std::optional<std::vector<std::uint64_t>> rows = to_u64_list(rownrs)) return rows;
  PyErr_Clear();
  std::vector<std::uint64_t> rows;
  PyRef iter(PyObject_GetIter(rownrs));
  bool ok = static_cast<bool>(iter);
  while (ok) {
    PyRef item(PyIter_Next(iter.get()));
    if (!item) {
      ok = PyErr_Occurred() == nullptr;
      break;
    }
    std::optional<std::uint64_t> row = to_u64(item.get());
    if (!row) {
      ok = false;
      break;
    }
    rows.push_back(*row);
  }
  if (ok) return rows;
  PyErr_Clear();
  type_error("rownrs must be a sequence of integers");
  return std::nullopt;
}

bool addrows(TableHandle& handle, std::uint64_t n) {
  std::optional<Change> change = begin_change(handle);
  if (!change) return false;
  WriteData& data = change->data();
  // Rows whose cells could never be stored are refused here, before any
  // flush has to find out.
  Result<void, WriteTableError> added = data.writable.add_rows(n);
  if (!added) {
    change->hold.unlock();
    return value_error(added.error().message()), false;
  }
  data.dirty = true;
  return true;
}

bool removerows(TableHandle& handle, PyObject* rownrs) {
  std::optional<std::vector<std::uint64_t>> rows = row_numbers(rownrs);
  if (!rows) return false;
  std::optional<Change> change = begin_change(handle);
  if (!change) return false;
  WriteData& data = change->data();
  const std::uint64_t nrow = data.writable.nrow();
  for (std::uint64_t row : *rows) {
    if (row >= nrow) {
      change->hold.unlock();
      return ColumnReadError::row_out_of_range(row, nrow).raise(), false;
    }
  }
  if (rows->empty()) return true;  // the store stays as it was, clean included
  // No stored cell is read: the rows behind the removed ones read the
  // stored cells of the rows that stay through the writer's map until the
  // flush writes them.
  data.writable.drop_rows(*rows, data.snapshot ? data.snapshot->nrow() : 0);
  data.dirty = true;
  return true;
}

// ---------------------------------------------------------------------------
// The Python methods

PyObject* none_or_null(bool ok) {
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

constexpr Signature kAddcolsSig{"addcols", {"coldesc", "dminfo"}, 1};
constexpr Signature kRemovecolsSig{"removecols", {"columns"}, 1};
constexpr Signature kRemovecolSig{"removecol", {"column"}, 1};
constexpr Signature kAddrowsSig{"addrows", {"n"}, 1};
constexpr Signature kRemoverowsSig{"removerows", {"rownrs"}, 1};

}  // namespace

PyObject* table_addcols(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kAddcolsSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* coldesc = bound->dict(0);
  if (coldesc == nullptr) return nullptr;
  return none_or_null(addcols(handle_of(self), coldesc, bound->get(1)));
}

PyObject* table_removecols(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::optional<Args> bound = bind(kRemovecolsSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  return none_or_null(removecols(handle_of(self), bound->get(0)));
}

PyObject* table_removecol(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  std::optional<Args> bound = bind(kRemovecolSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::string_view unused;
  if (!convert_arg(*bound, 0, to_str, unused)) return nullptr;
  return none_or_null(removecols(handle_of(self), bound->get(0)));
}

PyObject* table_addrows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kAddrowsSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::uint64_t n = 0;
  if (!convert_arg(*bound, 0, to_u64, n)) return nullptr;
  return none_or_null(addrows(handle_of(self), n));
}

PyObject* table_removerows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::optional<Args> bound = bind(kRemoverowsSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  return none_or_null(removerows(handle_of(self), bound->get(0)));
}

}  // namespace qv::python::tables
