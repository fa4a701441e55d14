// The Python class `table`: a handle on one table directory.  Instances are
// made only by the functions that open, create or query tables; the class
// itself cannot be called.
//
// Here: the factory `table`, the methods that only read the handle's own
// fields, `len`, the type, and its method table: every method of the class
// in one table, each row naming the method, its function and its docstring.
#include "tables/handle.h"

#include <string_view>

#include "core/binding.h"
#include "core/errors.h"
#include "core/methods.h"
#include "tables/columns/column_read.h"
#include "tables/columns/column_write.h"
#include "tables/columns/editing.h"
#include "tables/columns/raw_fill.h"
#include "tables/columns/slice_write.h"
#include "tables/dirops/ascii.h"
#include "tables/dirops/dirops.h"
#include "tables/dirops/imaging.h"
#include "tables/keywords/dminfo.h"
#include "tables/keywords/keywords.h"
#include "tables/lockoptions.h"
#include "tables/taql/taql.h"

namespace qv::python::tables {

namespace {

// Gives Python a class whose instances each own one TableHandle, plus the factory that opens or
// creates a table. The factory turns its arguments into C++ values, opens the table with the GIL
// released and passes the new handle to wrap, which puts it into an instance of the type
// table_class builds on first use. A method call then reaches its function through ForkChecked,
// which asks the handle for permission before the function runs, and handle_of finds the handle
// again. table_dealloc ends the path by giving the handle to drop_handle.
struct TableObject {
  // Has to stay the first member: wrap, handle_of and table_dealloc cast between PyObject* and
  // TableObject*, which works because the object header lies at the start.
  PyObject_HEAD
  TableHandle* handle;  // owned; never null once made by wrap()
};

// Takes the full unsigned 64-bit range, so a row count above the signed maximum still reaches
// Python as a positive int. The result is a new reference, or null with an exception set.
PyObject* new_uint(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

// A method of a handle that the process inherited through a fork refuses
// before it takes any of the handle's mutexes, which a thread of the parent
// may have held at the fork; and a method that uses the table opens a
// closed handle again first (TableHandle::ready_for_call).  Every row of the
// method table below goes through it (this `method` hides the binding's for
// the rows of this file; `keeps_closed` for the methods that only tell
// something of the handle, flush it or let go of it).
template <auto Fn, bool Opens, class F = decltype(Fn)>
struct ForkChecked;
// Matches functions that take self plus further arguments and return PyObject*, with Args deduced
// from the type of Fn, so one wrapper serves methods of different calling conventions. The primary
// template is declared without a body, so a function with another return type does not compile
// here; that is why table_len makes its check itself.
template <auto Fn, bool Opens, class... Args>
struct ForkChecked<Fn, Opens, PyObject* (*)(PyObject*, Args...)> {
  // Has exactly the parameter and return types of Fn, so the binding can take the wrapper's
  // address wherever it would take the function's own.
  static PyObject* call(PyObject* self, Args... args) {
    // Comes before the check without harm, since handle_of just follows the pointer stored in the
    // instance and takes no mutex.
    TableHandle& handle = handle_of(self);
    // Opens is a template constant, so each instantiation makes one of the two checks. A refusal
    // is passed on as null, which CPython takes to mean that an exception is set, so both checks
    // must set one before they return false.
    if (!(Opens ? handle.ready_for_call() : handle.usable_in_this_process())) return nullptr;
    return Fn(self, args...);
  }
};

// The choice for a new row whose function works on the table's contents. The doc text starts with
// a signature line, then "--" and an empty line; CPython splits that head off as
// __text_signature__, which inspect.signature reads, so a new row should keep the form.
template <auto Fn>
PyMethodDef method(const char* name, const char* doc) {
  // The python:: qualification is needed: the bare name would find this template, which hides the
  // binding's, and not the one that builds the PyMethodDef.
  return python::method<&ForkChecked<Fn, true>::call>(name, doc);
}

// The choice for a new row that must work on a closed handle as it is. Were close in a `method`
// row, closing a handle that is already closed would first open it again.
template <auto Fn>
PyMethodDef keeps_closed(const char* name, const char* doc) {
  return python::method<&ForkChecked<Fn, false>::call>(name, doc);
}

// ---------------------------------------------------------------------------
// Methods

PyObject* table_name(PyObject* self, PyObject*) { return text_to_py(handle_of(self).name()); }

// Answers from the handle itself and, unlike table_nrows, makes no auto_tick call first, so it has
// no failure path of its own before the result is built.
PyObject* table_iswritable(PyObject* self, PyObject*) {
  return PyBool_FromLong(handle_of(self).writable() ? 1 : 0);
}

// ForkChecked has already made the handle ready when this runs, so just the tick is left to do. It
// has to precede row_count, so that the count is read in the state the tick leaves behind; a
// failed tick ends the call with no count.
PyObject* table_nrows(PyObject* self, PyObject*) {
  TableHandle& handle = handle_of(self);
  if (!handle.auto_tick()) return nullptr;
  return new_uint(handle.row_count());
}

// Serves len(t). As a length slot it reports failure by -1 with an exception set, not by null. It
// repeats the steps a call of nrows goes through, in the same order: ready_for_call, auto_tick,
// row_count.
Py_ssize_t table_len(PyObject* self) {
  TableHandle& handle = handle_of(self);
  // Stands in for ForkChecked, which this slot does not pass through, and must stay the first use
  // of the handle: auto_tick and row_count may be called once it has succeeded.
  if (!handle.ready_for_call()) return -1;
  if (!handle.auto_tick()) return -1;
  const std::uint64_t rows = handle.row_count();
  // Without this test a larger count would turn negative in the cast below, and CPython would take
  // it for an error or an invalid length. Where Py_ssize_t has 32 bits the limit is 2147483647, so
  // a table of 3000000000 rows raises OverflowError here while nrows still returns the number.
  if (rows > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "the row count does not fit a Python length");
    return -1;
  }
  return static_cast<Py_ssize_t>(rows);
}

// Runs when the last reference to the instance goes, and makes no fork check, so drop_handle also
// gets handles that a child process inherited.
void table_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<TableObject*>(self);
  // The field is emptied before drop_handle starts, so the instance no longer points at a handle
  // that is being let go. It must also precede free_instance, since the field lies in the memory
  // of the instance.
  drop_handle(std::exchange(obj->handle, nullptr));
  free_instance(self);
}

// The methods in the order of the class's method table.
PyMethodDef table_methods[] = {
    keeps_closed<&table_name>("name",
        "name($self)\n--\n\nThe table's name: its absolute directory (parent::sub for a subtable)."),
    keeps_closed<&table_iswritable>("iswritable",
        "iswritable($self)\n--\n\nWhether the handle was opened for writing."),
    method<&table_nrows>("nrows", "nrows($self)\n--\n\nThe number of rows."),
    method<&table_colnames>("colnames",
        "colnames($self)\n--\n\nThe column names in description order."),
    method<&table_colnames>("colnames2",
        "colnames2($self)\n--\n\nThe column names in description order (the same as colnames)."),
    method<&table_getcoldesc>("getcoldesc",
        "getcoldesc($self, column)\n--\n\nThe description of one column as a dict."),
    method<&table_select_run>("select_run",
        "select_run($self, sql)\n--\n\nRun a full SELECT statement with this table as $1; return its result "
        "table.  The result is a scratch copy, as that of query: writes to it never reach this table."),
    method<&table_query>("query",
        "query($self, query, _options=None)\n--\n\nThe rows for which the TaQL condition holds, as a new table."
        "  The result is a scratch copy: a new table in a directory under the temporary "
        "directory, removed with its last handle or at exit.  Writes to it (putcol, putcell, "
        "addrows, a TaQL UPDATE) change the copy only and never reach this table; to change "
        "the rows of this table, run the statement on it: "
        "t.taql(\"UPDATE $1 SET FLAG_ROW=True WHERE ANTENNA1 == 0\")."),
    method<&table_select>("select",
        "select($self, query, _sort=False, _only_unnamed=False)\n--\n\n"
        "The rows for which the TaQL condition holds, as a new table (as query): a scratch copy, "
        "whose writes never reach this table."),
    method<&table_sort>("sort",
        "sort($self, column, _addtoprefix=False)\n--\n\n"
        "The rows ordered by a TaQL sort list (columns, each optionally DESC), as a new table.  The result is "
        "a scratch copy, as that of query: writes to it never reach this table."),
    method<&table_getkeyword>("getkeyword",
        "getkeyword($self, name)\n--\n\nOne table keyword, or None when there is none of that name."),
    method<&table_getkeywords>("getkeywords",
        "getkeywords($self)\n--\n\nAll table keywords as a dict."),
    method<&table_getcolkeywords>("getcolkeywords",
        "getcolkeywords($self, column)\n--\n\nAll keywords of a column as a dict."),
    method<&table_getdminfo>("getdminfo",
        "getdminfo($self)\n--\n\nThe data-manager information as a dict keyed \"*1\", \"*2\", ..."),
    method<&table_addcols>("addcols",
        "addcols($self, coldesc, dminfo=None)\n--\n\n"
        "Add columns described by a maketabdesc dict, a make*desc dict or a getcoldesc dict with a "
        "\"name\" entry; dminfo (one data-manager record, or a dict of them) sets their data "
        "managers.  Existing rows read the new columns' default values."),
    method<&table_add_imaging_columns_impl>("add_imaging_columns_impl",
        "add_imaging_columns_impl($self)\n--\n\n"
        "Add the MeasurementSet imaging columns MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT where "
        "they are missing, flush, and return the names added."),
    method<&table_remove_imaging_columns_impl>("remove_imaging_columns_impl",
        "remove_imaging_columns_impl($self)\n--\n\n"
        "Remove the imaging columns present, flush, and return the names removed."),
    method<&table_channel_selection_rows>("channel_selection_rows",
        "channel_selection_rows($self)\n--\n\n"
        "The pairs [0, number of channels], one per row of the SPECTRAL_WINDOW subtable, as an int32 "
        "array of shape (windows, 2); [[0, 0]] without that subtable or its NUM_CHAN column."),
    method<&table_removecols>("removecols",
        "removecols($self, columns)\n--\n\nRemove the named columns (a str or a sequence of str)."),
    method<&table_removecol>("removecol", "removecol($self, column)\n--\n\nRemove one column."),
    method<&table_addrows>("addrows",
        "addrows($self, n)\n--\n\nAppend n rows; their cells read as the columns' default values."),
    method<&table_removerows>("removerows",
        "removerows($self, rownrs)\n--\n\n"
        "Remove the given rows (any iterable of row numbers; repeats count once); the remaining "
        "rows close up in their order."),
    method<&table_lock>("lock",
        "lock($self, write=True, nattempts=0)\n--\n\n"
        "Take the read or write lock of the table (nattempts 0: wait without limit)."),
    keeps_closed<&table_unlock>("unlock",
        "unlock($self)\n--\n\nWrite buffered changes and release the lock."),
    keeps_closed<&table_haslock>("haslock",
        "haslock($self, write=True)\n--\n\nWhether the write (or read) lock is held."),
    keeps_closed<&table_lockoptions>("lockoptions",
        "lockoptions($self)\n--\n\nThe handle's lock options as a dict."),
    keeps_closed<&table_ismultiused>("ismultiused",
        "ismultiused($self)\n--\n\nWhether another process has the table open."),
    keeps_closed<&table_flush>("flush", "flush($self)\n--\n\nWrite buffered changes to disk."),
    keeps_closed<&table_close>("close",
        "close($self)\n--\n\nWrite buffered changes and release a read lock; the handle stays usable."),
    method<&table_setmaxcachesize>("setmaxcachesize",
        "setmaxcachesize($self, _col, _size)\n--\n\nAccepted for compatibility; does nothing."),
    method<&table_getcol>("getcol",
        "getcol($self, column, startrow=0, nrow=-1, _rowincr=1)\n--\n\n"
        "`getcol(column, startrow=0, nrow=-1)` -> numpy array / list / dict."),
    method<&table_taql>("taql",
        "taql($self, query)\n--\n\nRun one TaQL statement with this table as $1; return its result table.  "
        "UPDATE, DELETE and INSERT change this table; a SELECT result is a scratch copy, as that of query, "
        "whose writes never reach this table."),
    method<&table_getsubtables>("getsubtables",
        "getsubtables($self)\n--\n\nThe directories of the subtables the table's keywords refer to."),
    method<&table_copy>("copy",
        "copy($self, new_table_name, deep=False, valuecopy=False, dminfo=None, _endian=\"aipsrc\", "
        "_memorytable=False, _copynorows=False)\n--\n\n"
        "Copy the table directory, changes this process has not flushed yet included (they are "
        "flushed first), but for those under a write lock kept across flushes (lock(), the "
        "permanent modes), which are neither written nor copied; with deep, also the subtables "
        "its keywords refer to, those named by absolute path (a query result's) copied into the "
        "copy, which names them there.  The copy keeps the table's data managers: a dminfo other than "
        "None or an empty dict is refused."),
    method<&table_toascii>("toascii",
        "toascii($self, filename, columnnames=None)\n--\n\n"
        "Write the table, or the given columns in the given order, to filename as ASCII table "
        "text in the tablefromascii format: a line of names, a line of type letters, one line "
        "per row.  Only what tablefromascii reads back as the same values is written: a text "
        "that is empty or holds white space, an integer outside Int's range and a Bool, "
        "Complex, array or record column refuse the call, naming column and row, before "
        "anything is written.  The file is replaced as a whole."),
    method<&table_getcolnp>("getcolnp",
        "getcolnp($self, column, buf, startrow=0, nrow=-1)\n--\n\n"
        "`getcolnp(column, buf, startrow=0, nrow=-1)`: fills the NumPy array buf in place with the "
        "column's cells."),
    method<&table_getcolslice>("getcolslice",
        "getcolslice($self, column, blc, trc, inc=None, startrow=0, nrow=-1, rowincr=1)\n--\n\n"
        "`getcolslice(column, blc, trc, inc=[], startrow=0, nrow=-1, rowincr=1)` -> the slice "
        "blc..trc (inclusive, strides inc) of every cell of the rows.\n"
        "The legacy form `getcolslice(column, blc, trc, startrow, nrow)` is accepted too: a "
        "positional `inc` that is an integer is the start row.\n"
        "blc and trc give, per axis of the cell as getcell returns it, the first and the last "
        "position (inclusive).  -1 is the only entry below 0: a -1 anywhere in blc or trc reads "
        "whole cells (the other entries, and inc where given, are then not used).  Otherwise every entry "
        "must lie inside the cell, 0 <= blc <= trc < length; a slice that does not is refused "
        "with RuntimeError naming the column, the row and the axis."),
    method<&table_getcolslicenp>("getcolslicenp",
        "getcolslicenp($self, column, buf, blc, trc, inc=None, startrow=0, nrow=-1, rowincr=1)\n--\n\n"
        "`getcolslicenp(column, buf, blc, trc, inc=[], startrow=0, nrow=-1, rowincr=1)`: fills the "
        "NumPy array buf in place with the slice blc..trc of every cell of the rows.\n"
        "blc and trc give, per axis of the cell as getcell returns it, the first and the last "
        "position (inclusive).  -1 is the only entry below 0: a -1 anywhere in blc or trc reads "
        "whole cells (the other entries, and inc where given, are then not used).  Otherwise every entry "
        "must lie inside the cell, 0 <= blc <= trc < length; a slice that does not is refused "
        "with RuntimeError naming the column, the row and the axis."),
    method<&table_getcell>("getcell",
        "getcell($self, column, row)\n--\n\n"
        "`getcell(column, row)` -> numpy array (or scalar/list)."),
    method<&table_getcellslice>("getcellslice",
        "getcellslice($self, column, row, blc, trc)\n--\n\n"
        "`getcellslice(column, row, blc, trc)` -> the slice blc..trc of one cell.\n"
        "blc and trc give, per axis of the cell as getcell returns it, the first and the last "
        "position (inclusive).  -1 is the only entry below 0: a -1 anywhere in blc or trc reads "
        "whole cells (the other entries, and inc where given, are then not used).  Otherwise every entry "
        "must lie inside the cell, 0 <= blc <= trc < length; a slice that does not is refused "
        "with RuntimeError naming the column, the row and the axis."),
    method<&table_getvarcol>("getvarcol",
        "getvarcol($self, column, startrow=0, nrow=-1)\n--\n\n"
        "`getvarcol(column, startrow=0, nrow=-1)` -> {\"rN\": array} dict."),
    method<&table_store_col_len>("store_col_len",
        "store_col_len($self, col_idx)\n--\n\n"
        "Number of rows the shared writable store holds for `col_idx` (0 on a\n"
        "read-only handle).  Used to tell a full-column `putcol` (which can be\n"
        "written without reading the old values) from a partial one."),
    method<&table_putcell>("putcell",
        "putcell($self, column, row, value)\n--\n\n`putcell(column, row, value)`."),
    method<&table_putcol>("putcol",
        "putcol($self, column, value, startrow=0, nrow=0)\n--\n\n"
        "`putcol(column, value, startrow=0, nrow=0)` \u2014 ndarray or list."),
    method<&table_putcolnp>("putcolnp",
        "putcolnp($self, column, value, startrow=0, nrow=0)\n--\n\n"
        "`putcolnp` \u2014 same as putcol (buffer is a numpy array)."),
    method<&table_putvarcol>("putvarcol",
        "putvarcol($self, column, rows, startrow=0, nrow=-1)\n--\n\n"
        "`putvarcol(column, dict_of_rows, startrow=0, nrow=-1)`."),
    method<&table_putcolslice>("putcolslice",
        "putcolslice($self, column, value, blc, trc, startrow=0, nrow=0)\n--\n\n"
        "`putcolslice(column, value, blc, trc, startrow, nrow)`.\n"
        "blc and trc give, per axis of the cell as getcell returns it, the first and the last "
        "position (inclusive) of the slice each row's part of value is written to.  -1 is the "
        "only entry below 0: in blc it is the axis's start, in trc the slice runs from blc as "
        "far as the value reaches.  blc of only 0 and -1 with trc of only -1 (or both empty) "
        "means whole cells: the value is written as putcol writes it, so its cells must be "
        "whole cells.  Otherwise the value's cells must have the slice's shape and the slice "
        "must lie inside each cell; any other entry below 0 or a slice past the cell is refused "
        "with ValueError naming the column, the row and the axis, before anything is written."),
    method<&table_putkeyword>("putkeyword",
        "putkeyword($self, name, value)\n--\n\nSet a table keyword."),
    method<&table_putkeywords>("putkeywords",
        "putkeywords($self, dict)\n--\n\nSet several table keywords from a dict."),
    method<&table_removekeyword>("removekeyword",
        "removekeyword($self, name)\n--\n\nRemove a table keyword (no error when there is none)."),
    method<&table_putcolkeyword>("putcolkeyword",
        "putcolkeyword($self, column, name, value)\n--\n\nSet a keyword of a column."),
    method<&table_putcolkeywords>("putcolkeywords",
        "putcolkeywords($self, column, dict)\n--\n\nSet several keywords of a column from a dict."),
    method<&table_removecolkeyword>("removecolkeyword",
        "removecolkeyword($self, column, name)\n--\n\nRemove a keyword of a column."),
    keeps_closed<&table_enter>("__enter__", "__enter__($self)\n--\n\nReturn the handle."),
    keeps_closed<&table_exit>("__exit__",
        "__exit__($self, _ty, _value, _tb)\n--\n\nWrite buffered changes; exceptions propagate."),
    method<&table_getdesc>("_getdesc",
        "_getdesc($self, actual=True)\n--\n\nThe whole table description as a dict."),
    {nullptr, nullptr, 0, nullptr},
};

// Calls through these slots bypass the method table, so both have to see to the readiness check
// themselves: table_len inside its body, table_getitem by the same ForkChecked wrapper the
// `method` rows use. With a length slot and no nb_bool slot, Python also uses the length as truth
// value: `if t:` is false for a table of 0 rows and can raise whatever len(t) raises.
PyType_Slot table_slots[] = {
    doc_slot("Handle on one table directory: a read snapshot, or the directory's shared "
             "writable store."),
    slot(Py_tp_methods, table_methods),
    slot(Py_tp_dealloc, table_dealloc),
    slot(Py_mp_length, guarded<&table_len>),
    slot(Py_mp_subscript, guarded<&ForkChecked<&table_getitem, true>::call>),
    {0, nullptr},
};

// Made as "builtins.table", so that the type gets a __module__ (a heap type
// without one draws a DeprecationWarning), then renamed to plain "table" for
// its messages and repr: the class is reached only as the type of a handle.
PyType_Spec table_spec = type_spec<TableObject>(
    "builtins.table", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, table_slots);

// ---------------------------------------------------------------------------
// The factory

constexpr Signature kFactorySig{"table",
                                {"name", "tabledesc", "nrow", "_dminfo", "readonly", "_ack",
                                 "lockoptions"},
                                1,
                                /*extra_positional=*/true,
                                /*extra_keywords=*/true};
// Indexes into the names of kFactorySig, so the two lists must keep the same order: kReadonly is 4
// because "readonly" is the fifth name. A name inserted in one list alone would make the factory
// read its neighbour's argument.
enum FactoryArg : std::size_t { kName, kTabledesc, kNrow, kDminfo, kReadonly, kAck, kLockoptions };

// The description the creation uses, read as addcols reads its columns;
// none when the argument is absent or None.  False with the error set on
// failure.
bool desc_of(PyObject* tabledesc, std::optional<TableDesc>& out) {
  // Success with `out` left as the caller passed it, which is empty in the factory. The return
  // value, not `out`, therefore tells a failure from an absent description.
  if (tabledesc == nullptr || tabledesc == Py_None) return true;
  // Accepts dict and its subclasses; another kind of mapping is refused with the type error rather
  // than converted.
  if (!PyDict_Check(tabledesc)) {
    type_error("tabledesc must be a dict");
    return false;
  }
  // From here on an empty optional means that the conversion failed, unlike the absent case above,
  // so the result follows from whether `out` holds a value.
  out = desc_from_dict(tabledesc);
  return out.has_value();
}

// Works in three stages whose order matters: the Python arguments become C++ values while the GIL
// is held, the table is opened without it, and the error or the new instance is made once it is
// held again. Each conversion returns at its first failure, so bad arguments are refused before
// open_or_create touches a table.
PyObject* factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kFactorySig, args, nargs, kwnames);
  if (!bound) return nullptr;
  // These starting values agree with the defaults in the docstring of factory_method and have to
  // change together with it. As readonly starts false, a plain table(name) asks for a writable
  // handle.
  std::int64_t nrow = 0;
  bool readonly = false;
  bool ack = true;
  // The chain stops at the first conversion that fails, so no later conversion runs while an
  // exception is already set.
  if (!convert_arg(*bound, kNrow, to_i64, nrow) ||
      !convert_arg(*bound, kReadonly, to_bool, readonly) ||
      !convert_arg(*bound, kAck, to_bool, ack)) {
    return nullptr;
  }
  std::optional<std::string> name = path_string(bound->get(kName));
  if (!name) return nullptr;
  constexpr std::string_view kPrefix = "Table: ";
  // Removes the prefix once, at the start and with its exact case and blank: "Table: /data/a"
  // becomes "/data/a", while "Table:/data/a" stays as it is.
  if (name->starts_with(kPrefix)) name->erase(0, kPrefix.size());
  std::optional<TableDesc> desc;
  if (!desc_of(bound->get(kTabledesc), desc)) return nullptr;
  std::optional<LockOptions> options = parse_lockoptions(bound->get(kLockoptions));
  if (!options) return nullptr;
  // A negative nrow counts as 0. Cast directly, -1 would ask for 18446744073709551615 rows.
  const auto rows = static_cast<std::uint64_t>(nrow < 0 ? 0 : nrow);

  // Declared outside the block because the result is needed after the GIL is back. It starts as an
  // error value that the assignment inside the block replaces.
  Result<HandleParts, WriteTableError> opened = WriteTableError();
  {
    // Lets other Python threads run while the table is opened. Until the closing brace no Python
    // object may be touched and no exception set; the call below uses just the C++ values prepared
    // above.
    ReleaseGil unlocked;
    // Takes the inverse of Python's flag: readonly=False is passed as true. The description is
    // moved in, so `desc` must not be read afterwards.
    opened = open_or_create(*name, std::move(desc), rows, !readonly, *options);
  }
  // The error is carried out of the block as a plain value and turned into a Python exception
  // here, since that needs the GIL.
  if (!opened) return err(opened.error());
  // Ownership passes to wrap together with the unique_ptr; if no instance can be made, the handle
  // is destroyed there and the factory returns null.
  return wrap(std::make_unique<TableHandle>(std::move(*opened)));
}

// Needs static storage: a Python function object keeps a pointer to its PyMethodDef, not a copy.
// The trailing *_args and **_kwargs in the signature line show the extra arguments that
// kFactorySig lets through.
PyMethodDef factory_method = python::method<&factory>(
    "table",
    "table(name, tabledesc=None, nrow=0, _dminfo=None, readonly=False, _ack=True, "
    "lockoptions=None, *_args, **_kwargs)\n--\n\n"
    "Open a table (read-only, or through its shared writable store), or create one from a "
    "description dict with nrow rows.");

// Has the shape of a Python function without arguments, so that atexit can call it; both
// parameters go unused because the stores are reached through flush_all_stores and not through an
// object.
PyObject* flush_at_exit(PyObject*, PyObject*) {
  {
    ReleaseGil unlocked;  // a flush may wait for another process's lock
    flush_all_stores();
  }
  // Stands after the inner block on purpose: handing out None may change its reference count,
  // which needs the GIL that the end of the block took back.
  Py_RETURN_NONE;
}

// Static for the same reason as factory_method: atexit holds the function made from it until the
// interpreter ends.
PyMethodDef exit_flush_method = python::method<&flush_at_exit>(
    "_flush_stores",
    "_flush_stores()\n--\n\nWrite the buffered changes of every shared store (at exit).");

}  // namespace

// Makes the function object and registers it, without adding it to the module's names. Each call
// registers one more hook, so it should run once per module. False means that an exception is set.
bool register_exit_flush(PyObject* module) {
  PyRef hook = new_function(&exit_flush_method, module);
  if (!hook) return false;
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  // atexit takes its own reference to the hook, so it outlives the local PyRef.
  PyRef registered(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  // atexit.register returns the function it was given; that reference is dropped here, and its
  // presence alone tells success from an exception.
  return static_cast<bool>(registered);
}

// Builds the type on the first call and returns the same one afterwards, as a borrowed reference
// the caller must not release. The caller needs to hold the GIL. After a failure the static is
// still null, so the next call tries again.
PyObject* table_class() {
  static PyObject* type = nullptr;  // kept for the process once made
  if (type != nullptr) return type;
  PyRef made(PyType_FromSpec(&table_spec));
  if (!made) return nullptr;
  PyRef name(PyUnicode_FromString("table"));
  // The renaming comes before the type is stored, so a failure here drops the new type through its
  // PyRef and no caller gets to see one that still has the wrong name.
  if (!name || PyObject_SetAttrString(made.get(), "__name__", name.get()) < 0) return nullptr;
  // Hands the one owned reference over to the static, which never gives it back; that is what
  // makes the borrowed results valid for the rest of the process.
  type = made.release();
  return type;
}

// Points at a single entry with no null row after it, so it must not be walked like table_methods;
// add_tables_submodule passes it on as a span of length 1.
PyMethodDef* factory_def() { return &factory_method; }

// Takes ownership in every case: on the early returns the unique_ptr destroys the handle, on
// success the instance has it. `handle` must not be null, because handle_of dereferences the field
// without a test.
PyObject* wrap(std::unique_ptr<TableHandle> handle) {
  PyObject* type = table_class();
  if (type == nullptr) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // Allocates through the type directly, because a type that disallows instantiation has no tp_new
  // to call. The 0 says that the instance has no variable-sized part.
  PyObject* self = tp->tp_alloc(tp, 0);
  if (self == nullptr) return nullptr;
  // The handle is released only now that the allocation has succeeded; from here on table_dealloc
  // is responsible for it.
  reinterpret_cast<TableObject*>(self)->handle = handle.release();
  return self;
}

// Checks neither the type of `self` nor the pointer, so the caller must know that it has an
// instance of this class. Methods get that from CPython, which checks self before the call;
// describe_table tests the type first because it may be given other objects. The reference is good
// as long as the instance lives.
TableHandle& handle_of(PyObject* self) { return *reinterpret_cast<TableObject*>(self)->handle; }

}  // namespace qv::python::tables
