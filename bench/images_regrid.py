"""Time image.regrid of a 512 x 512 x 16 float32 cube and of a 2048 x 2048
plane on their two sky axes onto a system whose reference pixel is shifted
by a fraction of a pixel,
against scipy.ndimage.map_coordinates (order 1) on the same output grid with
the source positions given, side by side in one run.

    python bench/images_regrid.py [directory]

Prints output pixels per second of both, the medians of five runs (after a
warm-up run) and the ratio.  Needs scipy (a test-only dependency).
"""
import os
import sys
import tempfile

import numpy as np
from scipy import ndimage

import quorvel
from raw_fill import median  # five runs after a warm-up

images = quorvel.images

SHAPES = [(16, 512, 512), (1, 2048, 2048)]
SHIFT = (0.3, 0.7)  # (y, x) in pixels


def run(root, shape):
    cube = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    img = images.image(os.path.join(root, f"cube{shape[-1]}.im"), shape=list(shape))
    img.putdata(cube)
    target = img.coordinates()
    ref = target.get_referencepixel()[-1]
    target.set_referencepixel([[ref[0] + SHIFT[1], ref[1] + SHIFT[0]]])
    zz, yy, xx = np.mgrid[0:shape[0], 0:shape[1], 0:shape[2]].astype(np.float64)
    coords = np.stack([zz, yy - SHIFT[0], xx - SHIFT[1]])

    ours = img.regrid([1, 2], target).getdata()
    theirs = ndimage.map_coordinates(cube, coords, order=1, mode="constant", cval=0.0)
    inner = (slice(None), slice(2, -2), slice(2, -2))
    assert np.allclose(ours[inner], theirs[inner], atol=1e-4)

    t_ours = median(lambda: img.regrid([1, 2], target))
    t_ref = median(lambda: ndimage.map_coordinates(cube, coords, order=1, mode="constant", cval=0.0))
    pixels = cube.size
    label = f"{shape[2]} x {shape[1]} x {shape[0]}, two axes"
    print(f"{label:<28} {'s':>8} {'Mpixel/s':>9}")
    print(f"{'regrid':<28} {t_ours:>8.4f} {pixels / t_ours / 1e6:>9.2f}")
    print(f"{'map_coordinates order 1':<28} {t_ref:>8.4f} {pixels / t_ref / 1e6:>9.2f}")
    print(f"ratio regrid / map_coordinates: {t_ours / t_ref:.2f}")
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


def main():
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        for shape in SHAPES:
            run(sys.argv[1], shape)
        return
    with tempfile.TemporaryDirectory() as root:
        for shape in SHAPES:
            run(root, shape)


if __name__ == "__main__":
    main()
