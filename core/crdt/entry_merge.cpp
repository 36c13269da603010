/*
 * Writes a field only if its stamp wins, and reads fields back in three layers. The lowest finds
 * the bytes, the next adds the UTF-8 check, and the last copies the text so it can outlive the
 * content.
 */
#include "core/crdt/entry_merge.h"

#include <utility>

#include "core/common/utf8.h"

namespace kitewharf::crdt {

bool set_field_lww(EntryContent& content, std::string_view name, crypto::SecretBytes value, const Hlc& hlc) {
  // The map's default comparator takes only std::string keys, hence the temporary copy of the
  // name.
  auto found = content.fields.find(std::string(name));
  if (found != content.fields.end()) {
    // Hlc compares as (wall_time, logical, device_id bytes): exactly the merge order.
    if (found->second.hlc >= hlc) return false;  // `value` is zero-filled as it goes
    found->second.value = std::move(value);
    // The stamp must move with the value; a stale one would let an older change arriving later
    // overwrite this value.
    found->second.hlc = hlc;
    return true;
  }
  content.fields.emplace(std::string(name), LwwField{std::move(value), hlc});
  return true;
}

std::optional<std::span<const std::uint8_t>> get_field(const EntryContent& content, std::string_view name) {
  const auto found = content.fields.find(std::string(name));
  if (found == content.fields.end()) return std::nullopt;
  return found->second.value.span();
}

std::optional<std::string_view> entry_field_str(const EntryContent& content, std::string_view name) {
  const auto value = get_field(content, name);
  if (!value) return std::nullopt;
  // Still a borrowed view: no bytes are copied, and it ends with the stored value.
  const std::string_view text(reinterpret_cast<const char*>(value->data()), value->size());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> entry_field_string(const EntryContent& content, std::string_view name) {
  const auto text = entry_field_str(content, name);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace kitewharf::crdt
