"""Every function, class and method of the module shows its real signature
to inspect: each parses, and no default is a stand-in (Ellipsis) for the
value the call really takes."""
import inspect
import types

import numpy as np
import pytest

import quorvel
from quorvel import images, measures, quanta, tables

MODULES = [quorvel, tables, quanta, measures, images]


def callables():
    """(qualified name, object) of every function and class of the modules
    and of every method of those classes, each once."""
    seen, out = set(), []

    def add(name, obj):
        if id(obj) not in seen:
            seen.add(id(obj))
            out.append((name, obj))

    for module in MODULES:
        for attr in dir(module):
            obj = getattr(module, attr)
            if isinstance(obj, types.ModuleType) or attr.startswith("__"):
                continue
            if isinstance(obj, type):
                add("%s.%s" % (module.__name__, attr), obj)
                for meth, value in vars(obj).items():
                    if callable(value) and not meth.startswith("__"):
                        add("%s.%s.%s" % (module.__name__, attr, meth), value)
            elif callable(obj):
                add("%s.%s" % (module.__name__, attr), obj)
    # The handle class is reached only through a handle.
    return out


def test_every_signature_parses_and_shows_real_defaults(tmp_path):
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makescacoldesc("a", 0)]), nrow=2)
    found = callables() + [("table.%s" % m, v) for m, v in vars(type(t)).items()
                           if callable(v) and not m.startswith("__")]
    assert len(found) > 100
    missing, stand_ins = [], []
    for name, obj in found:
        if getattr(obj, "__text_signature__", None) is None and isinstance(obj, type):
            continue  # a class without a constructor (table, coordinates) has none
        try:
            sig = inspect.signature(obj)
        except ValueError:
            missing.append(name)
            continue
        stand_ins += ["%s(%s)" % (name, p) for p in sig.parameters.values() if p.default is Ellipsis]
    assert missing == [] and stand_ins == []


@pytest.mark.parametrize("method,nrow_at", [
    ("getcol", 2), ("getcolnp", 3), ("getcolslice", 5), ("getcolslicenp", 6), ("getvarcol", 2), ("putvarcol", 3)])
def test_row_counts_default_to_minus_one_and_mean_all_rows(tmp_path, method, nrow_at):
    desc = tables.maketabdesc([tables.makearrcoldesc("v", 0.0, ndim=1)])
    t = tables.table(str(tmp_path / "t"), desc, nrow=3)
    for row in range(3):
        t.putcell("v", row, np.arange(row + 1.0))
    sig = inspect.signature(getattr(t, method))
    params = list(sig.parameters.values())
    assert params[nrow_at].name == "nrow" and params[nrow_at].default == -1
    if method == "getvarcol":  # the shown default is what the call takes: every row from startrow
        a, b = t.getvarcol("v", 1), t.getvarcol("v", 1, -1)
        assert list(a) == list(b) and len(a) == 2 and all(np.array_equal(a[k], b[k]) for k in a)
        assert str(sig) == "(column, startrow=0, nrow=-1)"
