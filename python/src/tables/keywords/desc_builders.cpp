// The description builders of quorvel.tables and makedminfo.
//
// Divided into: argument conversions the builders share; the column
// description builders (makescacoldesc, makearrcoldesc, makecoldesc);
// maketabdesc; makedminfo; the method table.
//
// Every dict is built key by key in its documented order, since callers (and
// the table factory) read the keys in insertion order.  A failing call drops
// whatever it built: nothing half-made reaches the caller.
#include "tables/keywords/desc_builders.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/from_py.h"
#include "core/binding.h"
#include "core/errors.h"
#include "core/methods.h"
#include "core/numpy_api.h"
#include "tabledesc/tabledesc.h"
#include "util/format.h"

namespace qv::python::tables {

namespace {

// ---------------------------------------------------------------------------
// Argument conversions

// A dict argument (or None when `none_ok`) as a borrowed object; nullptr
// stands for None.
std::optional<PyObject*> to_dict(PyObject* obj, bool none_ok) {
  if (none_ok && obj == Py_None) return nullptr;
  if (PyDict_Check(obj)) return obj;
  PyErr_Format(PyExc_TypeError, none_ok ? "expected dict or None, got %s" : "expected dict, got %s",
               Py_TYPE(obj)->tp_name);
  return std::nullopt;
}

std::optional<PyObject*> to_dict_or_none(PyObject* obj) { return to_dict(obj, true); }
std::optional<PyObject*> to_dict_only(PyObject* obj) { return to_dict(obj, false); }

// ---------------------------------------------------------------------------
// Column description builders

// The arguments the scalar and the array builders share.
struct ColumnArgs {
  std::string_view name;
  PyObject* value = nullptr;  // borrowed from the call
  std::string_view dm_type;
  std::string_view dm_group;
  std::int64_t options = 0;
  std::int64_t maxlen = 0;
  std::string_view comment;
  std::string_view value_type;
  PyObject* keywords = nullptr;  // borrowed; nullptr: none given
};

// Where each shared parameter stands in a builder's signature.
struct ColumnParams {
  std::size_t dm_type, dm_group, options, maxlen, comment, value_type, keywords;
};

// A description integer the stored description cannot hold is refused
// here, naming the column, as the table factory and addcols refuse it.
bool check_desc_int(std::string_view column, std::string_view key, std::int64_t value) {
  Result<std::int32_t, TableDescError> fits = tabledesc::desc_int32(column, key, value);
  if (!fits) return value_error(fits.error().message()), false;
  return true;
}

bool bind_column_args(const Args& args, const ColumnParams& at, ColumnArgs& out) {
  std::optional<std::string_view> name = args.str(0);
  if (!name) return false;
  out.name = *name;
  out.value = args.get(1);
  return convert_arg(args, at.dm_type, to_str, out.dm_type) &&
         convert_arg(args, at.dm_group, to_str, out.dm_group) &&
         convert_arg(args, at.options, to_i64, out.options) &&
         convert_arg(args, at.maxlen, to_i64, out.maxlen) &&
         convert_arg(args, at.comment, to_str, out.comment) &&
         convert_arg(args, at.value_type, to_str, out.value_type) &&
         convert_arg(args, at.keywords, to_dict_or_none, out.keywords) &&
         check_desc_int(out.name, "option", out.options) && check_desc_int(out.name, "maxlen", out.maxlen);
}

// The "valueType" of a description: the given name verbatim when not empty
// (no case change, no check), else the name derived from the sample value.
PyObject* column_value_type(const ColumnArgs& column) {
  if (!column.value_type.empty()) return text_to_py(column.value_type);
  return value_type_name(column.value);
}

bool set_head(PyObject* desc, const ColumnArgs& column) {
  return set_new(desc, "valueType", column_value_type(column)) &&
         set_text(desc, "dataManagerType", column.dm_type) &&
         set_text(desc, "dataManagerGroup", column.dm_group);
}

// The keys every description ends with.  "keywords" is the caller's dict
// itself, so later changes to it show in the description.
bool set_tail(PyObject* desc, const ColumnArgs& column) {
  PyObject* keywords = column.keywords != nullptr ? Py_NewRef(column.keywords) : PyDict_New();
  return set_int(desc, "option", column.options) && set_int(desc, "maxlen", column.maxlen) &&
         set_text(desc, "comment", column.comment) && set_new(desc, "keywords", keywords);
}

// {"name": name, "desc": desc}; takes over the new reference `desc`.
PyObject* column_description(PyObject* name, PyObject* desc) {
  PyRef owned_name(name);
  PyRef owned_desc(desc);
  if (!owned_name || !owned_desc) return nullptr;
  PyRef out(PyDict_New());
  if (!out || PyDict_SetItemString(out.get(), "name", owned_name.get()) < 0 ||
      PyDict_SetItemString(out.get(), "desc", owned_desc.get()) < 0) {
    return nullptr;
  }
  return out.release();
}

PyObject* makescacoldesc_impl(const ColumnArgs& column) {
  PyRef desc(PyDict_New());
  if (!desc || !set_head(desc.get(), column) || !set_tail(desc.get(), column)) return nullptr;
  return column_description(text_to_py(column.name), desc.release());
}

PyObject* makearrcoldesc_impl(const ColumnArgs& column, std::int64_t ndim,
                              const std::vector<std::int64_t>& shape) {
  // ndim: the argument when positive, else the shape's axis count when there
  // is a shape, else the argument as it is (0 or negative).
  std::int64_t ndim_out = ndim;
  if (ndim <= 0 && !shape.empty()) ndim_out = static_cast<std::int64_t>(shape.size());
  PyRef shape_list(PyList_New(static_cast<Py_ssize_t>(shape.size())));
  if (!shape_list) return nullptr;
  for (std::size_t axis_idx = 0; axis_idx < shape.size(); ++axis_idx) {
    PyObject* length = PyLong_FromLongLong(shape[axis_idx]);
    if (length == nullptr) return nullptr;
    // PyList_SET_ITEM steals the reference to `length`.
    PyList_SET_ITEM(shape_list.get(), static_cast<Py_ssize_t>(axis_idx), length);
  }
  PyRef desc(PyDict_New());
  if (!desc || !set_head(desc.get(), column) || !set_int(desc.get(), "ndim", ndim_out) ||
      !set_new(desc.get(), "shape", shape_list.release()) ||
      !set_new(desc.get(), "_c_order", Py_NewRef(Py_True)) || !set_tail(desc.get(), column)) {
    return nullptr;
  }
  return column_description(text_to_py(column.name), desc.release());
}

constexpr Signature kScaColDescSig{"makescacoldesc",
    {"columnname", "value", "datamanagertype", "datamanagergroup", "options", "maxlen", "comment",
     "valuetype", "keywords"}, 2};
constexpr ColumnParams kScaColDescAt{2, 3, 4, 5, 6, 7, 8};

PyObject* makescacoldesc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kScaColDescSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  ColumnArgs column;
  if (!bind_column_args(*bound, kScaColDescAt, column)) return nullptr;
  return makescacoldesc_impl(column);
}

constexpr Signature kArrColDescSig{"makearrcoldesc",
    {"columnname", "value", "ndim", "shape", "datamanagertype", "datamanagergroup", "options",
     "maxlen", "comment", "valuetype", "keywords"}, 2};
constexpr ColumnParams kArrColDescAt{4, 5, 6, 7, 8, 9, 10};
constexpr std::size_t kArrNdim = 2;
constexpr std::size_t kArrShape = 3;

PyObject* makearrcoldesc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kArrColDescSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  ColumnArgs column;
  if (!bind_column_args(*bound, kArrColDescAt, column)) return nullptr;
  std::int64_t ndim = 0;
  std::vector<std::int64_t> shape;
  if (!convert_arg(*bound, kArrNdim, to_i64, ndim)) return nullptr;
  PyObject* shape_arg = bound->get(kArrShape);
  if (shape_arg != Py_None && !convert_arg(*bound, kArrShape, to_i64_list, shape)) return nullptr;
  if (!check_desc_int(column.name, "ndim", ndim)) return nullptr;
  for (const std::int64_t axis : shape) {
    Result<std::int64_t, TableDescError> fits = tabledesc::desc_axis(column.name, axis);
    if (!fits) return value_error(fits.error().message());
  }
  return makearrcoldesc_impl(column, ndim, shape);
}

constexpr Signature kColDescSig{"makecoldesc", {"columnname", "desc"}, 2};

PyObject* makecoldesc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(kColDescSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view name = bound->texts[0];
  // The description is stored as given: no check, no copy.
  return column_description(text_to_py(name), Py_NewRef(bound->args.get(1)));
}

// ---------------------------------------------------------------------------
// maketabdesc

// The column descriptions `descs` stands for, as a tuple: none for None, one
// for a dict, the items of a list or tuple (a snapshot, so a look-up that
// changes the caller's list cannot move the walk).
PyObject* column_descriptions(PyObject* descs) {
  if (descs == nullptr || descs == Py_None) return PyTuple_New(0);
  if (PyDict_Check(descs)) return PyTuple_Pack(1, descs);
  if (PyList_Check(descs) || PyTuple_Check(descs)) return PySequence_Tuple(descs);
  return type_error("maketabdesc expects a dict or a list of column descriptions");
}

PyObject* maketabdesc_impl(PyObject* descs) {
  PyRef columns(column_descriptions(descs));
  if (!columns) return nullptr;
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (Py_ssize_t col_idx = 0; col_idx < PyTuple_GET_SIZE(columns.get()); ++col_idx) {
    PyObject* column = PyTuple_GET_ITEM(columns.get(), col_idx);  // borrowed from the tuple
    PyRef name_obj(PyMapping_GetItemString(column, "name"));
    if (!name_obj) return nullptr;
    std::optional<std::string_view> name = to_str(name_obj.get());
    if (!name) return nullptr;
    PyRef key(text_to_py(*name));
    if (!key) return nullptr;
    const int seen = PyDict_Contains(out.get(), key.get());
    if (seen < 0) return nullptr;
    // Checked before "desc" is looked up: a repeated name is the error even
    // when its description is missing too.
    if (seen == 1) {
      return value_error(fmt::format("Column name {} multiply used in table description", *name));
    }
    PyRef desc(PyMapping_GetItemString(column, "desc"));
    if (!desc || PyDict_SetItem(out.get(), key.get(), desc.get()) < 0) return nullptr;
  }
  return out.release();
}

constexpr Signature kTabDescSig{"maketabdesc", {"descs"}, 0};

PyObject* maketabdesc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kTabDescSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  return maketabdesc_impl(bound->get(0));
}

}  // namespace

// ---------------------------------------------------------------------------
// makedminfo

namespace makedminfo {

constexpr std::string_view kDefaultManager = "StandardStMan";

/// One data-manager group while the columns are collected.
struct Group {
  std::string name;
  PyRef columns;                    // list of the column names, in description order
  std::optional<std::string> type;  // set by the group's first column
  PyRef spec;                       // empty until found in group_spec
};

namespace {

// The text of `key` in a column description when it is a non-empty str;
// the default data manager otherwise (missing, another kind, empty, or a str
// that is not valid UTF-8).
std::string manager_text(PyObject* desc, const char* key) {
  PyObject* value = PyDict_GetItemString(desc, key);  // borrowed; swallows look-up errors
  if (value != nullptr && PyUnicode_Check(value)) {
    std::optional<std::string_view> text = to_str(value);
    if (text && !text->empty()) return std::string(*text);
    if (!text) PyErr_Clear();
  }
  return std::string(kDefaultManager);
}

// Whether an entry of the table description is a column: a str key other
// than the three reserved ones, with a dict (or dict subclass) value.
bool is_column(PyObject* key, PyObject* value) {
  if (!PyUnicode_Check(key) || !PyDict_Check(value)) return false;
  for (const char* reserved : {"_keywords_", "_private_keywords_", "_define_hypercolumn_"}) {
    if (PyUnicode_CompareWithASCIIString(key, reserved) == 0) return false;
  }
  return true;
}

// The group's entry in `group_spec`, looked up until one is found; a miss or
// a failing look-up leaves it unset.
void find_spec(Group& group, PyObject* group_spec) {
  if (group.spec || group_spec == nullptr) return;
  PyRef name(text_to_py(group.name));
  PyObject* spec = name ? PyDict_GetItemWithError(group_spec, name.get()) : nullptr;  // borrowed
  if (spec == nullptr) {
    PyErr_Clear();
    return;
  }
  group.spec = PyRef::borrow(spec);
}

// Steps through the columns of `tabdesc` in its order and collects the
// groups in order of first appearance; nullopt with ValueError set when two
// columns of one group name different data-manager types.
std::optional<std::vector<Group>> collect_groups(PyObject* tabdesc, PyObject* group_spec) {
  // A snapshot of the items: a look-up below may run Python code that
  // changes the caller's dict.
  PyRef items(PyDict_Items(tabdesc));
  if (!items) return std::nullopt;
  std::vector<Group> groups;
  std::map<std::string, std::size_t, std::less<>> group_index;
  for (Py_ssize_t item_idx = 0; item_idx < PyList_GET_SIZE(items.get()); ++item_idx) {
    PyObject* item = PyList_GET_ITEM(items.get(), item_idx);  // borrowed (key, value) tuple
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* desc = PyTuple_GET_ITEM(item, 1);
    if (!is_column(key, desc)) continue;
    std::string group_name = manager_text(desc, "dataManagerGroup");
    std::string type = manager_text(desc, "dataManagerType");
    auto found = group_index.find(group_name);
    if (found == group_index.end()) {
      PyRef columns(PyList_New(0));
      if (!columns) return std::nullopt;
      found = group_index.emplace(group_name, groups.size()).first;
      groups.push_back(Group{group_name, std::move(columns), std::nullopt, PyRef()});
    }
    Group& group = groups[found->second];
    if (PyList_Append(group.columns.get(), key) < 0) return std::nullopt;
    if (!group.type) {
      group.type = type;
    } else if (*group.type != type) {
      value_error(fmt::format(
          "Mismatched dataManagerType '{}' for dataManagerGroup '{}' Previously, the type was '{}'",
          type, group.name, *group.type));
      return std::nullopt;
    }
    find_spec(group, group_spec);
  }
  return groups;
}

// The entry of one group: "COLUMNS", "TYPE", "NAME", "SPEC", "SEQNR".
PyObject* group_entry(Group& group, std::size_t seqnr) {
  PyRef entry(PyDict_New());
  PyRef spec = group.spec ? std::move(group.spec) : PyRef(PyDict_New());
  if (!entry || !spec || PyDict_SetItemString(entry.get(), "COLUMNS", group.columns.get()) < 0 ||
      !set_text(entry.get(), "TYPE", group.type.value_or(std::string(kDefaultManager))) ||
      !set_text(entry.get(), "NAME", group.name) ||
      PyDict_SetItemString(entry.get(), "SPEC", spec.get()) < 0 ||
      !set_int(entry.get(), "SEQNR", static_cast<std::int64_t>(seqnr))) {
    return nullptr;
  }
  return entry.release();
}

PyObject* impl(PyObject* tabdesc, PyObject* group_spec) {
  std::optional<std::vector<Group>> groups = collect_groups(tabdesc, group_spec);
  if (!groups) return nullptr;
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (std::size_t seqnr = 0; seqnr < groups->size(); ++seqnr) {
    const std::string key = fmt::format("*{}", seqnr + 1);
    if (!set_new(out.get(), key.c_str(), group_entry((*groups)[seqnr], seqnr))) return nullptr;
  }
  return out.release();
}

constexpr Signature kSig{"makedminfo", {"tabdesc", "group_spec"}, 1};

PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* tabdesc = nullptr;
  PyObject* group_spec = nullptr;
  if (!convert_arg(*bound, 0, to_dict_only, tabdesc) ||
      !convert_arg(*bound, 1, to_dict_or_none, group_spec)) {
    return nullptr;
  }
  return impl(tabdesc, group_spec);
}

}  // namespace

}  // namespace makedminfo

// ---------------------------------------------------------------------------
// value_type_name and the method table

namespace {

// The column type a NumPy scalar names: its own where a column type has its
// dtype; int8 a short, which holds every int8; a uint64 an int64, and an
// extended-precision float or complex a double or dcomplex, when the value
// lies within that type (the value rule refuses it otherwise, as a cell of
// the type would be refused).  Dtypes of no numbers (dates, bytes, void)
// name no column type.  nullptr with the exception set.
PyObject* numpy_scalar_type_name(PyObject* value) {
  PyArray_Descr* descr = PyArray_DescrFromScalar(value);  // a new reference
  if (descr == nullptr) return nullptr;
  const char kind = descr->kind;
  const auto size = static_cast<std::int64_t>(PyDataType_ELSIZE(descr));
  Py_DECREF(descr);
  // Whether the value is one of `type` by the value rule (the error raised
  // when not).
  const auto within = [value](DataType type) { return convert::pyobject_to_record(value, type).has_value(); };
  switch (kind) {
    case 'b': return text_to_py("boolean");
    case 'i':
      if (size <= 2) return text_to_py("short");
      return text_to_py(size == 4 ? "int" : "int64");
    case 'u':
      if (size == 1) return text_to_py("uchar");
      if (size == 2) return text_to_py("ushort");
      if (size == 4) return text_to_py("uint");
      return within(DataType::Int64) ? text_to_py("int64") : nullptr;
    case 'f':
      if (size <= 4) return text_to_py("float");
      if (size == 8) return text_to_py("double");
      return within(DataType::Double) ? text_to_py("double") : nullptr;
    case 'c':
      if (size <= 8) return text_to_py("complex");
      if (size == 16) return text_to_py("dcomplex");
      return within(DataType::DComplex) ? text_to_py("dcomplex") : nullptr;
    default:
      return PyErr_Format(PyExc_TypeError,
                          "Value type could not be derived for %R: no column type holds NumPy %R values", value,
                          reinterpret_cast<PyObject*>(Py_TYPE(value)));
  }
}

}  // namespace

PyObject* value_type_name(PyObject* value) {
  // Exactly bool first: bool is an int subclass, but a bool sample means a
  // boolean column.
  if (Py_IS_TYPE(value, &PyBool_Type)) return text_to_py("boolean");
  if (PyUnicode_Check(value)) return text_to_py("string");
  if (PyDict_Check(value)) return text_to_py("record");
  // NumPy scalars by their dtype (float64 and complex128 are Python float
  // and complex subclasses too, and name the same types).
  if (PyArray_IsScalar(value, Generic)) return numpy_scalar_type_name(value);
  if (PyLong_Check(value)) return text_to_py("int");
  if (PyFloat_Check(value)) return text_to_py("double");
  if (PyComplex_Check(value)) return text_to_py("dcomplex");
  return PyErr_Format(PyExc_TypeError, "Value type could not be derived for %R", value);
}

namespace {

PyMethodDef builder_defs[] = {
    method<&makescacoldesc>("makescacoldesc",
        "makescacoldesc(columnname, value, datamanagertype=\"\", datamanagergroup=\"\", "
        "options=0, maxlen=0, comment=\"\", valuetype=\"\", keywords=None)\n--\n\n"
        "Build the description dict of a scalar column."),
    method<&makearrcoldesc>("makearrcoldesc",
        "makearrcoldesc(columnname, value, ndim=0, shape=None, datamanagertype=\"\", "
        "datamanagergroup=\"\", options=0, maxlen=0, comment=\"\", valuetype=\"\", "
        "keywords=None)\n--\n\n"
        "Build the description dict of an array column."),
    method<&makecoldesc>("makecoldesc",
        "makecoldesc(columnname, desc)\n--\n\n"
        "Build a column description from another description dict."),
    method<&maketabdesc>("maketabdesc",
        "maketabdesc(descs=None)\n--\n\n"
        "Merge column descriptions into a table description dict; a repeated column "
        "name raises ValueError."),
    method<&makedminfo::call>("makedminfo",
        "makedminfo(tabdesc, group_spec=None)\n--\n\n"
        "Build a data-manager information dict from a table description by grouping the "
        "columns by \"dataManagerGroup\"."),
};

}  // namespace

std::span<PyMethodDef> description_builders() { return builder_defs; }

}  // namespace qv::python::tables
