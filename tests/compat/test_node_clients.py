"""The Node.js driver and mongosh, pinned in package-lock.json, against `python -m nimbat serve`."""

import json
import os
import signal
import subprocess

from compat_harness import HERE, node_tool, quiet_node_env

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
