// The class Quantity: its object layout, the bridges get_core and wrap, the
// operators (-, +, -, *, /, ==, !=, str, repr) and the method table.
#include "core/quantity.h"

#include <cmath>
#include <memory>
#include <string>

#include "core/binding.h"
#include "core/methods.h"
#include "core/borrow_flag.h"
#include "quanta/calendar.h"
#include "quanta/operations.h"
#include "quanta/text_forms.h"

namespace qv::python::quanta {

namespace core = qv::quanta;

namespace {

// The layout of an instance. Only wrap makes one: tp_alloc hands out zeroed memory and no
// constructor runs on it, so borrow starts as zero bytes, and quantity stays null until wrap
// stores the pointer.
struct QuantityObject {
  PyObject_HEAD
  Quantity* quantity;  // owned; set right after allocation, never null afterwards
  // Taken exclusively by mutator for the length of a change, and checked by get_core before it
  // copies the value.
  BorrowFlag borrow;
};

QuantityObject* as_quantity(PyObject* self) { return reinterpret_cast<QuantityObject*>(self); }

// The value goes first, because free_instance gives back the memory that holds the pointer. This
// function returns void, which guarded<> cannot wrap (it stores the result), so it goes into the
// slot table bare and must not throw.
void quantity_dealloc(PyObject* self) {
  delete as_quantity(self)->quantity;
  free_instance(self);
}

// For the text forms that can fail, to_angle and to_time: the error becomes an exception through
// err, the text a str.
PyObject* string_result(const Result<std::string, core::QuantaError>& text) {
  if (!text) return err(text.error());
  return text_to_py(*text);
}

// ---------------------------------------------------------------------------
// Operators.  A left operand that is not a Quantity gives NotImplemented; a
// right operand that is not one raises get_core's TypeError: there is no
// arithmetic with plain numbers.

template <class Op>
PyObject* binary(PyObject* left, PyObject* right, Op op) {
  // Python calls this slot for 2 * q as well, with left = 2. NotImplemented then lets the
  // interpreter raise its usual TypeError for unsupported operands.
  if (!is_quantity(left)) Py_RETURN_NOTIMPLEMENTED;
  // Both operands are copied out before op runs, so q + q is fine: two shared reads of one
  // instance do not conflict. The right operand is read first, so its error is the one reported
  // when both would fail.
  std::optional<Quantity> b = get_core(right);
  if (!b) return nullptr;
  std::optional<Quantity> a = get_core(left);
  if (!a) return nullptr;
  return wrap_result(op(*a, *b));
}

PyObject* quantity_add(PyObject* left, PyObject* right) { return binary(left, right, core::add); }
PyObject* quantity_subtract(PyObject* left, PyObject* right) {
  return binary(left, right, core::subtract);
}
PyObject* quantity_multiply(PyObject* left, PyObject* right) {
  return binary(left, right, core::multiply);
}
PyObject* quantity_divide(PyObject* left, PyObject* right) {
  return binary(left, right, core::divide);
}

// Negation has no failure to report, so the result goes straight to wrap instead of through
// wrap_result.
PyObject* quantity_negative(PyObject* self) {
  std::optional<Quantity> q = get_core(self);
  if (!q) return nullptr;
  return wrap(core::negate(*q));
}

PyObject* quantity_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    // The opposite of the interpreter's own ==, so its errors pass unchanged.
    const int equal = PyObject_RichCompareBool(self, other, Py_EQ);
    // A comparison that raised gives -1, which must be told apart from 0 (not equal) before the
    // result is turned into a bool.
    if (equal < 0) return nullptr;
    return PyBool_FromLong(equal == 0);
  }
  // Ordering has no meaning here: <, <=, > and >= give NotImplemented, which Python turns into a
  // TypeError when the other side does not answer either. A right operand of another kind is not
  // simply unequal: q == 3 raises get_core's TypeError.
  if (op != Py_EQ || !is_quantity(self)) Py_RETURN_NOTIMPLEMENTED;
  std::optional<Quantity> b = get_core(other);
  if (!b) return nullptr;
  std::optional<Quantity> a = get_core(self);
  if (!a) return nullptr;
  return PyBool_FromLong(core::equals(*a, *b));
}

PyObject* quantity_str(PyObject* self) {
  std::optional<Quantity> q = get_core(self);
  if (!q) return nullptr;
  return text_to_py(core::display_form(*q));
}

PyObject* quantity_repr(PyObject* self) {
  std::optional<Quantity> q = get_core(self);
  if (!q) return nullptr;
  return text_to_py(core::diagnostic_form(*q));
}

// ---------------------------------------------------------------------------
// Methods without arguments: each reads a copy of the quantity and formats it.

template <PyObject* (*Impl)(const Quantity&)>
PyObject* reader(PyObject* self, PyObject*) {
  // The unused second parameter gives each instance of this template the METH_NOARGS form in
  // method<>. Impl gets a copy, so it never has to deal with the borrow flag.
  std::optional<Quantity> q = get_core(self);
  if (!q) return nullptr;
  return Impl(*q);
}

PyObject* quantity_get_unit_impl(const Quantity& q) { return text_to_py(q.unit.text); }

PyObject* quantity_to_string_impl(const Quantity& q) {
  // Six digits are asked for here, while str() leaves the digits to display_form's default.
  return text_to_py(core::display_form(q, 6));
}

PyObject* quantity_formatted_impl(const Quantity& q) { return text_to_py(core::formatted_form(q)); }

PyObject* quantity_canonical_impl(const Quantity& q) { return text_to_py(core::canonical_form(q)); }

PyObject* quantity_to_dict_impl(const Quantity& q) {
  // PyRef owns the dict until release(), so a failed step drops the half-filled dict on return.
  PyRef dict(PyDict_New());
  if (!dict || !set_new(dict.get(), "value", PyFloat_FromDouble(q.value)) ||
      !set_text(dict.get(), "unit", q.unit.text)) {
    return nullptr;
  }
  return dict.release();
}

PyObject* quantity_to_unix_time_impl(const Quantity& q) {
  // The value is brought to days first, whatever time unit it has; a unit that does not convert to
  // days ends in RuntimeError. One day after kMjdOf1970 gives 86400.0, half a day before it gives
  // -43200.0.
  Result<double, core::QuantaError> days = q.value_in("d");
  if (!days) return err(days.error());
  return PyFloat_FromDouble((*days - static_cast<double>(core::kMjdOf1970)) * 86400.0);
}

PyObject* quantity_to_angle_impl(const Quantity& q) { return string_result(core::angle_form(q)); }

PyObject* quantity_to_time_impl(const Quantity& q) { return string_result(core::clock_form(q)); }

// No conversion takes place: -3 km gives 3.0.
PyObject* quantity_norm_impl(const Quantity& q) { return PyFloat_FromDouble(std::fabs(q.value)); }

// ---------------------------------------------------------------------------
// Methods with arguments.

constexpr Signature kGetValueSig{"get_value", {"target"}, 0};
// The last number is how many arguments must be given: get_value may go without its target, the
// other three need theirs. The signatures are objects at namespace scope because mutator takes one
// by reference as a template argument.
constexpr Signature kSetValueSig{"set_value", {"other"}, 1};
constexpr Signature kConformsSig{"conforms", {"other"}, 1};
constexpr Signature kConvertSig{"convert", {"other"}, 1};

PyObject* quantity_get_value_impl(const Quantity& q, PyObject* target) {
  // An omitted target arrives as null and means the same as an explicit None: the stored value,
  // unconverted.
  if (target == nullptr || target == Py_None) return PyFloat_FromDouble(q.value);
  // The 0.0 is only a placeholder; both branches below replace it or return.
  Result<double, core::QuantaError> value = 0.0;
  if (PyUnicode_Check(target)) {
    std::optional<std::string_view> unit = to_str(target);
    if (!unit) return nullptr;
    value = q.value_in(*unit);
  } else {
    // Anything that is neither text nor a Quantity ends here with get_core's TypeError. Passing
    // the instance itself is allowed, since this method only reads.
    std::optional<Quantity> unit_of = get_core(target);
    if (!unit_of) return nullptr;
    value = core::value_in_unit_of(q, *unit_of);
  }
  if (!value) return err(value.error());
  return PyFloat_FromDouble(*value);
}

PyObject* quantity_get_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  std::optional<Args> bound = bind(kGetValueSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<Quantity> q = get_core(self);
  if (!q) return nullptr;
  return quantity_get_value_impl(*q, bound->get(0));
}

PyObject* quantity_conforms(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::optional<Args> bound = bind(kConformsSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<Quantity> q = get_core(self);
  if (!q) return nullptr;
  std::optional<Quantity> other = get_core(bound->get(0));
  if (!other) return nullptr;
  return PyBool_FromLong(q->conforms(*other));
}

// convert and set_value change the instance: it is held exclusively while the
// other argument is read, so passing the instance itself fails.  Where only
// other's unit counts (`unit_text`: convert), a unit text stands for a
// quantity of that unit, as get_value takes one.
template <const Signature& Sig, Result<void, core::QuantaError> (*Change)(Quantity&, const Quantity&),
          bool unit_text = false>
PyObject* mutator(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(Sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  // The cast needs no type check: Python calls a method of this type only with an instance of it.
  QuantityObject* object = as_quantity(self);
  // The hold lasts until held goes out of scope, so each return below, failed or not, gives the
  // instance back.
  std::optional<ExclusiveBorrow> held = ExclusiveBorrow::take(object->borrow, "a Quantity");
  if (!held) return nullptr;
  std::optional<Quantity> other;
  PyObject* given = bound->get(0);
  if (unit_text && PyUnicode_Check(given)) {
    std::optional<std::string_view> unit = to_str(given);
    if (!unit) return nullptr;
    // Only the unit of this quantity counts, so the 1.0 is arbitrary. set_value needs a real value
    // and has unit_text false, so a text given to it goes on to get_core and is refused there.
    Result<Quantity, core::QuantaError> made = Quantity::make(1.0, *unit);
    if (!made) return err(made.error());
    other = std::move(*made);
  } else if (unit_text && !is_quantity(given)) {
    // Worded here because get_core's message would not say that a unit text is accepted too.
    PyErr_Format(PyExc_TypeError, "%s: other must be a Quantity or a unit text such as 'km', not %s", Sig.name,
                 Py_TYPE(given)->tp_name);
    return nullptr;
  } else {
    other = get_core(given);
  }
  // Empty only when get_core refused the argument, and its exception is already set.
  if (!other) return nullptr;
  // With 1500 m, convert('km') changes the copy to 1.5 km and then moves it into the instance;
  // convert('s') fails in Change and leaves 1500 m in place.
  Quantity changed = *object->quantity;  // the instance stays as it was on failure
  Result<void, core::QuantaError> done = Change(changed, *other);
  if (!done) return err(done.error());
  *object->quantity = std::move(changed);
  Py_RETURN_NONE;
}

// Filled at start-up by calls, not constants, because method<> also records each name for
// MemoryError texts. In a docstring, the part up to the "--" line is the signature Python shows
// for the method. The null row ends the table.
PyMethodDef quantity_methods[] = {
    method<&quantity_get_value>("get_value",
        "get_value($self, target=None)\n--\n\n"
        "The value in the own unit, in the unit string `target`, or in the unit of the "
        "Quantity `target`."),
    method<&reader<quantity_get_unit_impl>>("get_unit", "get_unit($self)\n--\n\nThe unit text."),
    method<&mutator<kSetValueSig, core::set_value_from>>("set_value",
        "set_value($self, other)\n--\n\nSet the value to `other` expressed in this unit."),
    method<&reader<quantity_to_string_impl>>("to_string",
        "to_string($self)\n--\n\nThe value with 6 significant digits and the unit text."),
    method<&reader<quantity_formatted_impl>>("formatted",
        "formatted($self)\n--\n\n"
        "Times as hh:mm:ss, angles as +ddd.mm.ss, anything else as value and unit."),
    method<&reader<quantity_canonical_impl>>("canonical",
        "canonical($self)\n--\n\nThe SI value with the canonical SI unit text."),
    method<&reader<quantity_canonical_impl>>("get",
        "get($self)\n--\n\nThe SI value with the canonical SI unit text."),
    method<&quantity_conforms>("conforms",
        "conforms($self, other)\n--\n\nWhether `other` has the same dimensions."),
    method<&mutator<kConvertSig, core::convert_to, true>>("convert",
        "convert($self, other)\n--\n\nConvert in place to the unit of `other`: a Quantity, or a unit text "
        "such as 'km'."),
    method<&reader<quantity_to_dict_impl>>("to_dict",
        "to_dict($self)\n--\n\nThe dict {'value': value, 'unit': unit text}."),
    method<&reader<quantity_to_unix_time_impl>>("to_unix_time",
        "to_unix_time($self)\n--\n\nSeconds since 1970-01-01 of a quantity holding an MJD."),
    method<&reader<quantity_to_angle_impl>>("to_angle",
        "to_angle($self)\n--\n\nThe angle as +ddd.mm.ss."),
    method<&reader<quantity_to_time_impl>>("to_time",
        "to_time($self)\n--\n\nThe time of day as hh:mm:ss."),
    method<&reader<quantity_norm_impl>>("norm",
        "norm($self)\n--\n\nThe absolute value, in the own unit."),
    {nullptr, nullptr, 0, nullptr},
};

// Methods are guarded by method<>, but slot() wraps nothing, so each function here that may throw
// needs its own guarded<>. With a comparison and no hash slot, instances are unhashable, which
// suits a value that changes in place.
PyType_Slot quantity_slots[] = {
    doc_slot("A value with an attached unit."),
    slot(Py_tp_methods, quantity_methods),
    slot(Py_tp_dealloc, quantity_dealloc),
    slot(Py_tp_str, guarded<&quantity_str>),
    slot(Py_tp_repr, guarded<&quantity_repr>),
    slot(Py_tp_richcompare, guarded<&quantity_richcompare>),
    slot(Py_nb_negative, guarded<&quantity_negative>),
    slot(Py_nb_add, guarded<&quantity_add>),
    slot(Py_nb_subtract, guarded<&quantity_subtract>),
    slot(Py_nb_multiply, guarded<&quantity_multiply>),
    slot(Py_nb_true_divide, guarded<&quantity_divide>),
    {0, nullptr},
};

// No constructor: instances come from the module's functions and operators.
PyType_Spec quantity_spec = type_spec<QuantityObject>(
    "quorvel.quanta.Quantity", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    quantity_slots);

}  // namespace

// Returns null with an exception set when the type cannot be made. The callers here never release
// the result, so it counts as a borrowed reference.
PyObject* quantity_class() {
  return kept_type<quantity_spec>();
}

bool is_quantity(PyObject* obj) {
  PyObject* type = quantity_class();
  if (type == nullptr) {
    PyErr_Clear();  // the submodule could not be built, so no object is one
    return false;
  }
  return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type)) != 0;
}

// The way from a Python object to its value: nullopt means an exception is set. The result is a
// copy, so nothing stays borrowed afterwards and later changes to the instance do not reach it.
std::optional<Quantity> get_core(PyObject* obj) {
  if (!is_quantity(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'Quantity'", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  QuantityObject* object = as_quantity(obj);
  // Fails while a mutator holds the instance, which is what refuses q.convert(q).
  if (!can_share(object->borrow, "a Quantity")) return std::nullopt;
  return *object->quantity;
}

PyObject* wrap(Quantity q) {
  PyObject* type = quantity_class();
  if (type == nullptr) return nullptr;
  // Allocated before the Python object: if this throws, no instance with a null quantity is left
  // behind, and if tp_alloc fails, the unique_ptr frees the value.
  auto owned = std::make_unique<Quantity>(std::move(q));
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // tp_alloc is called directly because the type disallows instantiation from Python. It takes the
  // reference to the heap type that free_instance later drops.
  PyObject* self = tp->tp_alloc(tp, 0);
  if (self == nullptr) return nullptr;
  as_quantity(self)->quantity = owned.release();
  return self;
}

}  // namespace qv::python::quanta
