// The imaging columns of a MeasurementSet's main table: MODEL_DATA and
// CORRECTED_DATA, shaped like DATA, and IMAGING_WEIGHT, one weight per
// channel, with MODEL_DATA's keyword CHANNEL_SELECTION computed from the
// SPECTRAL_WINDOW subtable.  They are added and removed through addcols and
// removecols (columns/editing.cpp), so every writable handle of the MeasurementSet
// sees them at once, and each call ends with a flush of the handle.
//
// Divided into: the channel selection; the table methods; the module
// functions addImagingColumns and removeImagingColumns.
#include "tables/dirops/imaging.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert/to_py.h"
#include "core/binding.h"
#include "core/errors.h"
#include "core/methods.h"
#include "datafile/dirs.h"
#include "tables/columns/column_read.h"
#include "tables/columns/editing.h"
#include "tables/handle.h"
#include "tables/keywords/keywords.h"
#include "tables/lockoptions.h"
#include "util/format.h"

namespace qv::python::tables {

namespace {

// Adds, removes and describes the imaging columns by editing Python description dicts and handing
// them to the column editing functions. Adding reads DATA's description, reuses it for the two
// data columns, builds a separate one for the weights, then stores the channel selection as a
// keyword and flushes; the keyword has to come after the column that carries it. The table methods
// work on the caller's handle, while the module functions first open a writable handle by name and
// then run the same code. The order of this array is the order in which removed names are
// reported.
constexpr std::array<std::string_view, 3> kImagingColumns = {"MODEL_DATA", "CORRECTED_DATA",
                                                             "IMAGING_WEIGHT"};

// A linear, case-sensitive search, which is enough for the handful of lookups made per call.
bool has_column(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

PyObject* str_list(const std::vector<std::string>& names) {
  return list_of(std::span<const std::string>(names),
                 [](const std::string& name) { return text_to_py(name); });
}

// ---------------------------------------------------------------------------
// CHANNEL_SELECTION

// One pair [0, channels] per spectral window, as an int32 array of shape
// (windows, 2).
PyObject* pairs_array(const std::vector<std::int32_t>& channels) {
  // Laid out row by row: channel counts {64, 128} become 0, 64, 0, 128, which the shape (2, 2)
  // reads as [[0, 64], [0, 128]].
  std::vector<std::int32_t> flat;
  flat.reserve(channels.size() * 2);
  for (std::int32_t count : channels) {
    flat.push_back(0);
    flat.push_back(count);
  }
  const std::array<std::uint64_t, 2> shape = {channels.size(), 2};
  return convert::reshape_from(std::move(flat), shape);
}

}  // namespace

// Opens the subtable read-only through a temporary handle, finds NUM_CHAN by name and reads the
// whole column. Missing data gives the single pair [0, 0], whereas a subtable that exists but
// fails to open or read raises.
PyObject* channel_selection_rows(TableHandle& handle) {
  const std::string subtable = (handle.dir_of() / "SPECTRAL_WINDOW").string();
  // A single count of 0, which pairs_array turns into [[0, 0]], so the result has at least one
  // row.
  const std::vector<std::int32_t> no_window = {0};
  // Tested before opening so that an absent subtable takes the fallback instead of raising the
  // open error.
  if (!datafile::path_status(subtable + "/table.dat")) return pairs_array(no_window);
  std::optional<LockOptions> options = parse_lockoptions(nullptr);
  if (!options) return nullptr;
  // Starts out as an error only to have a value before the unlocked block assigns the real
  // outcome.
  Result<HandleParts, WriteTableError> opened = WriteTableError();
  {
    ReleaseGil unlocked;
    opened = open_or_create(subtable, std::nullopt, 0, /*writable=*/false, *options);
  }
  if (!opened) return err(opened.error());
  TableHandle windows(std::move(*opened));
  const TableDesc desc = windows.desc();
  // Holds the column's position, since read_col addresses columns by index; it stays empty when
  // there is no such column, which keeps that case apart from index 0.
  std::optional<std::uint64_t> num_chan;
  for (std::uint64_t col_idx = 0; col_idx < desc.columns.size(); ++col_idx) {
    if (desc.columns[col_idx].name == "NUM_CHAN") {
      num_chan = col_idx;
      break;
    }
  }
  if (!num_chan) return pairs_array(no_window);
  ReadResult<std::vector<RecordValue>> cells = read_col(windows, *num_chan, 0, windows.row_count());
  if (!cells) return cells.error().raise();
  std::vector<std::int32_t> channels;
  channels.reserve(cells->size());
  for (const RecordValue& cell : *cells) {
    // Each cell yields exactly one count, whatever its type, so row i of the result stays paired
    // with spectral window i.
    if (const auto* v = cell.get_if<std::int32_t>()) {
      channels.push_back(*v);
    } else if (const auto* wide = cell.get_if<std::int64_t>()) {
      // Going through uint32 makes the truncation explicit: 4294967360, which is 2^32 + 64,
      // becomes 64.
      channels.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*wide)));  // low 32 bits
    } else {
      // A cell of another type gets 0 channels instead of being skipped, which would shift the
      // rows after it.
      channels.push_back(0);
    }
  }
  if (channels.empty()) return pairs_array(no_window);
  return pairs_array(channels);
}

namespace {

// ---------------------------------------------------------------------------
// Adding and removing

// The first entry of DATA's "shape" (row-major, so the channel axis) when it
// is a non-negative integer; none otherwise.
std::optional<std::int64_t> channel_count(PyObject* data_desc) {
  PyObject* shape = PyDict_GetItemString(data_desc, "shape");  // borrowed; errors count as none
  // The size test guards the access to element 0 below: an empty shape list has no channel axis.
  if (shape == nullptr || !PyList_Check(shape) || PyList_GET_SIZE(shape) == 0) return std::nullopt;
  std::optional<std::vector<std::int64_t>> lengths = to_i64_list(shape);
  if (!lengths) {
    // The failed conversion leaves an exception set, but here it only means that no count is
    // known; left pending, it would disturb the Python calls that follow.
    PyErr_Clear();
    return std::nullopt;
  }
  // For a shape of [64, 4] the result is 64. A negative entry gives 0, which imaging_weight_desc
  // treats like a missing count.
  return (*lengths)[0] < 0 ? 0 : (*lengths)[0];
}

// The description dict of IMAGING_WEIGHT: one float per channel.  Without a
// usable channel count (DATA without a fixed shape) the weights get a
// variable shape: a fixed shape [0] could never hold a weight.
PyRef imaging_weight_desc(std::optional<std::int64_t> channels) {
  // Returns an empty PyRef with the exception set when a step fails. The entries are set in one &&
  // chain, so nothing more is called once an exception is pending, and the half-filled dict is
  // released on return.
  PyRef desc(PyDict_New());
  if (!desc) return PyRef();
  // The shape entry is written only when this holds: 64 channels give shape [64], while 0 or no
  // count leaves the entry out.
  const bool fixed = channels.has_value() && *channels > 0;
  const bool ok =
      set_text(desc.get(), "valueType", "float") &&
      set_text(desc.get(), "dataManagerType", "TiledShapeStMan") &&
      set_text(desc.get(), "dataManagerGroup", "imagingweight") &&
      set_int(desc.get(), "option", fixed ? 4 : 0) && set_int(desc.get(), "maxlen", 0) &&
      set_text(desc.get(), "comment", "") && set_int(desc.get(), "ndim", 1) &&
      (!fixed || set_new(desc.get(), "shape", Py_BuildValue("[L]", static_cast<long long>(*channels)))) &&
      set_new(desc.get(), "_c_order", Py_NewRef(Py_True)) && set_new(desc.get(), "keywords", PyDict_New());
  if (!ok) return PyRef();
  return desc;
}

// addcols with the one-column maketabdesc dict {name: desc}.
bool add_column(TableHandle& handle, std::string_view name, PyObject* desc) {
  PyRef tabledesc(PyDict_New());
  // set_new is given a reference of its own through Py_NewRef, so the caller keeps its own and can
  // go on using desc. The temporary std::string supplies the terminated text that a string_view
  // does not guarantee.
  if (!tabledesc || !set_new(tabledesc.get(), std::string(name).c_str(), Py_NewRef(desc))) return false;
  return addcols(handle, tabledesc.get(), nullptr);
}

}  // namespace

PyObject* add_imaging_columns(TableHandle& handle) {
  // A snapshot taken before any edit. It stays good for the tests below because each column is
  // tested once, before its own addition.
  const std::vector<std::string> names = colnames(handle);
  if (!has_column(names, "DATA")) return value_error("Column DATA does not exist");
  // This one dict is edited in place and serves both data columns in turn, and its shape is read
  // again for the weights.
  PyRef data_desc(getcoldesc(handle, "DATA"));
  if (!data_desc) return nullptr;
  PyObject* data_type = PyDict_GetItemString(data_desc.get(), "dataManagerType");  // borrowed
  // Decides whether DATA's manager type is kept: a type beginning with "Tiled" stays as it is,
  // while another type, or one that is missing or not a string, is replaced by TiledShapeStMan.
  bool tiled = false;
  if (data_type != nullptr && PyUnicode_Check(data_type)) {
    std::optional<std::string_view> text = to_str(data_type);
    if (!text) return nullptr;
    tiled = text->size() >= 5 && text->starts_with("Tiled");
  }
  std::vector<std::string> added;
  struct Copy {
    std::string_view name, group, comment;
  };
  for (const Copy& copy : {Copy{"MODEL_DATA", "model_data", "The model data column"},
                           Copy{"CORRECTED_DATA", "corrected_data", "The corrected data column"}}) {
    // A column that already exists is left untouched, so a repeated call adds only what is
    // missing.
    if (has_column(names, copy.name)) continue;
    // DATA's own keywords (units, measure information) do not go with the copy.
    if (PyDict_DelItemString(data_desc.get(), "keywords") < 0) PyErr_Clear();
    // Overwrites everything that differs between the two copies, so nothing set for MODEL_DATA
    // leaks into CORRECTED_DATA. The rest of the description, the shape included, stays as DATA
    // has it.
    if (!set_text(data_desc.get(), "name", copy.name) ||
        !set_text(data_desc.get(), "comment", copy.comment) ||
        !set_text(data_desc.get(), "dataManagerGroup", copy.group) ||
        (!tiled && !set_text(data_desc.get(), "dataManagerType", "TiledShapeStMan"))) {
      return nullptr;
    }
    if (!add_column(handle, copy.name, data_desc.get())) return nullptr;
    added.emplace_back(copy.name);
  }
  if (!has_column(names, "IMAGING_WEIGHT")) {
    // The loop above never changes the shape entry, so this is still DATA's own channel count.
    PyRef weight = imaging_weight_desc(channel_count(data_desc.get()));
    if (!weight || !add_column(handle, "IMAGING_WEIGHT", weight.get())) return nullptr;
    added.emplace_back("IMAGING_WEIGHT");
  }
  // MODEL_DATA is the first column tried, so if this call added it, it is at the front. An
  // existing MODEL_DATA keeps the keyword it has.
  if (!added.empty() && added.front() == "MODEL_DATA") {
    PyRef selection(channel_selection_rows(handle));
    if (!selection || !putcolkeyword(handle, "MODEL_DATA", "CHANNEL_SELECTION", selection.get())) {
      return nullptr;
    }
  }
  // Runs even when no column was added, unlike the removal, which returns early.
  if (!handle.flush()) return nullptr;
  return str_list(added);
}

// Narrows the fixed list down to the columns the table has before calling removecols, so missing
// ones are no error and a second call returns an empty list.
PyObject* remove_imaging_columns(TableHandle& handle) {
  const std::vector<std::string> names = colnames(handle);
  std::vector<std::string> present;
  for (std::string_view name : kImagingColumns) {
    if (has_column(names, name)) present.emplace_back(name);
  }
  if (present.empty()) return PyList_New(0);  // nothing locked, tested or flushed
  PyRef list(str_list(present));
  // The same list serves as the argument of removecols and as the result. It is handed to the
  // caller only after the flush has succeeded; on failure PyRef releases it.
  if (!list || !removecols(handle, list.get()) || !handle.flush()) return nullptr;
  return list.release();
}

PyObject* table_add_imaging_columns_impl(PyObject* self, PyObject*) {
  return add_imaging_columns(handle_of(self));
}

PyObject* table_remove_imaging_columns_impl(PyObject* self, PyObject*) {
  return remove_imaging_columns(handle_of(self));
}

PyObject* table_channel_selection_rows(PyObject* self, PyObject*) {
  return channel_selection_rows(handle_of(self));
}

}  // namespace qv::python::tables

namespace qv::python::tables {

namespace {

// A writable handle of the MeasurementSet named by `msname`, opened as the
// table factory opens one with default lock options.
std::unique_ptr<TableHandle> open_writable(PyObject* msname) {
  // The path is converted while the lock is held; open_or_create then runs without it and sees
  // only C++ values.
  std::optional<std::string> name = path_string(msname);
  if (!name) return nullptr;
  std::optional<LockOptions> options = parse_lockoptions(nullptr);
  if (!options) return nullptr;
  Result<HandleParts, WriteTableError> opened = WriteTableError();
  {
    ReleaseGil unlocked;
    opened = open_or_create(*name, std::nullopt, 0, /*writable=*/true, *options);
  }
  // err() sets the exception and its own return value is dropped; the null pointer is what tells
  // the caller.
  if (!opened) return err(opened.error()), nullptr;
  return std::make_unique<TableHandle>(std::move(*opened));
}

constexpr Signature kAddSig{"addImagingColumns", {"msname", "ack"}, 1};
constexpr Signature kRemoveSig{"removeImagingColumns", {"msname"}, 1};

// The handle is local and is destroyed on return, after add_imaging_columns has flushed it.
PyObject* add_imaging_columns_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  std::optional<Args> bound = bind(kAddSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  bool ack = true;
  if (!convert_arg(*bound, 1, to_bool, ack)) return nullptr;
  std::unique_ptr<TableHandle> handle = open_writable(bound->get(0));
  if (!handle) return nullptr;
  PyRef added(add_imaging_columns(*handle));
  // One exit for two cases: on failure added is empty and release() gives null with the exception
  // still set; without ack it hands over the finished list.
  if (!added || !ack) return added.release();
  PyRef print(PyImport_ImportModule("builtins"));
  if (!print) return nullptr;
  // The variable first holds the builtins module and from here on its print function. The
  // attribute is fetched before reset() lets go of the module. Printing through Python means a
  // redirected sys.stdout is honoured.
  print.reset(PyObject_GetAttrString(print.get(), "print"));
  if (!print) return nullptr;
  for (Py_ssize_t name_idx = 0; name_idx < PyList_GET_SIZE(added.get()); ++name_idx) {
    PyRef line(PyUnicode_FromFormat("added column %U", PyList_GET_ITEM(added.get(), name_idx)));
    if (!line) return nullptr;
    // By now the columns are added and flushed, so an exception from print loses the returned list
    // but does not undo the edit.
    PyRef printed(PyObject_CallOneArg(print.get(), line.get()));
    if (!printed) return nullptr;
  }
  return added.release();
}

// Opens the table writable even when there turns out to be nothing to remove, so a path that
// cannot be opened that way raises instead of returning an empty list.
PyObject* remove_imaging_columns_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  std::optional<Args> bound = bind(kRemoveSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::unique_ptr<TableHandle> handle = open_writable(bound->get(0));
  if (!handle) return nullptr;
  return remove_imaging_columns(*handle);
}

PyMethodDef imaging_defs[] = {
    method<&add_imaging_columns_fn>("addImagingColumns",
        "addImagingColumns(msname, ack=True)\n--\n\n"
        "Add the imaging columns MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT to the "
        "MeasurementSet msname where they are missing, through its shared writable store, so "
        "that every table handle of it sees them at once; return the names added (with ack, "
        "each is also printed as \"added column <name>\")."),
    method<&remove_imaging_columns_fn>("removeImagingColumns",
        "removeImagingColumns(msname)\n--\n\n"
        "Remove those of MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT that the "
        "MeasurementSet msname has; return the names removed."),
};

}  // namespace

std::span<PyMethodDef> imaging_functions() { return imaging_defs; }

}  // namespace qv::python::tables
