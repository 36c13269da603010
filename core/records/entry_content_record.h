#pragma once
// The records of an entry's content and of a single-field change, and their CBOR forms.
//
//   EntryContent  `fields`: the entry's fields by name (UTF-8), each an `LwwField`; ordered
//                 by the raw bytes of the names ("B" < "a" < "b", a prefix first)
//   LwwField      `value` (bytes; text fields hold UTF-8) and `hlc`, the stamp of the change
//                 that wrote it
//   FieldDelta    `field_key` (the field's name) and `value` (its new value); the stamp of a
//                 delta is that of the Update operation carrying it
//
// CBOR forms (definite maps, text keys in this order, shortest heads):
//   EntryContent  map of 1: "fields" -> map of n: name (text) -> LwwField, in name order
//   LwwField      map of 2: "value" (byte string), "hlc" (the Hlc map)
//   FieldDelta    map of 2: "field_key" (text), "value" (byte string)
//
// Reading: the common record rules (cbor_record.h); every key of each record is required
// ("missing field `value`" is reported before `hlc`, `field_key` before `value`); values may
// be byte strings (definite or in chunks) or arrays of integers 0..255. Inside "fields" the
// keys must be text ("invalid type: bytes, expected string"), a name given twice keeps the
// later field, and an empty map is a content without fields.
//
// Merging (last writer wins per field) and the field accessors live with the sync engine;
// callers seal and open the encoded bytes themselves.
//
// Secrets: field values are plaintext (passwords, notes, one-time secrets), so they live in
// SecretBytes, and the encoders return the encoded content in a SecretBytes too. The records
// are therefore move-only. Pure functions; thread-safe.

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "core/common/vault_error.h"
#include "core/crdt/entry_content.h"
#include "core/crdt/hlc.h"
#include "core/crypto/secret.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"
#include "core/records/hlc_vv_codec.h"

namespace kitewharf::records {

// The content types are the merge's (core/crdt/entry_content.h); codecs name them here.
using LwwField = crdt::LwwField;
using EntryContent = crdt::EntryContent;

struct FieldDelta {
  std::string field_key;
  crypto::SecretBytes value;
};

// Field kind of a byte-string field held as a secret: written as a byte string, read from a
// byte string or an array of integers; the reader's temporary copy is zero-filled.
struct SecretByteStringKind {
  using Value = crypto::SecretBytes;
  static CborStatus read(CborReader& reader, Value& out);
  static void write(CborWriter& writer, const Value& value) { writer.bytes(value.span()); }
  static CborResult<Value> from_byte(std::uint8_t byte);
};

inline constexpr auto kLwwFieldRecord =
    cbor_record("LwwField", cbor_field<&LwwField::value, SecretByteStringKind>("value"),
                cbor_field<&LwwField::hlc, HlcKind>("hlc"));

// Field kind of the "fields" map of an entry content.
struct EntryFieldsKind {
  using Value = std::map<std::string, LwwField>;
  static CborStatus read(CborReader& reader, Value& out);
  static void write(CborWriter& writer, const Value& fields);
  static CborResult<Value> from_byte(std::uint8_t byte);
};

inline constexpr auto kEntryContentRecord =
    cbor_record("EntryContent", cbor_field<&EntryContent::fields, EntryFieldsKind>("fields"));

inline constexpr auto kFieldDeltaRecord =
    cbor_record("FieldDelta", cbor_field<&FieldDelta::field_key, cbor_kind::Text>("field_key"),
                cbor_field<&FieldDelta::value, SecretByteStringKind>("value"));

void write_lww_field_cbor(CborWriter& writer, const LwwField& field);
void write_entry_content_cbor(CborWriter& writer, const EntryContent& content);
void write_field_delta_cbor(CborWriter& writer, const FieldDelta& delta);

[[nodiscard]] CborResult<LwwField> read_lww_field_fields(CborReader& reader);
[[nodiscard]] CborResult<EntryContent> read_entry_content_fields(CborReader& reader);
[[nodiscard]] CborResult<FieldDelta> read_field_delta_fields(CborReader& reader);

// The encoded record in a secret buffer (it holds plaintext values). Cannot fail.
[[nodiscard]] crypto::SecretBytes encode_entry_content(const EntryContent& content);
[[nodiscard]] crypto::SecretBytes encode_field_delta(const FieldDelta& delta);

// One record from the first item of `bytes` (later bytes ignored). Errors: Serialization
// "entry decode: {reader's error}" / "delta decode: {reader's error}".
[[nodiscard]] Result<EntryContent> decode_entry_content(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<FieldDelta> decode_field_delta(std::span<const std::uint8_t> bytes);

}  // namespace kitewharf::records
