#!/usr/bin/python3
"""Independent reader of a Kitewharf backup file, written from the file format alone.

Usage: read_backup.py FILE PASSPHRASE RECOVERY_KEY_HEX

Opens the file once with the passphrase (Argon2id v19 with the file's own costs, lanes
included) and once with the recovery key, checks that both reach the same data key, opens
the bundle and the vault key (XChaCha20-Poly1305), and checks the byte layout of every
record: key order, arrays of integers versus byte strings, nulls, 7/8/9-key checkpoints.
Prints one JSON object on success; exits 1 with a message on the first broken rule.
"""
import json
import sys

import cbor2
from argon2.low_level import Type, hash_secret_raw
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

PASSPHRASE_DEK_LABEL = b"kw-backup-pdk"
RECOVERY_DEK_LABEL = b"kw-backup-rdk"
VAULT_KEY_LABEL = b"kw-backup-vkey-2"
BUNDLE_LABEL = b"kw-backup-bundle"

FILE_KEYS = ["magic", "format_version", "passphrase_salt", "kdf_params", "passphrase_wrapped_dek",
             "recovery_wrapped_dek", "backup_wrapped_vault_key", "encrypted_bundle"]
BUNDLE_KEYS = ["vault_id", "version", "rekey_epoch", "header_bytes", "entries", "devices", "agents",
               "policies", "op_log", "checkpoints", "recovery_wrapped_vk"]
ENTRY_KEYS = ["id", "encrypted_blob", "hlc_wall", "hlc_logical", "hlc_device", "deleted", "deleted_at",
              "created_at"]
DEVICE_KEYS = ["device_id", "exchange_key", "signing_key", "revoked"]
AGENT_KEYS = ["agent_id", "agent_type", "policy_id", "created_by", "created_at", "status"]
POLICY_KEYS = ["policy_id", "name", "config_enc", "created_at", "updated_at"]
OP_KEYS = ["device_id", "seq", "tracking_id", "hlc_wall", "hlc_logical", "op_type", "entry_id", "field_key",
           "encrypted_delta", "signature"]
CHECKPOINT_KEYS = ["device_id", "version_vector", "state_hash", "state_hash_version", "timestamp", "prev_hash",
                   "audit_anchor_hash", "audit_anchor_timestamp", "signature"]


def need(condition, message):
    if not condition:
        print("layout: " + message)
        sys.exit(1)


def open_box(key, box, label):
    need(isinstance(box, bytes) and len(box) >= 40, "sealed value is not a byte string of 40+ bytes")
    return crypto_aead_xchacha20poly1305_ietf_decrypt(box[24:], label, box[:24], key)


def int_array(value, length, what):
    need(isinstance(value, list) and len(value) == length, what + " is not an array of %d" % length)
    need(all(isinstance(b, int) and 0 <= b <= 255 for b in value), what + " holds a non-byte")
    return bytes(value)


def row_keys(row, keys, what):
    need(isinstance(row, dict), what + " is not a map")
    need(list(row.keys()) == keys, what + " keys %r" % list(row.keys()))


def main():
    path, passphrase, recovery_hex = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(path, "rb") as f:
        top = cbor2.loads(f.read())
    need(list(top.keys()) == FILE_KEYS, "file keys %r" % list(top.keys()))
    need(int_array(top["magic"], 8, "magic") == b"KWBACKUP", "magic")
    need(top["format_version"] == 2, "format_version")
    salt = int_array(top["passphrase_salt"], 32, "passphrase_salt")
    kdf = top["kdf_params"]
    need(list(kdf.keys()) == ["m_cost", "t_cost", "p_cost"], "kdf_params keys")
    for name in FILE_KEYS[4:]:
        need(isinstance(top[name], bytes), name + " is not a byte string")
    for name in FILE_KEYS[4:7]:
        need(len(top[name]) == 72, name + " is not 72 bytes")

    passphrase_key = hash_secret_raw(secret=passphrase.encode("utf-8"), salt=salt, time_cost=kdf["t_cost"],
                                     memory_cost=kdf["m_cost"], parallelism=kdf["p_cost"], hash_len=32,
                                     type=Type.ID, version=19)
    dek = open_box(passphrase_key, top["passphrase_wrapped_dek"], PASSPHRASE_DEK_LABEL)
    dek_by_recovery = open_box(bytes.fromhex(recovery_hex), top["recovery_wrapped_dek"], RECOVERY_DEK_LABEL)
    need(dek == dek_by_recovery and len(dek) == 32, "passphrase and recovery key give different data keys")
    vault_key = open_box(dek, top["backup_wrapped_vault_key"], VAULT_KEY_LABEL)
    need(len(vault_key) == 32, "vault key length")
    plain = open_box(dek, top["encrypted_bundle"], BUNDLE_LABEL)

    bundle = cbor2.loads(plain)
    need(list(bundle.keys()) == BUNDLE_KEYS, "bundle keys %r" % list(bundle.keys()))
    need(isinstance(bundle["vault_id"], bytes) and len(bundle["vault_id"]) == 16, "vault_id")
    need(isinstance(bundle["header_bytes"], bytes), "header_bytes")
    need(isinstance(bundle["recovery_wrapped_vk"], bytes), "recovery_wrapped_vk")
    for name in BUNDLE_KEYS[4:10]:
        need(isinstance(bundle[name], list), name + " is not an array")

    null_deleted_at = 0
    for e in bundle["entries"]:
        row_keys(e, ENTRY_KEYS, "entry")
        need(isinstance(e["id"], str) and isinstance(e["hlc_device"], str), "entry ids are text")
        need(isinstance(e["encrypted_blob"], bytes), "entry blob")
        need(isinstance(e["deleted"], bool), "entry deleted is not a boolean")
        need((e["deleted_at"] is None) == (not e["deleted"]), "deleted_at null exactly for live entries")
        null_deleted_at += e["deleted_at"] is None
    for d in bundle["devices"]:
        row_keys(d, DEVICE_KEYS, "device")
        need(isinstance(d["device_id"], str) and isinstance(d["revoked"], bool), "device types")
        need(isinstance(d["signing_key"], bytes) and isinstance(d["exchange_key"], bytes), "device keys")
    for a in bundle["agents"]:
        row_keys(a, AGENT_KEYS, "agent")
    for p in bundle["policies"]:
        row_keys(p, POLICY_KEYS, "policy")
        need(isinstance(p["config_enc"], bytes), "policy config_enc")
    null_entry_id = 0
    for o in bundle["op_log"]:
        row_keys(o, OP_KEYS, "operation")
        need(isinstance(o["op_type"], int) and isinstance(o["seq"], int), "operation integers")
        need(isinstance(o["encrypted_delta"], bytes) and isinstance(o["signature"], bytes), "operation bytes")
        need(o["entry_id"] is None or isinstance(o["entry_id"], str), "operation entry_id")
        null_entry_id += o["entry_id"] is None
    checkpoint_sizes = []
    for c in bundle["checkpoints"]:
        present = [k for k in CHECKPOINT_KEYS if k in c]
        need(list(c.keys()) == present and len(present) in (7, 8, 9), "checkpoint keys %r" % list(c.keys()))
        need(isinstance(c["version_vector"], bytes) and isinstance(c["state_hash"], bytes), "checkpoint bytes")
        if "audit_anchor_hash" in c:
            int_array(c["audit_anchor_hash"], len(c["audit_anchor_hash"]), "audit_anchor_hash")
        checkpoint_sizes.append(len(present))

    print(json.dumps({
        "vault_key": vault_key.hex(),
        "bundle": plain.hex(),
        "entries": len(bundle["entries"]),
        "null_deleted_at": null_deleted_at,
        "null_entry_id": null_entry_id,
        "checkpoint_sizes": sorted(checkpoint_sizes),
    }, sort_keys=True))


main()
