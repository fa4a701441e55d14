"""Image putdata writes from the caller's array: pixels of the image's own
type are stored from where they lie, other types cast into one buffer of
the stored type.  Each case runs in a child process that reports the growth
of its peak resident size (VmHWM after putdata minus VmRSS before it), or
that limits its own address space (RLIMIT_AS) to less than the array it
holds and the raster beside it; the image is then read back in full and
compared with the array."""
import json
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import images

SHAPE = [8, 1024, 1024]  # 32 MiB of Float pixels
MB = 1 << 20

CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, dtype, seed, room, fresh = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
    shape = json.loads(sys.argv[6])
    data = (np.random.default_rng(seed).standard_normal(shape) * 1000).astype(dtype)
    im = None if fresh else images.image(path, shape=shape)
    if room:
        limit_room(room)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak so far (making the array) is not the write's
    before = status("VmRSS:")
    if fresh:
        images.image(path, shape=shape).putdata(data)
    else:
        im.putdata(data)
    print(json.dumps({"growth": status("VmHWM:") - before}))
""")


def put(path, dtype, seed, room=0, fresh=False):
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), dtype, str(seed), str(room), str(int(fresh)),
                           json.dumps(SHAPE)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


def check(path, dtype, seed):
    want = (np.random.default_rng(seed).standard_normal(SHAPE) * 1000).astype(dtype).astype(np.float32)
    got = images.image(str(path)).getdata()
    assert got.dtype == np.float32 and got.shape == tuple(SHAPE)
    assert np.array_equal(got, want)


# (dtype of the array, whether the image is made in the same call, bound
# on the growth): the image's own Float pixels are not copied; Double ones
# are cast into one buffer of Float, the raster once (they were cast into
# a list and copied again, twice the raster).
CASES = [
    ("float32", False, 12 * MB),
    ("float32", True, 12 * MB),
    ("float64", False, 32 * MB + 12 * MB),
    ("int16", False, 32 * MB + 12 * MB),
]


@pytest.mark.parametrize("dtype,fresh,bound", CASES)
def test_putdata_holds_no_second_copy_of_the_raster(tmp_path, dtype, fresh, bound):
    path = tmp_path / "p.im"
    seed = 72 + len(dtype) + fresh
    growth = put(path, dtype, seed, fresh=fresh)["growth"]
    assert growth < bound, growth
    check(path, dtype, seed)
    shutil.rmtree(path)


def test_putdata_under_an_address_space_limit_below_array_and_raster(tmp_path):
    """The caller holds a 32 MiB array; the image gets 20 MiB of room,
    less than the raster."""
    path = tmp_path / "p.im"
    put(path, "float32", 7, room=20 * MB)
    check(path, "float32", 7)
    shutil.rmtree(path)


def holes_kept(directory):
    # Whether the file system leaves a file extended past its end unwritten.
    probe = directory / "probe"
    with open(probe, "wb") as f:
        f.truncate(8 * MB)
    kept = probe.stat().st_blocks * 512 < MB
    probe.unlink()
    return kept


@pytest.mark.parametrize("shape", [[3, 1000, 1000], [2, 2, 1100, 1300]])
def test_new_image_raster_is_zeros_not_written_then_the_pixels(tmp_path, shape):
    # A new image's raster of zeros takes no writes of its bytes, so that
    # putdata after it is the only write of the raster; it reads as zeros,
    # and after putdata as the array, reopened from disk.
    path = tmp_path / "z.im"
    im = images.image(str(path), shape=shape)
    np.testing.assert_array_equal(im.getdata(), np.zeros(shape, np.float32))
    raster = max((p for p in path.iterdir() if p.name.startswith("table.f")), key=lambda p: p.stat().st_size)
    assert raster.stat().st_size >= 4 * int(np.prod(shape))
    if holes_kept(tmp_path):
        assert raster.stat().st_blocks * 512 < 4 * MB
    seed = int(np.random.SeedSequence().entropy % 2**32)
    print("seed", seed)
    data = np.random.default_rng(seed).standard_normal(shape).astype(np.float32)
    im.putdata(data)
    del im
    np.testing.assert_array_equal(images.image(str(path)).getdata(), data)
