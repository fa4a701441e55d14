// The Python class Quantity: one core quantity per object, guarded by a
// borrow flag (convert and set_value take it exclusively), and the bridges
// between Python objects and core quantities.  Shared by the submodules that
// take or return quantities (quorvel.quanta registers the class).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "core/errors.h"
#include "quanta/unit.h"

namespace qv::python::quanta {

using qv::quanta::Quantity;

/// RuntimeError with a message text or a library error's message.


/// The class object, made on first use and kept for the process; nullptr
/// with the error set when making it fails.
PyObject* quantity_class();

/// True when `obj` is a Quantity (a subclass included).
bool is_quantity(PyObject* obj);

/// A copy of the quantity held by `obj`.  TypeError "'<type>' object cannot
/// be cast as 'Quantity'" for any other object; RuntimeError "Already mutably
/// borrowed" while a mutating call holds it.
std::optional<Quantity> get_core(PyObject* obj);

/// A new Quantity object holding `q`.
PyObject* wrap(Quantity q);

/// The Result of a core operation as a new Quantity, or its RuntimeError.
template <class R>
PyObject* wrap_result(R&& result) {
  if (!result) return err(result.error());
  return wrap(std::move(*result));
}

}  // namespace qv::python::quanta
