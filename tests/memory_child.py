"""The start every memory-measuring child script of these tests shares:
its imports, `status(key)` (a /proc/self/status field in bytes) and
`limit_room(room)` (an address-space limit of what the process maps now
plus `room` bytes).  A test's script is CHILD_PRELUDE followed by its own
steps; it runs in a child process so that its peak and its limit are its
own."""
import textwrap

CHILD_PRELUDE = textwrap.dedent(r"""
    import hashlib, json, resource, sys
    import numpy as np
    from quorvel import images, tables

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

    def limit_room(room):
        limit = status("VmSize:") + room
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        return limit
""")
