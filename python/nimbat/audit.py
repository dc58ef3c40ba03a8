"""Audit log of authentication events and commands.

Auditing is off unless ``enabled`` is set to True; the wire server asks ``is_enabled()`` before
every call and logs only when it answers True. Records go to the standard logger
"nimbat.audit".
"""

import logging

enabled = False

_log = logging.getLogger("nimbat.audit")


def is_enabled():
    return bool(enabled)


def log_command(user, db, command, ns, client, success, duration_ms):
    _log.info(
        "command user=%s db=%s command=%s ns=%s client=%s success=%s duration_ms=%.3f",
        user, db, command, ns, client, success, duration_ms,
    )


def log_auth_event(event, user, db, remote, success, detail):
    _log.info("auth event=%s user=%s db=%s remote=%s success=%s detail=%s", event, user, db, remote, success, detail)
