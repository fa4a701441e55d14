"""The self-test battery (quorvel.run_tests) and the benchmark (quorvel.run_benchmark)."""
import io
import os
import re
import stat
import sys

import numpy as np
import pytest

import quorvel

LABELS = [
    "scalar double round-trip",
    "scalar int round-trip",
    "string round-trip (long + empty)",
    "fixed-shape array round-trip",
    "dcomplex coercion (complex64 -> complex128)",
    "variable array putvarcol/getvarcol",
    "record column create + reopen",
    "taql SELECT WHERE",
    "table.query() then sort()",
    "getkeyword(MS_VERSION) == 2.0",
    "default_ms subtables + TpTable keyword",
    "multidim string array write/read",
    "int16 -> int32 coercion",
    "addrows + flush persistence",
]
SCRATCH_NAMES = ["scalar", "int", "strings", "arr", "c64", "varcol", "rec", "taql", "qsort",
                 "kw", "ms", "mstr", "i16", "persist"]


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    """TMPDIR pointing at a fresh directory; sys.stdout replaced by a buffer."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    replaced = io.StringIO()
    monkeypatch.setattr(sys, "stdout", replaced)
    return scratch, replaced


def entries(directory, prefix):
    return sorted(p for p in os.listdir(directory) if p.startswith(prefix))


@pytest.mark.parametrize("with_tmpdir", [True, False])
def test_run_tests_all_pass(tmpdir_env, capfd, monkeypatch, with_tmpdir):
    scratch, replaced = tmpdir_env
    if not with_tmpdir:
        monkeypatch.delenv("TMPDIR")
        scratch = "/tmp"
    real = quorvel.tables.table
    seen = []

    def factory(name, *args, **kwargs):
        seen.append((name, stat.S_IMODE(os.lstat(name).st_mode), kwargs.get("readonly", False)))
        return real(name, *args, **kwargs)

    monkeypatch.setattr(quorvel.tables, "table", factory)
    assert quorvel.run_tests() == 0
    out, err = capfd.readouterr()
    assert out.splitlines() == [f"ok   {label}" for label in LABELS] + [
        "quorvel self-test: 14 passed, 0 failed"]
    assert (replaced.getvalue(), err) == ("", "")
    assert entries(scratch, f"quorvel-selftest-{os.getpid()}-") == []
    # Every table went into a private directory, made (mode 0700) before the
    # factory ran, under TMPDIR and named from the process id and the check.
    made = [name for name, _, readonly in seen if not readonly]
    assert [re.fullmatch(rf"{re.escape(str(scratch))}/quorvel-selftest-{os.getpid()}-\d+-(\w+)",
                         name).group(1) for name in made] == [
        n for n in SCRATCH_NAMES if n not in ("kw", "ms")]
    assert {mode for _, mode, _ in seen} == {0o700}


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Proxy:
    """A read-only handle whose getcol answers with `getcol(real handle, column)`."""

    def __init__(self, handle, getcol):
        self._handle, self._getcol = handle, getcol

    def __getattr__(self, name):
        return getattr(self._handle, name)

    def getcol(self, column):
        return self._getcol(self._handle, column)


# scratch name -> (what the factory does for it, the line run_tests prints)
FAULTS = {
    "scalar": (lambda h, c: np.zeros(3), "FAIL scalar double round-trip: check returned false"),
    "strings": (lambda h, c: ["a", "a label far", ""],
                "FAIL string round-trip (long + empty): check returned false"),
    "c64": (lambda h, c: h.getcol(c).astype("complex64"),
            "FAIL dcomplex coercion (complex64 -> complex128): check returned false"),
    "int": (BadStr(), "FAIL scalar int round-trip: BadStr: <exception str() failed>"),
    "rec": (ValueError("planted failure"),
            "FAIL record column create + reopen: ValueError: planted failure"),
    "i16": (KeyError("x\udcff"), "FAIL int16 -> int32 coercion: KeyError: 'x\\udcff'"),
}


def test_failing_checks_are_reported_counted_and_cleaned_up(tmpdir_env, capfd, monkeypatch):
    scratch, replaced = tmpdir_env
    real = quorvel.tables.table

    def factory(name, *args, **kwargs):
        fault = FAULTS.get(name.rsplit("-", 1)[1], (None,))[0]
        if isinstance(fault, Exception):
            raise fault
        handle = real(name, *args, **kwargs)
        return Proxy(handle, fault) if fault and kwargs.get("readonly") else handle

    monkeypatch.setattr(quorvel.tables, "table", factory)
    assert quorvel.run_tests() == len(FAULTS)
    lines = capfd.readouterr().out.splitlines()
    expected = [FAULTS[name][1] if name in FAULTS else f"ok   {label}"
                for name, label in zip(SCRATCH_NAMES, LABELS)]
    assert lines == expected + [f"quorvel self-test: {14 - len(FAULTS)} passed, {len(FAULTS)} failed"]
    assert replaced.getvalue() == ""
    # the directories of failed checks are gone too, the one made for the
    # check whose factory call raised included
    assert entries(scratch, "quorvel-selftest-") == []


def test_run_tests_without_numpy_raises_and_prints_nothing(tmpdir_env, capfd, monkeypatch):
    scratch, _ = tmpdir_env
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(ImportError, match="numpy"):
        quorvel.run_tests()
    assert capfd.readouterr().out == ""
    assert os.listdir(scratch) == []


def test_planted_entries_are_never_touched(tmpdir_env, capfd):
    scratch, _ = tmpdir_env
    victim = scratch.parent / "victim"
    victim.mkdir()
    (victim / "keep").write_text("x")
    pid = os.getpid()
    planted = []
    for ns in range(3):
        for name in SCRATCH_NAMES[:3]:
            link = scratch / f"quorvel-selftest-{pid}-{ns}-{name}"
            link.symlink_to(victim)
            planted.append(link.name)
        directory = scratch / f"quorvel-bench-quorvel-{pid}-{ns}"
        directory.mkdir()
        (directory / "keep").write_text("y")
        planted.append(directory.name)
    assert quorvel.run_tests() == 0
    quorvel.run_benchmark()
    capfd.readouterr()
    assert sorted(os.listdir(scratch)) == sorted(planted)
    assert os.listdir(victim) == ["keep"]
    assert all((scratch / p / "keep").exists() for p in planted)


def test_temporary_directory_that_is_not_utf8_is_refused(tmp_path, capfd, monkeypatch):
    bad = os.fsencode(tmp_path) + b"/t\xff"
    os.mkdir(bad)
    monkeypatch.setitem(os.environb, b"TMPDIR", bad)
    message = f"OSError: temporary directory {tmp_path}/t\ufffd is not valid UTF-8"
    assert quorvel.run_tests() == 14
    assert capfd.readouterr().out.splitlines() == [
        f"FAIL {label}: {message}" for label in LABELS] + ["quorvel self-test: 0 passed, 14 failed"]
    with pytest.raises(OSError, match=re.escape(message[len("OSError: "):])):
        quorvel.run_benchmark()
    assert sorted(os.listdir(tmp_path)) == [os.fsdecode(bad).rsplit("/", 1)[1]]
    assert os.listdir(bad) == []


def split_row(line):
    """The four fields of a report row: 22 left-aligned, then three of 11 right-aligned."""
    assert len(line) == 22 + 3 * 12, line
    return [line[:22].rstrip()] + [line[23 + 12 * i:34 + 12 * i].lstrip() for i in range(3)]


TITLE = ["", "quorvel benchmark (n = 20000 rows, double scalar columns TIME and WEIGHT):"]
HEADER = f"{'op':<22} {'quorvel ms':>11} {'reference ms':>11} {'quor/ref':>11}"
NOTE = ["", "(no reference module is importable as a distinct module here; pass run_benchmark "
            "the dotted name of an installed module with the same table interface for the ratio)"]
OPS = ["putcol", "getcol", "taql WHERE+ORDERBY"]
MS = re.compile(r"\d+\.\d\d")


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((None,), {}),
    (("quorvel.tables",), {}),
    ((), {"reference": "no_such_module_for_quorvel"}),
])
def test_benchmark_without_reference(tmpdir_env, capfd, args, kwargs):
    scratch, replaced = tmpdir_env
    assert quorvel.run_benchmark(*args, **kwargs) is None
    lines = capfd.readouterr().out.split("\n")
    assert lines[:2] == TITLE and lines[2] == HEADER
    rows = [split_row(line) for line in lines[3:6]]
    assert [r[0] for r in rows] == OPS
    assert all(MS.fullmatch(r[1]) and r[2:] == ["n/a", "n/a"] for r in rows)
    assert lines[6:] == NOTE + [""]
    assert replaced.getvalue() == ""
    assert entries(scratch, "quorvel-bench-") == []


@pytest.mark.parametrize("reference", [5, b"quorvel.tables", ["x"]])
def test_benchmark_reference_type(reference, capfd):
    with pytest.raises(TypeError, match=r"^reference must be None or a str$"):
        quorvel.run_benchmark(reference)
    assert capfd.readouterr().out == ""


REFERENCE_MODULE = """
import os
import quorvel.tables as _qt

made = []
fail_taql = False


def table(*args, **kwargs):
    made.append(args[0])
    return _qt.table(*args, **kwargs)


def taql(query, tables=None):
    if fail_taql:
        raise RuntimeError("planted taql failure")
    made.append(query)
    return _qt.taql(query, tables=tables)
"""


@pytest.fixture
def reference_module(tmp_path, monkeypatch):
    (tmp_path / "qv_bench_reference.py").write_text(REFERENCE_MODULE)
    monkeypatch.syspath_prepend(str(tmp_path))
    import qv_bench_reference
    yield qv_bench_reference
    del sys.modules["qv_bench_reference"]


def test_benchmark_with_a_distinct_reference_module(tmpdir_env, capfd, reference_module):
    scratch, _ = tmpdir_env
    quorvel.run_benchmark("qv_bench_reference")
    lines = capfd.readouterr().out.split("\n")
    assert lines[:3] == TITLE + [HEADER] and lines[6:] == [""]
    rows = [split_row(line) for line in lines[3:6]]
    assert [r[0] for r in rows] == OPS
    for _, ours, theirs, ratio in rows:
        assert MS.fullmatch(ours) and MS.fullmatch(theirs) and MS.fullmatch(ratio)
        # the printed figures are rounded to 0.005: the ratio lies within
        # what the unrounded times allow
        o, t = float(ours), float(theirs)
        low = (o - 0.005) / max(t + 0.005, 1e-6) - 0.005
        high = (o + 0.005) / max(t - 0.005, 1e-6) + 0.005
        assert low <= float(ratio) <= high
    base, statement = reference_module.made
    assert re.fullmatch(rf"{re.escape(str(scratch))}/quorvel-bench-reference-{os.getpid()}-\d+",
                        base)
    assert statement == "SELECT * FROM $1 WHERE TIME > 10000 ORDERBY TIME"
    assert entries(scratch, "quorvel-bench-") == []


def test_benchmark_failure_is_raised_unchanged(tmpdir_env, capfd, reference_module):
    scratch, _ = tmpdir_env
    reference_module.fail_taql = True
    with pytest.raises(RuntimeError, match=r"^planted taql failure$"):
        quorvel.run_benchmark(reference="qv_bench_reference")
    assert capfd.readouterr().out == ""
    # this module's base table was removed; the failed run's stays for a look
    assert entries(scratch, "quorvel-bench-") == [os.path.basename(reference_module.made[0])]


def test_benchmark_query_selects_the_upper_half(tmp_path):
    """The statement the benchmark times, on the table it builds."""
    desc = {c: {"valueType": "double", "option": 0, "comment": "", "keywords": {}}
            for c in ("TIME", "WEIGHT")}
    t = quorvel.tables.table(str(tmp_path / "b"), desc, 20000)
    t.putcol("TIME", np.arange(20000)[::-1])
    result = quorvel.tables.taql("SELECT * FROM $1 WHERE TIME > 10000 ORDERBY TIME", tables=[t])
    assert result.nrows() == 9999
    assert np.array_equal(result.getcol("TIME"), np.arange(10001, 20000, dtype=float))
