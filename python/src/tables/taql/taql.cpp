// The TaQL entry points (see taql.h).
//
// A statement runs on read snapshots: the module function `taql` hands the
// engine the snapshots of the handles it is given (after flushing their
// dirty stores), the methods of the `select_run` family a fresh unlocked
// snapshot of their own directory.  The engine runs with the interpreter
// lock released.  The input handles' data sources and stores stay locked
// while the engine takes its view of their snapshots; a statement that only
// reads lets them go then (the snapshots are immutable, and a flush of this
// process waits for the statement's reading sides), one that writes keeps
// them to its end.
//
// A query result is written by the engine as a new table into a scratch
// directory (a SELECT's as it runs, see taql::ResultSite) and opened here
// through a new shared store that owns the directory.
#include "tables/taql/taql.h"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <new>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/binding.h"
#include "core/errors.h"
#include "core/methods.h"
#include "tables/columns/shrink_watch.h"
#include "tables/taql/scratch.h"
#include "taql/statements/result_table.h"
#include "taql/statements/select.h"
#include "util/format.h"
#include "util/quote.h"

namespace qv::python::tables {

namespace fs = std::filesystem;

namespace {

LockOptions result_options() { return LockOptions::no_lock(); }

// ---------------------------------------------------------------------------
// Query results as tables

// The scratch directory of one statement's result: made when the statement
// asks for it (a SELECT writes its result there as it runs) or when its
// result comes back as values; removed again when dropped unless the
// result's store took it.  Runs without the interpreter lock.
class ResultScratch {
 public:
  Result<fs::path, qv::taql::TaqlError> dir() {
    if (!scratch_) {
      auto made = make_scratch_dir();
      if (!made) return qv::taql::TaqlError(WriteTableError::lower(std::move(made).error()));
      scratch_ = std::move(*made);
    }
    return scratch_->path();
  }
  qv::taql::ResultSite site() {
    return [this] { return dir(); };
  }
  // Opens the result written in the directory through a new shared store
  // that owns it.
  Result<HandleParts, qv::taql::TaqlError> open() {
    QV_ASSIGN_OR_RETURN(fs::path dir_path, dir());
    QV_ASSIGN_OR_RETURN(SnapshotRef snapshot, open_unlocked(dir_path, false));
    WritableTable writable = WritableTable::create(dir_path, snapshot->desc());
    writable.load_nrow(snapshot->nrow());
    StoreRef store = qv::table::make_store(std::move(snapshot), std::move(writable), dir_path, std::move(scratch_));
    register_write(dir_path, store);
    return HandleParts{dir_path.string(), Inner{std::move(store)}, result_options(), true};
  }

 private:
  std::shared_ptr<ScratchDir> scratch_;
};

// ---------------------------------------------------------------------------
// Running statements

// The outcome of a statement as a new handle: a query result opened from
// `scratch`, where the statement wrote it or where the engine writes it now
// (taql::write_result_table).  Without the interpreter lock.
Result<HandleParts, qv::taql::TaqlError> handle_for(qv::taql::TaqlResult result, ResultScratch& scratch) {
  if (result.kind == qv::taql::TaqlResult::Kind::Created) {
    QV_ASSIGN_OR_RETURN(HandleParts opened, open_or_create(result.path, std::nullopt, 0, true, result_options()));
    return opened;
  }
  if (result.kind == qv::taql::TaqlResult::Kind::Query) {
    QV_ASSIGN_OR_RETURN(fs::path dir, scratch.dir());
    QV_TRY(qv::taql::write_result_table(qv::table::StoresHeld(), dir, std::move(result.table),
                                        qv::taql::kQueryResultRules));
  }
  return scratch.open();
}

// Reloads the registered stores of the directories a statement changed.  A
// path is made an absolute directory first, so that it finds the store of
// the directory it names whatever way it was written; a store whose
// directory is gone or was replaced is dropped, never written back.
void reload_touched(const qv::taql::TouchedPaths& touched) {
  // A statement lists a directory once per change it made (an ALTER of k
  // sub-commands k times): each is reloaded once.
  std::set<fs::path> reloaded;
  for (const std::string& path : touched) {
    const fs::path dir = qv::table::absolute_dir(path);
    if (!reloaded.insert(dir).second) continue;
    StoreRef store = find_write(dir);
    if (!store) continue;
    std::unique_lock<std::mutex> hold = qv::table::lock_waiting(store->mutex);
    // Changed by another thread since the statement let it go: its change
    // readied it from the disk (or failed), and its buffered cells stay
    // with the directory's one store.
    if (store->data.dirty) continue;
    // A reload that runs out of memory fails as one that cannot read the
    // table (the store is left as it was and let go), so that what the
    // statement did, or why it was refused, is what the caller hears.
    bool reloaded_store = false;
    try {
      reloaded_store = qv::table::refresh_write_held(dir, store->data, qv::table::reload_options(store->data));
    } catch (const std::bad_alloc&) {
      reloaded_store = false;
    }
    if (reloaded_store) continue;
    hold.unlock();
    unregister_write(dir, store, false);
  }
}

// The locks `taql` holds while the statement runs: each distinct data source
// and each distinct store once, stores after sources.
struct InputLocks {
  std::vector<std::unique_lock<std::mutex>> sources;
  std::vector<std::unique_lock<std::mutex>> stores;
  std::vector<SnapshotRef> snapshots;  // $1, $2, ...
};

PyObject* run_taql(std::string_view statement, PyObject* list) {
  PyObject* table_type = table_class();
  if (table_type == nullptr) return nullptr;
  std::vector<PyRef> items;
  const Py_ssize_t n = list == nullptr ? 0 : PyList_GET_SIZE(list);
  // Pending writes first, so the statement sees them; an item that is no
  // table stops here, after the handles before it were flushed.
  for (Py_ssize_t idx = 0; idx < n; ++idx) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, idx));
    const int is_table = PyObject_IsInstance(item.get(), table_type);
    if (is_table < 0) return nullptr;
    if (is_table == 0) return value_error("taql: expected table objects");
    if (!handle_of(item.get()).usable_in_this_process() || !handle_of(item.get()).not_replaced() ||
        !handle_of(item.get()).flush(/*for_reader=*/true)) {
      return nullptr;
    }
    items.push_back(std::move(item));
  }
  InputLocks locks;
  std::vector<TableHandle*> handles;
  std::vector<Store*> stores;
  for (const PyRef& item : items) handles.push_back(&handle_of(item.get()));
  // Each distinct mutex once, in address order: two statements naming the
  // same handles in opposite orders must not wait for each other forever.
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  for (TableHandle* handle : handles) locks.sources.push_back(lock_mutex(handle->source_mutex_));
  for (const PyRef& item : items) {
    if (const StoreRef* store = handle_of(item.get()).inner_.store()) stores.push_back(store->get());
  }
  std::sort(stores.begin(), stores.end());
  stores.erase(std::unique(stores.begin(), stores.end()), stores.end());
  for (Store* store : stores) locks.stores.push_back(lock_mutex(store->mutex));
  // Passed down to the statement's writers, which find these stores held by
  // this call, not busy.
  const qv::table::StoresHeld held(std::vector<const Store*>(stores.begin(), stores.end()));
  // Changed again by another thread since the flush above: such a store
  // holds its directory's writer slot until its flush, which a statement
  // writing the directory would wait for while this thread keeps the store.
  for (Store* store : stores) {
    // One under a lock held across flushes is read as it is on disk; a
    // statement writing its directory has it flush as its own (`held`).
    if (!store->data.dirty || store->data.writable.permanent_lock()) continue;
    Result<void, WriteTableError> flushed;
    {
      ReleaseGil unlocked;
      flushed = qv::table::flush_store_locked(store->data);
    }
    if (!flushed) return err(flushed.error());
  }
  // A clean store whose snapshot a flush of this process outdated (a
  // statement that wrote the directory, its own among them, and whose
  // reload of the store has not come yet) is reloaded: a statement through
  // a handle reads the table as the handle sees it, its last write included.
  for (Store* store : stores) {
    if (store->data.dirty) continue;
    ReleaseGil unlocked;
    (void)qv::table::reload_outdated(store->data);
  }
  for (const PyRef& item : items) {
    const Inner& inner = handle_of(item.get()).inner_;
    const StoreRef* store = inner.store();
    locks.snapshots.push_back(store != nullptr ? (*store)->data.snapshot : *inner.snapshot());
  }
  std::vector<const qv::table::Table*> tables;
  for (const SnapshotRef& s : locks.snapshots) tables.push_back(s.get());

  qv::taql::TouchedPaths touched;
  Result<qv::taql::TaqlResult, qv::taql::TaqlError> outcome = qv::taql::TaqlError();
  ResultScratch scratch;  // dropped, and removed, unless the result's store takes it
  const ShrinkWatch watch;
  // A statement that only reads holds the handles while it takes its view
  // of them, as a column read does: then their other calls (reads, opens,
  // changes, other statements) run beside it.  One that writes keeps them
  // to its end, so that its writes serialise with theirs.
  const qv::taql::ViewTaken let_go = [&locks] {
    for (std::unique_lock<std::mutex>& store : locks.stores) store.unlock();
    for (std::unique_lock<std::mutex>& source : locks.sources) source.unlock();
  };
  {
    ReleaseGil unlocked;
    outcome = qv::taql::execute_into(held, statement, tables, touched, let_go, scratch.site());
  }
  locks.stores.clear();
  if (!outcome) {
    // A statement that fails part way (an ALTER TABLE after some of its
    // sub-commands, a DROPTABLE after some of its paths) has still changed
    // what it touched: a store left as it was would hand out, and could
    // write back, what the disk no longer holds.
    if (!touched.empty()) {
      ReleaseGil unlocked;
      reload_touched(touched);
    }
    // What a statement made of a data file cut short under it (zeros for
    // values, a length or a text read from them) is told as the cut.
    PyObject* failed = watch.checked(fs::path(), err(outcome.error()));
    for (TableHandle* handle : handles) failed = watch.checked(*handle, failed);
    return failed;
  }
  Result<HandleParts, qv::taql::TaqlError> parts = qv::taql::TaqlError();
  {
    ReleaseGil unlocked;
    if (!touched.empty()) reload_touched(touched);
    parts = handle_for(std::move(*outcome), scratch);
  }
  if (!parts) return err(parts.error());
  PyObject* wrapped = watch.checked(fs::path(), wrap(std::make_unique<TableHandle>(std::move(*parts))));
  for (TableHandle* handle : handles) wrapped = watch.checked(*handle, wrapped);
  return wrapped;  // the source locks go last, after the new handle exists
}

PyObject* run_select(TableHandle& handle, std::string_view statement) {
  if (!handle.flush(/*for_reader=*/true)) return nullptr;
  const ShrinkWatch watch;
  Result<HandleParts, qv::taql::TaqlError> parts = qv::taql::TaqlError();
  {
    ReleaseGil unlocked;
    parts = [&]() -> Result<HandleParts, qv::taql::TaqlError> {
      QV_ASSIGN_OR_RETURN(SnapshotRef snapshot, open_consistent(handle.dir_of(), handle.options()));
      const qv::table::Table* tables[] = {snapshot.get()};
      qv::taql::TouchedPaths ignored;  // nothing is reloaded here
      ResultScratch scratch;
      QV_ASSIGN_OR_RETURN(qv::taql::TaqlResult outcome,
                          qv::taql::execute_into(qv::table::StoresHeld(), statement, tables, ignored, {},
                                                 scratch.site()));
      if (outcome.kind == qv::taql::TaqlResult::Kind::Created) {
        return qv::taql::TaqlError::not_select(debug_quote_text(outcome.path));
      }
      return handle_for(std::move(outcome), scratch);
    }();
  }
  if (!parts) return watch.checked(handle, err(parts.error()));
  PyObject* wrapped = watch.checked(handle, wrap(std::make_unique<TableHandle>(std::move(*parts))));
  if (wrapped != nullptr) ::malloc_trim(0);  // results can be large and short-lived
  return wrapped;
}

// ---------------------------------------------------------------------------
// Python functions and methods

// None, or a bool: the accepted-but-unused flags.
bool optional_flag(const Args& args, std::size_t index) {
  PyObject* given = args.get(index);
  if (given == nullptr || given == Py_None) return true;
  bool ignored = false;
  return convert_arg(args, index, to_bool, ignored);
}

constexpr Signature kTaqlSig{"taql", {"query", "tables", "style", "_readonly"}, 1};

PyObject* taql_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(kTaqlSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view query = bound->texts[0];
  PyObject* list = bound->args.get(1);
  if (list == Py_None) list = nullptr;
  if (list != nullptr && !PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "expected list, got %s", Py_TYPE(list)->tp_name);
    bound->args.prefix_error(1);
    return nullptr;
  }
  if (bound->args.get(2) != nullptr && !bound->args.str(2)) return nullptr;
  if (!optional_flag(bound->args, 3)) return nullptr;
  return run_taql(query, list);
}

PyObject* cleanup_function(PyObject*, PyObject*) {
  std::uint64_t removed = 0;
  {
    ReleaseGil unlocked;
    removed = cleanup_scratch();
  }
  return PyLong_FromUnsignedLongLong(removed);
}

PyMethodDef module_functions[] = {
    method<&taql_function>("taql",
        "taql(query, tables=None, style='Python', _readonly=None)\n--\n\n"
        "Run one TaQL statement with the tables of the list as $1, $2, ...; return its result table.  "
        "UPDATE, DELETE and INSERT change the tables they name; a SELECT result is a scratch copy in "
        "the temporary directory, whose writes never reach the tables it was selected from."),
    method<&cleanup_function>("_cleanup_scratch",
        "_cleanup_scratch()\n--\n\n"
        "Remove the scratch directories of this process's query results; return how many."),
};

// One str parameter, then accepted-but-unused flags; runs `template_text`
// with the text in place of {} through the select_run path.
template <const Signature& Sig, bool FlagsAreBools>
PyObject* select_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        std::string_view template_text) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(Sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view text = bound->texts[0];
  if constexpr (FlagsAreBools) {
    for (std::size_t idx = 1; idx < Sig.params.size(); ++idx) {
      if (!optional_flag(bound->args, idx)) return nullptr;
    }
  }
  const std::string statement = template_text.empty()
                                    ? std::string(text)
                                    : fmt::format(fmt::runtime(template_text), text);
  return run_select(handle_of(self), statement);
}

constexpr Signature kQuerySig{"query", {"query", "_options"}, 1};
constexpr Signature kSelectSig{"select", {"query", "_sort", "_only_unnamed"}, 1};
constexpr Signature kSortSig{"sort", {"column", "_addtoprefix"}, 1};
constexpr Signature kSelectRunSig{"select_run", {"sql"}, 1};
constexpr Signature kTaqlMethodSig{"taql", {"query"}, 1};

}  // namespace

PyObject* table_taql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<TextArgs<1>> bound = bind_texts<1>(kTaqlMethodSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view query = bound->texts[0];
  PyRef list(PyList_New(1));
  if (!list) return nullptr;
  PyList_SET_ITEM(list.get(), 0, Py_NewRef(self));  // steals the new reference
  return run_taql(query, list.get());
}

PyObject* table_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return select_method<kQuerySig, false>(self, args, nargs, kwnames, "SELECT * FROM $1 WHERE {}");
}

PyObject* table_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return select_method<kSelectSig, true>(self, args, nargs, kwnames, "SELECT * FROM $1 WHERE {}");
}

PyObject* table_sort(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return select_method<kSortSig, true>(self, args, nargs, kwnames, "SELECT * FROM $1 ORDERBY {}");
}

PyObject* table_select_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return select_method<kSelectRunSig, false>(self, args, nargs, kwnames, "");
}

std::span<PyMethodDef> taql_functions() { return module_functions; }

bool register_exit_cleanup(PyObject* tables_module) {
  PyRef hook(PyObject_GetAttrString(tables_module, "_cleanup_scratch"));
  if (!hook) return false;
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef registered(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(registered);
}

void drop_handle(TableHandle* handle) {
  // A handle inherited through a fork is left as it is: its mutexes may be
  // held by threads of the parent, and what it holds (a store with the
  // parent's cells, a snapshot with the parent's lock) is the parent's.
  if (handle->inherited_from_fork()) return;
  StoreRef dropped;
  fs::path dir;
  {
    std::unique_lock<std::mutex> source = lock_mutex(handle->source_mutex_);
    if (const StoreRef* store = handle->inner_.store()) {
      std::unique_lock<std::mutex> hold = lock_mutex((*store)->mutex);
      // A query result leaves with its last handle.  So does a store that
      // holds nothing the disk lacks and no write lock: the next writable
      // open builds the same from disk, and its directory and lock-file
      // descriptors do not pile up over the tables a process has touched.
      if ((*store)->data.scratch || unneeded_store((*store)->data)) {
        dropped = *store;
        dir = handle->dir_of();
      }
    }
  }
  delete handle;
  if (dropped) unregister_write(dir, dropped, true);
}

}  // namespace qv::python::tables
