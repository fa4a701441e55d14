// Parsing the factory's lockoptions argument, and its dict form.
#include "tables/lockoptions.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/binding.h"
#include "core/errors.h"

namespace qv::python::tables {

namespace {

constexpr LockOptions kDefaultOptions{};  // interval 5, maxwait 0, mode "default"

// A mode name as its code; RuntimeError with the lock-file module's text
// for a name it does not know (exact match: no case folding, no trimming).
std::optional<std::uint8_t> mode_of(std::string_view text) {
  Result<LockMode::Code, LockFileError> code = LockMode::parse_option(text);
  if (!code) {
    err(code.error());
    return std::nullopt;
  }
  return *code;
}

// Seconds rounded up and saturated: negative and NaN give 0, anything at or
// past the top of the range (infinity too) gives 4294967295.
std::uint32_t interval_from(double seconds) {
  if (std::isnan(seconds) || seconds <= 0.0) return 0;
  const double up = std::ceil(seconds);
  if (up >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(up);
}

// dict[key], or an empty holder when the key is absent.
PyRef item_of(PyObject* dict, const char* key) {
  return PyRef::borrow(PyDict_GetItemString(dict, key));  // borrowed from the dict
}

std::optional<LockOptions> from_dict(PyObject* dict) {
  LockOptions options = kDefaultOptions;
  if (PyRef option = item_of(dict, "option")) {
    std::optional<std::string_view> text = to_str(option.get());
    if (!text) {
      err_from_pending();
      return std::nullopt;
    }
    std::optional<std::uint8_t> mode = mode_of(*text);
    if (!mode) return std::nullopt;
    options.mode = *mode;
  }
  if (PyRef interval = item_of(dict, "interval")) {
    const double seconds = PyFloat_AsDouble(interval.get());
    if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
      err_from_pending();
      return std::nullopt;
    }
    options.interval_s = interval_from(seconds);
  }
  if (PyRef maxwait = item_of(dict, "maxwait")) {
    std::optional<std::uint32_t> wait = to_u32(maxwait.get());
    if (!wait) {
      err_from_pending();
      return std::nullopt;
    }
    options.max_wait = *wait;
  }
  return options;
}

}  // namespace

std::optional<LockOptions> parse_lockoptions(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return kDefaultOptions;
  if (PyUnicode_Check(obj)) {
    std::optional<std::string_view> text = to_str(obj);
    if (!text) {
      err_from_pending();
      return std::nullopt;
    }
    std::optional<std::uint8_t> mode = mode_of(*text);
    if (!mode) return std::nullopt;
    LockOptions options = kDefaultOptions;
    options.mode = *mode;
    return options;
  }
  if (PyDict_Check(obj)) return from_dict(obj);
  err("lockoptions must be a string or a dict");
  return std::nullopt;
}

PyObject* lockoptions_dict(const LockOptions& options) {
  PyRef dict(PyDict_New());
  if (!dict || !set_text(dict.get(), "option", LockMode::name(options.mode)) ||
      !set_int(dict.get(), "interval", options.interval_s) ||
      !set_int(dict.get(), "maxwait", options.max_wait)) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace qv::python::tables
