"""End-to-end example: build a small MeasurementSet-like table, write it,
read it back, grow it in place, and look at its data managers."""
import os
import tempfile

import numpy as np

import quorvel
from quorvel import tables as tb

print(f"quorvel {quorvel.__version__}")

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "demo.ms")
    desc = tb.maketabdesc([
        tb.makescacoldesc("TIME", 0.0),
        tb.makescacoldesc("ANTENNA1", 0, datamanagertype="IncrementalStMan",
                          datamanagergroup="ISMData"),
        tb.makearrcoldesc("UVW", 0.0, shape=[3]),
        tb.makearrcoldesc("DATA", 0j, shape=[64, 4], datamanagertype="TiledShapeStMan",
                          datamanagergroup="TiledData"),
    ])
    nrow = 1000
    with tb.table(path, desc, nrow=nrow, _dminfo=tb.makedminfo(desc)) as t:
        t.putcol("TIME", 4.8e9 + np.arange(nrow) // 21 * 10.0)
        t.putcol("ANTENNA1", (np.arange(nrow) % 7).astype(np.int32))
        t.putcol("UVW", np.random.default_rng(1).normal(size=(nrow, 3)))
        t.putcol("DATA", (np.arange(nrow * 64 * 4) % 97).reshape(nrow, 64, 4).astype(np.complex64))
    print("files:", sorted(os.listdir(path)))

    r = tb.table(path)
    print(f"{r.nrows()} rows, columns {r.colnames()}")
    data = r.getcol("DATA")
    print("DATA", data.dtype, data.shape, "row 5, channel 0:", data[5, 0])
    print("TIME[:3]", r.getcol("TIME", 0, 3), "ANTENNA1[:8]", r.getcol("ANTENNA1", 0, 8))
    for key, dm in r.getdminfo().items():
        print(f"  {key}: {dm['TYPE']:<17} {dm['NAME']:<16} {dm['COLUMNS']}")

    # Writable handles of one directory share their buffered cells; a
    # read-only open flushes them first.
    w = tb.table(path, readonly=False)
    w.putcell("TIME", 0, 1.25)
    print("TIME[0] after an in-place patch:", tb.table(path).getcell("TIME", 0))

    # Appended rows grow the files in place on the next flush.
    size_before = os.path.getsize(os.path.join(path, "table.f2_TSM1"))
    w.addrows(100)
    w.putcol("TIME", np.full(100, 4.9e9), startrow=1000, nrow=100)
    w.flush()
    r = tb.table(path)
    print(f"after addrows: {r.nrows()} rows, TIME[1000] = {r.getcell('TIME', 1000)}, "
          f"DATA[1010] defaults to {r.getcell('DATA', 1010)[0, 0]}, "
          f"tile file {size_before} -> {os.path.getsize(os.path.join(path, 'table.f2_TSM1'))} bytes")
