"""Ctrl-C at any moment of a wait for table.lock: just before the call
starts waiting, as it starts, or while it waits.

Another process holds the write lock of two tables.  A child interpreter
calls, one after another, each call that waits for that lock (a writable
and a read-only open, an open in the permanentwait mode, an explicit write
lock, a flush), each time with a SIGINT due at a random offset of 0 to 2 ms
from the start of the call, sent by a POSIX timer of the kernel (so that
neither the interpreter lock nor a thread's scheduling moves it).  Every
call must end with KeyboardInterrupt within a second of the signal, with
this process off the request list, and nothing held afterwards: once the
holder lets go, another process takes the write lock at once and the
interrupted calls, made again, go through.
"""
import os
import subprocess
import sys

import pytest

HOLDER = r'''
import fcntl, sys
files = [open(p, "r+b") for p in sys.argv[1:]]
for f in files:
    fcntl.lockf(f, fcntl.LOCK_EX, 1, 0)
print("held", flush=True)
sys.stdin.readline()
'''

CHILD = r'''
import ctypes, os, random, signal, subprocess, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with SIGINT ignored
import quorvel
tb = quorvel.tables
tmp, holder_script, runs, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
desc = tb.maketabdesc([tb.makescacoldesc("A", 0)])
held = os.path.join(tmp, "held.tab")  # has a shared store in this process
fresh = os.path.join(tmp, "fresh.tab")  # never opened writable here before the end
tb.table(held, desc, nrow=4).close()
tb.table(fresh, desc, nrow=4).close()
flusher = tb.table(held, readonly=False, lockoptions="user")  # changes without a lock, flushes with one
reader = tb.table(held, readonly=True, lockoptions="user")

holder = subprocess.Popen([sys.executable, "-c", holder_script] +
                          [os.path.join(p, "table.lock") for p in (held, fresh)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline().strip() == "held"

# A one-shot POSIX timer that sends SIGINT to this process.
libc = ctypes.CDLL(None, use_errno=True)
class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]
class Itimerspec(ctypes.Structure):
    _fields_ = [("it_interval", Timespec), ("it_value", Timespec)]
class Sigevent(ctypes.Structure):
    _fields_ = [("sigev_value", ctypes.c_void_p), ("sigev_signo", ctypes.c_int),
                ("sigev_notify", ctypes.c_int), ("_rest", ctypes.c_byte * 48)]
timer = ctypes.c_void_p()
event = Sigevent(sigev_signo=signal.SIGINT, sigev_notify=0)  # SIGEV_SIGNAL
assert libc.timer_create(1, ctypes.byref(event), ctypes.byref(timer)) == 0  # CLOCK_MONOTONIC

def arm(offset):
    ns = max(1, int(offset * 1e9))  # 0 would disarm it
    spec = Itimerspec(it_value=Timespec(ns // 10**9, ns % 10**9))
    assert libc.timer_settime(timer, 0, ctypes.byref(spec), None) == 0

def waiting_pids(path):
    with open(os.path.join(path, "table.lock"), "rb") as f:
        head = f.read(260)
    count = int.from_bytes(head[:4], "big")
    return [int.from_bytes(head[4 + 8 * i:8 + 8 * i], "big") for i in range(count)]

def flush_change(run):
    flusher.putcell("A", 0, run)
    flusher.flush()

waits = {
    "open writable": lambda run: tb.table(fresh, readonly=False),
    "open read-only": lambda run: tb.table(fresh, readonly=True),
    "open permanentwait": lambda run: tb.table(held, readonly=False, lockoptions="permanentwait"),
    "lock write": lambda run: reader.lock(write=True),
    "flush": flush_change,
}
names = sorted(waits)
slowest = {name: 0.0 for name in names}
for run in range(runs):
    name = names[run % len(names)]
    offset = rng.uniform(0.0, 0.002)
    print("run", run, name, "%.6f" % offset, flush=True)  # the last one names a wait that hangs
    try:
        start = time.monotonic()
        arm(offset)
        waits[name](run)
    except KeyboardInterrupt:
        took = time.monotonic() - start - offset
    else:
        raise AssertionError(f"run {run}: {name} was not interrupted")
    assert took < 1.0, (run, name, offset, took)
    slowest[name] = max(slowest[name], took)
    assert os.getpid() not in waiting_pids(held) + waiting_pids(fresh), (run, name)
    assert not reader.haslock(False) and not flusher.haslock(False), (run, name)

holder.stdin.write("go\n")
holder.stdin.flush()
assert holder.wait(20) == 0
# Nothing of the interrupted calls is held: another process takes the
# write lock of both tables at once ...
probe = subprocess.run([sys.executable, "-c", """
import fcntl, sys
for p in sys.argv[1:]:
    fcntl.lockf(open(p, "r+b"), fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
""", os.path.join(held, "table.lock"), os.path.join(fresh, "table.lock")], timeout=20)
assert probe.returncode == 0
# ... and every call goes through now; the last change reaches the disk.
flush_change(runs)
reader.lock(write=True)
reader.unlock()
for name in ("open permanentwait", "open read-only", "open writable"):
    waits[name](runs)
assert tb.table(held, readonly=True).getcell("A", 0) == runs
print("slowest", " ".join(f"{name}={slowest[name] * 1000:.1f}ms" for name in names))
print("OK", flush=True)
'''

RUNS = 250  # 50 of each call


def run_watched(script, *args, hang):
    """Runs `script` in a new interpreter with `args` and a random seed, under
    a watchdog of 60 s; returns the seed and what the child printed, which
    must end with OK.  `hang` says what a child that outlives the watchdog
    did wrong."""
    seed = int.from_bytes(os.urandom(4), "little")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", script, *map(str, args), str(seed)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"seed {seed}: {hang}, at {out.strip().splitlines()[-1:]}; {err[-2000:]}")
    assert proc.returncode == 0 and out.strip().endswith("OK"), (seed, err[-3000:])
    return seed, out.strip().splitlines()


def test_ctrl_c_at_random_moments_around_a_lock_wait(tmp_path):
    seed, lines = run_watched(CHILD, tmp_path, HOLDER, RUNS, hang="a wait went on after its Ctrl-C")
    print("seed", seed, lines[-2])
