"""TiledCellStMan tables built by hand (this module reads that manager and
never writes it): a TiledColumnStMan table of the same cells is made, and
its header is turned into one with one hypercube per row, the cell's axes
without a row axis, each at its own offset of the tile file, the cell cut
into tiles of the shape asked for; the type names in table.dat and in the
header say TiledCellStMan.  AipsIO framing, big-endian: an object is its
length (from the length word on), its type name and version, then its
body."""
import os
import struct

import numpy as np

import quorvel

tables = quorvel.tables

VALUE_TYPES = {np.float64: "double", np.bool_: "boolean", np.complex64: "complex", np.int16: "short",
               np.int32: "int", np.float32: "float"}


def aips_string(text):
    return struct.pack(">I", len(text)) + text.encode()


def aips_object(type_name, version, body):
    inner = aips_string(type_name) + struct.pack(">I", version) + body
    return struct.pack(">I", 4 + len(inner)) + inner


def iposition(values):
    return aips_object("IPosition", 1, struct.pack(">I", len(values)) + b"".join(struct.pack(">i", v) for v in values))


def tiles_of(cell, tile):
    """The cell's tiles (NumPy order of axes), the last axis fastest, each
    tile's elements the last axis fastest, past the cell zero; Bool
    elements packed into bits, lowest first, each tile whole bytes."""
    grid = [-(-n // k) for n, k in zip(cell.shape, tile)]
    padded = np.zeros([g * k for g, k in zip(grid, tile)], dtype=cell.dtype)
    padded[tuple(slice(0, n) for n in cell.shape)] = cell
    axes = len(cell.shape)
    interleaved = [n for pair in zip(grid, tile) for n in pair]
    order = list(range(0, 2 * axes, 2)) + list(range(1, 2 * axes, 2))
    tiles = np.ascontiguousarray(padded.reshape(interleaved).transpose(order)).reshape(-1, int(np.prod(tile)))
    if cell.dtype == np.bool_:
        return np.packbits(tiles, axis=-1, bitorder="little").tobytes()
    return tiles.astype(cell.dtype.newbyteorder("<")).tobytes()


def make_tiled_cell_table(path, cells, tile=None, column="A"):
    """A table of one TiledCellStMan column `column` of fixed shape
    cells.shape[1:] (NumPy order) holding `cells`, each cut into tiles of
    `tile` (NumPy order; the whole cell by default)."""
    path = str(path)
    shape = list(cells.shape[1:])
    tile = list(tile or shape)
    desc = tables.maketabdesc([tables.makearrcoldesc(column, cells.dtype.type(0), shape=shape,
                                                     valuetype=VALUE_TYPES[cells.dtype.type],
                                                     datamanagertype="TiledColumnStMan", datamanagergroup="G")])
    w = tables.table(path, desc, nrow=len(cells))
    w.putcol(column, cells)
    w.close()
    del w  # the process's writable store of the directory goes with its last handle
    header_path = os.path.join(path, "table.f0")
    header = open(header_path, "rb").read()
    at = header.index(aips_string("TiledStMan")) + len(aips_string("TiledStMan"))
    hyper_length = struct.unpack(">I", header[at + 21:at + 25])[0]
    files_at = at + 25 + hyper_length + 8  # past the cache size and the axis count
    assert struct.unpack(">IB", header[files_at:files_at + 5]) == (1, 1)  # one tile file, present
    data = b"".join(tiles_of(cell, tile) for cell in cells)
    per_cell = len(data) // len(cells)
    stored_cell, stored_tile = shape[::-1], tile[::-1]
    cubes = b"".join(struct.pack(">I", 1) + aips_object("Record", 1, aips_object("RecordDesc", 2, struct.pack(">I", 0))
                                                         + struct.pack(">i", 1))
                     + struct.pack(">BI", 0, len(shape)) + iposition(stored_cell) + iposition(stored_tile)
                     + struct.pack(">iI", 0, row * per_cell) for row in range(len(cells)))
    # The base's fields past its version as they were, up to the axis count.
    base = (header[at + 4:at + 25 + hyper_length + 4] + struct.pack(">I", len(shape))  # the cell's axes
            + struct.pack(">IBIII", 1, 1, 1, 0, len(data)) + struct.pack(">I", len(cells)) + cubes)
    open(header_path, "wb").write(header[:4] + aips_object("TiledCellStMan", 1, iposition(stored_tile)
                                                           + aips_object("TiledStMan", 2, base)))
    [tile_file] = [os.path.join(path, f) for f in os.listdir(path) if f.startswith("table.f0_TSM")]
    open(tile_file, "wb").write(data)
    dat_path = os.path.join(path, "table.dat")
    dat = open(dat_path, "rb").read()
    assert dat.count(aips_string("TiledColumnStMan")) >= 1
    open(dat_path, "wb").write(dat.replace(aips_string("TiledColumnStMan"), aips_string("TiledCellStMan")))
    assert tables.table(path).getdminfo()["*1"]["TYPE"] == "TiledCellStMan"


def make_two_shape_table(path, first, second, column="D"):
    """A table of one Double column given ndim only, in a TiledShapeStMan
    of two data hypercubes of different cell shapes, as other writers make
    one: the rows of `first` (cells of one shape, NumPy order) then those of
    `second` (another shape); each hypercube one tile in tile file 1, the
    second after the first."""
    path = str(path)
    desc = tables.maketabdesc([tables.makearrcoldesc(column, 0.0, ndim=first.ndim - 1,
                                                     datamanagertype="TiledShapeStMan")])
    w = tables.table(path, desc, nrow=len(first) + len(second))
    w.putcol(column, first, startrow=0, nrow=len(first))
    w.close()
    del w
    [header_name] = [f for f in os.listdir(path) if f.startswith("table.f") and f[7:].isdigit()]
    seq = int(header_name[7:])
    [tile_name] = [f for f in os.listdir(path) if "_TSM" in f]
    record = aips_object("Record", 1, aips_object("RecordDesc", 2, struct.pack(">I", 0)) + struct.pack(">i", 1))
    ndim = first.ndim

    def cube(cells, offset):
        stored = list(cells.shape[1:][::-1]) + [len(cells)]
        return (struct.pack(">I", 1) + record + struct.pack(">Bi", 1, ndim) + iposition(stored) + iposition(stored)
                + struct.pack(">iI", 1, offset))

    data = first.astype("<f8").tobytes() + second.astype("<f8").tobytes()
    empty = struct.pack(">I", 1) + record + struct.pack(">BI", 0, 0) + iposition([]) + iposition([]) + struct.pack(
        ">iI", -1, 0)
    nrow = len(first) + len(second)
    base = (struct.pack(">B", 0) + struct.pack(">III", seq, nrow, 1) + struct.pack(">i", 8)  # Double
            + aips_string("TiledShapeStMan") + struct.pack(">I", 0) + struct.pack(">i", ndim)
            + struct.pack(">I", 2) + struct.pack(">B", 0) + struct.pack(">BIII", 1, 1, 1, len(data))
            + struct.pack(">I", 3) + empty + cube(first, 0) + cube(second, len(first.tobytes())))

    def block(values):
        return aips_object("Block", 1, struct.pack(">I", len(values)) + b"".join(struct.pack(">I", v) for v in values))

    trailer = (iposition(list(first.shape[1:][::-1]) + [len(first)]) + struct.pack(">I", 2)
               + block([len(first) - 1, nrow - 1]) + block([1, 2]) + block([len(first) - 1, len(second) - 1]))
    body = aips_object("TiledStMan", 2, base) + trailer
    with open(os.path.join(path, header_name), "wb") as f:
        f.write(struct.pack(">I", 0xBEBEBEBE) + aips_object("TiledShapeStMan", 1, body))
    with open(os.path.join(path, tile_name), "wb") as f:
        f.write(data)


def make_big_endian(path, dtype):
    """Turns a little-endian table of one tiled column of `dtype` into the
    same cells stored big-endian: the table's flag in table.dat (the u32
    before the table type "PlainTable", 0 for big-endian) flipped and the
    tile file's elements swapped; a tiled header is big-endian whatever the
    table's order."""
    dat_path = os.path.join(path, "table.dat")
    dat = open(dat_path, "rb").read()
    at = dat.index(struct.pack(">I", 10) + b"PlainTable") - 4
    assert dat[at:at + 4] == struct.pack(">I", 1)
    open(dat_path, "wb").write(dat[:at] + struct.pack(">I", 0) + dat[at + 4:])
    [tile_file] = [os.path.join(path, f) for f in os.listdir(path) if f.startswith("table.f0_TSM")]
    np.fromfile(tile_file, dtype).byteswap().tofile(tile_file)
