// The handle's own work: its mutexes, what its data source holds now (the
// description, the row count, the shared store of a writable handle), and
// the path arguments every opening function takes.
#include "tables/handle.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/binding.h"
#include "core/errors.h"
#include "table/merged_view.h"
#include "util/format.h"

namespace qv::python::tables {

namespace {

thread_local const PinnedSource* pinned = nullptr;

// The snapshots pinned while a watch is open (watches counts them), in the
// order pinned, each snapshot once.
struct SnapshotRead {
  const TableHandle* handle;
  SnapshotRef snapshot;
};
thread_local std::vector<SnapshotRead> snapshots_read;
thread_local std::size_t watches = 0;

}  // namespace

const PinnedSource* pinned_source(const TableHandle& handle) {
  for (const PinnedSource* pin = pinned; pin != nullptr; pin = pin->outer) {
    if (pin->handle == &handle) return pin;
  }
  return nullptr;
}

void pin_source(PinnedSource& pin) {
  pin.outer = pinned;
  pinned = &pin;
  // A read-only handle's snapshot alone: a writable handle's store keeps
  // to the lock policy of its own (its refresh before the read).
  if (watches == 0 || !pin.snapshot || pin.handle == nullptr || pin.handle->writable()) return;
  const bool known = std::any_of(snapshots_read.begin(), snapshots_read.end(), [&](const SnapshotRead& read) {
    return read.handle == pin.handle && read.snapshot == pin.snapshot;
  });
  if (!known) snapshots_read.push_back({pin.handle, pin.snapshot});
}

std::size_t begin_read_watch() {
  ++watches;
  return snapshots_read.size();
}

void end_read_watch(std::size_t mark) {
  --watches;
  snapshots_read.resize(mark);
}

std::vector<SnapshotRef> snapshots_read_since(std::size_t mark, const TableHandle& handle) {
  std::vector<SnapshotRef> found;
  for (std::size_t k = mark; k < snapshots_read.size(); ++k) {
    if (snapshots_read[k].handle == &handle) found.push_back(snapshots_read[k].snapshot);
  }
  return found;
}

void unpin_source(PinnedSource& pin) {
  if (pinned == &pin) pinned = pin.outer;
}

TableHandle::TableHandle(HandleParts parts)
    : name_(std::move(parts.name)),
      dir_(dir_of_name(name_)),
      options_(parts.options),
      writable_(parts.writable),
      inner_(std::move(parts.inner)),
      seen_(parts.seen ? *parts.seen : qv::table::creation_mark(dir_)),
      seen_all_(seen_.all) {
  if (const StoreRef* store = inner_.store(); store != nullptr && !parts.counted) begin_use(**store);
}

bool TableHandle::not_replaced() {
  qv::table::CreationMark mark{seen_all_.load(), seen_.here, seen_.running};
  if (!qv::table::replaced_since(mark, dir_)) {
    seen_all_.store(mark.all);
    return true;
  }
  err(WriteTableError::at(WriteTableError::Kind::ReplacedByTable, dir_));
  return false;
}

TableHandle::~TableHandle() {
  const StoreRef* store = inner_.store();
  if (store == nullptr || closed_.load() || inherited_from_fork()) return;
  const bool with_gil = PyGILState_Check() != 0;
  // Dropped as the interpreter ends: its exit flush has written every store
  // or said why it could not (register_exit_flush), and the process's locks
  // end with it.
  if (with_gil && _Py_IsFinalizing() != 0) return;
  Result<void, WriteTableError> ended;
  {
    // The flush may wait for another process's lock; a destructor may not
    // be unwound, so a thread ended meanwhile stops here (GilBack).
    ReleaseGil unlocked(with_gil, GilBack::Parking);
    ended = end_use(**store);
  }
  if (ended) return;
  const std::string text = fmt::format("table {}: its changes could not be written when its last open handle went: {}",
                                       dir_of().string(), ended.error().message());
  if (!with_gil) {
    std::fprintf(stderr, "quorvel: %s\n", text.c_str());
    return;
  }
  // As an error of __del__ is: through sys.unraisablehook, an exception
  // pending now kept as it is.  The hook's first line says where it was
  // ignored (the handle being dropped is no object any more to name).
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  err(text);
  const std::string where = fmt::format("on the collection of a handle of table {}", dir_of().string());
#if PY_VERSION_HEX >= 0x030D0000
  PyErr_FormatUnraisable("Exception ignored %s", where.c_str());
#else
  _PyErr_WriteUnraisableMsg(where.c_str(), nullptr);
#endif
  PyErr_Restore(type, value, trace);
}

bool TableHandle::usable_in_this_process() const {
  if (!inherited_from_fork()) return true;
  err(datafile::inherited_message(fmt::format("table {}", name_)));
  return false;
}

TableDesc TableHandle::desc() {
  if (const PinnedSource* pin = pinned_source(*this); pin != nullptr && pin->view == nullptr) {
    return pin->data != nullptr ? pin->data->writable.desc() : pin->snapshot->desc();
  }
  std::unique_lock<std::mutex> source = lock_mutex(source_mutex_);
  if (const StoreRef* store = inner_.store()) {
    std::unique_lock<std::mutex> hold = lock_mutex((*store)->mutex);
    return (*store)->data.writable.desc();
  }
  return (*inner_.snapshot())->desc();
}

StoreRef writable_store(TableHandle& handle) {
  std::unique_lock<std::mutex> source = lock_mutex(handle.source_mutex_);
  if (const StoreRef* store = handle.inner_.store()) return *store;
  source.unlock();
  value_error("table is not writable");
  return nullptr;
}

std::uint64_t TableHandle::row_count() {
  if (const PinnedSource* pin = pinned_source(*this)) {
    if (pin->view != nullptr) return pin->view->ncols == 0 ? 0 : pin->view->nrow;
    if (pin->data == nullptr) return pin->snapshot->nrow();
    return pin->data->writable.desc().columns.empty() ? 0 : pin->data->writable.nrow();
  }
  std::unique_lock<std::mutex> source = lock_mutex(source_mutex_);
  if (const StoreRef* store = inner_.store()) {
    std::unique_lock<std::mutex> hold = lock_mutex((*store)->mutex);
    const WritableTable& writable = (*store)->data.writable;
    return writable.desc().columns.empty() ? 0 : writable.nrow();
  }
  return (*inner_.snapshot())->nrow();
}

std::optional<std::string> path_string(PyObject* obj) {
  PyRef fspath;
  PyObject* text_obj = obj;
  if (!PyUnicode_Check(obj)) {
    fspath.reset(PyObject_CallMethod(obj, "__fspath__", nullptr));
    if (!fspath) {
      PyErr_Clear();
      type_error("expected a str or os.PathLike");
      return std::nullopt;
    }
    text_obj = fspath.get();
  }
  std::optional<std::string_view> text = to_str(text_obj);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::unique_lock<std::mutex>> lock_for_change(Store& store) {
  std::unique_lock<std::mutex> hold;
  Result<void, WriteTableError> ready;
  {
    // Readying the change may wait for another writer of the table (in this
    // process or another): never with the interpreter lock held.
    ReleaseGil unlocked;
    hold = lock_mutex(store.mutex);
    ready = prepare_change(store.data);
  }
  if (!ready) {
    if (!store.data.dirty) store.data.writable.release_change_lock();
    hold.unlock();
    err(ready.error());
    return std::nullopt;
  }
  return hold;
}

}  // namespace qv::python::tables
