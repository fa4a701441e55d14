// run_tests: fourteen end-to-end checks of the table layer, each on a small
// table of its own, made, written and flushed through a writable handle and
// read back through a read-only one.  Everything goes through quorvel.tables
// as a Python module (the factory `table`, `default_ms`, `taql` and the
// handle's methods, looked up by attribute), so the battery sees exactly
// what a user script sees.
//
// A check returns true (passed), false (its comparison did not hold) or
// nothing with a Python exception pending; the exception is reported and
// discarded, and the next check runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/binding.h"
#include "core/errors.h"
#include "selftest/common.h"
#include "selftest/selftest.h"
#include "util/format.h"

namespace qv::python::selftest {

namespace fs = std::filesystem;

namespace {

using Outcome = std::optional<bool>;  // empty: a Python exception is pending
// An Outcome has three states, so code tests it twice: `!outcome` asks whether an exception is
// pending, `*outcome` whether the comparison held. A plain false still counts as having a value.
constexpr Outcome kRaised = std::nullopt;

// The state of one run_tests call.  Dropping it removes every scratch
// directory it made, whatever became of the checks.
class Runner {
 public:
  Runner(PyRef numpy, PyRef tables) : numpy_(std::move(numpy)), tables_(std::move(tables)) {}
  // A copy would hold the same scratch list, and the first of the two to be destroyed would delete
  // directories the other still uses.
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner() {
    // The checks keep their handles in locals, which are gone by the time this runs.
    // remove_scratch ignores errors, so a directory that cannot be deleted is left behind
    // silently.
    for (const fs::path& dir : scratch_) remove_scratch(dir);
  }

  PyObject* numpy() const { return numpy_.get(); }
  PyObject* tables() const { return tables_.get(); }

  // A fresh scratch directory for the check's table, made now and private
  // to this call; it is recorded before anything is written into it.
  PyRef tmpdir(std::string_view name) {
    // The check's name goes last, after the process id and a clock value: "scalar" in process 4321
    // gives something like quorvel-selftest-4321-987654-scalar.
    std::optional<fs::path> dir = make_scratch("quorvel-selftest-", fmt::format("-{}", name));
    if (!dir) return {};
    // Recording comes before path_text, so the directory is still removed if the conversion to
    // text fails.
    scratch_.push_back(*dir);
    return path_text(*dir);
  }

  PyRef scalar_desc(const char* name, const char* value_type) const {
    // A column dict that could not be built arrives as an empty PyRef, and one_column_desc passes
    // the emptiness on, so callers need to test just the final result.
    return one_column_desc(name, scalar_column_dict(value_type));
  }

  // A fixed-shape array column of two axes, in NumPy cell order.
  PyRef array_desc(const char* name, const char* value_type, int rows, int cols) const {
    // These are the entries of scalar_column_dict plus ndim and shape. The shape is that of one
    // cell, without the row axis: rows 2 and cols 3 in a table of two rows make a column of shape
    // [2, 2, 3].
    PyRef column(PyDict_New());
    if (!column || !set_text(column.get(), "valueType", value_type) ||
        !set_int(column.get(), "option", 0) || !set_text(column.get(), "comment", "") ||
        !set_int(column.get(), "ndim", 2) ||
        !set_new(column.get(), "shape", Py_BuildValue("[ii]", rows, cols)) ||
        !set_new(column.get(), "keywords", PyDict_New())) {
      return {};
    }
    return one_column_desc(name, std::move(column));
  }

  // The factory is looked up on the module at each use.
  PyRef table(std::initializer_list<Arg> args, PyObject* kwargs = nullptr) const {
    PyRef factory(PyObject_GetAttrString(tables(), "table"));
    if (!factory) return {};
    // An argument that could not be made is a null Arg. `call` then returns empty without calling
    // the factory, and the error of the failed argument stays pending.
    return call(factory.get(), args, kwargs);
  }

  PyRef open(const PyRef& path) const {
    // The read-only flag goes by keyword because the second and third positional arguments of the
    // factory are the description and the row count.
    PyRef kwargs(Py_BuildValue("{sO}", "readonly", Py_True));
    if (!kwargs) return {};
    return table({path}, kwargs.get());
  }

  // The 2 is the row count. It has to match the two cells, r1 and r2, that varcol_roundtrip
  // writes.
  PyRef create(const PyRef& path, const PyRef& desc) const { return table({path, desc, 2}); }

  Outcome allclose(const PyRef& a, const PyRef& b) const {
    // NumPy's default tolerances apply, and the operands are broadcast, so a true result does not
    // prove equal shapes. Checks that care about shape or row count compare it separately, before
    // coming here.
    PyRef close = call_method(numpy(), "allclose", {a, b});
    if (!close) return kRaised;
    // PyObject_IsTrue gives 1, 0 or -1. The -1 means that an exception is pending and must not be
    // read as true.
    const int truth = PyObject_IsTrue(close.get());
    if (truth < 0) return kRaised;
    return truth == 1;
  }

  // numpy.<fn>(*args)
  PyRef np(const char* fn, std::initializer_list<Arg> args) const {
    return call_method(numpy(), fn, args);
  }

  // The conditional yields the chosen counter itself, not a copy, so exactly one of the two goes
  // up per call.
  void count(bool ok) { ++(ok ? passed_ : failed_); }
  std::uint64_t passed() const { return passed_; }
  std::uint64_t failed() const { return failed_; }

 private:
  PyRef numpy_;
  PyRef tables_;
  std::uint64_t passed_ = 0;
  std::uint64_t failed_ = 0;
  std::vector<fs::path> scratch_;  // every directory made, in the order made
};

// One check's table: its path and the writable handle.
struct Made {
  PyRef path;
  // The handle lives as long as the Made does, so it is normally still open while reopen opens the
  // same path. persistence closes it first.
  PyRef handle;
};

// Makes the table of a check: a new table of `nrow` rows at a fresh scratch
// path, through the factory with three positional arguments.
std::optional<Made> make_table(Runner& r, std::string_view scratch, const PyRef& desc, int nrow) {
  PyRef path = r.tmpdir(scratch);
  // Either one may be empty because its making failed. The error is already pending, so nothing is
  // set here.
  if (!path || !desc) return std::nullopt;
  PyRef handle = r.table({path, desc, nrow});
  if (!handle) return std::nullopt;
  return Made{std::move(path), std::move(handle)};
}

// Flushes the writable handle, then opens the table read-only.
PyRef reopen(const Runner& r, const Made& made) {
  // The flush has to come before the open, so that what was written is there for the second handle
  // to read. If it fails, the table is not reopened and the flush error is what gets reported.
  if (!call_method(made.handle.get(), "flush", {})) return {};
  return r.open(made.path);
}

// A list of Python floats.
PyRef floats(std::initializer_list<double> values) {
  // Starting empty and appending means that a list abandoned halfway has no null slots.
  // PyList_Append takes a reference of its own, so `item` can drop its reference on each turn.
  PyRef list(PyList_New(0));
  if (!list) return {};
  for (const double v : values) {
    PyRef item(PyFloat_FromDouble(v));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return list;
}

// Compares a Python sequence, converted element by element, with `expected`.
template <class T, class Convert>
Outcome list_equals(const PyRef& seq, Convert convert, const std::vector<T>& expected) {
  // Accepting an empty `seq` lets callers pass the result of a call straight in, without testing
  // it first.
  if (!seq) return kRaised;
  std::optional<std::vector<T>> got = convert(seq.get());
  if (!got) return kRaised;
  // Vector equality needs the same length, the same order and equal elements. For doubles there is
  // no tolerance, so expected values should be exactly representable, such as 2.0.
  return *got == expected;
}

// The column `name` of a handle through getcol.
PyRef getcol(const PyRef& handle, const char* name) {
  return call_method(handle.get(), "getcol", {name});
}

// numpy.arange(n).reshape(shape)
PyRef arange_reshaped(const Runner& r, int n, PyRef shape) {
  PyRef range = r.np("arange", {n});
  // `n` must equal the product of the shape, or reshape raises: 12 for [2, 2, 3], 64 for [2, 8,
  // 4]. The numbers run along the last axis first, so in the first case row 1 holds 6 to 11.
  if (!range || !shape) return {};
  return call_method(range.get(), "reshape", {shape});
}

Outcome scalar_roundtrip(Runner& r) {
  std::optional<Made> t = make_table(r, "scalar", r.scalar_desc("V", "double"), 3);
  if (!t) return kRaised;
  // putcol gets a plain Python list here, where scalar_int hands it a NumPy array, so both kinds
  // of input are exercised.
  PyRef data = floats({1.5, 2.0, 3.5});
  if (!data || !call_method(t->handle.get(), "putcol", {"V", data})) return kRaised;
  PyRef ro = reopen(r, *t);
  if (!ro) return kRaised;
  PyRef nrows = call_method(ro.get(), "nrows", {});
  if (!nrows) return kRaised;
  std::optional<std::uint64_t> count = to_u64(nrows.get());
  if (!count) return kRaised;
  PyRef col = getcol(ro, "V");
  if (!col) return kRaised;
  PyRef expected_list = floats({1.5, 2.0, 3.5});
  if (!expected_list) return kRaised;
  PyRef expected = r.np("array", {expected_list});
  if (!expected) return kRaised;
  // A wrong row count ends the check with a plain false. Left to allclose, lengths that do not
  // broadcast would raise and be reported as an exception.
  if (*count != 3) return false;
  return r.allclose(col, expected);
}

Outcome scalar_int(Runner& r) {
  std::optional<Made> t = make_table(r, "int", r.scalar_desc("V", "int"), 4);
  if (!t) return kRaised;
  // arange yields NumPy's default integer type, which may be wider than the column's, so putcol
  // may have to convert. The comparison at the end looks at values and not at the dtype.
  PyRef data = r.np("arange", {4});
  if (!data || !call_method(t->handle.get(), "putcol", {"V", data})) return kRaised;
  PyRef ro = reopen(r, *t);
  if (!ro) return kRaised;
  PyRef col = getcol(ro, "V");
  if (!col) return kRaised;
  PyRef expected = r.np("arange", {4});
  if (!expected) return kRaised;
  return r.allclose(col, expected);
}

Outcome string_roundtrip(Runner& r) {
  // The lengths are the point: one character, 35 characters and none. The empty text must come
  // back as an empty string in its place, since list_equals compares position by position.
  static const std::vector<std::string> kTexts = {"a", "a label far longer than eight chars", ""};
  std::optional<Made> t = make_table(r, "strings", r.scalar_desc("S", "string"), 3);
  if (!t) return kRaised;
  PyRef data(list_of(std::span<const std::string>(kTexts),
                     [](const std::string& text) { return text_to_py(text); }));
  if (!data || !call_method(t->handle.get(), "putcol", {"S", data})) return kRaised;
  PyRef ro = reopen(r, *t);
  if (!ro) return kRaised;
  return list_equals(getcol(ro, "S"), to_str_list, kTexts);
}

Outcome fixed_array(Runner& r) {
  std::optional<Made> t = make_table(r, "arr", r.array_desc("V", "double", 2, 3), 2);
  if (!t) return kRaised;
  // Two rows of 2 by 3 cells take 12 numbers, with the row axis first. The numbers all differ, so
  // cells with swapped axes or rows would not compare equal.
  PyRef data = arange_reshaped(r, 12, PyRef(Py_BuildValue("[iii]", 2, 2, 3)));
  if (!data || !call_method(t->handle.get(), "putcol", {"V", data})) return kRaised;
  PyRef ro = reopen(r, *t);
  if (!ro) return kRaised;
  PyRef col = getcol(ro, "V");
  if (!col) return kRaised;
  const Outcome shape_ok =
      list_equals(PyRef(PyObject_GetAttrString(col.get(), "shape")), to_i64_list,
                  std::vector<std::int64_t>{2, 2, 3});
  // `!shape_ok` means that an exception is pending. A shape that merely differs is handled below,
  // before allclose could broadcast it or raise.
  if (!shape_ok) return kRaised;
  PyRef expected = arange_reshaped(r, 12, PyRef(Py_BuildValue("[iii]", 2, 2, 3)));
  if (!expected) return kRaised;
  if (!*shape_ok) return false;
  return r.allclose(col, expected);
}

// numpy.arange(64).reshape([2, 8, 4]).astype(dtype)
PyRef complex_cube(const Runner& r, const char* dtype) {
  // The numbers 0 to 63 are exact in single precision and have no imaginary part, so the complex64
  // and complex128 cubes hold equal values.
  PyRef cube = arange_reshaped(r, 64, PyRef(Py_BuildValue("[iii]", 2, 8, 4)));
  if (!cube) return {};
  return call_method(cube.get(), "astype", {dtype});
}

Outcome dcomplex_coerce(Runner& r) {
  std::optional<Made> t = make_table(r, "c64", r.array_desc("DATA", "dcomplex", 8, 4), 2);
  if (!t) return kRaised;
  // The data goes in as complex64 although the column is dcomplex. The check wants the column back
  // as complex128 with the values unchanged.
  PyRef data = complex_cube(r, "complex64");
  if (!data || !call_method(t->handle.get(), "putcol", {"DATA", data})) return kRaised;
  PyRef ro = reopen(r, *t);
  if (!ro) return kRaised;
  PyRef col = getcol(ro, "DATA");
  if (!col) return kRaised;
  PyRef dtype(PyObject_GetAttrString(col.get(), "dtype"));
  if (!dtype) return kRaised;
  PyRef dtype_name(PyObject_Str(dtype.get()));
  if (!dtype_name) return kRaised;
  // `name` is a view and owns no characters, so dtype_name has to stay alive until the comparison
  // below.
  std::optional<std::string_view> name = to_str(dtype_name.get());
  if (!name) return kRaised;
  PyRef expected = complex_cube(r, "complex128");
  if (!expected) return kRaised;
  if (!name->starts_with("complex128")) return false;
  return r.allclose(col, expected);
}

// item.tolist(), converted to a list of floats, equals `expected` exactly.
Outcome float_cell_equals(PyObject* cells, const char* key, const std::vector<double>& expected) {
  // A missing key raises, so it is reported with the exception's message instead of as a false
  // comparison.
  PyRef cell(PyMapping_GetItemString(cells, key));
  if (!cell) return kRaised;
  return list_equals(call_method(cell.get(), "tolist", {}), to_f64_list, expected);
}

Outcome varcol_roundtrip(Runner& r) {
  PyRef path = r.tmpdir("varcol");
  if (!path) return kRaised;
  // The column has one axis and no shape entry, so each row may have a length of its own: three
  // values in the first row, two in the second.
  PyRef column(PyDict_New());
  if (!column || !set_text(column.get(), "valueType", "double") ||
      !set_int(column.get(), "option", 0) || !set_text(column.get(), "comment", "") ||
      !set_int(column.get(), "ndim", 1) || !set_new(column.get(), "keywords", PyDict_New())) {
    return kRaised;
  }
  PyRef desc = one_column_desc("V", std::move(column));
  if (!desc) return kRaised;
  PyRef handle = r.create(path, desc);
  if (!handle) return kRaised;
  // The table was made through `create`, so the pair is put together by hand to let reopen be used
  // as in the other checks.
  Made t{std::move(path), std::move(handle)};
  PyRef first = floats({1.0, 2.0, 3.0});
  PyRef second = floats({4.0, 5.0});
  if (!first || !second) return kRaised;
  PyRef r1 = r.np("array", {first});
  PyRef r2 = r.np("array", {second});
  if (!r1 || !r2) return kRaised;
  // putvarcol takes a dict with one entry per row, keyed "r1", "r2" and so on, counting from one.
  // The "O" format adds references, so the two arrays remain owned by their PyRefs as well.
  PyRef rows(Py_BuildValue("{sOsO}", "r1", r1.get(), "r2", r2.get()));
  if (!rows || !call_method(t.handle.get(), "putvarcol", {"V", rows})) return kRaised;
  PyRef ro = reopen(r, t);
  if (!ro) return kRaised;
  PyRef cells = call_method(ro.get(), "getvarcol", {"V"});
  if (!cells) return kRaised;
  const Outcome first_ok = float_cell_equals(cells.get(), "r1", {1.0, 2.0, 3.0});
  if (!first_ok) return kRaised;
  const Outcome second_ok = float_cell_equals(cells.get(), "r2", {4.0, 5.0});
  if (!second_ok) return kRaised;
  // Both cells are read before the results are combined, so an exception from the second is
  // reported even when the first merely differs.
  return *first_ok && *second_ok;
}

Outcome record_column(Runner& r) {
  std::optional<Made> t =
      make_table(r, "rec", one_column_desc("SOURCE_MODEL", scalar_column_dict("record")), 2);
  if (!t) return kRaised;
  // No cell is written. The check covers just making the table, flushing it, reopening it and
  // finding the column's name.
  PyRef ro = reopen(r, *t);
  if (!ro) return kRaised;
  return list_equals(call_method(ro.get(), "colnames", {}), to_str_list,
                     std::vector<std::string>{"SOURCE_MODEL"});
}

// The table of checks 8 and 9: TIME [3.0, 1.0, 2.0], flushed and reopened.
PyRef time_table(Runner& r, std::string_view scratch) {
  std::optional<Made> t = make_table(r, scratch, r.scalar_desc("TIME", "double"), 3);
  if (!t) return {};
  PyRef values = floats({3.0, 1.0, 2.0});
  if (!values) return {};
  PyRef data = r.np("array", {values});
  if (!data || !call_method(t->handle.get(), "putcol", {"TIME", data})) return {};
  // The writable handle is a local and is dropped on return, so the two query checks hold just the
  // read-only one.
  return reopen(r, *t);
}

Outcome taql_where(Runner& r) {
  PyRef ro = time_table(r, "taql");
  if (!ro) return kRaised;
  // $1 in the statement stands for the first entry of this list.
  PyRef handles(Py_BuildValue("[O]", ro.get()));
  if (!handles) return kRaised;
  PyRef result = call_method(r.tables(), "taql", {"SELECT * FROM $1 WHERE TIME > 1.5", handles});
  if (!result) return kRaised;
  // Of 3.0, 1.0 and 2.0 the condition drops 1.0. There is no ORDERBY, so the rest is expected in
  // stored order, 3.0 before 2.0.
  return list_equals(getcol(result, "TIME"), to_f64_list, std::vector<double>{3.0, 2.0});
}

Outcome query_sort(Runner& r) {
  PyRef ro = time_table(r, "qsort");
  if (!ro) return kRaised;
  // The condition holds for all three rows, so the order 1.0, 2.0, 3.0 expected below can come
  // only from the sort, which runs on a selection and not on the table itself.
  PyRef selected = call_method(ro.get(), "query", {"TIME > 0.0"});
  if (!selected) return kRaised;
  PyRef sorted = call_method(selected.get(), "sort", {"TIME"});
  if (!sorted) return kRaised;
  return list_equals(getcol(sorted, "TIME"), to_f64_list, std::vector<double>{1.0, 2.0, 3.0});
}

Outcome getkeyword_ms(Runner& r) {
  PyRef path = r.tmpdir("kw");
  if (!path) return kRaised;
  PyRef ms = call_method(r.tables(), "default_ms", {path});
  if (!ms) return kRaised;
  // There is no flush in between, so the check also relies on default_ms leaving a table at the
  // path that can be read at once.
  PyRef ro = r.open(path);
  if (!ro) return kRaised;
  PyRef version = call_method(ro.get(), "getkeyword", {"MS_VERSION"});
  if (!version) return kRaised;
  std::optional<double> value = to_f64(version.get());
  if (!value) return kRaised;
  return *value == 2.0;
}

Outcome default_ms_ok(Runner& r) {
  PyRef path = r.tmpdir("ms");
  if (!path) return kRaised;
  PyRef ms = call_method(r.tables(), "default_ms", {path});
  if (!ms) return kRaised;
  // The column names come from the handle default_ms returned, while the keyword below is read
  // through a second, read-only handle.
  PyRef names = call_method(ms.get(), "colnames", {});
  if (!names) return kRaised;
  std::optional<std::vector<std::string>> columns = to_str_list(names.get());
  if (!columns) return kRaised;
  PyRef ro = r.open(path);
  if (!ro) return kRaised;
  PyRef antenna = call_method(ro.get(), "getkeyword", {"ANTENNA"});
  if (!antenna) return kRaised;
  std::optional<std::string_view> text = to_str(antenna.get());
  if (!text) return kRaised;
  // Just the prefix is compared, because what follows it may depend on the scratch path. The
  // column test is a lower bound, so extra columns do not break the check.
  return columns->size() >= 20 && text->starts_with("Table: ");
}

Outcome multidim_strings(Runner& r) {
  static const std::vector<std::string> kTexts = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::optional<Made> t = make_table(r, "mstr", r.array_desc("S", "string", 2, 2), 2);
  if (!t) return kRaised;
  PyRef texts(list_of(std::span<const std::string>(kTexts),
                      [](const std::string& text) { return text_to_py(text); }));
  if (!texts) return kRaised;
  // String arrays travel as a dict of a shape and a flat list, not as a NumPy array. Two rows of 2
  // by 2 cells need 8 texts, and the shape includes the row axis.
  PyRef data(Py_BuildValue("{s[iii]sO}", "shape", 2, 2, 2, "array", texts.get()));
  if (!data || !call_method(t->handle.get(), "putcol", {"S", data})) return kRaised;
  PyRef ro = reopen(r, *t);
  if (!ro) return kRaised;
  PyRef col = getcol(ro, "S");
  if (!col) return kRaised;
  // getcol must answer in the same dict form. The shape and the flat list are compared separately,
  // so a right list under a wrong shape still fails.
  const Outcome shape_ok = list_equals(PyRef(PyMapping_GetItemString(col.get(), "shape")),
                                       to_i64_list, std::vector<std::int64_t>{2, 2, 2});
  if (!shape_ok) return kRaised;
  const Outcome array_ok =
      list_equals(PyRef(PyMapping_GetItemString(col.get(), "array")), to_str_list, kTexts);
  if (!array_ok) return kRaised;
  return *shape_ok && *array_ok;
}

// numpy.array(values) for a list of Python ints.
PyRef int_array(const Runner& r, std::initializer_list<int> values) {
  PyRef list(PyList_New(0));
  if (!list) return {};
  for (const int v : values) {
    PyRef item(PyLong_FromLong(v));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return r.np("array", {list});
}

// column.tolist(), converted to 64-bit ints, equals `expected`.
Outcome ints_equal(const PyRef& handle, const std::vector<std::int64_t>& expected) {
  // The column name is fixed, so this helper fits just those tables whose column is called "V".
  PyRef col = getcol(handle, "V");
  if (!col) return kRaised;
  return list_equals(call_method(col.get(), "tolist", {}), to_i64_list, expected);
}

Outcome int16_coerce(Runner& r) {
  std::optional<Made> t = make_table(r, "i16", r.scalar_desc("V", "int"), 3);
  if (!t) return kRaised;
  PyRef values = int_array(r, {1, 2, 3});
  if (!values) return kRaised;
  // Without the cast the array would have NumPy's default integer type, which scalar_int already
  // covers.
  PyRef data = call_method(values.get(), "astype", {"int16"});
  if (!data || !call_method(t->handle.get(), "putcol", {"V", data})) return kRaised;
  PyRef ro = reopen(r, *t);
  if (!ro) return kRaised;
  return ints_equal(ro, {1, 2, 3});
}

Outcome persistence(Runner& r) {
  std::optional<Made> t = make_table(r, "persist", r.scalar_desc("V", "int"), 0);
  if (!t) return kRaised;
  // The table starts with no rows, so the three rows must exist before putcol can fill them.
  if (!call_method(t->handle.get(), "addrows", {3})) return kRaised;
  PyRef data = int_array(r, {10, 20, 30});
  if (!data || !call_method(t->handle.get(), "putcol", {"V", data})) return kRaised;
  if (!call_method(t->handle.get(), "flush", {})) return kRaised;
  // The writable handle is closed before the table is opened again, so the reader cannot lean on
  // anything that handle still held. The other checks reopen while theirs is open.
  if (!call_method(t->handle.get(), "close", {})) return kRaised;
  PyRef ro = r.open(t->path);
  if (!ro) return kRaised;
  PyRef nrows = call_method(ro.get(), "nrows", {});
  if (!nrows) return kRaised;
  std::optional<std::uint64_t> count = to_u64(nrows.get());
  if (!count) return kRaised;
  const Outcome values_ok = ints_equal(ro, {10, 20, 30});
  if (!values_ok) return kRaised;
  return *count == 3 && *values_ok;
}

// The label is what the report prints. `run` is a plain function pointer, so a check keeps its
// state in the Runner it is given or in its own locals.
struct Check {
  const char* label;
  Outcome (*run)(Runner&);
};

// The array order is the order of running and printing. The comment at time_table counts positions
// here from one, so inserting a check before the query checks makes its numbers stale.
constexpr Check kChecks[] = {
    {"scalar double round-trip", scalar_roundtrip},
    {"scalar int round-trip", scalar_int},
    {"string round-trip (long + empty)", string_roundtrip},
    {"fixed-shape array round-trip", fixed_array},
    {"dcomplex coercion (complex64 -> complex128)", dcomplex_coerce},
    {"variable array putvarcol/getvarcol", varcol_roundtrip},
    {"record column create + reopen", record_column},
    {"taql SELECT WHERE", taql_where},
    {"table.query() then sort()", query_sort},
    {"getkeyword(MS_VERSION) == 2.0", getkeyword_ms},
    {"default_ms subtables + TpTable keyword", default_ms_ok},
    {"multidim string array write/read", multidim_strings},
    {"int16 -> int32 coercion", int16_coerce},
    {"addrows + flush persistence", persistence},
};

// Runs one check and prints its line; false only when the report itself
// could not be made (an exception is then pending).
bool run_check(Runner& r, const Check& check) {
  const Outcome outcome = check.run(r);
  // A false comparison and a raised exception both count as failed. Counting comes before
  // printing, so the tally does not depend on the report.
  r.count(outcome && *outcome);
  if (outcome && *outcome) {
    write_stdout(fmt::format("ok   {}\n", check.label));
    return true;
  }
  if (outcome) {
    write_stdout(fmt::format("FAIL {}: check returned false\n", check.label));
    return true;
  }
  // The exception is still pending at this point, so it has to be turned into text before other
  // Python calls are made.
  PyRef text(pending_error_text());
  if (!text) return false;
  // A lone surrogate in the message is written escaped rather than lost.
  PyRef bytes(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
  if (!bytes) return false;
  // The message is a view into `bytes`, which must outlive the write below. The explicit size
  // keeps a message with an embedded null character whole.
  const std::string_view message(PyBytes_AS_STRING(bytes.get()),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  write_stdout(fmt::format("FAIL {}: {}\n", check.label, message));
  return true;
}

}  // namespace

PyObject* run_tests(PyObject*, PyObject*) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  PyRef tables(PyImport_ImportModule("quorvel.tables"));
  if (!tables) return nullptr;
  // Declared outside the block so that the number outlives the Runner, whose destructor removes
  // the scratch directories at the closing brace, before the result object is made.
  std::uint64_t failed = 0;
  {
    Runner runner(std::move(numpy), std::move(tables));
    for (const Check& check : kChecks) {
      // Failed checks do not end the loop; only a report that could not be made does. The Runner
      // is destroyed on this path too, so the directories go even when the run is cut short.
      if (!run_check(runner, check)) return nullptr;
    }
    write_stdout(
        fmt::format("quorvel self-test: {} passed, {} failed\n", runner.passed(), runner.failed()));
    failed = runner.failed();
  }
  // Failed checks raise nothing, so the caller has to look at the number: 0 means that every check
  // passed.
  return PyLong_FromUnsignedLongLong(failed);
}

}  // namespace qv::python::selftest
