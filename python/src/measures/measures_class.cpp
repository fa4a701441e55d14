// The class `measures` and the submodule quorvel.measures.
//
// - Measure dicts: measure_from_dict / measure_to_dict between Python dicts
//   and core measures; quantity_from_py reads a component given as a
//   Quantity, a quantity dict or a plain number (radians).
// - Errors: a MeasuresError goes to Python through err (core/errors.h).
// - The class: one core frame per object under a borrow flag (do_frame and
//   doframe take it exclusively for the whole call; every other method reads
//   its arguments first and only then shares the frame).
#include "measures/submodule.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "core/binding.h"
#include "core/methods.h"
#include "core/borrow_flag.h"
#include "core/errors.h"
#include "measures/measures.h"  // the core frame and conversions
#include "core/quantity.h"

namespace qv::python::measures {

namespace core = qv::measures;
using core::Measure;
using core::MeasureKind;
using core::MeasuresError;
using qv::quanta::Quantity;
using qv::python::quanta::get_core;
using qv::python::quanta::is_quantity;
using qv::python::quanta::wrap;

namespace {

// Used by measures_posangle, where the core angle is in radians: 0.5 rad times this gives about
// 28.648 deg.
constexpr double kDegPerRad = 57.29577951308232;

/// dict[key], borrowed, or nullptr with no error when absent (an error set
/// only when the look-up itself failed).
PyObject* item_of(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

/// The str at dict[key]: ValueError "measure dict has no '<key>'" when absent,
/// TypeError when not a str.
std::optional<std::string_view> required_text(PyObject* dict, const char* key) {
  // The value is a borrowed reference and the returned view points into its text, so the result is
  // usable only while the dict still holds that str.
  PyObject* value = item_of(dict, key);
  if (value == nullptr) {
    value_error(std::string("measure dict has no '") + key + "'");
    return std::nullopt;
  }
  // On failure the error that is left names the key and the type found; the empty optional is then
  // returned as it is.
  std::optional<std::string_view> text = to_str(value);
  if (!text) {
    PyErr_Format(PyExc_TypeError, "measure dict '%s': expected str, got %s", key, Py_TYPE(value)->tp_name);
  }
  return text;
}

/// One component: absent gives 0.0; its "unit" is not read.
std::optional<double> component_of(PyObject* dict, const char* key) {
  // Since the unit is ignored, the number must already be in the unit that components_of gives for
  // the measure: {"value": 90, "unit": "deg"} yields 90.0, which a direction then shows as 90 rad.
  PyObject* component = item_of(dict, key);
  if (component == nullptr) return 0.0;
  if (!PyDict_Check(component)) {
    PyErr_Format(PyExc_TypeError, "measure component '%s': expected dict, got %s", key,
                 Py_TYPE(component)->tp_name);
    return std::nullopt;
  }
  // An absent component is allowed, but one that is present must have a "value"; an empty dict is
  // an error, not 0.0.
  PyObject* value = item_of(component, "value");
  if (value == nullptr) {
    value_error("measure component has no 'value'");
    return std::nullopt;
  }
  return to_f64(value);
}

/// A measure dict to a core measure; the refer is kept as written.
std::optional<Measure> measure_from_dict(PyObject* dict) {
  // The order of the checks decides which error is seen: a missing "type" comes before a missing
  // "refer", and an unknown type is reported only once "refer" has been found to be a str.
  std::optional<std::string_view> type = required_text(dict, "type");
  if (!type) return std::nullopt;
  std::optional<std::string_view> refer = required_text(dict, "refer");
  if (!refer) return std::nullopt;
  Measure m;
  // Exact, case-sensitive comparison; the three words must stay the same as those type_name
  // writes, or a dict from measure_to_dict could not be read back.
  if (*type == "direction") {
    m.kind = MeasureKind::Direction;
  } else if (*type == "position") {
    m.kind = MeasureKind::Position;
  } else if (*type == "epoch") {
    m.kind = MeasureKind::Epoch;
  } else {
    value_error("bad measure type " + std::string(*type));
    return std::nullopt;
  }
  // Copied into the measure, which from here on no longer depends on the str in the dict.
  m.refer = std::string(*refer);
  // All three components are read whatever the kind. An epoch with a malformed "m2" therefore
  // fails, and a valid "m2" on a direction is stored in the measure although components_of does
  // not show it.
  for (auto [key, slot] : {std::pair{"m0", &m.m0}, std::pair{"m1", &m.m1}, std::pair{"m2", &m.m2}}) {
    std::optional<double> value = component_of(dict, key);
    if (!value) return std::nullopt;
    *slot = *value;
  }
  return m;
}

/// The components a measure shows, with their units.
struct Component {
  // Key and unit point to string literals, so a Component owns nothing but its number and can be
  // copied freely.
  const char* key;
  double value;
  const char* unit;
};

// The one place that decides which components a kind has and in what unit; measure_to_dict and
// get_value both follow it. A position has two layouts: refer "ITRF" gives three lengths in m, any
// other refer gives two angles in rad and a height in m.
std::vector<Component> components_of(const Measure& m) {
  switch (m.kind) {
    case MeasureKind::Direction:
      return {{"m0", m.m0, "rad"}, {"m1", m.m1, "rad"}};
    case MeasureKind::Position:
      if (m.refer == "ITRF") return {{"m0", m.m0, "m"}, {"m1", m.m1, "m"}, {"m2", m.m2, "m"}};
      return {{"m0", m.m0, "rad"}, {"m1", m.m1, "rad"}, {"m2", m.m2, "m"}};
    // Epoch leaves the switch for the return below it, which gives the function a result on every
    // path.
    case MeasureKind::Epoch:
      break;
  }
  return {{"m0", m.m0, "d"}};
}

// The inverse of the type comparison in measure_from_dict; a new kind needs an entry in both, and
// in components_of.
const char* type_name(MeasureKind kind) {
  switch (kind) {
    case MeasureKind::Direction:
      return "direction";
    case MeasureKind::Position:
      return "position";
    case MeasureKind::Epoch:
      break;
  }
  return "epoch";
}

/// A new measure dict: "type", "refer", then the components.
PyObject* measure_to_dict(const Measure& m) {
  // PyRef owns the dict until release, so a failure part way drops what was built. A direction
  // with m0 = 1.5 and m1 = 0.5 becomes "type", "refer", "m0": {"value": 1.5, "unit": "rad"} and
  // "m1": {"value": 0.5, "unit": "rad"}, with no "m2".
  PyRef dict(PyDict_New());
  if (!dict || !set_text(dict.get(), "type", type_name(m.kind)) || !set_text(dict.get(), "refer", m.refer)) {
    return nullptr;
  }
  for (const Component& c : components_of(m)) {
    PyRef component(PyDict_New());
    // The order of the || chain matters: the component is filled first, and its reference is given
    // up to set_new last, after which `component` is empty.
    if (!component || !set_new(component.get(), "value", PyFloat_FromDouble(c.value)) ||
        !set_text(component.get(), "unit", c.unit) || !set_new(dict.get(), c.key, component.release())) {
      return nullptr;
    }
  }
  return dict.release();
}

// Lets the three conversions in measures_measure_impl share one ending: a core error becomes the
// Python error, a measure becomes a new dict.
PyObject* measure_result(const Result<Measure, MeasuresError>& m) {
  if (!m) return err(m.error());
  return measure_to_dict(*m);
}

/// A component value: a Quantity, a quantity dict, or a number in rad.
std::optional<Quantity> quantity_from_py(PyObject* x) {
  // The is_quantity test comes first, so a Quantity object keeps its own unit and never reaches
  // the number branch with its rad default.
  if (is_quantity(x)) return get_core(x);
  if (PyDict_Check(x)) {
    PyObject* value_obj = item_of(x, "value");
    if (value_obj == nullptr) {
      value_error("quantity dict has no 'value'");
      return std::nullopt;
    }
    std::optional<double> value = to_f64(value_obj);
    if (!value) return std::nullopt;
    // Stays empty when "unit" is absent or None. A dict without a unit is thus not the same as a
    // bare number: {"value": 2} is made with an empty unit, 2 is made with "rad".
    std::string_view unit;
    PyObject* unit_obj = item_of(x, "unit");
    if (unit_obj != nullptr && unit_obj != Py_None) {
      std::optional<std::string_view> text = to_str(unit_obj);
      if (!text) return std::nullopt;
      unit = *text;
    }
    // `unit` may be a view into the str held by the dict, so the quantity is made while that dict
    // is still at hand.
    auto q = Quantity::make(*value, unit);
    if (!q) {
      err(q.error());
      return std::nullopt;
    }
    return std::move(*q);
  }
  std::optional<double> number = to_f64(x);
  // The conversion error is replaced whatever its cause, so the caller sees one message that lists
  // the accepted forms.
  if (!number) {
    PyErr_Clear();
    type_error("expected a Quantity, dict or number");
    return std::nullopt;
  }
  // The rad default holds for all makers, epoch included: a plain number given there is still a
  // quantity in rad when measures_epoch_impl asks for its value in "d".
  auto q = Quantity::make(*number, "rad");
  if (!q) {
    err(q.error());
    return std::nullopt;
  }
  return std::move(*q);
}

/// The quantities of parameters first..first+N-1, in order.
template <std::size_t N>
std::optional<std::array<Quantity, N>> quantities_of(const Args& args, std::size_t first) {
  // Filled from the left, stopping at the first argument that fails, so its error is the one
  // raised. With first = 1 and N = 3 this reads parameters 1, 2 and 3, leaving parameter 0 for the
  // refer.
  std::array<Quantity, N> out;
  for (std::size_t idx = 0; idx < N; ++idx) {
    std::optional<Quantity> q = quantity_from_py(args.get(first + idx));
    if (!q) return std::nullopt;
    out[idx] = std::move(*q);
  }
  return out;
}

/// Each quantity's value in its unit, or the Quantity error of the first
/// that does not convert.
template <std::size_t N>
Result<std::array<double, N>, MeasuresError> values_in(const std::array<Quantity, N>& qs,
                                                       const std::array<const char*, N>& units) {
  // Units pair with quantities by position: {"rad", "rad", "m"} reads the first two as angles and
  // the third as a length.
  std::array<double, N> out{};
  for (std::size_t idx = 0; idx < N; ++idx) {
    auto v = qs[idx].value_in(units[idx]);
    // The quantity error is rewrapped as a MeasuresError, so callers handle a single error type.
    if (!v) return core::qerr(v.error().message());
    out[idx] = *v;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The class

struct PyMeasures {
  // Must stay the first member: as_measures casts between PyObject* and PyMeasures*, which relies
  // on the object header being at the start.
  PyObject_HEAD
  core::Measures* frame;  // owned; set right after allocation, never null afterwards
  // No constructor is run for this member in measures_new; it starts from the zeroed memory that
  // tp_alloc returns, so all zero bytes must mean "not borrowed".
  BorrowFlag borrow;
};

// Unchecked cast, valid only for a `self` of this class, as the method and slot tables provide.
PyMeasures* as_measures(PyObject* self) { return reinterpret_cast<PyMeasures*>(self); }

/// The frame for reading, or nullptr with the borrow error while a
/// do_frame of the same object runs.
const core::Measures* shared_frame(PyObject* self) {
  // This is a test and not a lock: nothing is held on return. Callers therefore finish reading
  // their Python arguments first and use the frame straight after the call.
  PyMeasures* object = as_measures(self);
  if (!can_share(object->borrow, "a measures object")) return nullptr;
  return object->frame;
}

PyObject* measures_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Positional and keyword arguments are counted together, and kwargs may be null: measures(1,
  // a=2) reports "(2 given)".
  const Py_ssize_t given = PyTuple_GET_SIZE(args) + (kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0);
  if (given != 0) {
    PyErr_Format(PyExc_TypeError, "measures() takes no arguments (%zd given)", given);
    return nullptr;
  }
  // Made before the Python object, so no object ever exists with a null frame because building the
  // frame failed. If tp_alloc fails, the unique_ptr frees the frame.
  auto frame = std::make_unique<core::Measures>();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Ownership passes to the object here; measures_dealloc deletes the frame.
  as_measures(self)->frame = frame.release();
  return self;
}

void measures_dealloc(PyObject* self) {
  // The frame goes first, because the pointer to it lives in the memory that free_instance gives
  // back.
  delete as_measures(self)->frame;
  free_instance(self);
}

// These are objects at namespace scope because measure_maker and measures_do_frame take a
// Signature by reference as a template argument, which requires static storage.
constexpr Signature kDoFrameSig{"do_frame", {"m"}, 1};
constexpr Signature kDoframeSig{"doframe", {"m"}, 1};
constexpr Signature kGetValueSig{"get_value", {"m"}, 1};
constexpr Signature kEpochSig{"epoch", {"refer", "q"}, 2};
constexpr Signature kDirectionSig{"direction", {"refer", "v0", "v1"}, 3};
constexpr Signature kPositionSig{"position", {"refer", "v0", "v1", "v2"}, 4};
constexpr Signature kMeasureSig{"measure", {"m", "refer"}, 2};
constexpr Signature kPosangleSig{"posangle", {"m0", "m1"}, 2};

/// The measure dict argument `index`, read into a core measure.
std::optional<Measure> measure_arg(const Args& args, std::size_t index) {
  // The dict is borrowed from the arguments; the returned measure holds copies and does not need
  // it any more.
  PyObject* dict = args.dict(index);
  if (dict == nullptr) return std::nullopt;
  return measure_from_dict(dict);
}

// epoch, direction and position: the refer text, then N components read in
// order, handed to the maker.
template <const Signature& Sig, std::size_t N, PyObject* (*Make)(std::string_view, const std::array<Quantity, N>&)>
PyObject* measure_maker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `self` is unused, so the three makers neither read the frame nor check the borrow flag. Sig
  // must have N + 1 parameters, the refer and then the components. As components are read before
  // Make runs, a bad component is reported ahead of an unknown refer name.
  std::optional<TextArgs<1>> bound = bind_texts<1>(Sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  const std::string_view refer = bound->texts[0];
  auto qs = quantities_of<N>(bound->args, 1);
  if (!qs) return nullptr;
  return Make(refer, *qs);
}

// One body for do_frame and doframe, which differ in their signature alone.
template <const Signature& Sig>
PyObject* measures_do_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(Sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyMeasures* object = as_measures(self);
  // Taken before the dict is read and held until the function returns. If reading the dict runs
  // Python code that calls back into this object, a nested do_frame or measure gets the borrow
  // error instead of reaching the frame in mid-call.
  std::optional<ExclusiveBorrow> held = ExclusiveBorrow::take(object->borrow, "a measures object");
  if (!held) return nullptr;
  // The whole dict is read before the frame changes.
  std::optional<Measure> m = measure_arg(*bound, 0);
  // A bad dict returns here with the frame as it was.
  if (!m) return nullptr;
  object->frame->do_frame(std::move(*m));
  Py_RETURN_TRUE;
}

// With both a bad unit and a bad name the unit error wins, the reverse of direction and position.
// m1 and m2 are set to 0 and do not appear in the dict.
PyObject* measures_epoch_impl(std::string_view refer, const std::array<Quantity, 1>& qs) {
  // The unit is checked before the name.
  auto days = qs[0].value_in("d");
  if (!days) return err(core::qerr(days.error().message()));
  auto name = core::normalize_epoch_refer(refer);
  if (!name) return err(name.error());
  return measure_to_dict(Measure{std::move(*name), *days, 0, 0, MeasureKind::Epoch});
}

// The third component is set to 0 and is not shown, since a direction has two angles.
PyObject* measures_direction_impl(std::string_view refer, const std::array<Quantity, 2>& qs) {
  auto name = core::normalize_dir_refer(refer);
  if (!name) return err(name.error());
  auto angles = values_in<2>(qs, {"rad", "rad"});
  if (!angles) return err(angles.error());
  return measure_to_dict(Measure{std::move(*name), (*angles)[0], (*angles)[1], 0, MeasureKind::Direction});
}

PyObject* measures_position_impl(std::string_view refer, const std::array<Quantity, 3>& qs) {
  // The name has to be settled first, because it selects the units below.
  auto name = core::normalize_position_refer(refer);
  if (!name) return err(name.error());
  // The test uses the normalized name, not the caller's text. WGS84 takes longitude and latitude
  // in rad and height in m; the other names take x, y, z in m.
  auto values = *name == "WGS84" ? values_in<3>(qs, {"rad", "rad", "m"}) : values_in<3>(qs, {"m", "m", "m"});
  if (!values) return err(values.error());
  const auto& v = *values;
  // Here *name is moved from, which is fine because its last comparison is above.
  return measure_to_dict(Measure{std::move(*name), v[0], v[1], v[2], MeasureKind::Position});
}

// Only a direction conversion uses the frame; position and epoch go to free functions of the core.
PyObject* measures_measure_impl(const core::Measures& frame, const Measure& m, std::string_view refer) {
  switch (m.kind) {
    case MeasureKind::Direction:
      return measure_result(frame.convert_direction(m, refer));
    case MeasureKind::Position:
      return measure_result(core::convert_position(m, refer));
    case MeasureKind::Epoch:
      break;
  }
  return measure_result(core::convert_epoch(m, refer));
}

PyObject* measures_measure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kMeasureSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* dict = bound->dict(0);
  if (dict == nullptr) return nullptr;
  // The type of `refer` is checked before the content of the dict is read, so a refer that is not
  // a str is reported ahead of a malformed measure.
  std::optional<std::string_view> refer = bound->str(1);
  if (!refer) return nullptr;
  std::optional<Measure> m = measure_from_dict(dict);
  if (!m) return nullptr;
  // Asked for whatever the kind, so even a position or epoch conversion, which does not use the
  // frame, fails with the borrow error while do_frame runs on this object.
  const core::Measures* frame = shared_frame(self);
  if (frame == nullptr) return nullptr;
  return measures_measure_impl(*frame, *m, *refer);
}

// Checks that both arguments are dicts before reading either, then reads them in order and takes
// the frame last.
PyObject* measures_posangle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kPosangleSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* d0 = bound->dict(0);
  if (d0 == nullptr) return nullptr;
  PyObject* d1 = bound->dict(1);
  if (d1 == nullptr) return nullptr;
  std::optional<Measure> m0 = measure_from_dict(d0);
  if (!m0) return nullptr;
  std::optional<Measure> m1 = measure_from_dict(d1);
  if (!m1) return nullptr;
  const core::Measures* frame = shared_frame(self);
  if (frame == nullptr) return nullptr;
  // The kinds of the two measures are not checked here; an error from the core is passed on
  // through err.
  auto angle = frame->posangle(*m0, *m1);
  if (!angle) return err(angle.error());
  auto q = Quantity::make(*angle * kDegPerRad, "deg");
  if (!q) return err(q.error());
  return wrap(std::move(*q));
}

// Works on the dict alone, without frame or borrow check. A position with refer "ITRF" and just m0
// = 1 gives three quantities, 1 m, 0 m and 0 m, because absent components read as 0.0.
PyObject* measures_get_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetValueSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<Measure> m = measure_arg(*bound, 0);
  if (!m) return nullptr;
  const std::vector<Component> components = components_of(*m);
  // The span refers to the local vector, which lives until the list is complete. The callback
  // returns a new reference, or null with the error set.
  return list_of(std::span<const Component>(components), [](const Component& c) -> PyObject* {
    auto q = Quantity::make(c.value, c.unit);
    if (!q) return err(q.error());
    return wrap(std::move(*q));
  });
}

// Python keeps pointers into this table for as long as the type exists, hence static storage; the
// null row marks its end for Py_tp_methods.
PyMethodDef measures_methods[] = {
    method<&measures_do_frame<kDoFrameSig>>("do_frame",
        "do_frame($self, m)\n--\n\nPut the measure dict `m` into the frame in place of the one of its kind."),
    method<&measures_do_frame<kDoframeSig>>("doframe",
        "doframe($self, m)\n--\n\nThe same as do_frame."),
    method<&measure_maker<kEpochSig, 1, measures_epoch_impl>>("epoch",
        "epoch($self, refer, q)\n--\n\nAn epoch measure dict; `q` is a modified Julian date in days."),
    method<&measure_maker<kDirectionSig, 2, measures_direction_impl>>("direction",
        "direction($self, refer, v0, v1)\n--\n\nA direction measure dict; `v0`, `v1` are angles."),
    method<&measure_maker<kPositionSig, 3, measures_position_impl>>("position",
        "position($self, refer, v0, v1, v2)\n--\n\n"
        "A position measure dict: ITRF x, y, z in m, or WGS84 longitude, latitude and height."),
    method<&measures_measure>("measure",
        "measure($self, m, refer)\n--\n\nThe measure dict `m` converted to the reference `refer` with the frame."),
    method<&measures_posangle>("posangle",
        "posangle($self, m0, m1)\n--\n\nThe position angle at direction `m0` toward `m1`, as a Quantity in deg."),
    method<&measures_get_value>("get_value",
        "get_value($self, m)\n--\n\nThe components of the measure dict `m` as a list of Quantity objects."),
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_init slot: measures_new alone checks the arguments and sets up the object.
PyType_Slot measures_slots[] = {
    doc_slot("measures()\n--\n\nThe measures server that holds the current frame."),
    slot(Py_tp_methods, measures_methods),
    slot(Py_tp_new, guarded<&measures_new>),
    slot(Py_tp_dealloc, measures_dealloc),
    {0, nullptr},
};

// The struct holds no references to Python objects, so the flags ask for no garbage collector
// support. A field that holds one would need it, with a traverse slot.
PyType_Spec measures_spec = type_spec<PyMeasures>(
    "quorvel.measures.measures", Py_TPFLAGS_DEFAULT, measures_slots);

// ---------------------------------------------------------------------------
// is_measure

constexpr Signature kIsMeasureSig{"is_measure", {"v"}, 1};

// A cheap test of shape, not of validity: {"type": None} gives True, though measure_from_dict
// would reject it. Anything that is not a dict gives False and no error.
PyObject* is_measure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kIsMeasureSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* v = bound->get(0);
  if (!PyDict_Check(v)) Py_RETURN_FALSE;
  PyRef key(PyUnicode_FromString("type"));
  if (!key) return nullptr;
  // Three results: 1 for present, 0 for absent, and -1 with the error set, for example when
  // comparing keys raised.
  const int has_type = PyDict_Contains(v, key.get());
  if (has_type < 0) return nullptr;
  return PyBool_FromLong(has_type);
}

// Has no closing null row, unlike measures_methods: this array goes to add_functions, not to a
// type slot.
PyMethodDef module_functions[] = {
    method<&is_measure>("is_measure",
        "is_measure(v)\n--\n\nWhether `v` is a dict with the key 'type'."),
};

}  // namespace

// The module is filled completely before add_submodule ties it to the parent, so a failure in an
// earlier step leaves the parent untouched and PyRef drops the new module.
bool measures_submodule(PyObject* parent) {
  PyRef module(PyModule_New("measures"));
  if (!module) return false;
  // The class is a borrowed reference, kept for the process.
  if (!add_to_module(module.get(), "measures", kept_type<measures_spec>())) return false;
  if (!add_functions(module.get(), module_functions)) return false;
  return add_submodule(parent, module.get(), "quorvel.measures");
}

}  // namespace qv::python::measures
