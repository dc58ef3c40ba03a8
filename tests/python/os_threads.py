"""What the operating system sees of this process's threads."""

import os
import time


def threads_named(name):
    """How many threads of this process carry `name` (as /proc shows it)."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                count += f.read().strip() == name
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return count


def threads_left_named(name, timeout=30.0):
    """How many threads carry `name` once those that have ended are gone from /proc: a joined
    thread may still be listed for a moment after the join returns (the kernel lets go of its entry
    after it wakes the joiner), so a count expected to drop is read again until it is 0 or
    `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        count = threads_named(name)
        if count == 0 or time.monotonic() >= deadline:
            return count
        time.sleep(0.01)
