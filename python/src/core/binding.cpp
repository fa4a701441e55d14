// The argument binder, the argument conversions and the module helpers of
// binding.h.
#include "core/binding.h"

#include "core/numpy_api.h"

#include <cassert>
#include <chrono>
#include <thread>

namespace qv::python {

// Matches the arguments of a Python call to the parameters of a Signature, converts single objects
// to C++ values and registers functions and submodules on a module. bind fills one slot per
// parameter with a borrowed reference, or nullptr for an omitted optional one, and bind_tuple
// brings a tuple and dict into the array layout that bind reads. The slots hold only while the
// caller keeps the arguments alive. A failed conversion sets an exception and returns an empty
// optional; the Args methods then put the parameter's name in front of the message.
// park_until_exit stands apart from all this and does not return.
void park_until_exit() {
  // Nothing wakes it: the process ends around it, as Python leaves a thread
  // it cannot end.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

// The keyword of the call named `name`, or nullptr.
PyObject* keyword_value(const char* name, PyObject* const* kwvalues, PyObject* kwnames,
                        Py_ssize_t nkw) {
  // With no keywords nkw is 0 and kwnames, which may then be nullptr, is not touched. Name and
  // value share an index, and the value returned is borrowed.
  for (Py_ssize_t kw_idx = 0; kw_idx < nkw; ++kw_idx) {
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, kw_idx), name) == 0) {
      return kwvalues[kw_idx];
    }
  }
  return nullptr;
}

bool is_parameter(const Signature& sig, PyObject* key) {
  for (const char* param : sig.params) {
    if (PyUnicode_CompareWithASCIIString(key, param) == 0) return true;
  }
  return false;
}

}  // namespace

// The checks run in a fixed order: too many arguments, a required one missing, one given twice, an
// unknown keyword. The first that fails decides the message. The result refers to sig, which must
// outlive it.
std::optional<Args> bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  assert(sig.params.size() <= kMaxParams && sig.required <= sig.params.size());
  const auto nparams = static_cast<Py_ssize_t>(sig.params.size());
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  // Keyword values follow the positional ones in the same array. For f(x, kind=y), nargs is 1, so
  // kwvalues[0] is args[1].
  PyObject* const* kwvalues = args + nargs;

  // Like PyArg_ParseTupleAndKeywords, count positionals and keywords together
  // (keywords only when no **kwargs takes the unknown ones).
  if (!sig.extra_positional) {
    // A signature with one parameter called with one positional and one keyword argument gives 1 +
    // 1 = 2, so the call fails here with "takes at most 1 argument (2 given)" before the keyword's
    // name is looked at.
    const Py_ssize_t given = nargs + (sig.extra_keywords ? 0 : nkw);
    if (given > nparams) {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zd %sargument%s (%zd given)", sig.name,
                   nparams, nargs == 0 ? "keyword " : "", nparams == 1 ? "" : "s", given);
      return std::nullopt;
    }
  }

  Args bound(sig);
  for (Py_ssize_t param_idx = 0; param_idx < nparams; ++param_idx) {
    const auto slot = static_cast<std::size_t>(param_idx);
    if (param_idx < nargs) {
      bound.values_[slot] = args[param_idx];
    } else {
      // A nullptr here means that the parameter was not given; it is an error only for the first
      // sig.required slots.
      bound.values_[slot] = keyword_value(sig.params[slot], kwvalues, kwnames, nkw);
    }
    if (bound.values_[slot] == nullptr && slot < sig.required) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", sig.name,
                   sig.params[slot], param_idx + 1);
      return std::nullopt;
    }
  }
  // The loop above does not look for a keyword once a position has filled the slot, so f(x, obj=y)
  // is caught only here. The second bound matters when extra positionals make nargs larger than
  // nparams.
  for (Py_ssize_t param_idx = 0; param_idx < nargs && param_idx < nparams; ++param_idx) {
    const char* param = sig.params[static_cast<std::size_t>(param_idx)];
    if (keyword_value(param, kwvalues, kwnames, nkw) != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                   sig.name, param, param_idx + 1);
      return std::nullopt;
    }
  }
  // With extra_keywords set, unknown names pass without an error.
  if (!sig.extra_keywords) {
    for (Py_ssize_t kw_idx = 0; kw_idx < nkw; ++kw_idx) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, kw_idx);
      if (!is_parameter(sig, key)) {
        PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key,
                     sig.name);
        return std::nullopt;
      }
    }
  }
  return bound;
}

std::optional<Args> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> values;  // borrowed from `args` and `kwargs`
  for (Py_ssize_t idx = 0; idx < nargs; ++idx) values.push_back(PyTuple_GET_ITEM(args, idx));
  PyRef kwnames;
  // An empty dict is treated like none: kwnames stays null and bind counts no keywords.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames.reset(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return std::nullopt;
    Py_ssize_t pos = 0;
    Py_ssize_t name_idx = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Names and values are stored in the same pass, so the name at index i belongs to values[nargs
    // + i], as bind expects.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), name_idx++, Py_NewRef(key));  // steals the new reference
      values.push_back(value);
    }
  }
  // bind copies the pointers into its slots, so the local vector may end here, while the objects
  // must stay alive through args and kwargs.
  return bind(sig, values.data(), nargs, kwnames.get());
}

// Takes the pending exception and leaves none set. Normalizing matters because the fetched value
// may be a bare message or null, while callers need an exception instance.
FetchedError fetch_error() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_tb = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_tb);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_tb);
  return FetchedError{PyRef(raw_type), PyRef(raw_value), PyRef(raw_tb)};
}

// Needs a pending exception, which it replaces. If to_str fails with "expected str, got int" for
// table_dir, the new message is "argument 'table_dir': expected str, got int".
void Args::prefix_error(std::size_t index) const {
  const FetchedError pending = fetch_error();
  const PyRef& type = pending.type;
  const PyRef& value = pending.value;
  PyRef text(PyObject_Str(value.get()));
  if (!text) return;  // str() of the error failed: that error is now pending
  PyRef prefixed(PyUnicode_FromFormat("argument '%s': %U", sig_->params[index], text.get()));
  if (!prefixed) return;
  // The same exception type with the prefixed message.  A type that cannot be
  // built from one message (UnicodeEncodeError) falls back to ValueError or
  // TypeError, whichever it derives from.
  PyRef replacement(PyObject_CallOneArg(type.get(), prefixed.get()));
  if (!replacement) {
    // The failed construction has left its own exception, which is cleared before the fallback is
    // set.
    PyErr_Clear();
    const bool is_value_error = PyErr_GivenExceptionMatches(type.get(), PyExc_ValueError) != 0;
    PyErr_SetObject(is_value_error ? PyExc_ValueError : PyExc_TypeError, prefixed.get());
    return;
  }
  PyErr_SetObject(type.get(), replacement.get());
}

// The slot must be filled, so callers test an optional parameter for nullptr first. Subclasses of
// dict pass, and the result is borrowed.
PyObject* Args::dict(std::size_t index) const {
  PyObject* given = get(index);
  if (!PyDict_Check(given)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'PyDict'", Py_TYPE(given)->tp_name);
    prefix_error(index);
    return nullptr;
  }
  return given;
}

// As with dict, the slot must not be nullptr. The view lives only as long as the argument.
std::optional<std::string_view> Args::str(std::size_t index) const {
  std::optional<std::string_view> text = to_str(values_[index]);
  if (!text) prefix_error(index);
  return text;
}

std::optional<std::string_view> to_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  // The text is cached inside the str object, so the view is valid while obj lives. The length is
  // explicit, so embedded null characters are kept.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);  // fails for lone surrogates
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(len));
}

namespace {

// The items of a sequence argument, as a list or tuple that holds them (the
// object itself when it is one).  A str is a sequence to Python but never
// what a caller of these conversions means.
PyRef sequence_items(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a sequence, got str");
    return PyRef();
  }
  // PySequence_Fast alone would accept any iterable, so this test is what turns away sets and
  // generators.
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'Sequence'", Py_TYPE(obj)->tp_name);
    return PyRef();
  }
  return PyRef(PySequence_Fast(obj, "expected a sequence"));
}

// The items of a sequence argument converted one by one with `convert`.
template <class T, class Convert>
std::optional<std::vector<T>> converted_items(PyObject* obj, Convert convert) {
  PyRef items = sequence_items(obj);
  if (!items) return std::nullopt;
  std::vector<T> out;
  // The length is read on every step: an item's __index__ may change a list.
  for (Py_ssize_t item_idx = 0; item_idx < PySequence_Fast_GET_SIZE(items.get()); ++item_idx) {
    // Holding a reference keeps the item alive even if its own __index__ removes it from the list.
    PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), item_idx));
    std::optional<T> value = convert(item.get());
    if (!value) return std::nullopt;
    out.push_back(*value);
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> to_u32_list(PyObject* obj) {
  return converted_items<std::uint32_t>(obj, to_u32);
}

std::optional<std::vector<std::uint64_t>> to_u64_list(PyObject* obj) {
  return converted_items<std::uint64_t>(obj, to_u64);
}

std::optional<std::uint64_t> to_u64(PyObject* obj) {
  // PyNumber_Index accepts Python and NumPy integers but refuses a float, even 2.0.
  PyRef index(PyNumber_Index(obj));
  if (!index) return std::nullopt;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The error mark is also the valid value 2**64 - 1, so the pending exception decides. A negative
  // number raises OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint32_t> to_u32(PyObject* obj) {
  std::optional<std::uint64_t> value = to_u64(obj);
  if (!value) return std::nullopt;
  // 4294967295 is the last value accepted; 4294967296 raises.
  if (*value > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "int too large for an unsigned 32-bit integer");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

std::optional<bool> to_bool(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  // NumPy's bool scalar is not a subclass of bool and needs its own test. The integers 0 and 1 are
  // refused.
  if (PyArray_IsScalar(obj, Bool)) return PyArrayScalar_VAL(obj, Bool) != 0;
  PyErr_Format(PyExc_TypeError, "expected bool, got %s", Py_TYPE(obj)->tp_name);
  return std::nullopt;
}

std::optional<std::int64_t> to_i64(PyObject* obj) {
  PyRef index(PyNumber_Index(obj));
  if (!index) return std::nullopt;
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is an ordinary value as well as the error mark, so it counts as a failure only with an
  // exception pending.
  if (value == -1 && PyErr_Occurred() != nullptr) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<std::int32_t> to_i32(PyObject* obj) {
  std::optional<std::int64_t> value = to_i64(obj);
  if (!value) return std::nullopt;
  if (*value < INT32_MIN || *value > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

std::optional<double> to_f64(PyObject* obj) {
  // Ints and objects with __float__ are accepted too, while a str raises TypeError. As above, -1.0
  // alone does not mean failure.
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred() != nullptr) return std::nullopt;
  return value;
}

std::optional<std::vector<std::int64_t>> to_i64_list(PyObject* obj) {
  return converted_items<std::int64_t>(obj, to_i64);
}

std::optional<std::vector<double>> to_f64_list(PyObject* obj) {
  return converted_items<double>(obj, to_f64);
}

std::optional<std::vector<std::string>> to_str_list(PyObject* obj) {
  PyRef items = sequence_items(obj);
  if (!items) return std::nullopt;
  // The count can be read once because to_str calls no method of the items, so nothing changes the
  // list during the loop.
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t item_idx = 0; item_idx < count; ++item_idx) {
    std::optional<std::string_view> text = to_str(PySequence_Fast_GET_ITEM(items.get(), item_idx));
    if (!text) return std::nullopt;
    // Copies the text, so the result does not depend on the Python objects.
    out.emplace_back(*text);
  }
  return out;
}

PyObject* text_to_py(std::string_view text) {
  // Malformed bytes become U+FFFD, so bad text alone does not make this fail.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Takes over the reference to value. A nullptr counts as failure with its exception left pending,
// so a constructor call can be passed in directly, as set_text and set_int do.
bool set_new(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

bool set_text(PyObject* dict, const char* key, std::string_view text) {
  return set_new(dict, key, text_to_py(text));
}

bool set_int(PyObject* dict, const char* key, std::int64_t value) {
  return set_new(dict, key, PyLong_FromLongLong(value));
}

// The module becomes the function's self and its name the function's __module__. The function
// keeps the def pointer, so the entry must outlive it.
PyRef new_function(PyMethodDef* def, PyObject* module) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return PyRef();
  return PyRef(PyCFunction_NewEx(def, module, module_name.get()));
}

bool add_functions(PyObject* module, std::span<PyMethodDef> defs) {
  for (PyMethodDef& def : defs) {
    PyRef fn = new_function(&def, module);
    // Stops at the first failure and leaves the functions already added in place.
    if (!fn || !add_to_module(module, def.ml_name, fn.get())) return false;
  }
  return true;
}

bool add_submodule(PyObject* parent, PyObject* submodule, const char* dotted_name) {
  const char* name = PyModule_GetName(submodule);
  // The attribute on the parent uses the submodule's own name, while sys.modules below uses
  // dotted_name.
  if (name == nullptr || !add_to_module(parent, name, submodule)) return false;
  PyRef sys(PyImport_ImportModule("sys"));
  if (!sys) return false;
  PyRef modules(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return false;
  PyRef key(PyUnicode_FromString(dotted_name));
  // Without this entry, an import statement naming the dotted path would not find a submodule that
  // has no file of its own.
  return key && PyObject_SetItem(modules.get(), key.get(), submodule) == 0;
}

bool add_new_to_module(PyObject* module, const char* name, PyObject* value) {
  // Takes over the caller's reference and drops it after the module has its own. A nullptr is
  // passed on and reported as failure.
  PyRef owned(value);
  return add_to_module(module, name, owned.get());
}

bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyRef fresh(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();  // the module dict keeps it alive
  }
  PyRef py_name(PyUnicode_FromString(name));
  // The name is listed before the attribute is set. Adding a name again replaces the attribute but
  // lists the name twice, so each name should be added once.
  if (!py_name || PyList_Append(all, py_name.get()) < 0) return false;
  return PyObject_SetAttr(module, py_name.get(), value) == 0;
}

}  // namespace qv::python
