// Column reads of the Python class `table`: getcol, getcolslice, getcell,
// getcellslice, getvarcol and item access, over the cell readers that the
// rest of the binding shares.
//
// A read-only handle reads its snapshot.  A writable handle reads the
// engine's merged view of its directory's shared store (table/merged_view.h:
// written cells over the stored ones, defaults past them), so every writable
// handle of a directory sees the others' puts before any flush.  The binding
// only turns the view's values into Python objects.
//
// The readers (col_index aside) touch no Python object and may run with the
// interpreter lock released; their failures are plain data (ColumnReadError)
// raised by the caller once it holds the lock again.  Locks are taken in the
// handle's order: its data source first, then the shared store.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flushgate/flushgate.h"
#include "table/merged_view.h"
#include "tables/handle.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::python::tables {

/// The columns of a writable handle's store that a read call reads (by
/// name, or every column): ReadCall takes them as a view
/// (table::StoreView) and lets the store go for the rest of the call.
struct CallColumns {
  std::optional<std::string_view> name;
  bool all = false;
};

/// One read call's hold of a handle for the whole call, so that the call
/// reads one state of the table: the row count it checks its rows against
/// and every cell it reads come from before a flush of this process or
/// after it, never across it, and no removerows or flush of the handle's
/// store runs between them.  A read-only handle's call holds its snapshot
/// and the reading side of the directory's flush gate (a snapshot that a
/// flush of this process outdated meanwhile is replaced, for the call, by
/// the table as that flush left it); a writable handle's call holds its
/// store's mutex, then the gate's reading side (a clean store that a
/// statement's flush outdated is reloaded first), or, once it has taken the
/// view of what it reads, the gate's reading side alone.  Waits let the
/// interpreter lock go.  A call inside another call of the same handle on
/// the same thread holds nothing more.
class ReadCall {
 public:
  ReadCall() = default;
  ReadCall(const ReadCall&) = delete;
  ReadCall& operator=(const ReadCall&) = delete;
  ~ReadCall();

  /// Runs the refresh check (when `tick`), then takes the hold.  With
  /// `columns` (a column read, which reads a snapshot as the store's view
  /// would), a writable handle's call whose store's view is its snapshot
  /// (nothing buffered) reads that snapshot as a read-only handle's does
  /// and lets the store's mutex go at once, so that a long read keeps no
  /// other call of the table waiting.  Otherwise, with `reads` naming what
  /// it reads, the call takes a view of those columns (their buffered cells
  /// shared, not copied) and lets the store go too: a change made meanwhile
  /// leaves the view as it was.  Only while stored rows removed since the
  /// last flush are read through the writer's map does the call keep the
  /// store.  Interpreter lock held; false with the exception set.
  bool begin(TableHandle& handle, bool tick = true, bool columns = false, const CallColumns& reads = {});

 private:
  std::unique_lock<std::mutex> store_;
  std::optional<qv::table::StoreView> view_;
  flushgate::Gate::Span between_;
  PinnedSource pin_;
  bool pinned_ = false;
};

/// The failure of a column read, carried as data until the interpreter lock
/// is held.
struct ColumnReadError {
  enum class Kind : std::uint8_t {
    NoSuchColumn,     // KeyError "no such column: {text}"
    RowOutOfRange,    // ValueError "row {row} is out of range (table has {nrow} rows)"
    RangeOutOfRange,  // ValueError "row range {row}..{end} is outside the table ({nrow} rows)"
    Engine,           // RuntimeError with the engine's text
    SliceMisfit,      // RuntimeError "row {row}: {text}", text: the engine's slice error and the axis
  };

  Kind kind = Kind::Engine;
  std::string text;       // NoSuchColumn: the name as given; Engine: the engine's text
  std::string column;     // the row errors: the column read, when a column reader names it
  std::uint64_t row = 0;  // the row, or a range's start
  std::uint64_t end = 0;  // a range's end (exclusive)
  std::uint64_t nrow = 0;

  static ColumnReadError no_such_column(std::string_view name);
  static ColumnReadError row_out_of_range(std::uint64_t row, std::uint64_t nrow);
  static ColumnReadError engine(std::string text);

  std::string message() const;
  /// Sets the Python exception of the kind (KeyError, ValueError or
  /// RuntimeError) with message(); returns nullptr.  Interpreter lock held.
  PyObject* raise() const;
  /// The engine's failure of a slice read at `row`: a slice that does not
  /// fit the cell is a SliceMisfit naming the axis it leaves, any other an
  /// Engine error.
  static ColumnReadError slice_read(const TableReadError& e, std::uint64_t row);
  /// raise() for a reader of the one column `name`: a row error says
  /// "column {name}: " first, as the writers' row refusals do.
  PyObject* raise_for(std::string_view name) const;
};

template <class T>
using ReadResult = Result<T, ColumnReadError>;

/// The ValueError "row range {start}..{end} is outside the table ({nrow}
/// rows)" as data.
ColumnReadError range_out_of_range(std::uint64_t start, std::uint64_t end, std::uint64_t nrow);

// Row arithmetic and the merged view of a shared store are the engine's
// (table/merged_view.h); the binding converts their values.
using qv::table::disk_col_index;
using qv::table::range_end;

/// A normalised row range: `count` rows from `start`, `step` apart.
struct RowRange {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  std::uint64_t step = 1;

  bool operator==(const RowRange&) const = default;
};

/// The step between the rows of a read (rowincr); ValueError "rowincr must
/// be at least 1, got {}" below 1.  Interpreter lock held; empty with the
/// exception set.
std::optional<std::uint64_t> row_step(std::int64_t rowincr);

/// The row range of every column read against `nrow` rows: a negative
/// startrow counts from the end (table::row_from_end), one before the first
/// row raising ValueError "row {} is out of range (table has {} rows)"; a
/// negative count takes every step-th row up to the end (0 past it);
/// anything else is used as given.  A column reader names its column, which
/// the refusal then names first.  Empty with the exception set.
std::optional<RowRange> read_range(std::int64_t startrow, std::int64_t count, std::uint64_t nrow,
                                   std::uint64_t step = 1, std::string_view column = {});

/// A row as table::row_from_end makes it; a negative one before the first
/// row raises `exception` with "row {} is out of range (table has {} rows)",
/// prefixed "column {}: " when a column is named.  Empty with the
/// exception set.
std::optional<std::uint64_t> row_or_raise(std::int64_t given, std::uint64_t nrow, PyObject* exception,
                                          std::string_view column = {});

/// The index of the column named exactly `name` in the handle's current
/// description; NoSuchColumn otherwise.
ReadResult<std::uint64_t> col_index(TableHandle& handle, std::string_view name);

/// The index of the column named exactly `column` in the handle's current
/// description; empty with KeyError "no such column: {}" raised.
std::optional<std::uint64_t> column_of(TableHandle& handle, std::string_view column);

/// One cell: merged view (writable) or snapshot (read-only).  RowOutOfRange
/// for a row at or past the row count.
ReadResult<RecordValue> read_cell(TableHandle& handle, std::uint64_t col, std::uint64_t row);

/// The cells of the `count` rows start, start + step, ... in row order.  A
/// writable handle refuses a range whose last row lies past its row count
/// (RangeOutOfRange); a read-only handle leaves the range to the engine.
ReadResult<std::vector<RecordValue>> read_col(TableHandle& handle, std::uint64_t col, std::uint64_t start,
                                              std::uint64_t count, std::uint64_t step = 1);

/// read_col with every cell cut by slice_cell; a negative entry in blc or
/// trc means whole cells (inc is then ignored).
ReadResult<std::vector<RecordValue>> read_colslice(TableHandle& handle, std::uint64_t col,
                                                   const std::vector<std::int64_t>& blc,
                                                   const std::vector<std::int64_t>& trc,
                                                   const std::vector<std::int64_t>& inc,
                                                   std::uint64_t start, std::uint64_t count,
                                                   std::uint64_t step = 1);

/// getcolslicenp's cut of every cell: blc..trc by inc, as getcolslice's.
struct CellCut {
  const std::vector<std::int64_t>& blc;
  const std::vector<std::int64_t>& trc;
  const std::vector<std::int64_t>& inc;
};

/// getcolnp's and getcolslicenp's fast path on a writable handle: `buffer`
/// filled raw from the store's snapshot (each cell cut by `cut` when
/// given), then the store's written cells laid over it (cut the same way),
/// when every row of `range` lies on disk and the column, its written
/// cells, the cut and the buffer allow a raw fill.  None: take the general
/// path (nothing written); nullptr: an exception is set.
std::optional<PyObject*> fill_overlay(TableHandle& handle, std::uint64_t col, const RowRange& range,
                                      PyObject* buffer, std::optional<CellCut> cut = std::nullopt);

/// An Array cell cut to blc..trc (inclusive) with strides inc (missing or
/// below 2: 1), per axis in C order; other cells, and empty blc and trc,
/// unchanged.  When the slice does not fit, the engine's slice error told
/// with `row` and the axis the slice leaves (ColumnReadError::SliceMisfit).
ReadResult<RecordValue> slice_cell(RecordValue cell, const std::vector<std::int64_t>& blc,
                                   const std::vector<std::int64_t>& trc,
                                   const std::vector<std::int64_t>& inc, std::uint64_t row);

/// Resolves getcolslice's inc argument (nullptr: not given): None gives no
/// strides; a sequence of ints the strides; an integer is the legacy form
/// (column, blc, trc, startrow, nrow): startrow becomes it, nrow the value
/// given as startrow.  Anything else: TypeError "getcolslice/getcolslicenp
/// inc must be a sequence of ints (strides) or an int (legacy quorvel
/// startrow)".  Interpreter lock held; empty with the exception set.
std::optional<std::vector<std::int64_t>> split_inc_startrow_nrow(PyObject* inc,
                                                                 std::int64_t& startrow,
                                                                 std::int64_t& nrow);

// ---- Python methods of class `table` (fast-call-with-keywords form).

PyObject* table_getcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_getcolslice(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* table_getcell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_getcellslice(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* table_getvarcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);

/// Item access (the subscript slot): a str key is getcol of that column; an
/// integer key is the row as a dict {column name: cell} in description
/// order, a negative row taken as row 0.
PyObject* table_getitem(PyObject* self, PyObject* key);

}  // namespace qv::python::tables
