// Builds the submodule quorvel.quanta and its dicts constants, prefixes and units.
#include "quanta/quanta.h"

#include <string_view>

#include "core/binding.h"
#include "quanta/functions.h"
#include "core/quantity.h"

namespace qv::python::quanta {

namespace {

// Fills a new Python module with the Quantity class, the module functions and three dicts, then
// attaches it to its parent. The constants and units dicts come from static tables in this code,
// the prefixes from the core's prefix table. Constants map a name to a bare quantity, while
// prefixes and units share one helper that stores a list of long name and quantity. Builders
// return a new reference, or nullptr with a Python error set, which stops the whole setup.
struct Constant {
  const char* name;
  double value;
  std::string_view unit;
};

// Each unit text is parsed when the dict is built, so a row that Quantity::make rejects makes the
// setup of the submodule fail.
constexpr Constant kConstants[] = {
    {"pi", 3.141592653589793, ""},
    {"ee", 2.718281828459045, ""},
    {"c", 299792458.0, "m/s"},
    {"G", 6.67408e-11, "m3/(kg.s2)"},
    {"h", 6.62607015e-34, "J.s"},
    {"k", 1.380649e-23, "J/K"},
    {"NA", 6.02214076e+23, "mol-1"},
    {"R", 8.314462618, "J/(mol.K)"},
    {"e", 1.602176634e-19, "C"},
    {"me", 9.1093837015e-31, "kg"},
    {"mp", 1.67262192369e-27, "kg"},
    {"mu0", 1.25663706212e-06, "N/A2"},
    {"eps0", 8.8541878128e-12, "F/m"},
};

// The symbol is both the text handed to the unit parser and the dict key, so it must be
// null-terminated; the long name is only displayed text.
struct NamedUnit {
  const char* symbol;
  std::string_view long_name;
};

constexpr NamedUnit kNamedUnits[] = {
    {"m", "metre"},          {"km", "kilometer"},      {"cm", "centimeter"},
    {"mm", "millimeter"},    {"um", "micrometer"},     {"nm", "nanometer"},
    {"pc", "parsec"},        {"kpc", "kpc"},           {"Mpc", "Mpc"},
    {"au", "astronomical unit"}, {"ly", "light year"}, {"kg", "kilogram"},
    {"g", "gram"},           {"t", "tonne"},           {"s", "second"},
    {"min", "minute"},       {"h", "hour"},            {"d", "day"},
    {"yr", "year"},          {"Hz", "hertz"},          {"N", "newton"},
    {"J", "joule"},          {"W", "watt"},            {"Pa", "pascal"},
    {"T", "tesla"},          {"V", "volt"},            {"Wb", "weber"},
    {"Jy", "jansky"},        {"rad", "radian"},        {"deg", "degree"},
    {"arcmin", "arcmin"},    {"arcsec", "arcsecond"},  {"mas", "milliarcsecond"},
    {"K", "kelvin"},         {"A", "ampere"},          {"mol", "mole"},
    {"cd", "candela"},       {"%", "percent"},
};

// dict[key] = [long_name, Quantity q].
bool set_named(PyObject* dict, const char* key, std::string_view long_name, Quantity q) {
  // Both elements are made before the list, so no failure can leave a list with an empty slot.
  PyRef name(text_to_py(long_name));
  if (!name) return false;
  PyRef quantity(wrap(std::move(q)));
  if (!quantity) return false;
  PyRef pair(PyList_New(2));
  if (!pair) return false;
  PyList_SET_ITEM(pair.get(), 0, name.release());      // steals
  PyList_SET_ITEM(pair.get(), 1, quantity.release());  // steals
  // The dict takes its own reference to the list; the one held by pair is dropped on return.
  return PyDict_SetItemString(dict, key, pair.get()) == 0;
}

// The three dicts, built anew on each call.

PyObject* constants_dict() {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const Constant& row : kConstants) {
    Result<Quantity, qv::quanta::QuantaError> q = Quantity::make(row.value, row.unit);
    if (!q) return err(q.error());
    if (!set_new(dict.get(), row.name, wrap(std::move(*q)))) return nullptr;
  }
  return dict.release();
}

PyObject* prefixes_dict() {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const qv::quanta::PrefixRow& row : qv::quanta::prefix_table()) {
    // The copy supplies the null-terminated key that the C API needs.
    const std::string symbol(row.symbol);
    if (!set_named(dict.get(), symbol.c_str(), row.long_name, Quantity{{}, row.factor})) {
      return nullptr;
    }
  }
  return dict.release();
}

// Each entry shows what a unit is worth in SI: "km" gives 1000 metres and "min" gives 60 seconds.
PyObject* units_dict() {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const NamedUnit& row : kNamedUnits) {
    Result<qv::quanta::Unit, qv::quanta::QuantaError> unit = qv::quanta::parse_unit(row.symbol);
    if (!unit) continue;  // every symbol of the list parses; a missing one is left out
    // The factor to SI under the canonical SI unit, parsed again so its factor is 1.
    Result<Quantity, qv::quanta::QuantaError> q =
        Quantity::make(unit->factor, unit->canonical_string());
    if (!q) return err(q.error());
    if (!set_named(dict.get(), row.symbol, row.long_name, std::move(*q))) return nullptr;
  }
  return dict.release();
}

}  // namespace

// Attaching to the parent comes last, so a failure in any earlier step leaves the parent
// untouched, and the half-filled module is released by its PyRef.
bool add_quanta_submodule(PyObject* parent) {
  PyRef module(PyModule_New("quanta"));
  if (!module) return false;
  // The class is a borrowed reference, kept for the process.
  if (!add_to_module(module.get(), "Quantity", quantity_class())) return false;
  if (!add_functions(module.get(), functions())) return false;
  if (!add_new_to_module(module.get(), "constants", constants_dict())) return false;
  if (!add_new_to_module(module.get(), "prefixes", prefixes_dict())) return false;
  if (!add_new_to_module(module.get(), "units", units_dict())) return false;
  return add_submodule(parent, module.get(), "quorvel.quanta");
}

}  // namespace qv::python::quanta
