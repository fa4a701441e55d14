// The value a Python object is stored as, in a table or column keyword and
// in a cell: the keyword writers and the cell writers convert through here,
// so a `table` object or a "Table:" text means a subtable reference in both.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "types/value.h"

namespace qv::python::tables {

/// pyobject_to_record's value, refused with ValueError "an array's element
/// count does not match its shape" when an array in it (also one inside a
/// record) holds other than the elements its shape describes.  Never a
/// subtable reference.  Empty with the exception set on failure.
std::optional<RecordValue> converted_keyword(PyObject* obj);

/// The value to store for a Python object as a keyword or cell: a `table`
/// object becomes a subtable reference to its name; a str (or anything that
/// converts to a String) beginning "Table:" a reference to the rest with
/// blanks trimmed at both ends; anything else pyobject_to_record's value.
/// Empty with the conversion's exception set on failure.
std::optional<RecordValue> keyword_value(PyObject* obj);

}  // namespace qv::python::tables
