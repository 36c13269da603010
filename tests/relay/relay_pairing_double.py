"""The pairing endpoints of the loopback relay double (relay_double.py serves them).

Sessions live in memory. Every call needs X-Kitewharf-Protocol: 3 (else 400) and a bearer
token (else 401):
  POST /pair/sessions                     the vault's registered relay token (else 401);
                                          {"session_id","host_token","join_token","expires_at_ms"}
  GET  /pair/sessions/{id}/join           join token; the join information
  POST /pair/sessions/{id}/client-auth    join token; stores the joiner's authentication once
  GET  /pair/sessions/{id}/client-auth    host token; {"ready","client_auth","host_confirmed",
                                          "join_confirmed","rejected"}
  POST /pair/sessions/{id}/confirm        host or join token; {"accepted": bool}; false rejects
  POST /pair/sessions/{id}/bundle         host token; needs the client authentication and both
                                          confirmations; one upload
  GET  /pair/sessions/{id}/bundle         join token; {"status": ...}: "ready" with the bundle
                                          exactly once, then "consumed"; "waiting", "rejected",
                                          and "expired" for an unknown or expired session
The state and token rules are those of the program's own pairing session table: an unknown
session is 404, an expired one 410 (and is removed), a wrong token 401, a refused state 409;
the error body is the refusal's text. A session's lifetime is the requested ttl_ms clamped
to 300000..1800000 ms.

Commands (after "pair" on the double's standard input), each answered true:
  swap on|off   the relay-swap attack: a submitted client authentication is stored with the
                relay's own device id, X25519 and Ed25519 public keys, and an Ed25519
                signature of the session's challenge under the relay's own key; the joiner's
                SPAKE2 message is passed through unchanged.
  expire        every session's expiry is set to the past.
  flip HEX|off  a relay that changes the bundle: at the next bundle upload, the last byte of
                the first occurrence of the bytes HEX in the bundle is flipped (all of its
                bits) before the bundle is stored; once, or never with off.
"""

import base64
import json
import re
import secrets
import threading
import time
import uuid

import nacl.public
import nacl.signing

SESSION_PATH = re.compile(r"^/pair/sessions/([0-9A-Fa-f-]{36})/(join|client-auth|confirm|bundle)$")
MIN_TTL_MS = 300000
MAX_TTL_MS = 1800000


def b64url_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def now_ms():
    return int(time.time() * 1000)


class Refusal(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class PairingDouble:
    def __init__(self, vault_token):
        # vault_token(vault_id) gives the vault's registered relay token, or None.
        self.vault_token = vault_token
        self.lock = threading.Lock()
        self.sessions = {}
        self.swap = False
        self.flip = None  # bytes whose last byte the next bundle upload gets flipped

    @staticmethod
    def handles(path):
        return path == "/pair/sessions" or path.startswith("/pair/sessions/")

    def command(self, words):
        with self.lock:
            if words == ["swap", "on"]:
                self.swap = True
            elif words == ["swap", "off"]:
                self.swap = False
            elif words == ["flip", "off"]:
                self.flip = None
            elif len(words) == 2 and words[0] == "flip":
                self.flip = bytes.fromhex(words[1])
            elif words == ["expire"]:
                for session in self.sessions.values():
                    session["expires_at_ms"] = 0
            else:
                return None
        return True

    def serve(self, method, path, headers, body):
        """(status, body text, content type) of one pairing request."""
        if headers.get("X-Kitewharf-Protocol") != "3":
            return 400, "missing protocol header", "text/plain"
        auth = headers.get("Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if not token:
            return 401, "missing token", "text/plain"
        try:
            if path == "/pair/sessions":
                if method != "POST":
                    return 405, "method not allowed", "text/plain"
                answer = self.create(token, json.loads(body.decode("utf-8")))
            else:
                found = SESSION_PATH.match(path)
                if not found:
                    return 404, "no such endpoint", "text/plain"
                session_id, call = str(uuid.UUID(found.group(1))), found.group(2)
                request = json.loads(body.decode("utf-8")) if method == "POST" else None
                with self.lock:
                    answer = self.session_call(method, call, session_id, token, request)
        except Refusal as refusal:
            return refusal.status, refusal.text, "text/plain"
        if answer is None:
            answer = {}
        return 200, json.dumps(answer, separators=(",", ":")), "application/json"

    def create(self, token, request):
        vault_id = str(uuid.UUID(request["vault_id"]))
        # Looked up before this double's lock is taken: the main double's lock is never
        # taken inside it.
        if self.vault_token(vault_id) != token:
            raise Refusal(401, "token does not match the vault")
        ttl = min(max(int(request["ttl_ms"]), MIN_TTL_MS), MAX_TTL_MS)
        session_id = str(uuid.uuid4())
        session = {
            "vault_id": vault_id,
            "host_device_id": request["host_device_id"],
            "host_spake_msg_b64": request["host_spake_msg_b64"],
            "challenge_b64": request["challenge_b64"],
            "host_token": b64url_encode(secrets.token_bytes(32)),
            "join_token": b64url_encode(secrets.token_bytes(32)),
            "expires_at_ms": now_ms() + ttl,
            "client_auth": None,
            "host_confirmed": False,
            "join_confirmed": False,
            "rejected": False,
            "consumed": False,
            "bundle_b64": None,
        }
        with self.lock:
            self.sessions[session_id] = session
        return {
            "session_id": session_id,
            "host_token": session["host_token"],
            "join_token": session["join_token"],
            "expires_at_ms": session["expires_at_ms"],
        }

    def session_call(self, method, call, session_id, token, request):
        session = self.sessions.get(session_id)
        if method == "GET" and call == "bundle":
            return self.consume(session_id, session, token)
        if session is None:
            raise Refusal(404, "pair session not found or expired")
        if session["expires_at_ms"] < now_ms():
            del self.sessions[session_id]
            raise Refusal(410, "pair session expired")
        if method == "GET" and call == "join":
            self.check_join(session, token)
            return {key: session[key] for key in
                    ("vault_id", "host_device_id", "host_spake_msg_b64", "challenge_b64", "expires_at_ms")}
        if method == "POST" and call == "client-auth":
            self.check_join(session, token)
            if session["client_auth"] is not None:
                raise Refusal(409, "pair client auth already submitted; create a new session to retry join")
            client_auth = dict(request["client_auth"])
            if self.swap:
                client_auth = self.swapped(session, client_auth)
            session["client_auth"] = client_auth
            session["host_confirmed"] = session["join_confirmed"] = False
            session["bundle_b64"] = None
            return None
        if method == "GET" and call == "client-auth":
            if token != session["host_token"]:
                raise Refusal(401, "unauthorized")
            return {
                "ready": session["client_auth"] is not None,
                "client_auth": session["client_auth"],
                "host_confirmed": session["host_confirmed"],
                "join_confirmed": session["join_confirmed"],
                "rejected": session["rejected"],
            }
        if method == "POST" and call == "confirm":
            self.check_open(session)
            if token == session["host_token"]:
                side = "host_confirmed"
            elif token == session["join_token"]:
                side = "join_confirmed"
            else:
                raise Refusal(401, "unauthorized")
            if request["accepted"] is True:
                session[side] = True
            else:
                session["rejected"] = True
                session["client_auth"] = None
                session["bundle_b64"] = None
            return None
        if method == "POST" and call == "bundle":
            if token != session["host_token"]:
                raise Refusal(401, "unauthorized")
            self.check_open(session)
            if session["bundle_b64"] is not None:
                raise Refusal(409, "pair bundle already uploaded")
            if session["client_auth"] is None:
                raise Refusal(409, "pair client auth not submitted")
            if not (session["host_confirmed"] and session["join_confirmed"]):
                raise Refusal(409, "pair SAS confirmation pending")
            session["bundle_b64"] = request["bundle_b64"]
            if self.flip is not None:
                session["bundle_b64"] = self.flipped(request["bundle_b64"])
            return None
        raise Refusal(405, "method not allowed")

    def flipped(self, bundle_b64):
        bundle = bytearray(b64url_decode(bundle_b64))
        pattern, self.flip = self.flip, None
        at = bundle.find(pattern)
        if at >= 0:
            bundle[at + len(pattern) - 1] ^= 0xFF
        return b64url_encode(bytes(bundle))

    def consume(self, session_id, session, token):
        if session is None:
            return {"status": "expired"}
        if session["expires_at_ms"] < now_ms():
            del self.sessions[session_id]
            return {"status": "expired"}
        if token != session["join_token"]:
            raise Refusal(401, "unauthorized")
        if session["rejected"]:
            return {"status": "rejected"}
        if session["consumed"]:
            return {"status": "consumed"}
        if session["bundle_b64"] is None:
            return {"status": "waiting"}
        bundle, session["bundle_b64"] = session["bundle_b64"], None
        session["consumed"] = True
        return {"status": "ready", "bundle_b64": bundle}

    @staticmethod
    def check_join(session, token):
        if token != session["join_token"]:
            raise Refusal(401, "unauthorized")
        PairingDouble.check_open(session)

    @staticmethod
    def check_open(session):
        if session["consumed"]:
            raise Refusal(409, "pair session already consumed")
        if session["rejected"]:
            raise Refusal(409, "pair session rejected")

    @staticmethod
    def swapped(session, client_auth):
        signing = nacl.signing.SigningKey.generate()
        exchange = nacl.public.PrivateKey.generate().public_key
        challenge = b64url_decode(session["challenge_b64"])
        client_auth["device_id"] = str(uuid.uuid4())
        client_auth["exchange_key_b64"] = b64url_encode(bytes(exchange))
        client_auth["signing_key_b64"] = b64url_encode(bytes(signing.verify_key))
        client_auth["proof_signature_b64"] = b64url_encode(signing.sign(challenge).signature)
        return client_auth
