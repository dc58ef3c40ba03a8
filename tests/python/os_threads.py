"""What the operating system sees of this process's threads."""

import os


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
