"""Objects of the package that the native wire server reads once per server.

``_USER_STORE`` maps "<database>.<user>" to the stored user document and is guarded by
``_USER_STORE_LOCK``; ``_HANDLERS`` is the table of commands handled in Python; ``_HELP`` maps
command names to help texts.
"""

import os
import threading
import time

from nimbat import audit as audit_mod
from nimbat.wire.commands._registry import _HANDLERS

_USER_STORE = {}
_USER_STORE_LOCK = threading.Lock()

# Identifies this server process in topology replies: 12 random bytes as 24 hex digits.
_TOPOLOGY_PROCESS_ID = os.urandom(12).hex()
_GIT_VERSION = "unknown"
_SERVER_START = time.time()
_HELP = {}

__all__ = [
    "_USER_STORE",
    "_USER_STORE_LOCK",
    "audit_mod",
    "_TOPOLOGY_PROCESS_ID",
    "_GIT_VERSION",
    "_SERVER_START",
    "_HELP",
    "_HANDLERS",
]
