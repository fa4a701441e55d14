// Descriptions and keywords of the Python class `table` (see keywords.h).
//
// 1. Description dicts: self_coldesc, desc_to_pydict.
// 2. Reading under the handle's locks: what the data source currently holds.
// 3. The writers.
// 4. Subtable references.
// 5. The Python methods.
#include "tables/keywords/keywords.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>

#include "convert/from_py.h"
#include "convert/to_py.h"
#include "core/binding.h"
#include "core/errors.h"
#include "record/subtable.h"
#include "table/dir_ops.h"
#include "tabledesc/type_name.h"
#include "tables/columns/column_read.h"
#include "tables/stored_value.h"
#include "util/format.h"

namespace qv::python::tables {

// ---------------------------------------------------------------------------
// 1. Description dicts

namespace {

// Sets dict[key] = value, taking over the new reference `value` (nullptr
// means its construction failed).  False with the exception set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned(value);
  if (!owned) return false;
  return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace

PyObject* self_coldesc(const ColumnDesc& column) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_item(d, "valueType", text_to_py(tabledesc::value_type_name(column.data_type))) ||
      !set_item(d, "dataManagerType", text_to_py(column.data_manager_type)) ||
      !set_item(d, "dataManagerGroup", text_to_py(column.data_manager_group)) ||
      !set_item(d, "option", PyLong_FromLong(column.option)) ||
      !set_item(d, "maxlen", PyLong_FromLong(column.maxlen)) ||
      !set_item(d, "comment", text_to_py(column.comment))) {
    return nullptr;
  }
  if (column.kind.is_array()) {
    if (!set_item(d, "ndim", PyLong_FromLong(column.ndim))) return nullptr;
    if (column.shape && !column.shape->empty()) {
      // Stored (Fortran) order reversed into row-major order.
      PyRef shape(PyList_New(0));
      if (!shape) return nullptr;
      for (auto axis = column.shape->rbegin(); axis != column.shape->rend(); ++axis) {
        PyRef len(PyLong_FromLongLong(*axis));
        if (!len || PyList_Append(shape.get(), len.get()) < 0) return nullptr;
      }
      if (!set_item(d, "shape", shape.release())) return nullptr;
    }
    if (!set_item(d, "_c_order", Py_NewRef(Py_True))) return nullptr;
  }
  if (!set_item(d, "keywords", convert::table_record_to_dict_ctx(column.keywords, std::nullopt))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* desc_to_pydict(const TableDesc& desc, std::string_view dir) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const ColumnDesc& column : desc.columns) {
    PyRef coldesc(self_coldesc(column));
    if (!coldesc) return nullptr;
    PyRef name(text_to_py(column.name));
    if (!name || PyDict_SetItem(dict.get(), name.get(), coldesc.get()) < 0) return nullptr;
  }
  if (!set_item(dict.get(), "_keywords_", convert::table_record_to_dict_ctx(desc.keywords, dir)) ||
      !set_item(dict.get(), "_private_keywords_",
                convert::table_record_to_dict_ctx(desc.private_keywords, dir)) ||
      !set_item(dict.get(), "_define_hypercolumn_", PyDict_New())) {
    return nullptr;
  }
  return dict.release();
}

// ---------------------------------------------------------------------------
// 2. Reading under the handle's locks

std::vector<std::string> colnames(TableHandle& handle) {
  const TableDesc desc = handle.desc();
  std::vector<std::string> names;
  names.reserve(desc.columns.size());
  for (const ColumnDesc& column : desc.columns) names.push_back(column.name);
  return names;
}

namespace {

// The position of the column named exactly `column` in `desc`.
std::optional<std::uint64_t> find_column(const TableDesc& desc, std::string_view column) {
  for (std::uint64_t col_idx = 0; col_idx < desc.columns.size(); ++col_idx) {
    if (desc.columns[static_cast<std::size_t>(col_idx)].name == column) return col_idx;
  }
  return std::nullopt;
}

PyObject* no_such_column(std::string_view column) {
  return key_error(fmt::format("no such column: {}", column));
}

}  // namespace

PyObject* getcoldesc(TableHandle& handle, std::string_view column) {
  const TableDesc desc = handle.desc();
  std::optional<std::uint64_t> col = find_column(desc, column);
  if (!col) return no_such_column(column);
  return self_coldesc(desc.columns[static_cast<std::size_t>(*col)]);
}

namespace {

// A copy of the table keywords the handle's data source holds now.
// A read-only handle's keywords are read as its cells are: after the
// refresh check, so from one committed state of the table.  False with the
// exception set.
bool keywords_ready(TableHandle& handle) { return handle.writable() || handle.auto_tick(); }

TableRecord table_keywords(TableHandle& handle) {
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  if (const StoreRef* store = handle.inner_.store()) {
    std::unique_lock<std::mutex> hold = lock_mutex((*store)->mutex);
    return (*store)->data.writable.desc().keywords;
  }
  return (*handle.inner_.snapshot())->desc().keywords;
}

// Runs `edit` on the shared store's WriteData with the handle's data source
// and the store locked, then marks the store dirty when the edit succeeded.
// A read-only handle raises ValueError "table is not writable" and `edit`
// does not run.  `edit` returns nothing or a WriteTableError (RuntimeError).
template <class Edit>
bool edit_store(TableHandle& handle, Edit&& edit) {
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  const StoreRef* store = handle.inner_.store();
  if (store == nullptr) {
    source.unlock();
    value_error("table is not writable");
    return false;
  }
  std::optional<std::unique_lock<std::mutex>> hold = lock_for_change(**store);
  if (!hold) {
    source.unlock();
    return false;
  }
  WriteData& data = (*store)->data;
  Result<void, WriteTableError> done = edit(data.writable);
  if (!done) {
    if (!data.dirty) data.writable.release_change_lock();
    hold->unlock();
    source.unlock();
    err(done.error());
    return false;
  }
  data.dirty = true;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// 3. Keyword values and the writers

// With a TypeError or ValueError of a value's conversion set: the same
// error naming the keyword.  Returns false.
bool name_keyword_in_error(std::string_view name) {
  prefix_error(fmt::format("keyword {}: ", name));
  return false;
}

namespace {

// Keywords converted, ready to store: names and values in the caller's order.
using KeywordSet = std::vector<std::pair<std::string, RecordValue>>;

// Stores every keyword of `set` in one edit of the store: all or none.
bool put_table_keywords(TableHandle& handle, KeywordSet& set) {
  return edit_store(handle, [&](WritableTable& writable) -> Result<void, WriteTableError> {
    // The writer makes references inside the table or beside it relative.
    for (auto& [name, value] : set) writable.putkeyword(name, std::move(value));
    return {};
  });
}

// Stores every keyword of `set` on the column `col` in one edit of the
// store.  An index past the store's columns (the column was removed since
// the lookup) fails in the writer with "column  does not exist" before the
// first keyword is set.
bool put_column_keywords(TableHandle& handle, std::uint64_t col, KeywordSet& set) {
  return edit_store(handle, [&](WritableTable& writable) -> Result<void, WriteTableError> {
    for (auto& [name, value] : set) QV_TRY(writable.putcolkeyword(col, name, std::move(value)));
    return {};
  });
}

// A column keyword's value by the general conversion: a `table` object or a
// "Table:" text stays what it converts to, never a subtable reference.
std::optional<RecordValue> column_keyword_value(std::string_view column, std::string_view name, PyObject* value) {
  std::optional<RecordValue> converted = converted_keyword(value);
  if (!converted) {
    name_keyword_in_error(name);
    prefix_error(fmt::format("column {}: ", column));
  }
  return converted;
}

}  // namespace

bool putkeyword(TableHandle& handle, std::string_view name, PyObject* value) {
  std::optional<RecordValue> converted = keyword_value(value);
  if (!converted) return name_keyword_in_error(name);
  KeywordSet set;
  set.emplace_back(std::string(name), std::move(*converted));
  return put_table_keywords(handle, set);
}

bool putcolkeyword(TableHandle& handle, std::string_view column, std::string_view name, PyObject* value) {
  std::optional<std::uint64_t> col = column_of(handle, column);
  if (!col) return false;
  std::optional<RecordValue> converted = column_keyword_value(column, name, value);
  if (!converted) return false;
  KeywordSet set;
  set.emplace_back(std::string(name), std::move(*converted));
  return put_column_keywords(handle, *col, set);
}

// ---------------------------------------------------------------------------
// 4. Subtable references

namespace {

std::vector<std::string> subtable_dirs(TableHandle& handle) {
  const TableDesc desc = handle.desc();
  std::string dir;
  {
    std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
    const SnapshotRef* snapshot = handle.inner_.snapshot();
    dir = snapshot != nullptr ? (*snapshot)->path().string() : std::string();
  }
  if (dir.empty()) dir = handle.dir_of().string();
  // References resolve against the real directory: symbolic links followed.
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  if (!ec) dir = canonical.string();

  // The stored texts depth first in field order, each text once.
  std::vector<std::string> refs;
  for (const std::string& text : qv::table::subtable_references(desc)) {
    if (std::find(refs.begin(), refs.end(), text) == refs.end()) refs.push_back(text);
  }
  for (std::string& ref : refs) ref = record::resolve_subtable(ref, dir);
  return refs;
}

PyObject* str_list(const std::vector<std::string>& texts) {
  return list_of(std::span<const std::string>(texts),
                 [](const std::string& text) { return text_to_py(text); });
}

}  // namespace

// ---------------------------------------------------------------------------
// 5. The Python methods

namespace {

constexpr Signature kGetcoldescSig{"getcoldesc", {"column"}, 1};
constexpr Signature kGetcolkeywordsSig{"getcolkeywords", {"column"}, 1};

constexpr Signature kGetkeywordSig{"getkeyword", {"name"}, 1};
constexpr Signature kRemovekeywordSig{"removekeyword", {"name"}, 1};

constexpr Signature kPutkeywordSig{"putkeyword", {"name", "value"}, 2};

constexpr Signature kPutkeywordsSig{"putkeywords", {"dict"}, 1};

constexpr Signature kPutcolkeywordSig{"putcolkeyword", {"column", "name", "value"}, 3};

constexpr Signature kPutcolkeywordsSig{"putcolkeywords", {"column", "dict"}, 2};

constexpr Signature kRemovecolkeywordSig{"removecolkeyword", {"column", "name"}, 2};

constexpr Signature kGetdescSig{"_getdesc", {"actual"}, 0};

// Every item of `dict`, in its order, converted by convert(key, value); a
// key that is not a str raises TypeError.  The first failure ends the walk
// before anything is stored: a set of keywords is stored whole or not at
// all.
template <class Convert>
std::optional<KeywordSet> keyword_set(PyObject* dict, Convert&& convert) {
  // The items are taken first: a value's conversion may run Python code that
  // changes the dict.
  PyRef items(PyDict_Items(dict));
  if (!items) return std::nullopt;
  KeywordSet set;
  set.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t item_idx = 0; item_idx < PyList_GET_SIZE(items.get()); ++item_idx) {
    PyObject* item = PyList_GET_ITEM(items.get(), item_idx);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'PyString'", Py_TYPE(key)->tp_name);
      return std::nullopt;
    }
    std::optional<std::string_view> name = to_str(key);
    if (!name) return std::nullopt;
    std::optional<RecordValue> value = convert(*name, PyTuple_GET_ITEM(item, 1));
    if (!value) return std::nullopt;
    set.emplace_back(std::string(*name), std::move(*value));
  }
  return set;
}

PyObject* none_or_null(bool ok) {
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyObject* table_colnames(PyObject* self, PyObject*) { return str_list(colnames(handle_of(self))); }

PyObject* table_getcoldesc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(kGetcoldescSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view column = bound->texts[0];
  return getcoldesc(handle_of(self), column);
}

PyObject* table_getdesc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetdescSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  bool actual = true;  // accepted and not used
  if (!convert_arg(*bound, 0, to_bool, actual)) return nullptr;
  TableHandle& handle = handle_of(self);
  return desc_to_pydict(handle.desc(), handle.dir_of().string());
}

PyObject* table_getkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetkeywordSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  if (!bound->str(0)) return nullptr;
  TableHandle& handle = handle_of(self);
  if (!keywords_ready(handle)) return nullptr;
  const TableRecord keywords = table_keywords(handle);
  PyRef dict(convert::table_record_to_dict_ctx(keywords, handle.dir_of().string()));
  if (!dict) return nullptr;
  PyObject* found = PyDict_GetItemWithError(dict.get(), bound->get(0));  // borrowed
  if (found == nullptr) {
    if (PyErr_Occurred() != nullptr) return nullptr;
    Py_RETURN_NONE;
  }
  return Py_NewRef(found);
}

PyObject* table_getkeywords(PyObject* self, PyObject*) {
  TableHandle& handle = handle_of(self);
  if (!keywords_ready(handle)) return nullptr;
  const TableRecord keywords = table_keywords(handle);
  return convert::table_record_to_dict_ctx(keywords, handle.dir_of().string());
}

PyObject* table_getcolkeywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(kGetcolkeywordsSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view column = bound->texts[0];
  TableHandle& handle = handle_of(self);
  if (!keywords_ready(handle)) return nullptr;
  const TableDesc desc = handle.desc();
  std::optional<std::uint64_t> col = find_column(desc, column);
  if (!col) return PyDict_New();  // no such column: no keywords
  return convert::table_record_to_dict_ctx(desc.columns[static_cast<std::size_t>(*col)].keywords,
                                           handle.dir_of().string());
}

PyObject* table_getsubtables(PyObject* self, PyObject*) {
  return str_list(subtable_dirs(handle_of(self)));
}

PyObject* table_putkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(kPutkeywordSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view name = bound->texts[0];
  return none_or_null(putkeyword(handle_of(self), name, bound->args.get(1)));
}

PyObject* table_putkeywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::optional<Args> bound = bind(kPutkeywordsSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* dict = bound->dict(0);
  if (dict == nullptr) return nullptr;
  std::optional<KeywordSet> set = keyword_set(dict, [](std::string_view name, PyObject* value) {
    std::optional<RecordValue> converted = keyword_value(value);
    if (!converted) name_keyword_in_error(name);
    return converted;
  });
  if (!set) return nullptr;
  if (set->empty()) Py_RETURN_NONE;  // no keyword: nothing to check or store
  return none_or_null(put_table_keywords(handle_of(self), *set));
}

PyObject* table_removekeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(kRemovekeywordSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view name = bound->texts[0];
  // The store is marked dirty also when no keyword had that name.
  return none_or_null(edit_store(handle_of(self), [&](WritableTable& writable)
                                                      -> Result<void, WriteTableError> {
    writable.removekeyword(name);
    return {};
  }));
}

PyObject* table_putcolkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  std::optional<TextArgs<2>> bound = bind_texts<2>(kPutcolkeywordSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const auto [column, name] = bound->texts;
  return none_or_null(putcolkeyword(handle_of(self), column, name, bound->args.get(2)));
}

PyObject* table_putcolkeywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(kPutcolkeywordsSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view column = bound->texts[0];
  PyObject* dict = bound->args.dict(1);
  if (dict == nullptr) return nullptr;
  if (PyDict_GET_SIZE(dict) == 0) Py_RETURN_NONE;  // no keyword: nothing to check or store
  TableHandle& handle = handle_of(self);
  std::optional<std::uint64_t> col = column_of(handle, column);
  if (!col) return nullptr;
  std::optional<KeywordSet> set = keyword_set(dict, [column](std::string_view name, PyObject* value) {
    return column_keyword_value(column, name, value);
  });
  if (!set) return nullptr;
  return none_or_null(put_column_keywords(handle, *col, *set));
}

PyObject* table_removecolkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  std::optional<TextArgs<2>> bound = bind_texts<2>(kRemovecolkeywordSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const auto [column, name] = bound->texts;
  TableHandle& handle = handle_of(self);
  std::optional<std::uint64_t> col = column_of(handle, column);
  if (!col) return nullptr;
  return none_or_null(edit_store(handle, [&](WritableTable& writable) {
    return writable.removecolkeyword(*col, name);
  }));
}

}  // namespace qv::python::tables
