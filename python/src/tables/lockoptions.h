// The `lockoptions` argument of the table factory and the dict that a
// handle's lockoptions() returns.
//
// Accepted forms:
//   None (or not given)  interval 5, maxwait 0, mode "default"
//   a str                the mode of that exact name; interval 5, maxwait 0
//   a dict               "option" (str, default "default"), "interval"
//                        (anything float() of the C API takes, rounded up to
//                        whole seconds and saturated into 0 .. 2^32-1) and
//                        "maxwait" (an int 0 .. 2^32-1); other keys ignored
// Every failure is RuntimeError: an unknown mode name gives the lock-file
// module's "'{}' is an unknown lock option; valid are ..." text, a value of
// the wrong kind "<ErrorType>: <text>" of its conversion, any other kind of
// argument "lockoptions must be a string or a dict".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "lockfile/lock_mode.h"

namespace qv::python::tables {

/// The options a handle is opened with, the mode kept as the caller gave it
/// (not mapped).  `obj` may be nullptr (not given).  Empty with the
/// RuntimeError set on failure.
std::optional<LockOptions> parse_lockoptions(PyObject* obj);

/// {"option": mode name, "interval": int, "maxwait": int}, in that order.
PyObject* lockoptions_dict(const LockOptions& options);

}  // namespace qv::python::tables
