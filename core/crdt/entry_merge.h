#pragma once
// The per-field merge of entry contents and the field accessors.
//
// Merge rule (last writer wins per field, `set_field_lww`): a new value replaces the stored
// value of a field only when its stamp is strictly greater, stamps ordered as the triple
// (wall_time, logical, device_id bytes compared as unsigned from the first byte); an equal
// stamp keeps the stored value. A field the content does not hold is always written.
// Because the outcome depends only on the two stamps, applying the same set of changes in
// any order leaves every device with the same value for each field.
//
// Accessors never fail: an absent field and (for the text forms) a value that is not valid
// UTF-8 both read as nullopt.
//
// Secrets: values are plaintext held in SecretBytes; the borrowed views point into the
// content and must not outlive it; `entry_field_string` makes an ordinary (unwiped) copy,
// for callers that hand the text on. Pure functions; thread-compatible like the content.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crdt/entry_content.h"
#include "core/crdt/hlc.h"
#include "core/crypto/secret.h"

namespace kitewharf::crdt {

// Writes `value` with stamp `hlc` under `name` when the rule above lets it; returns whether
// it did. A refused value is dropped (zero-filled).
[[nodiscard]] bool set_field_lww(EntryContent& content, std::string_view name, crypto::SecretBytes value,
                                 const Hlc& hlc);

// The stored value bytes of `name`, borrowed; nullopt when absent. Names compare byte for byte.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> get_field(const EntryContent& content,
                                                                     std::string_view name);

// The value of `name` as text, borrowed; nullopt when absent or not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> entry_field_str(const EntryContent& content,
                                                              std::string_view name);

// As `entry_field_str`, as an owned copy.
[[nodiscard]] std::optional<std::string> entry_field_string(const EntryContent& content,
                                                            std::string_view name);

}  // namespace kitewharf::crdt
