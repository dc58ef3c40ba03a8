"""What the client tests may not expect of the server yet, and what it does not serve at all.

PENDING holds the wire commands that this tree's server still answers with CommandNotSupported
(code 115) because their handlers land with their own changes, and the server options (written
as on the command line) it still refuses. A test that needs one of them is
skipped, naming it; test_pending_table_is_current fails once a listed command is served, so an
entry cannot outlive its reason. Empty the table as the commands land.

KNOWN_UNSUPPORTED lists the commands a real client sends on its own that the server answers with
an error and does not build, each with the client call that sends it. The recording tests fail on
any other error reply a client provokes.
"""

import pytest

PENDING = set()

# (command name, the client call that sends it). Filled from what the recording tests observe.
KNOWN_UNSUPPORTED = [
    ("atlasVersion", "mongosh at startup, every invocation (a probe for a hosted service)"),
    ("getParameter", "mongosh at startup: {getParameter: 1, <name>: 1} and a name the server does not "
                     "have, both answered InvalidOptions (72), which mongosh passes over"),
]


def needs(*commands):
    """Skips the test while any of `commands` is pending, naming the first."""
    waiting = [c for c in commands if c in PENDING]
    return pytest.mark.skipif(bool(waiting), reason=f"{waiting[0] if waiting else ''} lands with its own change")


def accounted_for(command):
    """True when an error reply to `command` is expected today: pending or known unsupported."""
    return command in PENDING or any(name == command for name, _ in KNOWN_UNSUPPORTED)
