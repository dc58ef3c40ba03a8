"""The package-side services the native module calls back into (python/nimbat)."""

import logging
import threading

import pytest

import nimbat._nimbat_core as core
from support import run_python

PACKAGE_MODULES = [
    "nimbat", "nimbat._compat", "nimbat._ffi_manifest", "nimbat.audit", "nimbat.objectid",
    "nimbat.aggregation.stages", "nimbat.aggregation.joins", "nimbat.storage.transaction",
    "nimbat.wire.context", "nimbat.wire.commands._registry",
]


def test_importing_the_package_modules_has_no_side_effects():
    # A fresh interpreter: no threads started, no log handlers installed, the native module
    # not loaded by any of them.
    code = (
        "import sys, threading, logging\n"
        f"for name in {PACKAGE_MODULES!r}:\n"
        "    __import__(name)\n"
        "assert threading.active_count() == 1, threading.enumerate()\n"
        "assert not logging.getLogger().handlers and not logging.getLogger('nimbat').handlers\n"
        "assert 'nimbat._nimbat_core' not in sys.modules\n"
    )
    run_python(code, check=True)


def test_manifest_exposes_the_objects_the_server_reads():
    import nimbat._ffi_manifest as manifest
    from nimbat.wire.commands._registry import _HANDLERS

    assert isinstance(manifest._USER_STORE, dict)
    with manifest._USER_STORE_LOCK:
        pass
    manifest._USER_STORE_LOCK.__enter__()
    manifest._USER_STORE_LOCK.__exit__(None, None, None)
    assert manifest._HANDLERS is _HANDLERS and isinstance(_HANDLERS, dict)
    assert isinstance(float(manifest._SERVER_START), float)
    assert isinstance(manifest._HELP, dict)
    assert manifest.audit_mod.is_enabled() is False


def test_audit_calls_take_their_positional_arguments(caplog, monkeypatch):
    import nimbat.audit as audit

    monkeypatch.setattr(audit, "enabled", True)
    assert audit.is_enabled() is True
    with caplog.at_level(logging.INFO, logger="nimbat.audit"):
        audit.log_auth_event("authenticate", "alice", "admin", "127.0.0.1:5000", True, "")
        audit.log_command("alice", "db", "insert", "db.c", "127.0.0.1:5000", True, 1.5)
    assert len(caplog.records) == 2


def test_log_buffer_keeps_lines_and_counts_them():
    from nimbat.wire.context import LogBuffer, get_total_memory_mb, get_virtual_memory_mb

    buffer = LogBuffer(max_lines=2)
    assert buffer.get_lines() == ([], 0)
    buffer.install()
    buffer.install()  # once only
    try:
        for i in range(3):
            logging.getLogger("nimbat.test").warning("line %d", i)
        lines, total = buffer.get_lines()
        assert total == 3 and lines == ["line 1", "line 2"]
    finally:
        logging.getLogger("nimbat").removeHandler(buffer._handler)
    assert isinstance(get_total_memory_mb(), int) and get_total_memory_mb() > 0
    assert isinstance(get_virtual_memory_mb(), int)


@pytest.mark.parametrize("line, kept", [
    ("a" * 100, "a" * 100),
    ("a" * 100 + "é" * 50, "a" * 100 + "é" * 50),  # 200 bytes: at the bound
    ("a" * 201, "a" * 172 + " ... [line of 201 bytes cut]"),
    ("a" * 171 + "é" * 20, "a" * 171 + " ... [line of 211 bytes cut]"),  # é is not cut in two
    ("€" * 4_000_000, "€" * 55 + " ... [line of 12000000 bytes cut]"),
], ids=["short", "at the bound", "over it", "a character at the cut", "megabytes"])
def test_log_buffer_cuts_long_lines(line, kept):
    from nimbat.wire.context import LogBuffer

    buffer = LogBuffer(max_lines=2, max_line_bytes=200)
    buffer.append(line)
    assert buffer.get_lines() == ([kept], 1)
    assert len(kept.encode()) <= 200


def test_log_buffer_holds_a_logged_exception_quoting_huge_input_within_its_bound():
    from nimbat.wire.context import LogBuffer

    buffer = LogBuffer()
    buffer.install()
    try:
        for _ in range(3):
            try:
                raise ValueError("unknown operator $" + "q" * (4 << 20))
            except ValueError as exc:
                logging.getLogger("nimbat.wire.commands").exception("Unhandled error", exc_info=exc)
        lines, total = buffer.get_lines()
        assert total == 3 and all(line.startswith("Unhandled error\nTraceback") for line in lines)
        assert [len(line.encode()) for line in lines] == [10 * 1024] * 3
    finally:
        logging.getLogger("nimbat").removeHandler(buffer._handler)


def test_bind_pipeline_vars_binds_values_as_literals():
    from nimbat.aggregation.joins import _bind_pipeline_vars

    pipeline = [{"$match": {"$expr": {"$eq": ["$k", "$$key"]}}},
                {"$project": {"v": "$$doc.a", "root": "$$ROOT", "other": "$$unbound"}}]
    bound = _bind_pipeline_vars(pipeline, {"key": "$notAPath", "doc": {"a": [1]}})
    assert bound == [{"$match": {"$expr": {"$eq": ["$k", {"$literal": "$notAPath"}]}}},
                     {"$project": {"v": {"$literal": [1]}, "root": "$$ROOT", "other": "$$unbound"}}]
    assert pipeline[0]["$match"]["$expr"]["$eq"][1] == "$$key"  # input untouched
    assert type(_bind_pipeline_vars(pipeline, {})) is list


class FakeClient:
    def __init__(self):
        self.calls = []

    def wire_txn_begin(self):
        self.calls.append("begin")

    def wire_txn_commit(self):
        self.calls.append("commit")

    def wire_txn_abort(self):
        self.calls.append("abort")


def test_transaction_session_drives_the_client_and_is_the_active_session():
    from nimbat.storage.transaction import TransactionSession, _txn_state

    assert core.get_active_txn_session() is None
    client = FakeClient()
    session = TransactionSession(client)
    session.activate()
    assert core.get_active_txn_session() is session
    session.commit()
    assert core.get_active_txn_session() is None
    other = TransactionSession(client)
    other.activate()
    other.rollback()
    assert client.calls == ["begin", "commit", "begin", "abort"]
    assert core.get_active_txn_session() is None

    # The active session belongs to the thread that activated it.
    seen = []
    session = TransactionSession(client)
    session.activate()
    t = threading.Thread(target=lambda: seen.append(core.get_active_txn_session()))
    t.start()
    t.join()
    assert seen == [None]
    session.rollback()
    del _txn_state.session
    assert core.get_active_txn_session() is None


def test_py_objectid_round_trips_its_text():
    from nimbat.objectid import _PyObjectId

    a = _PyObjectId()
    assert len(str(a)) == 24
    assert _PyObjectId(str(a)) == a and _PyObjectId(a.binary) == a
    with pytest.raises(ValueError):
        _PyObjectId("xyz")


def test_storage_error_is_an_exception_class():
    from nimbat._compat import StorageError

    assert issubclass(StorageError, Exception)
