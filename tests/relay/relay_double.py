#!/usr/bin/python3
"""A loopback HTTP double of the relay service, for the relay client and sync tests.

The relay stores and forwards a vault's signed records; it never sees plaintext. This double
keeps everything in one JSON file (--store), rewritten after every change, so a double
started again on the same file serves what the last one stored. Each stored record keeps its
compact JSON text, made once when it is stored (or loaded): replies and the store file are
put together from those texts instead of encoding every byte list again.

Serves on 127.0.0.1, on a port the system chooses, and prints that port as the first line of
standard output:
  GET  /health                      {"status":"ok","protocol":"kitewharf-relay-3"}
  POST /vault/{id}/register         the first token presented for a vault is its token
                                    ({"registered":true}); the same token again gives
                                    {"registered":false}; another token gives 401
  POST /vault/{id}/ops              stores the pushed ops (by device and seq), checkpoints (by
                                    device and timestamp), snapshots (newest per device),
                                    approvals (newest updated_at per request) and audits (by
                                    id); {"accepted": number of records newly stored}
  GET  /vault/{id}/ops?since=..&checkpoint_since=..&checkpoints_only=..
                                    ops with seq above `since` for their device, the vault's
                                    version vector, checkpoints newer than `checkpoint_since`
                                    (at most --checkpoint-page per reply, oldest first, with
                                    checkpoints_has_more), every snapshot, approval and audit;
                                    with checkpoints_only only the checkpoints
Every vault call needs X-Kitewharf-Protocol: 3 (else 400) and the vault's bearer token (else
401).

Commands, one per line on standard input, each answered with one JSON line:
  requests                    every request so far: {"method","path","authorization","protocol"}
  fault KIND [ARG] [MATCH]    from now on, requests whose path contains MATCH (all when
                              absent or "*") get the fault:
                                status N        status N with a short text body
                                status_body N:HEX   status N with the bytes HEX spells
                                body HEX        200 with the bytes HEX spells
                                redirect PORT   302 to the same path on 127.0.0.1:PORT
                                oversize N      200 with a body of N bytes, length declared
                                oversize_chunked N   the same, chunked, no length declared
                                hang            200 headers, part of a body, then nothing
                                replay          a pull answers the first pull reply it served
                                stale_backfill  a checkpoints-only pull ignores checkpoint_since
                                                and says checkpoints_has_more, forever
                                hold            the request waits until `release`, then is
                                                served as without a fault
                                byte_flood N    200 with a valid pull reply of about N bytes:
                                                no operation, one checkpoint whose payload
                                                is a list of single-digit bytes
                                large_approval N:SHAPE   200 with a pull reply of one
                                                approval element of N bytes, most of them in a
                                                member "x" that readers skip: one string
                                                (SHAPE "flat") or lists nested in lists
                                                ("nested")
                                withhold N      a pull reply leaves out every operation
                                                whose seq is a multiple of N (the version
                                                vector still counts it), until cleared
                                lose_op DEVICE:SEQ  the first push that carries the operation
                                                of DEVICE at SEQ stores the others and not
                                                that one, as a relay that lost its record;
                                                then no fault
  clear                       no fault
  wait_held N                 waits (at most 60 s) until N requests are being held; true
                              when they are
  release                     lets every held request (and later ones) go on; no fault
  cpu                         the CPU seconds (user + system) this double has used so far
  pair ...                    the pairing endpoints' commands (relay_pairing_double.py)
The double ends when its standard input closes.
The pairing endpoints under /pair/sessions are served by relay_pairing_double.py.
"""

import argparse
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import relay_pairing_double

PROTOCOL_ID = "kitewharf-relay-3"
VAULT_PATH = re.compile(r"^/vault/([0-9a-f-]{36})/(register|ops)$")
SECTIONS = ("ops", "checkpoints", "snapshots", "approvals", "audits")


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class Stored:
    """A stored record and its compact JSON text."""

    __slots__ = ("value", "text")

    def __init__(self, value):
        self.value = value
        self.text = compact(value)


def json_list(items):
    return "[" + ",".join(item.text for item in items) + "]"


def store_text(store):
    vaults = []
    for vault_id, vault in store["vaults"].items():
        members = ['"token":' + compact(vault["token"])]
        for name in SECTIONS:
            records = ",".join(compact(key) + ":" + item.text for key, item in vault[name].items())
            members.append('"%s":{%s}' % (name, records))
        vaults.append(compact(vault_id) + ":{" + ",".join(members) + "}")
    return '{"vaults":{' + ",".join(vaults) + "}}"


def load_store(path):
    with open(path, encoding="utf-8") as f:
        store = json.load(f)
    for vault in store["vaults"].values():
        for name in SECTIONS:
            vault[name] = {key: Stored(value) for key, value in vault[name].items()}
    return store


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", required=True)
    parser.add_argument("--checkpoint-page", type=int, default=100)
    args = parser.parse_args()

    lock = threading.Lock()
    stop = threading.Event()
    requests = []
    fault = {"kind": None}
    first_pull = {}
    held = threading.Condition()
    holding = {"count": 0, "released": False}

    if os.path.exists(args.store):
        store = load_store(args.store)
    else:
        store = {"vaults": {}}

    def save():
        tmp = args.store + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(store_text(store))
        os.replace(tmp, args.store)

    def registered_token(vault_id):
        with lock:
            return store["vaults"].get(vault_id, {}).get("token")

    pairing = relay_pairing_double.PairingDouble(registered_token)

    def vault_of(vault_id):
        return store["vaults"].setdefault(
            vault_id,
            {"token": None, "ops": {}, "checkpoints": {}, "snapshots": {}, "approvals": {}, "audits": {}},
        )

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go out in separate writes: with Nagle's algorithm on, the body would
        # wait for the client's delayed acknowledgement of the headers (about 40 ms a request).
        disable_nagle_algorithm = True

        def log_message(self, *_):
            pass

        def do_GET(self):
            self.serve("GET")

        def do_POST(self):
            self.serve("POST")

        def reply(self, status, body, content_type="application/json"):
            data = body.encode("utf-8") if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def reply_json(self, value):
            self.reply(200, value if isinstance(value, str) else compact(value))

        def serve(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with lock:
                requests.append(
                    {
                        "method": method,
                        "path": self.path,
                        "authorization": self.headers.get("Authorization"),
                        "protocol": self.headers.get("X-Kitewharf-Protocol"),
                    }
                )
                current = dict(fault)
            match = current.get("match")
            active = current["kind"] and (match in (None, "*") or match in self.path)
            if active and self.apply_fault(current):
                return
            path = urlsplit(self.path).path
            if method == "GET" and path == "/health":
                self.reply_json({"status": "ok", "protocol": PROTOCOL_ID})
                return
            if pairing.handles(path):
                self.reply(*pairing.serve(method, path, self.headers, body))
                return
            found = VAULT_PATH.match(path)
            if not found:
                self.reply(404, "no such endpoint", "text/plain")
                return
            if self.headers.get("X-Kitewharf-Protocol") != "3":
                self.reply(400, "missing protocol header", "text/plain")
                return
            auth = self.headers.get("Authorization") or ""
            token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            if not token:
                self.reply(401, "missing token", "text/plain")
                return
            vault_id, call = found.group(1), found.group(2)
            with lock:
                vault = vault_of(vault_id)
                if call == "register" and method == "POST":
                    if vault["token"] is None:
                        vault["token"] = token
                        save()
                        answer = {"registered": True}
                    elif vault["token"] == token:
                        answer = {"registered": False}
                    else:
                        answer = None
                elif vault["token"] != token:
                    answer = None
                elif call == "ops" and method == "POST":
                    lose = current.get("arg") if active and current["kind"] == "lose_op" else None
                    answer = push(vault, json.loads(body.decode("utf-8")), lose)
                    save()
                elif call == "ops" and method == "GET":
                    withhold = int(current["arg"]) if active and current["kind"] == "withhold" else 0
                    answer = pull(vault, vault_id, parse_qs(urlsplit(self.path).query),
                                  active and current["kind"] == "stale_backfill", withhold)
                else:
                    self.reply(405, "method not allowed", "text/plain")
                    return
            if answer is None:
                self.reply(401, "token does not match the vault", "text/plain")
            else:
                self.reply_json(answer)

        def apply_fault(self, current):
            kind, arg = current["kind"], current.get("arg")
            if kind == "status":
                self.reply(int(arg), "relay fault %s" % arg, "text/plain")
            elif kind == "body":
                self.reply(200, bytes.fromhex("" if arg == "-" else arg))
            elif kind == "status_body":
                status, _, body = arg.partition(":")
                self.reply(int(status), bytes.fromhex(body), "text/plain")
            elif kind == "redirect":
                self.send_response(302)
                self.send_header("Location", "http://127.0.0.1:%s%s" % (arg, self.path))
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif kind == "oversize":
                size = int(arg)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.write_filler(size)
            elif kind == "oversize_chunked":
                size = int(arg)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b" " * 65536
                sent = 0
                try:
                    while sent < size:
                        part = chunk[: min(len(chunk), size - sent)]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                        sent += len(part)
                    self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    pass
            elif kind == "hang":
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b'{"ops":')
                self.wfile.flush()
                stop.wait()
            elif kind == "byte_flood":
                head = b'{"ops":[],"checkpoints":[{"device_id":"d",' \
                       b'"timestamp":1,"payload":[7'
                tail = b']}]}'
                count = max(0, (int(arg) - len(head) - len(tail)) // 2)
                body = head + b",7" * count + tail
                self.reply(200, body)
            elif kind == "large_approval":
                size, shape = arg.split(":")
                head = b'{"ops":[],"approvals":[{"request_id":"r","updated_at":1,"payload":[1],"x":'
                tail = b'}]}'
                # The element: its part of the head (after '"approvals":['), the member, '}'.
                room = max(2, int(size) - (len(head) - len(b'{"ops":[],"approvals":[')) - 1)
                if shape == "nested":
                    member = b"[" * (room // 2) + b"]" * (room // 2)
                else:
                    member = b'"' + b"x" * (room - 2) + b'"'
                self.reply(200, head + member + tail)
            elif kind == "stale_backfill":
                return False  # pull() serves it
            elif kind == "hold":
                with held:
                    holding["count"] += 1
                    held.notify_all()
                    held.wait_for(lambda: holding["released"] or stop.is_set())
                return False
            elif kind == "replay":
                if self.command == "GET" and "/ops" in self.path and "old" in first_pull:
                    self.reply(200, first_pull["old"])
                    return True
                return False
            else:
                return False
            return True

        def write_filler(self, size):
            chunk = b" " * 65536
            sent = 0
            try:
                while sent < size:
                    part = chunk[: min(len(chunk), size - sent)]
                    self.wfile.write(part)
                    sent += len(part)
            except OSError:
                pass

    def push(vault, request, lose=None):
        accepted = 0
        for op in request["ops"]:
            key = "%s:%d" % (op["device_id"].lower(), op["seq"])
            if lose is not None and key == lose.lower() and fault.get("kind") == "lose_op":
                fault.clear()
                fault["kind"] = None
                continue
            if key not in vault["ops"]:
                vault["ops"][key] = Stored(op)
                accepted += 1
        for cp in request["checkpoints"]:
            key = "%s:%d" % (cp["device_id"].lower(), cp["timestamp"])
            if key not in vault["checkpoints"]:
                vault["checkpoints"][key] = Stored(cp)
                accepted += 1
        for snapshot in request["snapshots"]:
            device = snapshot["device_id"].lower()
            old = vault["snapshots"].get(device)
            if old is None or old.value["created_at"] < snapshot["created_at"]:
                vault["snapshots"][device] = Stored(snapshot)
                accepted += 1
        for approval in request["approvals"]:
            old = vault["approvals"].get(approval["request_id"])
            if old is None or old.value["updated_at"] < approval["updated_at"]:
                vault["approvals"][approval["request_id"]] = Stored(approval)
                accepted += 1
        for audit in request["audits"]:
            if audit["audit_id"] not in vault["audits"]:
                vault["audits"][audit["audit_id"]] = Stored(audit)
                accepted += 1
        return {"accepted": accepted}

    def pull(vault, vault_id, query, stale=False, withhold=0):
        since = json.loads(query.get("since", ["{}"])[0])
        checkpoint_since = json.loads(query.get("checkpoint_since", ["{}"])[0])
        only = query.get("checkpoints_only", ["false"])[0] == "true"
        if stale and only:
            checkpoint_since = {}
        newer = sorted(
            (cp for cp in vault["checkpoints"].values()
             if cp.value["timestamp"] > checkpoint_since.get(cp.value["device_id"].lower(), 0)),
            key=lambda cp: (cp.value["timestamp"], cp.value["device_id"]),
        )
        page = newer[: args.checkpoint_page]
        has_more = len(newer) > len(page) or bool(stale and only)
        head = '{"checkpoints":%s,"checkpoints_has_more":%s' % (json_list(page), compact(has_more))
        if only:
            return head + ',"ops":[]}'
        vv = {}
        for op in vault["ops"].values():
            device = op.value["device_id"].lower()
            vv[device] = max(vv.get(device, 0), op.value["seq"])
        ops = sorted(
            (op for op in vault["ops"].values()
             if op.value["seq"] > since.get(op.value["device_id"].lower(), 0)
             and not (withhold and op.value["seq"] % withhold == 0)),
            key=lambda op: (op.value["device_id"], op.value["seq"]),
        )
        text = head + ',"version_vector":%s,"ops":%s,"snapshots":%s,"approvals":%s,"audits":%s}' % (
            compact(vv),
            json_list(ops),
            json_list(vault["snapshots"].values()),
            json_list(vault["approvals"].values()),
            json_list(vault["audits"].values()),
        )
        if ops:
            first_pull.setdefault("old", text)
        return text

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)

    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["pair"]:  # the pairing endpoints' commands (relay_pairing_double.py)
            print(json.dumps(pairing.command(words[1:])), flush=True)
            continue
        if words[:1] == ["wait_held"] and len(words) == 2:
            with held:
                answer = held.wait_for(lambda: holding["count"] >= int(words[1]), timeout=60)
            print(json.dumps(answer), flush=True)
            continue
        if words[:1] == ["release"]:
            with lock:
                fault.clear()
                fault["kind"] = None
            with held:
                holding["released"] = True
                held.notify_all()
            print(json.dumps(True), flush=True)
            continue
        with lock:
            if words[:1] == ["requests"]:
                answer = list(requests)
            elif words[:1] == ["fault"] and len(words) >= 2:
                fault.clear()
                fault.update({"kind": words[1], "arg": words[2] if len(words) > 2 else None,
                              "match": words[3] if len(words) > 3 else None})
                answer = True
            elif words[:1] == ["cpu"]:
                times = os.times()
                answer = times.user + times.system
            elif words[:1] == ["clear"]:
                fault.clear()
                fault["kind"] = None
                answer = True
            else:
                answer = None
        print(json.dumps(answer), flush=True)
    stop.set()
    with held:
        held.notify_all()
    os._exit(0)


if __name__ == "__main__":
    main()
