"""Time image.getdata and image.putdata of image tables made the way users
make them, by images.image(path, shape=...) and putdata (a TiledShapeStMan
whose one tile holds the whole raster), against NumPy doing the same work on
the same bytes, side by side in one run:

- getdata against np.array(np.memmap(...)) of the tile file's bytes, for a
  4096 x 4096 float32 plane and a 16 x 2048 x 2048 float32 cube read whole;
- putdata against ndarray.tofile of the same bytes, and tofile plus fsync
  (putdata's flush makes its bytes durable);
- the older hand-built cases as extra lines: a FITS file against
  np.fromfile plus a byteswap, and a table whose raster a StandardStMan
  holds.

    python bench/images_getdata.py [directory]

Prints medians of five runs (after one warm-up run, so the page cache is
warm) and the ratios.
"""
import os
import sys
import tempfile

import numpy as np

import quorvel
from raw_fill import data_file, median  # five runs after a warm-up; the largest data file

images, tables = quorvel.images, quorvel.tables

N = 4096
BLOCK = 2880
SHAPES = [(N, N), (16, 2048, 2048)]


def write_fits(path, raster):
    cards = ["SIMPLE  =                    T", "BITPIX  =                  -32", "NAXIS   =                    2",
             f"NAXIS1  = {N:>20}", f"NAXIS2  = {N:>20}", "END"]
    head = "".join(c.ljust(80) for c in cards).ljust(BLOCK).encode()
    with open(path, "wb") as f:
        f.write(head)
        f.write(raster.astype(">f4").tobytes())


def write_ssm_table(path, raster):
    desc = tables.maketabdesc([tables.makearrcoldesc("map", 0.0, shape=[N, N], valuetype="float")])
    t = tables.table(path, desc, nrow=1)
    t.putcol("map", raster[np.newaxis])
    t.putkeyword("coords", {})
    t.close()
    with open(os.path.join(path, "table.info"), "w") as f:
        f.write("Type = Image\n")


def tofile(raster, path, sync):
    def write():
        with open(path, "wb") as f:
            raster.tofile(f)
            if sync:
                f.flush()
                os.fsync(f.fileno())
    return write


def line(label, ours, base):
    print(f"{label:<46} {ours:>10.4f} {base:>10.4f} {ours / base:>7.2f}", flush=True)


def user_tables(root):
    rng = np.random.default_rng(1)
    for shape in SHAPES:
        raster = rng.standard_normal(shape).astype(np.float32)
        label = " x ".join(map(str, shape))
        path = os.path.join(root, f"user{len(shape)}.im")
        img = images.image(path, shape=list(shape))
        img.putdata(raster)
        assert tables.table(path).getdminfo()["*1"]["TYPE"] == "TiledShapeStMan"
        assert np.array_equal(img.getdata(), raster)
        tiles = data_file(path)
        nbytes = min(raster.nbytes, os.path.getsize(tiles))
        line(f"getdata {label} vs array(memmap)", median(img.getdata),
             median(lambda: np.array(np.memmap(tiles, dtype=np.uint8, mode="r", shape=(nbytes,)))))
        plain = os.path.join(root, "plain.bin")
        put = median(lambda: img.putdata(raster))
        line(f"putdata {label} vs tofile", put, median(tofile(raster, plain, False)))
        line(f"putdata {label} vs tofile+fsync", put, median(tofile(raster, plain, True)))
        assert np.array_equal(images.image(path).getdata(), raster)
        os.remove(plain)


def hand_built(root):
    raster = np.random.default_rng(1).standard_normal((N, N)).astype(np.float32)
    fits_path = os.path.join(root, "r.fits")
    table_path = os.path.join(root, "r.im")
    write_fits(fits_path, raster)
    write_ssm_table(table_path, raster)
    fits_img, table_img = images.image(fits_path), images.image(table_path)
    for img in (fits_img, table_img):
        assert np.array_equal(img.getdata(), raster)
    big = data_file(table_path)
    nbytes = min(raster.nbytes, os.path.getsize(big))
    line("FITS getdata vs fromfile+byteswap", median(fits_img.getdata),
         median(lambda: np.fromfile(fits_path, dtype=">f4", offset=BLOCK, count=N * N).byteswap()))
    line("StandardStMan table getdata vs array(memmap)", median(table_img.getdata),
         median(lambda: np.array(np.memmap(big, dtype=np.uint8, mode="r", shape=(nbytes,)))))


def run(root):
    print(f"{'float32':<46} {'ours s':>10} {'numpy s':>10} {'ratio':>7}")
    user_tables(root)
    hand_built(root)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


def main():
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        run(sys.argv[1])
        return
    with tempfile.TemporaryDirectory() as root:
        run(root)


if __name__ == "__main__":
    main()
