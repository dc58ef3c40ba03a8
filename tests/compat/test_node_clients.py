"""The Node.js driver and mongosh, pinned in package-lock.json, against `python -m nimbat serve`."""

import json
import os
import signal
import subprocess

from compat_harness import HERE, node_tool, quiet_node_env, serve

IDLE_SECONDS = 30


def test_node_driver_pings_and_idles_without_failed_heartbeats(served, tmp_path):
    node_tool("mongosh")  # fails clearly when the clients are not installed
    script = os.path.join(HERE, "idle_ping.js")
    result = subprocess.run(["node", script, served.uri, str(IDLE_SECONDS * 1000)], capture_output=True,
                            text=True, env=quiet_node_env(tmp_path), timeout=IDLE_SECONDS + 60)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.strip().splitlines()[-1])
    assert (seen["first"], seen["second"], seen["version"]) == (1, 1, "7.0.0-nimbat")
    assert seen["heartbeatsFailed"] == [] and seen["poolsCleared"] == 0
    assert seen["heartbeatsSucceeded"] >= 2


def test_mongosh_eval_ping(served, tmp_path):
    result = subprocess.run([node_tool("mongosh"), served.uri, "--quiet", "--eval", "db.runCommand({ping: 1})"],
                            capture_output=True, text=True, env=quiet_node_env(tmp_path), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "ok: 1" in result.stdout


def test_ctrl_c_stops_the_server_cleanly(served):
    served.process.send_signal(signal.SIGINT)
    out, _ = served.process.communicate(timeout=30)
    assert served.process.returncode == 0 and "nimbat stopped" in out


def test_node_driver_and_mongosh_log_in_to_a_server_with_auth(tmp_path):
    # The first user is made on the server without --auth, as the README says; it comes back from
    # the data directory when the server restarts with --auth.
    home = tmp_path / "home"
    home.mkdir()
    env = quiet_node_env(home)
    mongosh = node_tool("mongosh")
    first = serve(tmp_path)
    plain = next(first)
    made = subprocess.run([mongosh, plain.uri + "admin", "--quiet", "--eval",
                           'db.createUser({user: "boss", pwd: "s3cret", roles: [{role: "root", db: "admin"}]})'],
                          capture_output=True, text=True, env=env, timeout=120)
    first.close()
    assert made.returncode == 0, made.stdout + made.stderr

    secured = serve(tmp_path, "--auth")
    served = next(secured)
    try:
        script = os.path.join(HERE, "auth_ping.js")
        result = subprocess.run(["node", script, served.uri, "boss", "s3cret"], capture_output=True, text=True,
                                env=env, timeout=120)
        assert result.returncode == 0, result.stderr
        seen = json.loads(result.stdout.strip().splitlines()[-1])
        assert seen["ping"] == 1 and seen["wrongCode"] == 18
        assert [u["user"] for u in seen["users"]] == ["boss"] and "credentials" not in seen["users"][0]

        logged_in = subprocess.run([mongosh, served.uri, "--username", "boss", "--password", "s3cret",
                                    "--authenticationDatabase", "admin", "--quiet", "--eval",
                                    "db.getSiblingDB('admin').runCommand({usersInfo: 1}).users.map(u => u.user)"],
                                   capture_output=True, text=True, env=env, timeout=120)
        assert logged_in.returncode == 0 and "boss" in logged_in.stdout, logged_in.stdout + logged_in.stderr
        refused = subprocess.run([mongosh, served.uri, "--quiet", "--eval", "db.getSiblingDB('app').c.findOne()"],
                                 capture_output=True, text=True, env=env, timeout=120)
        assert refused.returncode != 0 and "requires authentication" in refused.stdout + refused.stderr
    finally:
        secured.close()
