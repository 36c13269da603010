"""A test client of the desktop bridge, written from its wire protocol.

Usage: bridge_client.py MARKER_PATH STEPS_PATH

It reads the marker file (compact JSON with port and auth_token), then runs each step of the
JSON array in STEPS_PATH on a new connection to 127.0.0.1:
    {"request": TEXT}                 the token frame, then TEXT as the request frame
    {"request": TEXT, "token": TOKEN} another token text instead of the marker's
Each frame is a 4-byte little-endian length and the payload. It prints a JSON array with one
item per step: the decoded reply, or null when the server closed without replying.
"""
import json
import socket
import struct
import sys


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def exchange(port, token, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(frame(token.encode("utf-8")) + frame(request.encode("utf-8")))
        header = read_exact(sock, 4)
        if header is None:
            return None
        (length,) = struct.unpack("<I", header)
        payload = read_exact(sock, length)
        return None if payload is None else json.loads(payload.decode("utf-8"))


def main():
    with open(sys.argv[1], "rb") as f:
        marker = json.loads(f.read().decode("utf-8"))
    with open(sys.argv[2], "rb") as f:
        steps = json.loads(f.read().decode("utf-8"))
    replies = [exchange(marker["port"], step.get("token", marker["auth_token"]), step["request"]) for step in steps]
    json.dump(replies, sys.stdout)


main()
