"""The server SIGKILLed at random moments under eight writing PyMongo clients, and started again on the
same directory each time: plain inserts, retryable writes (inserts, `$inc` updates and findAndModify
sent again with their lsid and txnNumber until answered), job claims with find_one_and_update, and
transactions moving money between accounts. After every start each write acknowledged before the
kill is there, no write is applied twice, each job went to one claim, and the money adds up.

NIMBAT_CRASH_LOOP_KILLS sets the number of kills (a few dozen by default, for CI; run it with
hundreds to soak), NIMBAT_CRASH_LOOP_SEED the random seed (printed with every failure)."""

import collections
import os
import random
import threading
import time
import uuid

import pytest
from bson import Int64
from pymongo import MongoClient
from pymongo.errors import (ConnectionFailure, DuplicateKeyError, OperationFailure, PyMongoError,
                            ServerSelectionTimeoutError)

from wire_harness import ServerProcess

KILLS = int(os.environ.get("NIMBAT_CRASH_LOOP_KILLS", "20"))
SEED = int(os.environ.get("NIMBAT_CRASH_LOOP_SEED", str(random.randrange(1 << 30))))
ACCOUNTS = 10
OPENING_BALANCE = 1000
JOBS = 4000
# Refusals a client meets without a fault: WriteConflict, a command kept out by transactions (nothing
# of it applied), and IncompleteTransactionHistory, a resent write whose first attempt the server
# cannot answer for (applied or not: its outcome stays unknown).
REFUSED_CODES = {112, 217}
# A client's retry waits for the server to start again; a busy machine may take long to start it.
RECONNECT_MS = 120_000
# A soak of hundreds of kills runs far longer than a test may by default.
pytestmark = pytest.mark.timeout(600 + 10 * KILLS)


class Ledger:
    """What the clients were told: acknowledged writes by kind, and the faults they met."""

    def __init__(self):
        self.lock = threading.Lock()
        self.inserted = set()                      # _ids of acknowledged inserts (plain and retryable)
        self.increments = {}                       # _id -> [increments acknowledged, increments sent]
        self.claims = {}                           # claim token -> the job _id it was answered with
        self.transfers = set()                     # acknowledged transfer tokens
        self.faults = collections.defaultdict(list)
        self.seen = set()

    def snapshot(self):
        with self.lock:
            return (set(self.inserted), {k: tuple(v) for k, v in self.increments.items()},
                    dict(self.claims), set(self.transfers))

    def fault(self, facet, text, when="while writing"):
        """Notes a fault the first time it is seen (the checks of every restart find it again)."""
        with self.lock:
            if (facet, text) not in self.seen:
                self.seen.add((facet, text))
                self.faults[facet].append(f"{when}: {text}")


def client_of(port, retry):
    return MongoClient("127.0.0.1", port, retryWrites=retry, serverSelectionTimeoutMS=RECONNECT_MS,
                       connectTimeoutMS=RECONNECT_MS, socketTimeoutMS=RECONNECT_MS)


def unknown_outcome(error):
    """Whether the write may or may not have been applied, or was refused whole: the network failed
    under it, or the server refused it with a code that applies nothing."""
    if isinstance(error, (ConnectionFailure, ServerSelectionTimeoutError)):
        return True
    return isinstance(error, OperationFailure) and error.code in REFUSED_CODES


def writer(name, step, port, retry, ledger, stop, writing):
    """Runs step(db, i) until `stop`, whenever `writing` is set; a failure the crash explains is
    passed over, any other is a fault of the facet `name`."""
    with client_of(port, retry) as client:
        db = client.app
        i = 0
        while not stop.is_set():
            writing.wait()
            i += 1
            try:
                step(db, i)
            except DuplicateKeyError as e:
                ledger.fault(name, f"write {i} refused as a duplicate of itself: {e}")
            except PyMongoError as e:
                if not unknown_outcome(e):
                    ledger.fault(name, f"write {i}: {e!r}")
                time.sleep(0.05)  # the server is starting again


def plain_inserts(w, ledger):
    def step(db, i):
        _id = f"plain-{w}-{i}"
        db.docs.insert_one({"_id": _id})
        with ledger.lock:
            ledger.inserted.add(_id)
    return step


def send_until_answered(db, session, command):
    """A retryable write sent as a driver sends it: again, with the same lsid and txnNumber, after
    each network failure (until the server is back), never as a new write. The server reports
    itself standalone, so PyMongo leaves retrying its own writes to the application."""
    deadline = time.monotonic() + RECONNECT_MS / 1000
    while True:
        try:
            return db.command(command, session=session)
        except (ConnectionFailure, ServerSelectionTimeoutError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def retryable_writes(w, ledger):
    """Inserts a document, then increments it with an update and with a findAndModify, each a
    retryable write: the document's count stays between the increments acknowledged and those
    sent (each sent once, resent only with its own txnNumber)."""
    state = {"doc": None}

    def step(db, i):
        session = state.get("session") or state.setdefault("session", db.client.start_session())
        number = Int64(i)
        if i % 3 == 0:
            _id, state["doc"] = f"retry-{w}-{i}", None
            reply = send_until_answered(db, session, {"insert": "docs", "documents": [{"_id": _id, "n": 0}],
                                                      "txnNumber": number})
            if reply.get("writeErrors") or reply["n"] != 1:
                ledger.fault("once", f"insert {_id} sent once was answered {reply}")
                return
            with ledger.lock:
                ledger.inserted.add(_id)
                ledger.increments[_id] = [0, 0]
            state["doc"] = _id
            return
        _id = state["doc"]
        if _id is None:
            return
        with ledger.lock:
            ledger.increments[_id][1] += 1
        if i % 3 == 1:
            update = {"q": {"_id": _id}, "u": {"$inc": {"n": 1}}}
            reply = send_until_answered(db, session, {"update": "docs", "updates": [update], "txnNumber": number})
            applied = not reply.get("writeErrors") and reply["nModified"] == 1
        else:
            reply = send_until_answered(db, session, {"findAndModify": "docs", "query": {"_id": _id},
                                                      "update": {"$inc": {"n": 1}}, "new": True,
                                                      "txnNumber": number})
            applied = reply["value"] is not None and reply["value"]["n"] <= ledger.increments[_id][1]
        if not applied:
            ledger.fault("once", f"increment {i} of {_id} was answered {reply}")
            return
        with ledger.lock:
            ledger.increments[_id][0] += 1
    return step


def job_claims(w, ledger):
    def step(db, i):
        token = f"claim-{w}-{i}"
        job = db.jobs.find_one_and_update({"state": "new"}, {"$set": {"state": "taken", "by": token}})
        if job is None:
            time.sleep(0.05)
            return
        with ledger.lock:
            ledger.claims[token] = job["_id"]
    return step


def transfers(w, client_rng, ledger):
    def step(db, i):
        token = f"move-{w}-{i}"
        source, target = client_rng.sample(range(ACCOUNTS), 2)
        amount = client_rng.randrange(1, 50)

        def move(session):
            db.accounts.update_one({"_id": source}, {"$inc": {"balance": -amount}}, session=session)
            db.accounts.update_one({"_id": target}, {"$inc": {"balance": amount}}, session=session)
            # A fresh _id on every run of the callback: a second run would leave a second record.
            db.transfers.insert_one({"_id": uuid.uuid4().hex, "op": token}, session=session)

        with db.client.start_session() as session:
            session.with_transaction(move)
        with ledger.lock:
            ledger.transfers.add(token)
    return step


def read(query):
    """The documents `query()` finds, asked again while the server refuses the read whole: while it
    starts again, or when the transaction gate finds no worker free to wait on (WriteConflict)."""
    deadline = time.monotonic() + RECONNECT_MS / 1000
    while True:
        try:
            return list(query())
        except PyMongoError as e:
            if not unknown_outcome(e) or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def verify(db, ledger, acknowledged, after):
    """The checks of one restart; `acknowledged` is the ledger as it stood before the kill."""
    inserted, increments, claims, moved = acknowledged
    stored = {d["_id"]: d.get("n") for d in read(lambda: db.docs.find({}, {"n": 1}))}
    if lost := inserted - set(stored):
        ledger.fault("acknowledged", f"{len(lost)} acknowledged inserts missing, e.g. {sorted(lost)[:3]}", after)
    # Increments sent since the kill may be in the documents already: each is held to what its
    # clients have sent by now, and to what they were told before the kill.
    with ledger.lock:
        sent_by_now = {_id: sent for _id, (_, sent) in ledger.increments.items()}
    for _id, (acknowledged_increments, _) in increments.items():
        if _id not in stored:
            continue
        n, sent = stored[_id], sent_by_now[_id]
        if n > sent:
            ledger.fault("once", f"{_id} was incremented {n} times for {sent} increments sent", after)
        elif n < acknowledged_increments:
            ledger.fault("acknowledged", f"{_id} holds {n} of {acknowledged_increments} acknowledged increments",
                         after)

    taken = {j["_id"]: j["by"] for j in read(lambda: db.jobs.find({"state": "taken"}))}
    for token, count in collections.Counter(taken.values()).items():
        if count > 1:
            ledger.fault("once", f"claim {token} took {count} jobs", after)
    for token, job in claims.items():
        if taken.get(job) != token:
            ledger.fault("claims", f"job {job} was answered to {token} but is held by {taken.get(job)}", after)

    balances = [a["balance"] for a in read(db.accounts.find)]
    if sum(balances) != ACCOUNTS * OPENING_BALANCE:
        ledger.fault("money", f"the accounts hold {sum(balances)}", after)
    runs = collections.Counter(t["op"] for t in read(lambda: db.transfers.find({}, {"op": 1})))
    if twice := [op for op, n in runs.items() if n > 1]:
        ledger.fault("once", f"transfers applied more than once: {twice[:3]}", after)
    if lost := moved - set(runs):
        ledger.fault("acknowledged", f"acknowledged transfers missing: {sorted(lost)[:3]}", after)


@pytest.fixture(scope="module")
def crash_loop(tmp_path_factory):
    rng = random.Random(SEED)
    ledger = Ledger()
    stop = threading.Event()
    # Cleared while the checks of a restart read everything back: the writers' transactions would
    # keep those reads waiting at the transaction gate, longer and longer as the data grows.
    writing = threading.Event()
    writing.set()
    with ServerProcess(tmp_path_factory.mktemp("crash-loop")) as server:
        with client_of(server.port, True) as admin:
            db = admin.app
            db.accounts.insert_many([{"_id": a, "balance": OPENING_BALANCE} for a in range(ACCOUNTS)])
            db.jobs.insert_many([{"_id": j, "state": "new"} for j in range(JOBS)])
            writers = []
            for w in range(2):
                writers += [
                    ("acknowledged", plain_inserts(w, ledger), False),
                    ("once", retryable_writes(w, ledger), True),
                    ("claims", job_claims(w, ledger), True),
                    ("money", transfers(w, random.Random(rng.random()), ledger), True),
                ]
            threads = [threading.Thread(target=writer,
                                        args=(name, step, server.port, retry, ledger, stop, writing))
                       for name, step, retry in writers]
            for t in threads:
                t.start()
            try:
                for kill in range(KILLS):
                    time.sleep(rng.uniform(0.1, 0.8))
                    acknowledged = ledger.snapshot()
                    server.restart()
                    writing.clear()
                    verify(db, ledger, acknowledged, f"after kill {kill + 1}")
                    writing.set()
            finally:
                stop.set()
                writing.set()
                for t in threads:
                    t.join()
            verify(db, ledger, ledger.snapshot(), "at the end")
            counts = (len(ledger.inserted), sum(a for a, _ in ledger.increments.values()), len(ledger.claims),
                      len(ledger.transfers))
    return ledger, counts


def faults(crash_loop, facet):
    ledger, counts = crash_loop
    return ledger.faults[facet], f"seed {SEED}, {KILLS} kills, acknowledged (inserts, increments, claims, " \
                                 f"transfers) {counts}"


def test_every_acknowledged_write_survives_every_kill(crash_loop):
    found, about = faults(crash_loop, "acknowledged")
    assert not found, f"{about}: {found[:5]}"
    ledger, counts = crash_loop
    assert all(counts), f"{about}: a kind of write was never acknowledged"


def test_no_write_is_applied_twice(crash_loop):
    found, about = faults(crash_loop, "once")
    assert not found, f"{about}: {found[:5]}"


def test_transfers_conserve_the_money(crash_loop):
    found, about = faults(crash_loop, "money")
    assert not found, f"{about}: {found[:5]}"


def test_each_job_is_claimed_at_most_once(crash_loop):
    found, about = faults(crash_loop, "claims")
    assert not found, f"{about}: {found[:5]}"
