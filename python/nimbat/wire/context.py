"""Per-process services of the wire server: the server log buffer and memory facts."""

import collections
import logging
import os
import threading


class LogBuffer:
    """The most recent server log lines, for the getLog command.

    ``install()`` attaches the buffer to the "nimbat" logger (once); ``get_lines()`` returns
    the kept lines and the number of lines written since installation.
    """

    def __init__(self, max_lines=1024):
        self._lines = collections.deque(maxlen=max_lines)
        self._total = 0
        self._lock = threading.Lock()
        self._handler = None

    def install(self):
        with self._lock:
            if self._handler is not None:
                return
            buffer = self

            class _Handler(logging.Handler):
                def emit(self, record):
                    try:
                        buffer.append(self.format(record))
                    except Exception:  # a log line must never break the caller
                        self.handleError(record)

            self._handler = _Handler()
        logging.getLogger("nimbat").addHandler(self._handler)

    def append(self, line):
        with self._lock:
            self._lines.append(line)
            self._total += 1

    def get_lines(self):
        with self._lock:
            return list(self._lines), self._total


def _meminfo_kib(field):
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def get_total_memory_mb():
    """Physical memory of the host in MiB."""
    kib = _meminfo_kib("MemTotal")
    if kib is not None:
        return kib // 1024
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // (1024 * 1024)
    except (ValueError, OSError):
        return 0


def get_virtual_memory_mb():
    """Virtual memory size of this process in MiB."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0
