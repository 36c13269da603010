#include "core/records/pair_frames.h"

#include <algorithm>
#include <array>
#include <functional>

#include "core/common/utf8.h"
#include "core/records/cbor_value.h"
#include "core/records/cbor_writer.h"

namespace kitewharf::records {

namespace {

constexpr std::array<std::string_view, 7> kFrameOps = {
    "create_session",      "get_join_info", "submit_client_auth", "poll_client_auth",
    "submit_confirmation", "upload_bundle", "consume_bundle"};
constexpr std::array<std::string_view, 7> kResponseTags = {
    "session_created",       "join_info",     "ack",  "client_auth_poll",
    "confirmation_recorded", "bundle_status", "error"};
constexpr std::array<std::string_view, 7> kFrameVariants = {
    "CreateSession",      "GetJoinInfo",  "SubmitClientAuth", "PollClientAuth",
    "SubmitConfirmation", "UploadBundle", "ConsumeBundle"};
constexpr std::array<std::string_view, 7> kResponseVariants = {
    "SessionCreated", "JoinInfo", "Ack", "ClientAuthPoll", "ConfirmationRecorded", "BundleStatus", "Error"};

constexpr std::size_t kMaxTagNameBytes = CborReader::kScratchBytes;

// ---- Writing ---------------------------------------------------------------------------

struct BodyWriter {
  std::vector<std::uint8_t> out;
  CborWriter w{out};

  BodyWriter(std::string_view tag_key, std::string_view name, std::size_t fields) {
    out.reserve(1024);
    w.map_header(1 + fields);
    w.key(tag_key);
    w.text(name);
  }
  void text(std::string_view key, std::string_view value) {
    w.key(key);
    w.text(value);
  }
  void uuid(std::string_view key, const Uuid& value) {
    w.key(key);
    w.uuid(value);
  }
  void uint(std::string_view key, std::uint64_t value) {
    w.key(key);
    w.uint(value);
  }
  void boolean(std::string_view key, bool value) {
    w.key(key);
    w.boolean(value);
  }
};

// ---- Reading: the tagged envelope ----------------------------------------------------

// The buffered rest of a frame: the map entries other than the tag, or the array elements
// after it.
struct Buffered {
  bool map = true;
  std::vector<CborEntry> entries;
  std::vector<CborValue> items;
};

struct Tagged {
  std::size_t variant = 0;
  Buffered rest;
};

CborValueOptions buffered_options() {
  CborValueOptions options;
  options.refuse_tags = true;
  return options;
}

std::string expected_names(const std::array<std::string_view, 7>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// The tag value at the reader: a definite text or byte string naming one of `names`.
CborResult<std::size_t> read_tag_value(CborReader& reader, const std::array<std::string_view, 7>& names) {
  if (auto tags = reader.skip_tags(); !tags) return cbor_fail(std::move(tags).error());
  auto head = reader.peek_head();
  if (!head) return cbor_fail(std::move(head).error());
  const bool stringish = head->major == CborMajor::Text || head->major == CborMajor::Bytes;
  if (!stringish || head->indefinite || head->argument > kMaxTagNameBytes) {
    return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "string or bytes"));
  }
  std::string name;
  if (head->major == CborMajor::Text) {
    auto text = reader.read_text();
    if (!text) return cbor_fail(std::move(text).error());
    name = std::move(*text);
  } else {
    auto bytes = reader.read_byte_string();
    if (!bytes) return cbor_fail(std::move(bytes).error());
    name.assign(bytes->begin(), bytes->end());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // The name may be any bytes: show it only when it is printable text of modest length.
  const bool printable = name.size() <= 64 &&
                         std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  return cbor_fail(CborError::semantic("unknown variant `" + (printable ? name : std::string("<bytes>")) +
                                       "`, expected " + expected_names(names)));
}

bool is_tag_key(const CborValue& key, std::string_view tag_key) {
  if (key.is(CborValue::Type::Text)) return key.text() == tag_key;
  if (key.is(CborValue::Type::Bytes)) {
    return std::equal(key.bytes().begin(), key.bytes().end(), tag_key.begin(), tag_key.end(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  }
  return false;
}

CborResult<Tagged> read_tagged(std::span<const std::uint8_t> body, std::string_view tag_key,
                               const std::array<std::string_view, 7>& names, std::string_view frame_type) {
  CborReader reader(body);
  auto head = reader.peek_head();
  if (!head) return cbor_fail(std::move(head).error());
  const CborValueOptions options = buffered_options();
  Tagged tagged;
  if (head->major == CborMajor::Map) {
    auto map = reader.enter_map();
    if (!map) return cbor_fail(std::move(map).error());
    if (!map->indefinite) {
      tagged.rest.entries.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(map->remaining, options.max_reserved_entries)));
    }
    bool found = false;
    while (true) {
      auto more = reader.next(*map);
      if (!more) return cbor_fail(std::move(more).error());
      if (!*more) break;
      auto key = read_cbor_value(reader, options);
      if (!key) return cbor_fail(std::move(key).error());
      if (is_tag_key(*key, tag_key)) {
        if (found) return cbor_fail(CborError::duplicate_field(tag_key));
        found = true;
        auto variant = read_tag_value(reader, names);
        if (!variant) return cbor_fail(std::move(variant).error());
        tagged.variant = *variant;
        continue;
      }
      auto value = read_cbor_value(reader, options);
      if (!value) return cbor_fail(std::move(value).error());
      tagged.rest.entries.push_back(CborEntry{std::move(*key), std::move(*value)});
    }
    if (!found) return cbor_fail(CborError::missing_field(tag_key));
    return tagged;
  }
  if (head->major == CborMajor::Array) {
    auto array = reader.enter_array();
    if (!array) return cbor_fail(std::move(array).error());
    tagged.rest.map = false;
    auto first = reader.next(*array);
    if (!first) return cbor_fail(std::move(first).error());
    if (!*first) return cbor_fail(CborError::missing_field(tag_key));
    auto variant = read_tag_value(reader, names);
    if (!variant) return cbor_fail(std::move(variant).error());
    tagged.variant = *variant;
    if (!array->indefinite) {
      tagged.rest.items.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(array->remaining, options.max_reserved_elements)));
    }
    while (true) {
      auto more = reader.next(*array);
      if (!more) return cbor_fail(std::move(more).error());
      if (!*more) break;
      auto value = read_cbor_value(reader, options);
      if (!value) return cbor_fail(std::move(value).error());
      tagged.rest.items.push_back(std::move(*value));
    }
    return tagged;
  }
  return cbor_fail(CborError::invalid_type(describe_cbor_item(*head), "enum " + std::string(frame_type)));
}

// ---- Reading: a record from buffered entries or elements ------------------------------

// A record's shape: its name for errors and its field names in order.
struct Shape {
  std::string_view name;  // e.g. "PairFrame::GetJoinInfo" or "PairClientAuthPayload"
  bool variant = true;    // "struct variant ..." or "struct ..."
  std::span<const std::string_view> fields;
  // Fields that read as absent when missing (map form only).
  std::span<const std::string_view> optional_fields;
};

// `convert(index, value)` reads field `index` from `value`; `value` is null for an optional
// field that never came.
using Convert = std::function<CborStatus(std::size_t, const CborValue*)>;

std::string shape_expectation(const Shape& shape) {
  const std::size_t n = shape.fields.size();
  return std::string(shape.variant ? "struct variant " : "struct ") + std::string(shape.name) + " with " +
         std::to_string(n) + (n == 1 ? " element" : " elements");
}

bool equals_name(const CborValue& key, std::string_view name) { return is_tag_key(key, name); }

CborStatus read_record_entries(const Shape& shape, const std::vector<CborEntry>& entries,
                               const Convert& convert) {
  const std::size_t n = shape.fields.size();
  std::vector<bool> seen(n, false);
  for (const CborEntry& entry : entries) {
    std::size_t index = n;
    const CborValue& key = entry.key;
    if (key.is(CborValue::Type::Text) || key.is(CborValue::Type::Bytes)) {
      for (std::size_t i = 0; i < n; ++i) {
        if (equals_name(key, shape.fields[i])) {
          index = i;
          break;
        }
      }
    } else if (key.is(CborValue::Type::Unsigned)) {
      if (key.number() < n) index = static_cast<std::size_t>(key.number());
    } else {
      return cbor_fail(CborError::invalid_type(key.describe(), "field identifier"));
    }
    if (index == n) continue;  // names no field: skipped with its value
    if (seen[index]) return cbor_fail(CborError::duplicate_field(shape.fields[index]));
    seen[index] = true;
    if (auto status = convert(index, &entry.value); !status) return status;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    const bool optional = std::find(shape.optional_fields.begin(), shape.optional_fields.end(),
                                    shape.fields[i]) != shape.optional_fields.end();
    if (!optional) return cbor_fail(CborError::missing_field(shape.fields[i]));
    if (auto status = convert(i, nullptr); !status) return status;
  }
  return {};
}

CborStatus read_record_items(const Shape& shape, const std::vector<CborValue>& items,
                             const Convert& convert) {
  if (items.size() != shape.fields.size()) {
    return cbor_fail(CborError::invalid_length(items.size(), shape_expectation(shape)));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto status = convert(i, &items[i]); !status) return status;
  }
  return {};
}

CborStatus read_record(const Shape& shape, const Buffered& rest, const Convert& convert) {
  return rest.map ? read_record_entries(shape, rest.entries, convert)
                  : read_record_items(shape, rest.items, convert);
}

// ---- Value forms ---------------------------------------------------------------------

bool is_absent(const CborValue* value) {
  return value == nullptr || value->is(CborValue::Type::Null) || value->is(CborValue::Type::Undefined);
}

CborStatus to_uuid(const CborValue& value, Uuid& out) {
  if (value.is(CborValue::Type::Bytes)) {
    if (value.bytes().size() != 16) {
      return cbor_fail(CborError::semantic("UUID parsing failed: invalid length: expected 16 bytes, found " +
                                           std::to_string(value.bytes().size())));
    }
    std::copy(value.bytes().begin(), value.bytes().end(), out.bytes.begin());
    return {};
  }
  if (value.is(CborValue::Type::Text)) {
    auto parsed = Uuid::parse_any_form(value.text());
    if (!parsed) {
      return cbor_fail(CborError::semantic("UUID parsing failed: invalid UUID text of length " +
                                           std::to_string(value.text().size())));
    }
    out = *parsed;
    return {};
  }
  return cbor_fail(CborError::invalid_type(value.describe(), "UUID"));
}

CborStatus to_text(const CborValue& value, std::string& out) {
  if (value.is(CborValue::Type::Text)) {
    out = value.text();
    return {};
  }
  if (value.is(CborValue::Type::Bytes)) {
    std::string text(value.bytes().begin(), value.bytes().end());
    if (!is_valid_utf8(text)) return cbor_fail(CborError::invalid_value("bytes", "a string"));
    out = std::move(text);
    return {};
  }
  return cbor_fail(CborError::invalid_type(value.describe(), "a string"));
}

CborStatus to_u64(const CborValue& value, std::uint64_t& out) {
  if (value.is(CborValue::Type::Unsigned)) {
    out = value.number();
    return {};
  }
  if (value.is(CborValue::Type::Negative)) {
    return cbor_fail(CborError::invalid_value(value.describe(), "u64"));
  }
  return cbor_fail(CborError::invalid_type(value.describe(), "u64"));
}

CborStatus to_bool(const CborValue& value, bool& out) {
  if (value.is(CborValue::Type::Bool)) {
    out = value.boolean();
    return {};
  }
  return cbor_fail(CborError::invalid_type(value.describe(), "a boolean"));
}

constexpr std::array<std::string_view, 5> kPayloadFields = {
    "client_spake_msg_b64", "device_id", "exchange_key_b64", "signing_key_b64", "proof_signature_b64"};

CborStatus to_payload(const CborValue& value, PairClientAuthPayload& out) {
  const Shape shape{"PairClientAuthPayload", false, kPayloadFields, {}};
  const Convert convert = [&](std::size_t i, const CborValue* v) -> CborStatus {
    switch (i) {
      case 0:
        return to_text(*v, out.client_spake_msg_b64);
      case 1:
        return to_uuid(*v, out.device_id);
      case 2:
        return to_text(*v, out.exchange_key_b64);
      case 3:
        return to_text(*v, out.signing_key_b64);
      default:
        return to_text(*v, out.proof_signature_b64);
    }
  };
  if (value.is(CborValue::Type::Map)) return read_record_entries(shape, value.entries(), convert);
  if (value.is(CborValue::Type::Array)) return read_record_items(shape, value.items(), convert);
  return cbor_fail(CborError::invalid_type(value.describe(), "struct PairClientAuthPayload"));
}

// ---- Variant readers -----------------------------------------------------------------

template <std::size_t N>
Shape frame_shape(std::string_view name, const std::array<std::string_view, N>& fields,
                  std::span<const std::string_view> optional = {}) {
  return Shape{name, true, fields, optional};
}

constexpr std::array<std::string_view, 5> kCreateSessionFields = {
    "vault_id", "host_device_id", "host_spake_msg_b64", "challenge_b64", "ttl_ms"};
constexpr std::array<std::string_view, 2> kJoinTokenFields = {"session_id", "join_token"};
constexpr std::array<std::string_view, 3> kSubmitClientAuthFields = {"session_id", "join_token", "payload"};
constexpr std::array<std::string_view, 2> kHostTokenFields = {"session_id", "host_token"};
constexpr std::array<std::string_view, 3> kSubmitConfirmationFields = {"session_id", "token", "accepted"};
constexpr std::array<std::string_view, 3> kUploadBundleFields = {"session_id", "host_token", "bundle_b64"};

constexpr std::array<std::string_view, 4> kSessionCreatedFields = {"session_id", "host_token", "join_token",
                                                                   "expires_at_ms"};
constexpr std::array<std::string_view, 5> kJoinInfoFields = {
    "vault_id", "host_device_id", "host_spake_msg_b64", "challenge_b64", "expires_at_ms"};
constexpr std::array<std::string_view, 4> kClientAuthPollFields = {"client_auth", "host_confirmed",
                                                                   "join_confirmed", "rejected"};
constexpr std::array<std::string_view, 1> kClientAuthOptional = {"client_auth"};
constexpr std::array<std::string_view, 2> kConfirmationRecordedFields = {"side", "accepted"};
constexpr std::array<std::string_view, 2> kBundleStatusFields = {"status", "bundle_b64"};
constexpr std::array<std::string_view, 1> kBundleOptional = {"bundle_b64"};
constexpr std::array<std::string_view, 2> kErrorFields = {"code", "message"};

std::string frame_variant_name(std::size_t variant) {
  return "PairFrame::" + std::string(kFrameVariants[variant]);
}
std::string response_variant_name(std::size_t variant) {
  return "PairFrameResponse::" + std::string(kResponseVariants[variant]);
}

CborResult<PairFrame> read_frame_variant(std::size_t variant, const Buffered& rest) {
  const std::string name = frame_variant_name(variant);
  PairFrame frame;
  CborStatus status;
  switch (variant) {
    case 0: {
      PairFrame::CreateSession v;
      status = read_record(frame_shape(name, kCreateSessionFields), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             switch (i) {
                               case 0:
                                 return to_uuid(*x, v.vault_id);
                               case 1:
                                 return to_uuid(*x, v.host_device_id);
                               case 2:
                                 return to_text(*x, v.host_spake_msg_b64);
                               case 3:
                                 return to_text(*x, v.challenge_b64);
                               default:
                                 return to_u64(*x, v.ttl_ms);
                             }
                           });
      frame.op = std::move(v);
      break;
    }
    case 1:
    case 6: {
      Uuid session_id;
      std::string join_token;
      status = read_record(frame_shape(name, kJoinTokenFields), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             return i == 0 ? to_uuid(*x, session_id) : to_text(*x, join_token);
                           });
      if (variant == 1) {
        frame.op = PairFrame::GetJoinInfo{session_id, std::move(join_token)};
      } else {
        frame.op = PairFrame::ConsumeBundle{session_id, std::move(join_token)};
      }
      break;
    }
    case 2: {
      PairFrame::SubmitClientAuth v;
      status = read_record(frame_shape(name, kSubmitClientAuthFields), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             switch (i) {
                               case 0:
                                 return to_uuid(*x, v.session_id);
                               case 1:
                                 return to_text(*x, v.join_token);
                               default:
                                 return to_payload(*x, v.payload);
                             }
                           });
      frame.op = std::move(v);
      break;
    }
    case 3: {
      PairFrame::PollClientAuth v;
      status = read_record(frame_shape(name, kHostTokenFields), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             return i == 0 ? to_uuid(*x, v.session_id) : to_text(*x, v.host_token);
                           });
      frame.op = std::move(v);
      break;
    }
    case 4: {
      PairFrame::SubmitConfirmation v;
      status = read_record(frame_shape(name, kSubmitConfirmationFields), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             switch (i) {
                               case 0:
                                 return to_uuid(*x, v.session_id);
                               case 1:
                                 return to_text(*x, v.token);
                               default:
                                 return to_bool(*x, v.accepted);
                             }
                           });
      frame.op = std::move(v);
      break;
    }
    default: {
      PairFrame::UploadBundle v;
      status = read_record(frame_shape(name, kUploadBundleFields), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             switch (i) {
                               case 0:
                                 return to_uuid(*x, v.session_id);
                               case 1:
                                 return to_text(*x, v.host_token);
                               default:
                                 return to_text(*x, v.bundle_b64);
                             }
                           });
      frame.op = std::move(v);
      break;
    }
  }
  if (!status) return cbor_fail(std::move(status).error());
  return frame;
}

CborResult<PairFrameResponse> read_response_variant(std::size_t variant, const Buffered& rest) {
  const std::string name = response_variant_name(variant);
  PairFrameResponse response;
  CborStatus status;
  switch (variant) {
    case 0: {
      PairFrameResponse::SessionCreated v;
      status = read_record(frame_shape(name, kSessionCreatedFields), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             switch (i) {
                               case 0:
                                 return to_uuid(*x, v.session_id);
                               case 1:
                                 return to_text(*x, v.host_token);
                               case 2:
                                 return to_text(*x, v.join_token);
                               default:
                                 return to_u64(*x, v.expires_at_ms);
                             }
                           });
      response.result = std::move(v);
      break;
    }
    case 1: {
      PairFrameResponse::JoinInfo v;
      status = read_record(frame_shape(name, kJoinInfoFields), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             switch (i) {
                               case 0:
                                 return to_uuid(*x, v.vault_id);
                               case 1:
                                 return to_uuid(*x, v.host_device_id);
                               case 2:
                                 return to_text(*x, v.host_spake_msg_b64);
                               case 3:
                                 return to_text(*x, v.challenge_b64);
                               default:
                                 return to_u64(*x, v.expires_at_ms);
                             }
                           });
      response.result = std::move(v);
      break;
    }
    case 2:
      // No fields: every map entry is ignored; the array form allows nothing after the name.
      if (!rest.map && !rest.items.empty()) {
        status = cbor_fail(
            CborError::invalid_length(rest.items.size(), "struct variant " + name + " with 0 elements"));
      }
      response.result = PairFrameResponse::Ack{};
      break;
    case 3: {
      PairFrameResponse::ClientAuthPoll v;
      status = read_record(frame_shape(name, kClientAuthPollFields, kClientAuthOptional), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             switch (i) {
                               case 0: {
                                 if (is_absent(x)) {
                                   v.client_auth.reset();
                                   return {};
                                 }
                                 PairClientAuthPayload payload;
                                 auto read = to_payload(*x, payload);
                                 if (read) v.client_auth = std::move(payload);
                                 return read;
                               }
                               case 1:
                                 return to_bool(*x, v.host_confirmed);
                               case 2:
                                 return to_bool(*x, v.join_confirmed);
                               default:
                                 return to_bool(*x, v.rejected);
                             }
                           });
      response.result = std::move(v);
      break;
    }
    case 4: {
      PairFrameResponse::ConfirmationRecorded v;
      status = read_record(frame_shape(name, kConfirmationRecordedFields), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             return i == 0 ? to_text(*x, v.side) : to_bool(*x, v.accepted);
                           });
      response.result = std::move(v);
      break;
    }
    case 5: {
      PairFrameResponse::BundleStatus v;
      status = read_record(frame_shape(name, kBundleStatusFields, kBundleOptional), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             if (i == 0) return to_text(*x, v.status);
                             if (is_absent(x)) {
                               v.bundle_b64.reset();
                               return {};
                             }
                             std::string text;
                             auto read = to_text(*x, text);
                             if (read) v.bundle_b64 = std::move(text);
                             return read;
                           });
      response.result = std::move(v);
      break;
    }
    default: {
      PairFrameResponse::Error v;
      status = read_record(frame_shape(name, kErrorFields), rest,
                           [&](std::size_t i, const CborValue* x) -> CborStatus {
                             return i == 0 ? to_text(*x, v.code) : to_text(*x, v.message);
                           });
      response.result = std::move(v);
      break;
    }
  }
  if (!status) return cbor_fail(std::move(status).error());
  return response;
}

// ---- Rendering -----------------------------------------------------------------------

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted(*text) + ")" : std::string("None");
}

std::string flag(bool value) { return value ? "true" : "false"; }

std::string describe_payload(const PairClientAuthPayload& p) {
  return "PairClientAuthPayload { client_spake_msg_b64: " + quoted(p.client_spake_msg_b64) +
         ", device_id: " + p.device_id.to_string() + ", exchange_key_b64: " + quoted(p.exchange_key_b64) +
         ", signing_key_b64: " + quoted(p.signing_key_b64) +
         ", proof_signature_b64: " + quoted(p.proof_signature_b64) + " }";
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view pair_frame_op_name(const PairFrame& frame) { return kFrameOps[frame.op.index()]; }

std::string_view pair_response_tag_name(const PairFrameResponse& response) {
  return kResponseTags[response.result.index()];
}

std::vector<std::uint8_t> write_pair_frame(const PairFrame& frame) {
  const std::string_view name = pair_frame_op_name(frame);
  return std::visit(Overloaded{
                        [&](const PairFrame::CreateSession& v) {
                          BodyWriter b("op", name, 5);
                          b.uuid("vault_id", v.vault_id);
                          b.uuid("host_device_id", v.host_device_id);
                          b.text("host_spake_msg_b64", v.host_spake_msg_b64);
                          b.text("challenge_b64", v.challenge_b64);
                          b.uint("ttl_ms", v.ttl_ms);
                          return std::move(b.out);
                        },
                        [&](const PairFrame::GetJoinInfo& v) {
                          BodyWriter b("op", name, 2);
                          b.uuid("session_id", v.session_id);
                          b.text("join_token", v.join_token);
                          return std::move(b.out);
                        },
                        [&](const PairFrame::SubmitClientAuth& v) {
                          BodyWriter b("op", name, 3);
                          b.uuid("session_id", v.session_id);
                          b.text("join_token", v.join_token);
                          b.w.key("payload");
                          write_pair_client_auth_payload_cbor(b.w, v.payload);
                          return std::move(b.out);
                        },
                        [&](const PairFrame::PollClientAuth& v) {
                          BodyWriter b("op", name, 2);
                          b.uuid("session_id", v.session_id);
                          b.text("host_token", v.host_token);
                          return std::move(b.out);
                        },
                        [&](const PairFrame::SubmitConfirmation& v) {
                          BodyWriter b("op", name, 3);
                          b.uuid("session_id", v.session_id);
                          b.text("token", v.token);
                          b.boolean("accepted", v.accepted);
                          return std::move(b.out);
                        },
                        [&](const PairFrame::UploadBundle& v) {
                          BodyWriter b("op", name, 3);
                          b.uuid("session_id", v.session_id);
                          b.text("host_token", v.host_token);
                          b.text("bundle_b64", v.bundle_b64);
                          return std::move(b.out);
                        },
                        [&](const PairFrame::ConsumeBundle& v) {
                          BodyWriter b("op", name, 2);
                          b.uuid("session_id", v.session_id);
                          b.text("join_token", v.join_token);
                          return std::move(b.out);
                        },
                    },
                    frame.op);
}

std::vector<std::uint8_t> write_pair_frame_response(const PairFrameResponse& response) {
  const std::string_view name = pair_response_tag_name(response);
  return std::visit(Overloaded{
                        [&](const PairFrameResponse::SessionCreated& v) {
                          BodyWriter b("result", name, 4);
                          b.uuid("session_id", v.session_id);
                          b.text("host_token", v.host_token);
                          b.text("join_token", v.join_token);
                          b.uint("expires_at_ms", v.expires_at_ms);
                          return std::move(b.out);
                        },
                        [&](const PairFrameResponse::JoinInfo& v) {
                          BodyWriter b("result", name, 5);
                          b.uuid("vault_id", v.vault_id);
                          b.uuid("host_device_id", v.host_device_id);
                          b.text("host_spake_msg_b64", v.host_spake_msg_b64);
                          b.text("challenge_b64", v.challenge_b64);
                          b.uint("expires_at_ms", v.expires_at_ms);
                          return std::move(b.out);
                        },
                        [&](const PairFrameResponse::Ack&) {
                          BodyWriter b("result", name, 0);
                          return std::move(b.out);
                        },
                        [&](const PairFrameResponse::ClientAuthPoll& v) {
                          BodyWriter b("result", name, 4);
                          b.w.key("client_auth");
                          if (v.client_auth) {
                            write_pair_client_auth_payload_cbor(b.w, *v.client_auth);
                          } else {
                            b.w.null();
                          }
                          b.boolean("host_confirmed", v.host_confirmed);
                          b.boolean("join_confirmed", v.join_confirmed);
                          b.boolean("rejected", v.rejected);
                          return std::move(b.out);
                        },
                        [&](const PairFrameResponse::ConfirmationRecorded& v) {
                          BodyWriter b("result", name, 2);
                          b.text("side", v.side);
                          b.boolean("accepted", v.accepted);
                          return std::move(b.out);
                        },
                        [&](const PairFrameResponse::BundleStatus& v) {
                          BodyWriter b("result", name, 2);
                          b.text("status", v.status);
                          b.w.key("bundle_b64");
                          if (v.bundle_b64) {
                            b.w.text(*v.bundle_b64);
                          } else {
                            b.w.null();
                          }
                          return std::move(b.out);
                        },
                        [&](const PairFrameResponse::Error& v) {
                          BodyWriter b("result", name, 2);
                          b.text("code", v.code);
                          b.text("message", v.message);
                          return std::move(b.out);
                        },
                    },
                    response.result);
}

CborResult<PairFrame> read_pair_frame(std::span<const std::uint8_t> body) {
  auto tagged = read_tagged(body, "op", kFrameOps, "PairFrame");
  if (!tagged) return cbor_fail(std::move(tagged).error());
  return read_frame_variant(tagged->variant, tagged->rest);
}

CborResult<PairFrameResponse> read_pair_frame_response(std::span<const std::uint8_t> body) {
  auto tagged = read_tagged(body, "result", kResponseTags, "PairFrameResponse");
  if (!tagged) return cbor_fail(std::move(tagged).error());
  return read_response_variant(tagged->variant, tagged->rest);
}

std::string describe_pair_frame_response(const PairFrameResponse& response) {
  return std::visit(
      Overloaded{
          [](const PairFrameResponse::SessionCreated& v) {
            return "SessionCreated { session_id: " + v.session_id.to_string() +
                   ", host_token: <redacted>, join_token: <redacted>, expires_at_ms: " +
                   std::to_string(v.expires_at_ms) + " }";
          },
          [](const PairFrameResponse::JoinInfo& v) {
            return "JoinInfo { vault_id: " + v.vault_id.to_string() +
                   ", host_device_id: " + v.host_device_id.to_string() +
                   ", host_spake_msg_b64: " + quoted(v.host_spake_msg_b64) +
                   ", challenge_b64: " + quoted(v.challenge_b64) +
                   ", expires_at_ms: " + std::to_string(v.expires_at_ms) + " }";
          },
          [](const PairFrameResponse::Ack&) { return std::string("Ack"); },
          [](const PairFrameResponse::ClientAuthPoll& v) {
            return "ClientAuthPoll { client_auth: " +
                   (v.client_auth ? "Some(" + describe_payload(*v.client_auth) + ")" : std::string("None")) +
                   ", host_confirmed: " + flag(v.host_confirmed) +
                   ", join_confirmed: " + flag(v.join_confirmed) + ", rejected: " + flag(v.rejected) + " }";
          },
          [](const PairFrameResponse::ConfirmationRecorded& v) {
            return "ConfirmationRecorded { side: " + quoted(v.side) + ", accepted: " + flag(v.accepted) +
                   " }";
          },
          [](const PairFrameResponse::BundleStatus& v) {
            return "BundleStatus { status: " + quoted(v.status) +
                   ", bundle_b64: " + optional_text(v.bundle_b64) + " }";
          },
          [](const PairFrameResponse::Error& v) {
            return "Error { code: " + quoted(v.code) + ", message: " + quoted(v.message) + " }";
          },
      },
      response.result);
}

}  // namespace kitewharf::records
