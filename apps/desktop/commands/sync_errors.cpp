/*
 * Turns the text of a failed relay sync into a structured error, and that error into JSON for the
 * page. Everything is decided from the message text, with no state kept between calls. Only the
 * snapshot-signer rule digs further: it cuts a word out of the message, trims its punctuation and
 * parses it as a UUID, leaving the id out when that fails.
 */
#include "apps/desktop/commands/sync_errors.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/common/text.h"
#include "core/common/uuid_text.h"
#include "core/relay/relay_error_texts.h"

namespace kitewharf::app {
namespace {

SyncCommandError make(std::string_view message, std::string code, std::string category) {
  return SyncCommandError{std::string(message), std::move(code), std::move(category), false, std::nullopt};
}

// The word starting at the first non-white-space character of `text`, up to the next white
// space or the end (white space by the Unicode White_Space property).
std::string_view first_word(std::string_view text) {
  const std::string_view rest = trim_unicode_whitespace(text);
  // The subtraction relies on `rest` being a view into `text`. An empty `rest` is handled apart:
  // the start becomes the end of `text`, so the word is empty.
  const std::size_t start = rest.empty() ? text.size() : static_cast<std::size_t>(rest.data() - text.data());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(start);
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // U8_NEXT moves `i` past the character, so `at` keeps the place where the word must end. An
    // ill-formed sequence gives a negative `c` and stays part of the word.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) return text.substr(start, static_cast<std::size_t>(at) - start);
  }
  return text.substr(start);
}

std::optional<std::string> signer_from(std::string_view message, std::string_view lowered) {
  static constexpr std::string_view kMarker = "snapshot signer ";
  // Found in the lowered copy but cut from the message, which needs both to share the same byte
  // offsets.
  const std::size_t found = lowered.find(kMarker);
  if (found == std::string_view::npos) return std::nullopt;
  const std::string word = trim_sync_punctuation(first_word(message.substr(found + kMarker.size())));
  if (word.empty()) return std::nullopt;
  // Braces are gone with the punctuation, so the forms left are hyphenated, 32 digits, URN.
  auto id = parse_uuid_text(word);
  if (!id) return std::nullopt;
  return id->to_string();
}

}  // namespace

bool is_sync_punctuation(char32_t c) {
  switch (c) {
    case ',':
    case '.':
    case ';':
    case ':':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

std::string trim_sync_punctuation(std::string_view word) {
  // Single bytes are enough for UTF-8 text: the bytes of a multi-byte character are 0x80 or above
  // and never equal an ASCII mark.
  while (!word.empty() && is_sync_punctuation(static_cast<unsigned char>(word.front())))
    word.remove_prefix(1);
  while (!word.empty() && is_sync_punctuation(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
  return std::string(word);
}

SyncCommandError generic_sync_error(std::string_view message) {
  return make(message, "SYNC_FAILED", "sync_runtime");
}

SyncCommandError classify_sync_error(std::string_view message) {
  if (auto code = relay::find_relay_health_code(message)) {
    return make(message, "SYNC_" + std::string(*code), "relay_health");
  }
  if (relay::is_untrusted_relay_error(message)) {
    return make(message, "SYNC_RELAY_UNTRUSTED_NODE", "relay_trust");
  }
  const std::string lowered = ascii_lower(message);
  // The two phrases may stand in any order. The id needs a blank after "snapshot signer", so
  // "snapshot signer: x" still asks for a join but carries no id.
  if (lowered.find("snapshot signer") != std::string::npos &&
      lowered.find("is not trusted locally") != std::string::npos) {
    SyncCommandError error = make(message, "SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER", "sync_admission");
    error.join_required = true;
    error.signer_id = signer_from(message, lowered);
    return error;
  }
  return generic_sync_error(message);
}

nlohmann::json serialize_sync_command_error(const SyncCommandError& error) {
  nlohmann::json object = nlohmann::json::object();
  object["message"] = error.message;
  object["error_code"] = error.error_code;
  object["error_category"] = error.error_category;
  object["join_required"] = error.join_required;
  if (error.signer_id) object["signer_id"] = *error.signer_id;
  return object;
}

}  // namespace kitewharf::app
