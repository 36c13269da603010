#!/usr/bin/python3
"""Pairing between separate program processes, over the relay and peer to peer.

Starts the relay double and three ui_server processes (a host and two joiners, each with its
own session slot and configuration), then drives the real dispatcher of each over HTTP. The
host creates a vault; the first joiner pairs with it through the relay, the second through the
host's pairing host on loopback (the host's session codes carry 127.0.0.1). On each road the
host starts a session, the joiner prepares, the host verifies and the two confirm, the joiner
completes into a new folder; the host's statuses and SAS words are checked, the joined folder
opens with the joiner's password only, and an entry made on either side reaches the other by
the next sync. usage: two_process_pairing.py UI_SERVER RELAY_DOUBLE WORK_DIR
"""

import base64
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


def caller(port_line):
    port = port_line.split()[1]

    def call(cmd, **args):
        body = json.dumps({"cmd": cmd, "args": args}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/invoke", body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=300) as reply:
            return json.loads(reply.read())

    return call


def ok(reply):
    assert reply["ok"], reply
    return reply["value"]


def titles(device):
    return sorted(entry["title"] for entry in ok(device("list_entries")))


def wait_for_status(host, mode, sid, wanted):
    for _ in range(600):
        status = ok(host("check_pairing_session", mode=mode, sessionId=sid))["status"]
        if status == wanted:
            return status
        time.sleep(0.05)
    return status


def pair(host, joiner, mode, relay_url, folder, password):
    """One pairing on `mode`; gives the host's statuses in order and the joiner's result."""
    info = ok(host("start_pairing_session", mode=mode, relayUrl=relay_url))
    sid = info["session_id"]
    if mode == "p2p":  # the code names the host's pairing host at the forced address
        code = base64.urlsafe_b64decode(info["session_code"] + "=" * (-len(info["session_code"]) % 4))
        assert b"/ip4/127.0.0.1/tcp/" in code, code
    statuses = [ok(host("check_pairing_session", mode=mode, sessionId=sid))["status"]]
    prepared = ok(joiner("prepare_pairing_join", mode=mode, relayUrl=relay_url if mode == "relay" else "",
                         sessionCode=info["session_code"], pin=info["pin"]))
    checked = ok(host("check_pairing_session", mode=mode, sessionId=sid))
    statuses.append(checked["status"])
    assert checked["sas_words"] == prepared["sas_words"], (checked, prepared)
    if mode == "relay":  # the host accepts first; the joiner's acceptance then finalizes
        ok(host("confirm_pairing_session", mode=mode, sessionId=sid, accept=True))
    result = {}
    worker = threading.Thread(target=lambda: result.update(joiner(
        "complete_pairing_join", mode=mode, joinId=prepared["join_id"], path=folder, password=password)))
    worker.start()
    statuses.append(wait_for_status(host, mode, sid, "ready_to_finalize" if mode == "relay"
                                    else "awaiting_host_confirmation"))
    statuses.append(ok(host("confirm_pairing_session", mode=mode, sessionId=sid, accept=True))["status"])
    worker.join()
    joined = ok(result)
    assert joined["device_id"] == checked["client_device_id"], (joined, checked)
    return statuses, joined


def check_road(host, joiner, mode, relay_url, folder, expected_statuses):
    host_titles = titles(host)
    statuses, joined = pair(host, joiner, mode, relay_url, folder, "joiner password 2")
    assert statuses == expected_statuses, (mode, statuses)
    assert joined["entries_synced"] == len(host_titles), (joined, host_titles)
    assert titles(joiner) == host_titles, (titles(joiner), host_titles)
    ok(joiner("lock"))
    assert not joiner("unlock", path=folder, password="host password 1")["ok"]
    ok(joiner("unlock", path=folder, password="joiner password 2"))
    # An entry made on either device reaches the other by its next sync.
    for maker, taker, title in ((host, joiner, f"from host after {mode}"), (joiner, host, f"from joiner after {mode}")):
        ok(maker("create_entry", entry={"title": title, "password": "pw"}))
        ok(maker("sync_now", relayUrl=relay_url))
        ok(taker("sync_now", relayUrl=relay_url))
        assert title in titles(taker), (mode, title, titles(taker))
    print(f"two-process {mode} pairing:", " -> ".join(statuses), joined)


def main():
    ui_server, relay_script, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    relay, port_line = start(["/usr/bin/python3", relay_script, "--store", os.path.join(work, "relay.json")])
    relay_url = "http://127.0.0.1:" + port_line.split()[-1]
    procs = [relay]
    try:
        callers = []
        for name, extra in (("host", ["--pairing-ipv4", "127.0.0.1"]), ("relay-joiner", []), ("p2p-joiner", [])):
            proc, line = start([ui_server, os.path.join(work, name + "-config.json"), "--cheap-kdf"] + extra)
            procs.append(proc)
            callers.append(caller(line))
        host, relay_joiner, p2p_joiner = callers
        ok(host("create_vault", path=os.path.join(work, "host"), password="host password 1"))
        ok(host("create_entry", entry={"title": "mail", "password": "pw"}))
        check_road(host, relay_joiner, "relay", relay_url, os.path.join(work, "joined-relay"),
                   ["waiting_client", "waiting_join_confirmation", "ready_to_finalize", "completed"])
        check_road(host, p2p_joiner, "p2p", relay_url, os.path.join(work, "joined-p2p"),
                   ["waiting_client", "waiting_join_confirmation", "awaiting_host_confirmation", "completed"])
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
