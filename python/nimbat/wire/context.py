"""Per-process services of the wire server: the server log buffer, the hand-over of log records
to the servers' logs, and memory facts."""

import collections
import logging
import os
import threading


class LogBuffer:
    """The most recent server log lines, for the getLog command.

    ``install()`` attaches the buffer to the "nimbat" logger (once); ``get_lines()`` returns
    the kept lines and the number of lines written since installation.

    Lines quote client input (the text of a failed command's exception, its traceback), so each
    is cut to ``max_line_bytes`` of UTF-8 before it is kept: the buffer then holds at most
    ``max_lines`` x ``max_line_bytes``, and getLog's reply of all of them stays well within one
    wire message.
    """

    def __init__(self, max_lines=1024, max_line_bytes=10 * 1024):
        self._lines = collections.deque(maxlen=max_lines)
        self._max_line_bytes = max_line_bytes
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
        line = self._bounded(line)
        with self._lock:
            self._lines.append(line)
            self._total += 1

    def get_lines(self):
        with self._lock:
            return list(self._lines), self._total

    def _bounded(self, line):
        """The line, or its start with a note of how long it was, within max_line_bytes."""
        if len(line) * 4 <= self._max_line_bytes:  # no character takes more than 4 bytes
            return line
        data = line.encode("utf-8", "replace")
        if len(data) <= self._max_line_bytes:
            return line
        note = " ... [line of %d bytes cut]" % len(data)
        kept = data[:max(self._max_line_bytes - len(note), 0)]
        return kept.decode("utf-8", "ignore") + note  # a character cut in two is dropped


class _ServerLogHandler(logging.Handler):
    """Hands each record of the "nimbat" loggers to the logs of the wire servers of this process
    (stderr and getLog), as one line: a traceback the record carries is part of it."""

    def __init__(self, write):
        super().__init__()
        self._write = write
        self._formatter = logging.Formatter()

    def emit(self, record):
        try:
            text = record.getMessage()
            if record.exc_info:
                text += "\n" + self._formatter.formatException(record.exc_info)
            self._write(record.levelno, record.name, record.threadName or "", text)
        except Exception:  # a log line must never break the caller
            self.handleError(record)


_forwarding = None
_forwarding_lock = threading.Lock()


def forward_to_server_logs(write):
    """Gives every later record of the "nimbat" loggers to ``write(levelno, logger name, thread
    name, text)``, the native server's writer (called once per process, by the first server).
    The loggers' levels decide which records come: a program sets them as it likes; the serve
    command lets all through and the servers' logs choose."""
    global _forwarding
    with _forwarding_lock:
        if _forwarding is not None:
            return
        _forwarding = _ServerLogHandler(write)
    logging.getLogger("nimbat").addHandler(_forwarding)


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
