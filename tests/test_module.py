import ctypes
import importlib
import inspect
import sys

import pytest

import quorvel


def test_version_and_top_level_names():
    assert quorvel.__version__ == "3.8.27"
    assert quorvel.__doc__ == ""
    assert quorvel.__all__ == ["__version__", "numpy_dtype", "table_type", "run_tests",
                              "run_benchmark", "tables", "quanta", "measures", "images"]


def test_reimport_returns_the_same_module():
    assert importlib.import_module("quorvel") is quorvel
    tables = quorvel.tables
    del sys.modules["quorvel"]
    try:
        again = importlib.import_module("quorvel")
    finally:
        sys.modules["quorvel"] = quorvel
    assert again is quorvel
    assert again.tables is tables  # the body did not run a second time


def test_tables_submodule():
    tables = quorvel.tables
    assert tables.__name__ == "tables"
    assert sys.modules["quorvel.tables"] is tables
    assert tables.__all__ == ["table", "table", "taql", "_cleanup_scratch", "default_ms",
                              "default_ms_subtable", "required_ms_desc", "complete_ms_desc",
                              "tablefromascii", "makescacoldesc",
                              "makearrcoldesc", "makecoldesc", "maketabdesc", "makedminfo",
                              "tableexists", "tabledelete", "tablecopy", "addImagingColumns",
                              "removeImagingColumns"]


def test_table_class_cannot_be_instantiated(tmp_path):
    cls = type(quorvel.tables.table(str(tmp_path / "t"), {}))
    assert isinstance(cls, type)
    assert (cls.__name__, cls.__qualname__, repr(cls)) == ("table", "table", "<class 'table'>")
    assert cls.__doc__
    with pytest.raises(TypeError, match=r"^cannot create 'table' instances$"):
        cls()


@pytest.mark.parametrize(
    "fn, signature, doc",
    [
        (quorvel.numpy_dtype, "(table_type)",
         "Map a table value type name (any alias) to its NumPy dtype name."),
        (quorvel.table_type, "(numpy_dtype)",
         "Map a NumPy dtype name back to the canonical table value type name."),
        (quorvel.run_tests, "()",
         "Run the self-test battery; returns the number of failed checks (0 = all\n"
         "passed), which the console script turns into the exit code."),
        (quorvel.run_benchmark, "(reference=None)", None),
    ],
)
def test_function_signatures_and_docs(fn, signature, doc):
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "quorvel"


def parse_tuple_and_keywords(args, kwargs, fmt, names):
    """What CPython's PyArg_ParseTupleAndKeywords says for the same call."""
    kwlist = (ctypes.c_char_p * (len(names) + 1))(*[n.encode() for n in names], None)
    outs = [ctypes.py_object() for _ in names]
    try:
        ctypes.pythonapi.PyArg_ParseTupleAndKeywords(
            ctypes.py_object(args), ctypes.py_object(kwargs), fmt.encode(), kwlist,
            *[ctypes.byref(o) for o in outs])
    except TypeError as e:
        return str(e)
    return None


BINDING_CASES = [
    ((), {}, "numpy_dtype() missing required argument 'table_type' (pos 1)"),
    (("a", "b"), {}, "numpy_dtype() takes at most 1 argument (2 given)"),
    (("a",), {"table_type": "b"}, "numpy_dtype() takes at most 1 argument (2 given)"),
    ((), {"a": 1, "b": 2}, "numpy_dtype() takes at most 1 keyword argument (2 given)"),
    ((), {"dtype": "int"}, "numpy_dtype() missing required argument 'table_type' (pos 1)"),
]


@pytest.mark.parametrize("args, kwargs, message", BINDING_CASES)
def test_binding_errors_use_cpythons_wording(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        quorvel.numpy_dtype(*args, **kwargs)
    assert str(info.value) == message
    assert parse_tuple_and_keywords(args, kwargs, "O:numpy_dtype", ["table_type"]) == message


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: quorvel.numpy_dtype(1), TypeError, "argument 'table_type': expected str, got int"),
        (lambda: quorvel.table_type(numpy_dtype=b"int32"), TypeError,
         "argument 'numpy_dtype': expected str, got bytes"),
        (lambda: quorvel.table_type(None), TypeError,
         "argument 'numpy_dtype': expected str, got NoneType"),
        (lambda: quorvel.numpy_dtype("\ud800"), ValueError,
         "argument 'table_type': 'utf-8' codec can't encode character '\\ud800' in position 0: "
         "surrogates not allowed"),
    ],
)
def test_conversion_errors_name_the_argument(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    assert str(info.value) == message


def test_import_from_a_second_interpreter_is_refused():
    subinterpreters = pytest.importorskip("_xxsubinterpreters")
    interp = subinterpreters.create()
    try:
        with pytest.raises(subinterpreters.RunFailedError,
                           match="ImportError.*does not support sub-interpreters"):
            subinterpreters.run_string(interp, "import quorvel")
    finally:
        subinterpreters.destroy(interp)
