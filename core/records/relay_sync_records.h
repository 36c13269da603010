#pragma once
// The JSON bodies of relay sync: the push body the program writes, and the three replies it
// reads (register, push, pull) with the five item records inside them. Every item is a
// small envelope: metadata the relay indexes and filters by, and a `payload` that carries an
// already signed record byte for byte. A receiving device uses the payloads only.
//
// Written form (fixed byte for byte): compact JSON, keys in the order of the structs below,
// every key always written and never null; device, audit and request ids as hyphenated
// lower-case UUID text; integers unsigned decimal; a byte field as an array of decimal
// numbers 0..255 ("[]" for none). A push with nothing in it is
// {"ops":[],"checkpoints":[],"snapshots":[],"approvals":[],"audits":[]}.
//
// Reading (the strict JSON record reader, json_record_reader.h, nesting limit 127): keys in
// any order, unknown keys skipped with whatever value they hold, a repeated known key or a
// missing required one fails naming it; a record may also come as an array of its values in
// the struct's order, trailing defaulted ones left out; only white space may follow. u64
// fields take only plain non-negative integers in range; byte fields take an array of
// integers 0..255 or a string (its UTF-8 bytes); null is accepted for no listed key. Id
// fields are read as any string (not checked as UUIDs). Errors are the reader's own texts.
//
// `relay_version_vector` turns a pulled `version_vector` into a VersionVector. Pure
// functions; thread-safe. The records hold ciphertext and signed public records only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/common/uuid.h"
#include "core/crdt/vv.h"
#include "core/records/json_record_reader.h"

namespace kitewharf::records {

using Bytes = std::vector<std::uint8_t>;

struct RelayOp {
  std::string device_id;  // the operation's device id
  std::uint64_t seq = 0;
  Bytes payload;  // CBOR of the whole signed Operation
  friend bool operator==(const RelayOp&, const RelayOp&) = default;
};

struct RelayCheckpoint {
  std::string device_id;
  std::uint64_t timestamp = 0;
  Bytes payload;                 // the CBOR Checkpoint as stored
  std::uint64_t device_seq = 0;  // own device's counter in its vector; defaults to 0 on read
  friend bool operator==(const RelayCheckpoint&, const RelayCheckpoint&) = default;
};

struct RelaySnapshot {
  std::string device_id;
  std::uint64_t created_at = 0;
  Bytes payload;  // the CBOR Snapshot as stored
  friend bool operator==(const RelaySnapshot&, const RelaySnapshot&) = default;
};

struct RelayAudit {
  std::string audit_id;
  std::uint64_t timestamp = 0;
  Bytes payload;  // SignedAuditEnvelope JSON text, byte for byte
  friend bool operator==(const RelayAudit&, const RelayAudit&) = default;
};

struct RelayApproval {
  std::string request_id;
  std::uint64_t updated_at = 0;  // decided_at_ms when decided, else created_at_ms
  Bytes payload;                 // SignedApprovalEnvelope JSON text, byte for byte
  friend bool operator==(const RelayApproval&, const RelayApproval&) = default;
};

struct PushOpsRequest {
  std::vector<RelayOp> ops;
  std::vector<RelayCheckpoint> checkpoints;  // at most one
  std::vector<RelaySnapshot> snapshots;      // at most one
  std::vector<RelayApproval> approvals;
  std::vector<RelayAudit> audits;
  friend bool operator==(const PushOpsRequest&, const PushOpsRequest&) = default;
};

struct PushOpsResponse {
  std::uint64_t accepted = 0;
};

struct RegisterResponse {
  bool registered = false;  // defaults to false
};

// A pulled version vector as sent: device id texts in the order given, repeats kept.
using RelayCounterMap = std::vector<std::pair<std::string, std::uint64_t>>;

struct PullOpsResponse {
  RelayCounterMap version_vector;  // defaults to empty
  std::vector<RelayOp> ops;        // required
  std::vector<RelayCheckpoint> checkpoints;
  bool checkpoints_has_more = false;
  std::vector<RelaySnapshot> snapshots;
  std::vector<RelayApproval> approvals;
  std::vector<RelayAudit> audits;
  friend bool operator==(const PullOpsResponse&, const PullOpsResponse&) = default;
};

// ---- Writers: compact JSON text; cannot fail ------------------------------------------------
[[nodiscard]] std::string write_push_ops_request(const PushOpsRequest& request);
// The writers of the responses: used by readers' round-trip checks and test doubles.
[[nodiscard]] std::string write_pull_ops_response(const PullOpsResponse& response);

// A pull's `since` map: one member per device of `vv`, hyphenated lower-case id to counter;
// "{}" when empty.
[[nodiscard]] std::string write_since_map(const crdt::VersionVector& vv);
// A pull's `checkpoint_since` map: device id text to value, as given; "{}" when empty.
[[nodiscard]] std::string write_counter_map(const RelayCounterMap& map);

// ---- Readers ------------------------------------------------------------------------------
[[nodiscard]] JsonResult<RegisterResponse> read_register_response(std::string_view text);
[[nodiscard]] JsonResult<PushOpsResponse> read_push_ops_response(std::string_view text);
[[nodiscard]] JsonResult<PullOpsResponse> read_pull_ops_response(std::string_view text);
// The same, taking the reply's text over: the reader keeps it instead of a copy, and a byte
// list costs no more than its own bytes while it is read. Memory stays within about twice
// the text (the text, then the payloads read from it).
[[nodiscard]] JsonResult<PullOpsResponse> take_pull_ops_response(std::string text);
// Also read by the relay double's tests: a push body.
[[nodiscard]] JsonResult<PushOpsRequest> read_push_ops_request(std::string_view text);

// The pulled version vector: every key parsed as a UUID in any text form (hyphenated, 32
// digits, braced, urn:uuid:, either letter case); two keys naming one device keep the larger
// counter. Error: the fault's description, "invalid UUID text `{key}`".
[[nodiscard]] tl::expected<crdt::VersionVector, std::string> relay_version_vector(const RelayCounterMap& map);

}  // namespace kitewharf::records
