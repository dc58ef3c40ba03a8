"""The pure-Python ObjectId of earlier package versions.

Values of this class may still sit in documents that were built by older code; the native
conversions to PyMongo values recognise them by an instance test and convert them through
their text form, exactly like the native ``ObjectId``.
"""

import binascii
import os
import struct
import threading
import time

_lock = threading.Lock()
_process_random = os.urandom(5)
_counter = int.from_bytes(os.urandom(3), "big")


class _PyObjectId:
    """12 bytes: 4-byte big-endian seconds, 5 random bytes per process, 3-byte counter."""

    __slots__ = ("_bytes",)

    def __init__(self, oid=None):
        global _counter
        if oid is None:
            with _lock:
                _counter = (_counter + 1) & 0xFFFFFF
                count = _counter
            self._bytes = struct.pack(">I", int(time.time()) & 0xFFFFFFFF) + _process_random + count.to_bytes(3, "big")
        elif isinstance(oid, _PyObjectId):
            self._bytes = oid._bytes
        elif isinstance(oid, bytes) and len(oid) == 12:
            self._bytes = bytes(oid)
        elif isinstance(oid, str) and len(oid) == 24:
            try:
                self._bytes = binascii.unhexlify(oid)
            except (binascii.Error, ValueError):
                raise ValueError(f"Invalid ObjectId: {oid!r}") from None
        else:
            raise ValueError(f"Invalid ObjectId: {oid!r}")

    @property
    def binary(self):
        return self._bytes

    def __str__(self):
        return self._bytes.hex()

    def __repr__(self):
        return f"ObjectId('{self}')"

    def __eq__(self, other):
        if isinstance(other, _PyObjectId):
            return self._bytes == other._bytes
        return NotImplemented

    def __hash__(self):
        return hash(self._bytes)
