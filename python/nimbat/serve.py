"""The MongoDB wire protocol server over a data directory: ``python -m nimbat serve``.

``build_server`` makes the service objects the native server is given (the storage client, the
cursor and session registries, the operation tracker, the statistics, the log buffer ...) and the
server itself; ``main`` parses the command line, serves until Ctrl-C or SIGTERM, then stops the
server and closes the storage cleanly.

The command prints the connection string on stdout and writes the server's log to stderr, one line
per event (see the README): its start and stop, logins, slow operations, connections that break a
rule, and with ``--verbose`` every connection opened and closed.
"""

import argparse
import base64
import json
import logging
import signal
import sys
from pathlib import Path

import bson
import bson.errors
from bson import json_util

import nimbat._nimbat_core as core
from nimbat import __version__, _ffi_manifest
from nimbat.wire.context import LogBuffer

USERS_TABLE = "table:__users"
DEFAULT_OPLOG_SIZE_MB = 1024
_log = logging.getLogger("nimbat.serve")
_control = logging.getLogger("nimbat.control")


def connection_string(host, port, tls=False):
    """The mongodb:// URI a client uses to reach the server."""
    shown = f"[{host}]" if ":" in host else host
    options = "?tls=true" if tls else ""
    return f"mongodb://{shown}:{port}/{options}"


def make_services(max_connections=1024):
    """The service objects a server shares among its connections, by constructor parameter name."""
    return {
        "cursor_registry": core.CursorRegistry(),
        "session_registry": core.SessionRegistry(),
        "op_tracker": core.OperationTracker(),
        "param_store": core.ParameterStore(),
        "top_stats": core.TopStats(),
        "profiler": core.Profiler(),
        "log_buffer": LogBuffer(),
        "conn_counter": core.ConnectionCounter(max_connections),
        "free_monitoring": core.FreeMonitoringState(),
        "sync_mgr": None,
    }


def _is_role_item(item):
    """Whether ``item``, as plain JSON gives it, is a role name or ``{"role": str, "db": str}``."""
    if isinstance(item, str):
        return True
    return (isinstance(item, dict) and set(item) == {"role", "db"}
            and all(isinstance(v, str) for v in item.values()))


def _text_row_document(key, text):
    """A user document from a row written as Extended JSON text (by earlier versions).

    Extended JSON turns some documents into other values as it reads them ({"$symbol": "admin"}
    becomes the text "admin"), so a role item that is not plainly a role name or a
    {"role": <text>, "db": <text>} document in the text itself was never checked as the role it
    reads as: it is dropped, with a warning, and the user keeps its other roles."""
    document = json_util.loads(text)
    plain = json.loads(text)
    if isinstance(document, dict) and isinstance(document.get("roles"), list):
        plain_roles = plain.get("roles") if isinstance(plain, dict) else None
        if not isinstance(plain_roles, list) or len(plain_roles) != len(document["roles"]):
            plain_roles = [None] * len(document["roles"])
        kept = []
        for plain_item, item in zip(plain_roles, document["roles"]):
            if _is_role_item(plain_item):
                kept.append(item)
            else:
                _log.warning("users table row %r: role item %s dropped: not a role name or "
                             "{role, db} document", key, json.dumps(plain_item))
        document["roles"] = kept
    return document


def _row_document(key, text):
    if text.startswith("{"):
        return _text_row_document(key, text)
    return bson.decode(base64.b64decode(text, validate=True))


def load_users(client):
    """Fills the package's user store from the users table of ``client``'s database, replacing
    what it held: the users created by earlier runs log in again after a restart.

    A row holds the user document's BSON as base64 text, which reads back as exactly the document
    that was written; rows of earlier versions hold Extended JSON text, read as such."""
    users = {}
    for key, text in client.sync_kv_scan(USERS_TABLE):
        try:
            document = _row_document(key, text)
        except (ValueError, bson.errors.BSONError) as e:
            raise ValueError(f"users table row {key!r} is not a user document: {e}") from None
        if not isinstance(document, dict):
            raise ValueError(f"users table row {key!r} is not a user document")
        users[key] = document
    with _ffi_manifest._USER_STORE_LOCK:
        _ffi_manifest._USER_STORE.clear()
        _ffi_manifest._USER_STORE.update(users)


# The server parameters build_server sets at start: keyword argument, parameter, the values
# setParameter accepts for it (a whole number from ... to ...), and the unit the argument counts in.
START_PARAMETERS = (
    ("ttl_monitor_sleep_secs", "ttlMonitorSleepSecs", 1, 2**31 - 1, "seconds"),
    ("wire_memory_budget_mb", "wireMemoryBudgetMB", 1, 2**30, "MiB"),
    ("authentication_timeout_secs", "authenticationTimeoutSecs", 1, 86400, "seconds"),
    ("message_receive_timeout_secs", "messageReceiveTimeoutSecs", 1, 86400, "seconds"),
)


def build_server(client, host, port, *, services=None, max_connections=1024, tls_cert_file=None,
                 tls_key_file=None, auth_required=False, oplog_size_mb=DEFAULT_OPLOG_SIZE_MB,
                 log_to_stderr=False, **parameters):
    """A NativeWireServer over ``client`` (a TarnLocalClient), with the user store loaded from
    the client's users table; ``services`` as make_services() gives them (new ones when
    omitted).

    While it runs, the server keeps the oplog tables of the client's file within
    ``oplog_size_mb`` MiB of entries (the bytes of each entry's key and stored record), removing
    the oldest first, and deletes the documents TTL indexes mark as expired every
    ``ttlMonitorSleepSecs`` seconds.

    The keyword arguments of START_PARAMETERS set their server parameters at start
    (``setParameter`` changes them later): ``ttl_monitor_sleep_secs`` (60 by default),
    ``wire_memory_budget_mb`` (the memory all connections together may make the server hold for
    replies their clients have not read and messages in flight; 1024 by default),
    ``authentication_timeout_secs`` (how long a connection has to log in when ``auth_required``;
    60 by default) and ``message_receive_timeout_secs`` (how long a message may take to arrive
    once its first byte has; 60 by default).

    The server keeps a log, which getLog answers and, with ``log_to_stderr``, stderr shows too;
    the records of the "nimbat" Python loggers are part of it."""
    known = {argument: rule for argument, *rule in START_PARAMETERS}
    for argument in parameters:
        if argument not in known:
            raise TypeError(f"build_server() got an unexpected keyword argument {argument!r}")
    if services is None:
        services = make_services(max_connections)
    for argument, value in parameters.items():
        if value is None:
            continue
        name, low, high, unit = known[argument]
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise ValueError(f"{argument} must be a whole number of {unit} from {low} to {high}")
        services["param_store"].set(name, value)
    load_users(client)
    return core.NativeWireServer(
        host,
        port,
        client,
        max_connections=max_connections,
        tls_cert_file=tls_cert_file,
        tls_key_file=tls_key_file,
        auth_required=auth_required,
        oplog_size_mb=oplog_size_mb,
        log_to_stderr=log_to_stderr,
        **services,
    )


def command_line_parser():
    parser = argparse.ArgumentParser(prog="python -m nimbat serve",
                                     description="Serve a nimbat data directory over the MongoDB wire protocol.")
    parser.add_argument("--dir", default="./data", help="data directory (created when missing; default ./data)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=_whole_number(0, 65535), default=27017,
                        help="TCP port (default 27017; 0 lets the system choose one, which the "
                             "connection string then shows)")
    parser.add_argument("--max-connections", type=_whole_number(1, 2**31 - 1), default=1024,
                        help="connections served at once (default 1024)")
    parser.add_argument("--tls-cert-file", help="PEM certificate chain; serve TLS only (with --tls-key-file)")
    parser.add_argument("--tls-key-file", help="PEM private key for --tls-cert-file")
    parser.add_argument("--auth", action="store_true", help="require clients to authenticate")
    parser.add_argument("--oplog-size-mb", type=_whole_number(1, 2**31 - 1), default=DEFAULT_OPLOG_SIZE_MB,
                        metavar="MB",
                        help="keep the oplog (the change history change streams resume from) "
                             "of all collections together within MB MiB, counted as the bytes of "
                             "its entries' keys and stored records; the oldest entries are "
                             f"removed in the background (default {DEFAULT_OPLOG_SIZE_MB})")
    parser.add_argument("--ttl-monitor-sleep-secs", type=_whole_number(1, 2**31 - 1), metavar="SECONDS",
                        help="seconds between passes deleting documents that TTL indexes mark "
                             "as expired (the ttlMonitorSleepSecs parameter; default 60)")
    parser.add_argument("--wire-memory-budget-mb", type=_whole_number(1, 2**30), metavar="MB",
                        help="MiB all connections together may make the server hold for replies "
                             "their clients have not read and messages in flight (decompressed); "
                             "past it the connections whose clients stopped reading longest ago "
                             "are closed first (the wireMemoryBudgetMB parameter; default 1024)")
    parser.add_argument("--authentication-timeout-secs", type=_whole_number(1, 86400), metavar="SECONDS",
                        help="with --auth, seconds a connection has to log in before it is closed "
                             "(the authenticationTimeoutSecs parameter; default 60)")
    parser.add_argument("--message-receive-timeout-secs", type=_whole_number(1, 86400), metavar="SECONDS",
                        help="seconds a message may take to arrive once its first byte has, "
                             "before the connection is closed (the messageReceiveTimeoutSecs "
                             "parameter; default 60)")
    noise = parser.add_mutually_exclusive_group()
    noise.add_argument("--quiet", action="store_true",
                       help="log only warnings and errors (the quiet parameter)")
    noise.add_argument("--verbose", action="store_true",
                       help="also log every connection opened and closed (logLevel 1)")
    return parser


def parse_args(argv):
    parser = command_line_parser()
    args = parser.parse_args(argv)
    if (args.tls_cert_file is None) != (args.tls_key_file is None):
        parser.error("--tls-cert-file and --tls-key-file go together: give both")
    return args


def _whole_number(low, high):
    """An argparse type: a whole number from low to high."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"expected a whole number from {low} to {high}, not {text!r}")
        return value
    return parse



def changed_options(args):
    """The options of the command line that differ from their defaults, as they are written
    (``--auth``, ``--oplog-size-mb 64``), but for the directory and the address."""
    shown = []
    for action in command_line_parser()._actions:
        if not action.option_strings or action.dest in ("help", "dir", "host", "port"):
            continue
        value = getattr(args, action.dest)
        if value == action.default:
            continue
        flag = action.option_strings[-1]
        shown.append(flag if value is True else f"{flag} {value}")
    return shown


def _stop_on_sigterm():
    def handler(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, handler)


def _failure_text(error):
    """One line for a person: the client's open error nests the storage engine's error inside the
    engine's, each led by "Storage error: ", and the repeated lead says nothing."""
    text = " ".join(str(error).split())
    doubled = "Storage error: Storage error: "
    while doubled in text:
        text = text.replace(doubled, "Storage error: ")
    return text


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    data_dir = Path(args.dir)
    # Every record of the package's loggers reaches the server's log, which keeps what --quiet and
    # --verbose ask for.
    logging.getLogger("nimbat").setLevel(logging.DEBUG)
    # A directory that cannot be opened (held by another server, unreadable, not a directory) is
    # reported in one line with a failing exit status, not a traceback.
    try:
        data_dir.mkdir(parents=True, exist_ok=True)
        client = core.TarnLocalClient(str(data_dir))
    except (OSError, RuntimeError) as e:
        print(f"nimbat: cannot serve {data_dir}: {_failure_text(e)}", file=sys.stderr)
        return 1
    services = make_services(args.max_connections)
    if args.quiet:
        services["param_store"].set("quiet", True)
    if args.verbose:
        services["param_store"].set("logLevel", 1)
    with client:
        try:
            server = build_server(client, args.host, args.port, services=services,
                                  max_connections=args.max_connections,
                                  tls_cert_file=args.tls_cert_file, tls_key_file=args.tls_key_file,
                                  auth_required=args.auth, oplog_size_mb=args.oplog_size_mb,
                                  log_to_stderr=True,
                                  **{argument: getattr(args, argument)
                                     for argument, *_ in START_PARAMETERS})
        except (OSError, RuntimeError, ValueError) as e:
            print(f"nimbat: cannot serve {data_dir}: {_failure_text(e)}", file=sys.stderr)
            return 1
        _stop_on_sigterm()
        try:
            server.start()
            # With port 0 the system chose the port: the connection string names that one.
            uri = connection_string(args.host, server.port, tls=bool(args.tls_cert_file))
            print(f"nimbat serving {data_dir.resolve()} at {uri}", flush=True)
            options = changed_options(args)
            _control.info("nimbat %s serving %s at %s (%s)", __version__, data_dir.resolve(), uri,
                          "options: " + " ".join(options) if options else "default options")
            server.serve_forever()
        except OSError as e:
            print(f"nimbat: {e}", file=sys.stderr)
            return 1
        except (KeyboardInterrupt, SystemExit):
            pass
        finally:
            server.stop()
        _control.info("nimbat stopped")
        print("nimbat stopped", flush=True)
    return 0
