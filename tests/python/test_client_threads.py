"""The GIL rule around the client's native locks.

A thread that waits for the wire-transaction slot must wait without the GIL, or the slot's holder
can never finish; and Python code (a finaliser, say) must never run under the collection cache's
lock, or a call back into the same database deadlocks. Each scenario runs in a child process, so a
broken rule shows up as the child's time limit running out rather than as a hung test run.
"""

import ast
import subprocess

import pytest
from support import run_python

# While the slot is held (the writer's duplicate key raises under it), a garbage collection runs
# Python code in the holder: a reader thread is started there and waits for the slot. The holder
# only goes on once it gets the GIL back, which the waiting reader must have given up.
SLOT_WAITER = r"""
import gc, sys, threading
import nimbat._nimbat_core as core

client = core.TarnLocalClient(sys.argv[1])
coll = client.get_db("d").collection("c")
coll.insert_one({"_id": 1})
client.wire_txn_begin()
coll.insert_one({"_id": 2})

readers, waited, counts = [], [], []

def read():
    counts.append(coll.count_documents({}))

def on_gc(phase, info):
    if phase != "start" or not armed or waited:
        return
    reader = threading.Thread(target=read)
    readers.append(reader)
    reader.start()
    reader.join(0.5)
    if reader.is_alive():
        waited.append(True)  # still waiting for the slot: the collection ran under it

armed = False
duplicate = {"_id": 1}
gc.callbacks.append(on_gc)
try:
    raise LookupError  # while an exception is handled, a new one is built (and allocated) at once
except LookupError:
    gc.set_threshold(1)
    armed = True
    try:
        coll.insert_one(duplicate)
    except core.DuplicateKeyError:
        pass
    armed = False
    gc.set_threshold(700)
gc.callbacks.remove(on_gc)
for reader in readers:
    reader.join()
client.wire_txn_abort()
print(repr((bool(waited), counts[-1], coll.count_documents({}))))
"""

def run_child(script, *args):
    try:
        done = run_python(script, *args, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("deadlock: the child process never finished")
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout.strip())


def test_a_thread_waiting_for_the_transaction_slot_gives_up_the_gil(tmp_path):
    waited, counted_in_transaction, counted_after_abort = run_child(SLOT_WAITER, tmp_path)
    assert waited, "no collection ran while the slot was held; the scenario did not happen"
    assert counted_in_transaction == 2  # the reader saw the transaction's own write
    assert counted_after_abort == 1
