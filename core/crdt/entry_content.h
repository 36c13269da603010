#pragma once
// The in-memory form of an entry's content, as the per-field merge works on it:
//
//   EntryContent  `fields`: the entry's fields by name (UTF-8), each an `LwwField`; ordered
//                 by the raw bytes of the names ("B" < "a" < "b", a prefix first)
//   LwwField      `value` (bytes; text fields hold UTF-8) and `hlc`, the stamp of the change
//                 that wrote it
//
// The CBOR codec of these records lives in core/records/entry_content_record.h, which builds
// on this header (never the other way round).
//
// Secrets: field values are plaintext (passwords, notes, one-time secrets), so they live in
// SecretBytes and the records are move-only. Thread-compatible values.

#include <map>
#include <string>

#include "core/crdt/hlc.h"
#include "core/crypto/secret.h"

namespace kitewharf::crdt {

struct LwwField {
  crypto::SecretBytes value;
  Hlc hlc{};
};

struct EntryContent {
  std::map<std::string, LwwField> fields;  // std::string orders by unsigned bytes
};

}  // namespace kitewharf::crdt
