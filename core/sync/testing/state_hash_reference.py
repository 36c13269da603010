#!/usr/bin/python3
"""Independent reference of the vault state hash (version 1), for the tests.

Reads the four shared tables of an encrypted vault database through the SQLCipher shell,
builds every leaf with python3-cbor2 and hashes with Debian's b3sum. It sorts the rows
itself rather than trusting the query order.

usage: state_hash_reference.py SQLCIPHER_SHELL DB_PATH KEY_HEX
prints: the state hash as 64 lower-case hex digits
"""

import subprocess
import sys

import cbor2

LEAF_LABEL = "kitewharf-state-v1"
EMPTY_INPUT = b"kitewharf-empty-state"

# table, key column first, then the hashed columns in order with how each is written
TABLES = [
    ("entries", [("id", "text"), ("encrypted_blob", "blob"), ("deleted", "flag"), ("deleted_at", "int_or_null"),
                 ("created_at", "int"), ("hlc_wall", "int"), ("hlc_logical", "int"), ("hlc_device", "text")]),
    ("devices", [("device_id", "text"), ("exchange_key", "blob"), ("signing_key", "blob"), ("revoked", "flag")]),
    ("agents", [("agent_id", "text"), ("agent_type", "text"), ("policy_id", "text"), ("created_by", "text"),
                ("status", "text")]),
    ("policies", [("policy_id", "text"), ("name", "text"), ("config_enc", "blob")]),
]


def b3(data: bytes) -> bytes:
    out = subprocess.run(["b3sum", "--raw", "-"], input=data, capture_output=True, check=True).stdout
    assert len(out) == 32
    return out


def query(shell, db, key_hex, sql):
    script = f"PRAGMA key = \"x'{key_hex}'\";\n.headers off\n.mode list\n{sql}\n"
    out = subprocess.run([shell, db], input=script.encode(), capture_output=True, check=True).stdout.decode()
    lines = [line for line in out.splitlines() if line and line != "ok"]
    return [line.split("|") for line in lines]


def value_of(kind_in_db, hex_text, how):
    raw = bytes.fromhex(hex_text)
    if how == "blob":
        assert kind_in_db == "blob", kind_in_db
        return raw
    if how == "text":
        assert kind_in_db == "text", kind_in_db
        return raw.decode("utf-8")
    if how == "int_or_null" and kind_in_db == "null":
        return None
    assert kind_in_db == "integer", kind_in_db
    number = int(raw.decode("ascii"))  # hex() of an integer is the hex of its decimal text
    return (number != 0) if how == "flag" else number


def main():
    shell, db, key_hex = sys.argv[1:4]
    leaves = []
    for table, columns in TABLES:
        select = ", ".join(f"typeof({c}), hex({c})" for c, _ in columns)
        rows = []
        for fields in query(shell, db, key_hex, f"SELECT {select} FROM {table};"):
            row = [value_of(fields[2 * i], fields[2 * i + 1], how) for i, (_, how) in enumerate(columns)]
            rows.append(row)
        rows.sort(key=lambda r: r[0].encode("utf-8"))
        for row in rows:
            leaves.append(b3(cbor2.dumps([LEAF_LABEL, table, row])))
    if not leaves:
        print(b3(EMPTY_INPUT).hex())
        return
    level = leaves
    while len(level) > 1:
        nxt = [b3(level[i] + level[i + 1]) for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            nxt.append(level[-1])
        level = nxt
    print(level[0].hex())


if __name__ == "__main__":
    main()
