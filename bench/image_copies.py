"""Time the copies that go a piece at a time, against NumPy doing the same
work on the same bytes, side by side in one run:

- image.saveas of an image table made by images.image(path, shape=...) and
  putdata (a 16 x 2048 x 2048 float32 cube, 256 MiB) against copying its
  tile file's bytes (np.fromfile, tofile, fsync: saveas makes its copy
  durable);
- image.tofits of the same image against np.fromfile of the tile file, a
  cast to big-endian float32 and tofile plus fsync;
- image.saveas of an image table whose raster column holds int32 (made as
  other software makes one: the keywords of a new image, the raster a cell
  of a TiledShapeStMan column, 256 MiB) against np.fromfile of its tile
  file, a cast to float32 and tofile plus fsync;
- tablefromascii of about 60 MB of text (int, double, float and dcomplex
  columns) against np.loadtxt of the numeric columns;
- tablefromascii of 1.4M rows of int, string and double columns (55 MB)
  against np.loadtxt of the numeric columns, and against NumPy reading all
  three (np.loadtxt of the numbers plus np.loadtxt of the texts as str).

    python bench/image_copies.py [directory [images|ascii|texts ...]]

(--images: the image copies alone, as `images`.)

Each pair runs alternately five times after a warm-up; prints the median of
each and the median and range of the ratios.
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import quorvel

images, tables = quorvel.images, quorvel.tables
REPEAT = 5


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def pair(label, ours, base):
    ours(), base()  # warm the page cache
    ours_t, base_t = [], []
    for _ in range(REPEAT):
        ours_t.append(timed(ours))
        base_t.append(timed(base))
    ratios = [o / b for o, b in zip(ours_t, base_t)]
    print(f"{label:<44} {statistics.median(ours_t):>8.3f} {statistics.median(base_t):>8.3f} "
          f"{statistics.median(ratios):>6.2f} ({min(ratios):.2f}-{max(ratios):.2f})", flush=True)


def data_file(path):
    files = [os.path.join(path, f) for f in os.listdir(path) if f.startswith("table.f")]
    return max(files, key=os.path.getsize)


def write_synced(array, path):
    with open(path, "wb") as f:
        array.tofile(f)
        f.flush()
        os.fsync(f.fileno())


def image_copies(root):
    shape = (16, 2048, 2048)
    src = os.path.join(root, "cube.im")
    img = images.image(src, shape=list(shape))
    img.putdata(np.random.default_rng(1).standard_normal(shape).astype(np.float32))
    tiles = data_file(src)
    nbytes = int(np.prod(shape)) * 4
    raw = os.path.join(root, "raw.bin")

    def copy_bytes():
        write_synced(np.fromfile(tiles, dtype=np.float32, count=nbytes // 4), raw)

    def fits_bytes():
        write_synced(np.fromfile(tiles, dtype=np.float32, count=nbytes // 4).astype(">f4"), raw)

    pair("saveas 16 x 2048 x 2048 vs copy + fsync", lambda: img.saveas(os.path.join(root, "copy.im")), copy_bytes)
    pair("tofits 16 x 2048 x 2048 vs byteswap copy", lambda: img.tofits(os.path.join(root, "copy.fits")),
         fits_bytes)


def int_image_copy(root):
    shape = (16, 2048, 2048)
    src = os.path.join(root, "int.im")
    keywords = os.path.join(root, "keywords.im")
    images.image(keywords, shape=[1, 1, 1])
    kw = {k: v for k, v in tables.table(keywords).getkeywords().items() if k != "logtable"}
    col = tables.makearrcoldesc("map", 0, valuetype="int", shape=list(shape), datamanagertype="TiledShapeStMan")
    t = tables.table(src, tables.maketabdesc([col]), nrow=1)
    t.putkeywords(kw)
    t.putcell("map", 0, np.random.default_rng(2).integers(-2**31, 2**31, shape, dtype=np.int32))
    t.close()
    with open(os.path.join(src, "table.info"), "w") as f:
        f.write("Type = Image\nSubType = \n\n")
    img = images.image(src)
    tiles = data_file(src)
    count = int(np.prod(shape))
    raw = os.path.join(root, "raw.bin")

    def convert_bytes():
        write_synced(np.fromfile(tiles, dtype=np.int32, count=count).astype(np.float32), raw)

    pair("saveas int32 16 x 2048 x 2048 vs cast copy", lambda: img.saveas(os.path.join(root, "intcopy.im")),
         convert_bytes)


def ascii_import(root):
    text = os.path.join(root, "a.txt")
    rows = 20000
    block = "".join(f"{i} {i / 7!r} {i % 1000 / 8} {i * 3} {-i / 3!r}\n" for i in range(rows))
    with open(text, "w") as f:
        f.write("I D R X\nI D R X\n")
        for _ in range(60):
            f.write(block)
    made = []

    def ours():
        # A new table each time, as an import usually makes.
        made.append(os.path.join(root, f"t{len(made)}"))
        tables.tablefromascii(made[-1], text).close()

    pair(f"tablefromascii {os.path.getsize(text) / 1e6:.0f} MB vs np.loadtxt", ours,
         lambda: np.loadtxt(text, skiprows=2))


def ascii_texts(root):
    text = os.path.join(root, "s.txt")
    rows = 1_400_000
    with open(text, "w") as f:
        f.write("I S D\nI S D\n")
        for start in range(0, rows, 100_000):
            f.write("".join(f"{i} name_{i:07d}_x {i / 7!r}\n" for i in range(start, start + 100_000)))
    made = []

    def ours():
        made.append(os.path.join(root, f"s{len(made)}"))
        tables.tablefromascii(made[-1], text).close()

    size = f"{os.path.getsize(text) / 1e6:.0f} MB"
    pair(f"tablefromascii I S D {size} vs loadtxt I D", ours,
         lambda: np.loadtxt(text, skiprows=2, usecols=(0, 2)))
    pair(f"tablefromascii I S D {size} vs loadtxt I D + S", ours,
         lambda: (np.loadtxt(text, skiprows=2, usecols=(0, 2)), np.loadtxt(text, skiprows=2, usecols=1, dtype=str)))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    root = args[0] if args else None
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        print(f"{'case':<44} {'ours s':>8} {'numpy s':>8} {'ratio (range)'}")
        which = args[1:] or (["images"] if "--images" in sys.argv else ["images", "ascii", "texts"])
        if "images" in which:
            image_copies(tmp)
            int_image_copy(tmp)
        if "ascii" in which:
            ascii_import(tmp)
        if "texts" in which:
            ascii_texts(tmp)


if __name__ == "__main__":
    main()
