"""putcolslice over many rows against getcol + the same edit in NumPy +
putcol of the whole column, each followed by a flush, on the same column in
the same run: 4 channels of FLAG (Bool cells [64, 4]) and of DATA (Complex
cells [64, 4]) or WEIGHT_SPECTRUM (Float cells [64, 4]) over 200,000 rows,
in a table from the builder's default manager (StandardStMan) and in tables
whose arrays go to a TiledShapeStMan or a TiledColumnStMan by the column
descriptions' data-manager types (makedminfo).  (An IncrementalStMan takes
no array columns here.)

    python bench/slice_rows.py [directory] [rows]

Prints the median of 5 runs of each (the two alternating, after a warm-up
of each) and their ratio.  Target: putcolslice at most 1.2x.
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
ROWS = 200_000
SHAPE = (64, 4)  # cells as NumPy gives them
BLC, TRC = [10, 0], [13, 3]  # 4 channels, every correlation
CUT = (slice(None), slice(10, 14), slice(0, 4))
COLUMNS = {"FLAG": (False, "", np.bool_), "DATA": (0j, "complex", np.complex64),
           "WEIGHT_SPECTRUM": (0.0, "float", np.float32)}
MANAGERS = {
    "StandardStMan (default)": None,
    "TiledShapeStMan": "TiledShapeStMan",
    "TiledColumnStMan": "TiledColumnStMan",
}


def build(path, manager, rows):
    rng = np.random.default_rng(7)
    coldescs = [tables.makearrcoldesc(name, value, shape=list(SHAPE), valuetype=valuetype,
                                      **({} if manager is None else {"datamanagertype": manager,
                                                                     "datamanagergroup": name}))
                for name, (value, valuetype, _) in COLUMNS.items()]
    desc = tables.maketabdesc(coldescs)
    t = tables.table(path, desc, nrow=rows, _dminfo=tables.makedminfo(desc))
    for name, (_, _, dtype) in COLUMNS.items():
        values = rng.random((rows, *SHAPE)) < 0.3 if dtype == np.bool_ else rng.random((rows, *SHAPE)).astype(dtype)
        t.putcol(name, values)
    t.close()
    return tables.table(path, readonly=False)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(t, column, dtype, rows):
    rng = np.random.default_rng(11)
    part = [rng.random((rows, 4, 4)) < 0.5 if dtype == np.bool_ else rng.random((rows, 4, 4)).astype(dtype)
            for _ in range(6)]

    def by_slice(k):
        t.putcolslice(column, part[k], BLC, TRC)
        t.flush()

    def by_column(k):
        whole = t.getcol(column)
        whole[CUT] = part[k]
        t.putcol(column, whole)
        t.flush()

    ours, theirs = [], []
    for k in range(6):  # the first run of each warms up
        ours.append(timed(lambda: by_slice(k)))
        theirs.append(timed(lambda: by_column(k)))
    assert np.array_equal(t.getcolslice(column, BLC, TRC), part[5])
    return statistics.median(ours[1:]), statistics.median(theirs[1:])


def run(root, rows):
    print(f"{rows} rows, slice {BLC}..{TRC} of cells {list(SHAPE)}")
    print(f"{'manager':<26} {'column':<16} {'putcolslice ms':>15} {'getcol+putcol ms':>17} {'ratio':>6}")
    for label, manager in MANAGERS.items():
        path = os.path.join(root, label.split()[0] + ".tab")
        t = build(path, manager, rows)
        got = t.getdminfo()
        kinds = {col: dm["TYPE"] for dm in got.values() for col in dm["COLUMNS"]}
        for column, (_, _, dtype) in COLUMNS.items():
            if column == "WEIGHT_SPECTRUM" and manager is None:
                continue  # one Float column is enough beside the default's Complex one
            ours, theirs = compare(t, column, dtype, rows)
            print(f"{kinds[column]:<26} {column:<16} {ours * 1e3:>15.1f} {theirs * 1e3:>17.1f} "
                  f"{ours / theirs:>6.2f}")
        t.close()
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


def main():
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else ROWS
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        run(sys.argv[1], rows)
        return
    with tempfile.TemporaryDirectory() as root:
        run(root, rows)


if __name__ == "__main__":
    main()
