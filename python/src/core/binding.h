// The machinery every Python function and method of the extension is built
// from:
//
// - PyRef: owns one strong reference, so early returns cannot leak.
// - ReleaseGil: releases the interpreter lock for the lifetime of a block.
// - Signature / bind / Args: the one argument binder.  It binds a fast-call
//   (METH_FASTCALL | METH_KEYWORDS) argument vector to named parameters with
//   the wording of PyArg_ParseTupleAndKeywords for missing, duplicate, surplus
//   and unexpected arguments, and converts arguments with failures prefixed
//   "argument '<name>': ".
// - kept_type: a type made once from its spec.
// - as_cfunction, new_function, add_to_module, add_functions, add_submodule:
//   method tables, module attributes and submodules (every name added to a
//   module also goes into its __all__).
//
// Every function here runs with the interpreter lock held.  A function that
// returns PyObject* returns a new reference or nullptr with an exception set;
// a bool or optional result that is false/empty means an exception is set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::python {

/// Lets go of a reference.  A thread that Python ends as the interpreter
/// goes away unwinds its C++ frames without the interpreter lock (see
/// ReleaseGil): their references are left as they are, as Python leaves
/// those of its own frames.
inline void drop_ref(PyObject* obj) {
  if (obj == nullptr) return;
  if (_Py_IsFinalizing() != 0 && PyGILState_Check() == 0) return;
  Py_DECREF(obj);
}

/// Owner of one strong reference (or of nothing).  Move-only.
class PyRef {
 public:
  PyRef() = default;
  /// Takes over a new reference; nullptr makes an empty holder.
  explicit PyRef(PyObject* owned) : obj_(owned) {}
  /// Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~PyRef() { drop_ref(obj_); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  /// Gives the reference up to the caller (for returning, or for a call that
  /// steals it).
  PyObject* release() { return std::exchange(obj_, nullptr); }
  void reset(PyObject* owned = nullptr) {
    PyObject* old = std::exchange(obj_, owned);
    Py_XDECREF(old);
  }

 private:
  PyObject* obj_ = nullptr;
};

/// The pending exception, taken out of the interpreter and normalised (its
/// value an instance of its type), for code that re-raises it in another
/// form.  No exception is pending afterwards.
struct FetchedError {
  PyRef type;
  PyRef value;
  PyRef traceback;
};
FetchedError fetch_error();

/// Where a block of released interpreter lock ends: in a call (Unwinding),
/// or in a destructor or other code that may not be unwound (Parking).
enum class GilBack : std::uint8_t { Unwinding, Parking };

/// Parks the calling thread until the process ends.
[[noreturn]] void park_until_exit();

/// Releases the interpreter lock on construction and takes it back on
/// destruction (also when an exception unwinds the block).  Inside the block no
/// PyObject may be touched and no memory taken from PyMem_Malloc.
///
/// A thread that asks for the lock back after the interpreter began to go
/// away (a daemon thread whose call outlived the program) is ended there by
/// Python, through an unwinding of its stack (pthread_exit).  In a call the
/// destructor lets that unwinding pass, as every call wrapper does
/// (Guarded), so that the frames' destructors let go of the locks they hold.
/// Where no unwinding may pass (a destructor, made with GilBack::Parking,
/// or a block left by an exception), the thread instead stops there, holding
/// no interpreter lock, until the process ends.
class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  /// Releases only when `release`: work of a few microseconds is done
  /// sooner than the interpreter lock is handed over and back.
  explicit ReleaseGil(bool release, GilBack back = GilBack::Unwinding)
      : state_(release ? PyEval_SaveThread() : nullptr), back_(back) {}
  ~ReleaseGil() noexcept(false) {
    if (state_ == nullptr) return;
    if (back_ == GilBack::Unwinding && std::uncaught_exceptions() == 0) {
      PyEval_RestoreThread(state_);
      return;
    }
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      park_until_exit();
    }
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
  GilBack back_ = GilBack::Unwinding;
};

/// Copies of this many bytes or more are made with the interpreter lock
/// released; below it the hand-over costs more than it gives.
inline constexpr std::uint64_t kReleaseGilFrom = 64 * 1024;

/// Locks `hold` (a std::unique_lock or std::shared_lock made with
/// std::defer_lock): at once when it is free, else with the interpreter
/// lock let go for the wait.  No thread waits for a lock of the module
/// while holding the interpreter lock, so a holder that needs the
/// interpreter lock back (NumPy's allocation, a conversion, a callback may
/// have let it go) always gets it.
template <class Hold>
void lock_releasing_gil(Hold& hold) {
  if (hold.try_lock()) return;
  ReleaseGil unlocked;
  hold.lock();
}

/// A reader's and a writer's hold of a binding object's lock, taken as
/// lock_releasing_gil takes it.
inline std::shared_lock<std::shared_mutex> shared_hold(std::shared_mutex& lock) {
  std::shared_lock<std::shared_mutex> hold(lock, std::defer_lock);
  lock_releasing_gil(hold);
  return hold;
}
inline std::unique_lock<std::shared_mutex> unique_hold(std::shared_mutex& lock) {
  std::unique_lock<std::shared_mutex> hold(lock, std::defer_lock);
  lock_releasing_gil(hold);
  return hold;
}

/// The most parameters one signature may have.
inline constexpr std::size_t kMaxParams = 12;

/// The parameter names of one signature, held by value so that a signature
/// can list them in place: `{"write", "nattempts"}`, or a named array shared
/// by several signatures.
class ParamList {
 public:
  template <class... Names>
    requires(std::is_convertible_v<Names, const char*> && ...)
  constexpr ParamList(Names... names) : names_{names...}, size_(sizeof...(Names)) {
    static_assert(sizeof...(Names) <= kMaxParams, "too many parameters");
  }
  template <std::size_t N>
  constexpr ParamList(const char* const (&names)[N]) : size_(N) {
    static_assert(N <= kMaxParams, "too many parameters");
    for (std::size_t idx = 0; idx < N; ++idx) names_[idx] = names[idx];
  }

  constexpr std::size_t size() const { return size_; }
  constexpr const char* operator[](std::size_t index) const { return names_[index]; }
  constexpr const char* const* begin() const { return names_.data(); }
  constexpr const char* const* end() const { return names_.data() + size_; }

 private:
  std::array<const char*, kMaxParams> names_{};
  std::size_t size_;
};

/// The parameters of one Python function or method.  All are
/// positional-or-keyword, in positional order; the first `required` have no
/// default.
struct Signature {
  const char* name;  // as messages show it, without "()"
  ParamList params;
  std::size_t required = 0;
  bool extra_positional = false;  // a trailing *args: surplus positionals are ignored
  bool extra_keywords = false;    // a trailing **kwargs: unknown keywords are ignored
};

/// The arguments of one call bound to their parameters.  The objects are
/// borrowed from the call and valid while it runs.
class Args {
 public:
  /// The argument of parameter `index`, or nullptr when it was not given.
  PyObject* get(std::size_t index) const { return values_[index]; }

  /// Parameter `index` as UTF-8 text; it must have been given (a required
  /// parameter).  The view lives as long as the argument object.
  std::optional<std::string_view> str(std::size_t index) const;
  /// Argument `index` when it is a dict (borrowed); otherwise TypeError
  /// "argument '<name>': '<type>' object cannot be cast as 'PyDict'".
  PyObject* dict(std::size_t index) const;

  /// Prefixes the pending exception's message with "argument '<name>': ",
  /// keeping its type: for conversions of parameter `index` made outside Args.
  void prefix_error(std::size_t index) const;

 private:
  friend std::optional<Args> bind(const Signature&, PyObject* const*, Py_ssize_t, PyObject*);
  explicit Args(const Signature& sig) : sig_(&sig) {}

  const Signature* sig_;
  std::array<PyObject*, kMaxParams> values_{};
};

/// Binds a fast-call argument vector (nargs positionals followed by the values
/// of the keywords named in the tuple kwnames, which may be nullptr) to `sig`.
/// Fails with TypeError in PyArg_ParseTupleAndKeywords's wording:
///   "f() takes at most N arguments (M given)"
///   "f() missing required argument 'x' (pos K)"
///   "argument for f() given by name ('x') and position (K)"
///   "'y' is an invalid keyword argument for f()"
std::optional<Args> bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);

/// bind() for the tuple-and-dict calling form (tp_new, tp_init): the same
/// binding and errors.  `kwargs` may be nullptr.
std::optional<Args> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs);

/// The arguments of one call whose first N parameters are str: the bound
/// arguments and those N texts (views into the argument objects).
template <std::size_t N>
struct TextArgs {
  Args args;
  std::array<std::string_view, N> texts;
};

/// bind(), then Args::str() of the first N parameters in order (they must be
/// required parameters).  Empty with the error of the first failure.
template <std::size_t N>
std::optional<TextArgs<N>> bind_texts(const Signature& sig, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(sig, args, nargs, kwnames);
  if (!bound) return std::nullopt;
  TextArgs<N> out{*bound, {}};
  for (std::size_t idx = 0; idx < N; ++idx) {
    std::optional<std::string_view> text = bound->str(idx);
    if (!text) return std::nullopt;
    out.texts[idx] = *text;
  }
  return out;
}

/// Converts the argument of parameter `index` into `out` with `convert` (a
/// function PyObject* -> optional); an argument not given leaves `out` at its
/// default.  A failed conversion returns false with the pending error
/// prefixed "argument '<name>': ".
template <class T, class Convert>
bool convert_arg(const Args& args, std::size_t index, Convert convert, T& out) {
  PyObject* given = args.get(index);
  if (given == nullptr) return true;  // the default stays in `out`
  auto converted = convert(given);
  if (!converted) {
    args.prefix_error(index);
    return false;
  }
  out = std::move(*converted);
  return true;
}

/// A str object as UTF-8 text (a view into the object, valid while it lives).
/// Anything else fails with TypeError "expected str, got <type>".
std::optional<std::string_view> to_str(PyObject* obj);

/// A sequence (not a str) as unsigned 32-bit integers.  A str gives TypeError
/// "expected a sequence, got str", any other non-sequence TypeError "'<type>'
/// object cannot be cast as 'Sequence'"; an item that is not an integer
/// gives the TypeError of the integer-index protocol, one outside 0 ..
/// 4294967295 OverflowError.
std::optional<std::vector<std::uint32_t>> to_u32_list(PyObject* obj);

/// A sequence (not a str) as unsigned 64-bit integers; the same TypeErrors
/// for the sequence as to_u32_list, and to_u64's for an item.
std::optional<std::vector<std::uint64_t>> to_u64_list(PyObject* obj);

/// An integer (int, bool, or any object with __index__) as an unsigned 64-bit
/// value; TypeError for other kinds, OverflowError for a negative value or one
/// past 64 bits.
std::optional<std::uint64_t> to_u64(PyObject* obj);

/// An integer (int, bool, or any object with __index__) from 0 to 4294967295;
/// TypeError for other kinds, OverflowError outside that range.
std::optional<std::uint32_t> to_u32(PyObject* obj);

/// A Python bool or a NumPy bool; anything else (an int included) gives
/// TypeError "expected bool, got <type>".
std::optional<bool> to_bool(PyObject* obj);

/// An integer (int, bool, or any object with __index__) as a signed 64-bit
/// value; TypeError for other kinds, OverflowError outside the 64-bit range.
std::optional<std::int64_t> to_i64(PyObject* obj);

/// An integer (int, bool, or any object with __index__) as a signed 32-bit
/// value; TypeError for other kinds, OverflowError "Python int too large to
/// convert to C int" outside the 32-bit range.
std::optional<std::int32_t> to_i32(PyObject* obj);

/// A float, or any object the interpreter converts to one (__float__ or
/// __index__: ints and bools work, a str does not); TypeError otherwise,
/// OverflowError for an int too large for a float.
std::optional<double> to_f64(PyObject* obj);

/// A sequence (not a str) as signed 64-bit integers; the same TypeErrors for
/// the sequence as to_u32_list, and to_i64's for an item.
std::optional<std::vector<std::int64_t>> to_i64_list(PyObject* obj);

/// A sequence (not a str) as doubles; the same TypeErrors for the sequence
/// as to_u32_list, and to_f64's for an item.
std::optional<std::vector<double>> to_f64_list(PyObject* obj);

/// A sequence (not a str) of str as UTF-8 texts; the same TypeErrors for the
/// sequence as to_u32_list, and to_str's for an item.
std::optional<std::vector<std::string>> to_str_list(PyObject* obj);

/// A Python text made from UTF-8 bytes; invalid sequences become U+FFFD, so
/// the call fails only for want of memory.
PyObject* text_to_py(std::string_view text);

/// A new list (kTuple false) or tuple (kTuple true) of one item per value,
/// each made by `make_item` (a function value -> new reference, nullptr with
/// an error set on failure).
template <bool kTuple, class T, class MakeItem>
PyObject* sequence_of(std::span<const T> values, MakeItem make_item) {
  const auto size = static_cast<Py_ssize_t>(values.size());
  PyRef seq(kTuple ? PyTuple_New(size) : PyList_New(size));
  if (!seq) return nullptr;
  for (std::size_t idx = 0; idx < values.size(); ++idx) {
    PyObject* item = make_item(values[idx]);
    if (item == nullptr) return nullptr;
    if constexpr (kTuple) {
      PyTuple_SET_ITEM(seq.get(), static_cast<Py_ssize_t>(idx), item);  // steals item
    } else {
      PyList_SET_ITEM(seq.get(), static_cast<Py_ssize_t>(idx), item);  // steals item
    }
  }
  return seq.release();
}

template <class T, class MakeItem>
PyObject* list_of(std::span<const T> values, MakeItem make_item) {
  return sequence_of<false>(values, make_item);
}

template <class T, class MakeItem>
PyObject* tuple_of(std::span<const T> values, MakeItem make_item) {
  return sequence_of<true>(values, make_item);
}

/// Sets dict[key] = value, taking over the new reference `value` (nullptr
/// means its making failed and its error is pending).  False on failure.
bool set_new(PyObject* dict, const char* key, PyObject* value);
/// dict[key] = the str of `text`.
bool set_text(PyObject* dict, const char* key, std::string_view text);
/// dict[key] = the int `value`.
bool set_int(PyObject* dict, const char* key, std::int64_t value);

/// Casts any CPython calling form to the PyCFunction of a PyMethodDef; the
/// method flags say which form it really is.
template <class F>
PyCFunction as_cfunction(F fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

/// The type made from `Spec` at its first use and kept for the process (a
/// borrowed reference).  Null with the exception set when it cannot be made;
/// the next call tries again.
template <PyType_Spec& Spec>
PyObject* kept_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&Spec);
  return type;
}

/// A built-in function bound to `module` from a method definition that must
/// outlive it; its __module__ is the module's __name__.
PyRef new_function(PyMethodDef* def, PyObject* module);

/// Adds a built-in function per method definition (which must outlive the
/// module) to `module`, in order, through add_to_module.
bool add_functions(PyObject* module, std::span<PyMethodDef> defs);

/// Adds `submodule` to `parent` under the submodule's own __name__ (so into
/// the parent's __all__) and enters it into sys.modules under `dotted_name`.
bool add_submodule(PyObject* parent, PyObject* submodule, const char* dotted_name);

/// Appends `name` to the module's __all__ (a list made on the first addition),
/// then sets the attribute `name` to `value` (borrowed; nullptr means its
/// making failed and its error is pending, and gives false).
bool add_to_module(PyObject* module, const char* name, PyObject* value);
/// add_to_module() taking over the new reference `value`.
bool add_new_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace qv::python
