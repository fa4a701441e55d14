// The MeasurementSet functions of quorvel.tables: default_ms and
// default_ms_subtable create MeasurementSets and subtables from the built-in
// schema (src/ms/), required_ms_desc and complete_ms_desc hand its
// descriptions to Python as description dicts.  Failures of the schema and
// creation code are raised as ValueError with their message.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace qv::python::tables {

/// The method definitions of default_ms, default_ms_subtable,
/// required_ms_desc and complete_ms_desc, in the order the tables submodule
/// adds them.  They live for the process.
std::span<PyMethodDef> ms_functions();

}  // namespace qv::python::tables
