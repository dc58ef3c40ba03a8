"""The package's handle on a local client's single multi-document (wire) transaction.

A ``TransactionSession`` opens the client's transaction slot when activated and commits or
aborts it. While one is active on a thread it is that thread's ``_txn_state.session``, which
the native ``get_active_txn_session()`` reports.
"""

import threading

_txn_state = threading.local()


class TransactionSession:
    def __init__(self, local_client):
        self._client = local_client
        self._active = False

    def activate(self):
        self._client.wire_txn_begin()
        self._active = True
        _txn_state.session = self

    def commit(self):
        try:
            self._client.wire_txn_commit()
        finally:
            self._finish()

    def rollback(self):
        try:
            self._client.wire_txn_abort()
        finally:
            self._finish()

    @property
    def active(self):
        return self._active

    def _finish(self):
        self._active = False
        if getattr(_txn_state, "session", None) is self:
            _txn_state.session = None
