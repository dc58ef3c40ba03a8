"""The in-process client keeps its oplog within a bound, as the wire server does: a program that
updates one document forever sees its file stop growing. The bound is the client's
`oplog_size_mb` (1024 by default); a server over the client uses its own while it runs, with the
same trimmer."""

import time

import pytest

import nimbat._nimbat_core as core


def oplog_rows(client):
    return len(client.get_db("app").collection("c").get_oplog())


def wait_for(condition, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "the trimmer did not catch up"
        time.sleep(0.2)


def test_the_file_stops_growing_under_endless_updates_of_one_document(tmp_path):
    data_file = tmp_path / "data.tarn"
    pad = "x" * 1024
    with core.TarnLocalClient(str(tmp_path), oplog_size_mb=1) as client:
        col = client.get_db("app").collection("c")
        col.insert_one({"_id": 1, "n": 0, "pad": pad})
        sizes = []
        for round_ in range(10):
            for i in range(10_000):
                col.update_one({"_id": 1}, {"$set": {"n": i, "pad": pad}})
            # The trimmer runs in the background: the oplog comes back within its bound (1 MiB of
            # entries of over 1 KiB each) a pass or two later.
            wait_for(lambda: oplog_rows(client) < 1000)
            sizes.append(data_file.stat().st_size)
    # 100,000 updates wrote over 100 MiB of oplog entries, every tenth of them 11 MiB; the file
    # holds about one bound of them and uses the pages they leave free again (it may take a step of
    # its growth now and then while the trimmer catches up on a busy machine), so it stays a few
    # MiB whatever the number of rounds.
    assert max(sizes) < 16 << 20, sizes


@pytest.mark.parametrize("size", [0, -1, 1 << 40])
def test_a_bound_out_of_range_is_refused(tmp_path, size):
    with pytest.raises((ValueError, OverflowError)):
        core.TarnLocalClient(str(tmp_path), oplog_size_mb=size)


def test_a_server_over_the_client_trims_to_its_own_bound_and_gives_the_clients_back(tmp_path):
    from wire_harness import running_server

    pad = "x" * 1024
    with running_server(tmp_path, oplog_size_mb=1) as running:
        col = running.client.get_db("app").collection("c")
        col.insert_one({"_id": 1, "pad": pad})
        for i in range(3000):
            col.update_one({"_id": 1}, {"$set": {"n": i, "pad": pad}})
        # Within the server's 1 MiB rather than the client's default 1024 MiB.
        wait_for(lambda: oplog_rows(running.client) < 1000)
        running.server.stop()
        # Stopped, the server hands the trimmer the client's own bound again: nothing more goes.
        for i in range(1500):
            col.update_one({"_id": 1}, {"$set": {"n": i, "pad": pad}})
        time.sleep(3)
        assert oplog_rows(running.client) > 1500
