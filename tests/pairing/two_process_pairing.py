#!/usr/bin/python3
"""Relay pairing between two separate program processes.

Starts the relay double and two ui_server processes (host and joiner, each with its own
session slot and configuration), then drives the real dispatcher of each over HTTP: the host
creates a vault and starts a relay session, the joiner prepares, the host verifies and
accepts, the joiner completes into a new folder, and the host's status and devices are
checked. usage: two_process_pairing.py UI_SERVER RELAY_DOUBLE WORK_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.request


def start(args):
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, proc.stdout.readline().strip()


def caller(port):
    def call(cmd, **args):
        body = json.dumps({"cmd": cmd, "args": args}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/invoke", body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=300) as reply:
            return json.loads(reply.read())

    return call


def ok(reply):
    assert reply["ok"], reply
    return reply["value"]


def main():
    ui_server, relay_script, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    relay, port_line = start(["/usr/bin/python3", relay_script, "--store", os.path.join(work, "relay.json")])
    relay_url = "http://127.0.0.1:" + port_line.split()[-1]
    host_proc, host_port = start([ui_server, os.path.join(work, "host-config.json")])
    join_proc, join_port = start([ui_server, os.path.join(work, "join-config.json")])
    try:
        host = caller(host_port.split()[1])
        joiner = caller(join_port.split()[1])
        ok(host("create_vault", path=os.path.join(work, "host"), password="host password 1"))
        ok(host("create_entry", entry={"title": "mail", "password": "pw"}))
        info = ok(host("start_pairing_session", mode="relay", relayUrl=relay_url))
        sid = info["session_id"]
        statuses = [ok(host("check_pairing_session", mode="relay", sessionId=sid))["status"]]
        prepared = ok(joiner("prepare_pairing_join", mode="relay", relayUrl=relay_url,
                             sessionCode=info["session_code"], pin=info["pin"]))
        checked = ok(host("check_pairing_session", mode="relay", sessionId=sid))
        statuses.append(checked["status"])
        assert checked["sas_words"] == prepared["sas_words"], (checked, prepared)
        ok(host("confirm_pairing_session", mode="relay", sessionId=sid, accept=True))
        result = {}
        folder = os.path.join(work, "joined")
        worker = threading.Thread(target=lambda: result.update(joiner(
            "complete_pairing_join", mode="relay", joinId=prepared["join_id"], path=folder,
            password="joiner password 2")))
        worker.start()
        for _ in range(600):
            status = ok(host("check_pairing_session", mode="relay", sessionId=sid))["status"]
            if status == "ready_to_finalize":
                break
            time.sleep(0.1)
        statuses.append(status)
        statuses.append(ok(host("confirm_pairing_session", mode="relay", sessionId=sid, accept=True))["status"])
        worker.join()
        joined = ok(result)
        assert statuses == ["waiting_client", "waiting_join_confirmation", "ready_to_finalize", "completed"], statuses
        assert joined["entries_synced"] == 1, joined
        assert joined["device_id"] == checked["client_device_id"], joined
        ok(joiner("lock"))
        assert not joiner("unlock", path=folder, password="host password 1")["ok"]
        ok(joiner("unlock", path=folder, password="joiner password 2"))
        print("two-process relay pairing:", " -> ".join(statuses), joined)
    finally:
        for proc in (host_proc, join_proc, relay):
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
