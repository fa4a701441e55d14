"""Time image.getdata of a 4096 x 4096 float32 raster, read from a FITS file
against np.fromfile of the same bytes plus a byteswap, and read from an image
table against np.array(np.memmap(...)) of as many bytes of its data file,
side by side in one run.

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


def write_fits(path, raster):
    cards = ["SIMPLE  =                    T", "BITPIX  =                  -32", "NAXIS   =                    2",
             f"NAXIS1  = {N:>20}", f"NAXIS2  = {N:>20}", "END"]
    head = "".join(c.ljust(80) for c in cards).ljust(BLOCK).encode()
    with open(path, "wb") as f:
        f.write(head)
        f.write(raster.astype(">f4").tobytes())


def write_table(path, raster):
    desc = tables.maketabdesc([tables.makearrcoldesc("map", 0.0, shape=[N, N], valuetype="float")])
    t = tables.table(path, desc, nrow=1)
    t.putcol("map", raster[np.newaxis])
    t.putkeyword("coords", {})
    t.close()
    with open(os.path.join(path, "table.info"), "w") as f:
        f.write("Type = Image\n")


def run(root):
    raster = np.random.default_rng(1).standard_normal((N, N)).astype(np.float32)
    fits_path = os.path.join(root, "r.fits")
    table_path = os.path.join(root, "r.im")
    write_fits(fits_path, raster)
    write_table(table_path, raster)
    fits_img, table_img = images.image(fits_path), images.image(table_path)
    for img in (fits_img, table_img):
        assert np.array_equal(img.getdata(), raster)
    big = data_file(table_path)
    nbytes = min(raster.nbytes, os.path.getsize(big))
    rows = [
        ("FITS getdata vs fromfile+byteswap", lambda: fits_img.getdata(),
         lambda: np.fromfile(fits_path, dtype=">f4", offset=BLOCK, count=N * N).byteswap()),
        ("table getdata vs array(memmap)", lambda: table_img.getdata(),
         lambda: np.array(np.memmap(big, dtype=np.uint8, mode="r", shape=(nbytes,)))),
    ]
    print(f"{'4096 x 4096 float32':<36} {'getdata s':>10} {'numpy s':>10} {'ratio':>7}")
    for label, ours, numpy_way in rows:
        t_ours, t_np = median(ours), median(numpy_way)
        print(f"{label:<36} {t_ours:>10.4f} {t_np:>10.4f} {t_ours / t_np:>7.2f}")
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
