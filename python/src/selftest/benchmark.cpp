// run_benchmark: times a column write, a column read and a TaQL query on a
// fresh 20000-row table, once with quorvel.tables and, when the caller names
// an importable outside module with the same table interface, once with that
// module, and prints the timings with their ratio.  Both modules are driven
// only by attribute look-up and calls, so one set of operations serves both.
#include <chrono>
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

constexpr int kRows = 20000;

// One operation on a base table: false with the Python exception pending
// when a call failed.
using Operation = bool (*)(PyObject* handle, PyObject* numpy, PyObject* tables, int n);

bool bench_putcol(PyObject* handle, PyObject* numpy, PyObject*, int n) {
  PyRef ones = call_method(numpy, "ones", {n});
  return ones && call_method(handle, "putcol", {"WEIGHT", ones});
}

bool bench_getcol(PyObject* handle, PyObject*, PyObject*, int) {
  return static_cast<bool>(call_method(handle, "getcol", {"TIME"}));
}

bool bench_taql(PyObject* handle, PyObject*, PyObject* tables, int n) {
  PyRef kwargs(Py_BuildValue("{s[O]}", "tables", handle));
  if (!kwargs) return false;
  const std::string statement = fmt::format("SELECT * FROM $1 WHERE TIME > {} ORDERBY TIME", n / 2);
  PyRef result = call_method(tables, "taql", {statement}, kwargs.get());
  return result && call_method(result.get(), "nrows", {});
}

struct Op {
  const char* label;
  Operation run;
};

constexpr Op kOps[] = {
    {"putcol", bench_putcol},
    {"getcol", bench_getcol},
    {"taql WHERE+ORDERBY", bench_taql},
};

struct Timing {
  const char* label;
  double ms = 0.0;
  std::optional<double> reference_ms;
};

// A base table: the handle and the directory it lives in.
struct BenchBase {
  PyRef handle;
  fs::path dir;
};

// Creates and fills the base table of one module in a new private directory
// "quorvel-bench-{label}-{pid}-{ns}": TIME 0 .. n-1 and WEIGHT all ones,
// flushed.  On failure the directory stays, for a look at what went wrong.
std::optional<BenchBase> bench_setup_base(PyObject* numpy, PyObject* tables, std::string_view label) {
  std::optional<fs::path> dir = make_scratch(fmt::format("quorvel-bench-{}-", label), "");
  if (!dir) return std::nullopt;
  PyRef path = path_text(*dir);
  PyRef desc(PyDict_New());
  if (!path || !desc) return std::nullopt;
  for (const char* column : {"TIME", "WEIGHT"}) {
    PyRef dict = scalar_column_dict("double");
    if (!dict || PyDict_SetItemString(desc.get(), column, dict.get()) < 0) return std::nullopt;
  }
  PyRef handle = call_method(tables, "table", {path, desc, kRows});
  if (!handle) return std::nullopt;
  PyRef times = call_method(numpy, "arange", {kRows});
  if (!times || !call_method(handle.get(), "putcol", {"TIME", times})) return std::nullopt;
  PyRef ones = call_method(numpy, "ones", {kRows});
  if (!ones || !call_method(handle.get(), "putcol", {"WEIGHT", ones})) return std::nullopt;
  if (!call_method(handle.get(), "flush", {})) return std::nullopt;
  return BenchBase{std::move(handle), std::move(*dir)};
}

// Runs the operations once each on a new base table of `tables` and stores
// their times through `store`; then closes the table and removes its
// directory.  False with the exception pending on failure.
template <class Store>
bool time_module(PyObject* numpy, PyObject* tables, std::string_view label, Store store) {
  std::optional<BenchBase> base = bench_setup_base(numpy, tables, label);
  if (!base) return false;
  for (std::size_t idx = 0; idx < std::size(kOps); ++idx) {
    const auto start = std::chrono::steady_clock::now();
    if (!kOps[idx].run(base->handle.get(), numpy, tables, kRows)) return false;
    const auto stop = std::chrono::steady_clock::now();
    store(idx, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  if (!call_method(base->handle.get(), "close", {})) return false;
  remove_scratch(base->dir);
  return true;
}

// The outside module to compare against, or nothing: when `reference` is
// None, cannot be imported, or is this module under another name (its
// `table` is our very factory).  Never fails.
PyRef comparison_module(PyObject* reference, PyObject* tables) {
  if (reference == Py_None) return {};
  PyRef module(PyImport_Import(reference));
  if (!module) {
    PyErr_Clear();
    return {};
  }
  PyRef theirs(PyObject_GetAttrString(module.get(), "table"));
  if (!theirs) PyErr_Clear();
  PyRef ours(PyObject_GetAttrString(tables, "table"));
  if (!ours) PyErr_Clear();
  if (theirs && ours && theirs.get() == ours.get()) return {};
  return module;
}

std::string row(std::string_view op, std::string_view ours, std::string_view theirs,
                std::string_view ratio) {
  return fmt::format("{:<22} {:>11} {:>11} {:>11}\n", op, ours, theirs, ratio);
}

std::string report(const std::vector<Timing>& timings) {
  std::string out =
      fmt::format("\nquorvel benchmark (n = {} rows, double scalar columns TIME and WEIGHT):\n", kRows);
  out += row("op", "quorvel ms", "reference ms", "quor/ref");
  bool any_reference = false;
  for (const Timing& t : timings) {
    if (t.reference_ms) {
      any_reference = true;
      const double divisor = *t.reference_ms <= 1e-6 ? 1e-6 : *t.reference_ms;
      out += row(t.label, fmt::format("{:.2f}", t.ms), fmt::format("{:.2f}", *t.reference_ms),
                 fmt::format("{:.2f}", t.ms / divisor));
    } else {
      out += row(t.label, fmt::format("{:.2f}", t.ms), "n/a", "n/a");
    }
  }
  if (!any_reference) {
    out +=
        "\n(no reference module is importable as a distinct module here; pass run_benchmark the "
        "dotted name of an installed module with the same table interface for the ratio)\n";
  }
  return out;
}

PyObject* run_benchmark_impl(PyObject* reference) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  PyRef tables(PyImport_ImportModule("quorvel.tables"));
  if (!tables) return nullptr;
  PyRef other = comparison_module(reference, tables.get());

  std::vector<Timing> timings;
  for (const Op& op : kOps) timings.push_back({op.label});
  if (!time_module(numpy.get(), tables.get(), "quorvel",
                   [&](std::size_t idx, double ms) { timings[idx].ms = ms; })) {
    return nullptr;
  }
  if (other && !time_module(numpy.get(), other.get(), "reference",
                            [&](std::size_t idx, double ms) { timings[idx].reference_ms = ms; })) {
    return nullptr;
  }
  write_stdout(report(timings));
  Py_RETURN_NONE;
}

}  // namespace

namespace {
constexpr const char* kBenchmarkParams[] = {"reference"};
constexpr Signature kBenchmarkSig{"run_benchmark", kBenchmarkParams, 0};
}  // namespace

PyObject* run_benchmark(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kBenchmarkSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* reference = bound->get(0) != nullptr ? bound->get(0) : Py_None;
  if (reference != Py_None && !PyUnicode_Check(reference)) {
    return type_error("reference must be None or a str");
  }
  return run_benchmark_impl(reference);
}

}  // namespace qv::python::selftest
