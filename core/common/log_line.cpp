/*
 * Turns outside text into one printable line. escape_log_text() walks the text one UTF-8 sequence
 * at a time: sequence_length() decodes and checks the next one, which is then copied or swapped
 * for an escape, while a malformed start costs one hex-escaped byte. write_log_line() adds the
 * only real line end and flushes.
 */
#include "core/common/log_line.h"

#include <cstdint>
#include <cstdio>

namespace kitewharf {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `rest` (RFC 3629), or 0.
std::size_t sequence_length(std::string_view rest, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(rest[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  // C0 and C1 are not accepted as leads because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (rest.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Rejects what the lead ranges let through: E0 80 80 decodes to 0, below 0x800, and ED A0 80 to
  // the surrogate 0xD800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

void append_hex_byte(std::string& out, std::uint8_t value) {
  // Four characters and the closing NUL.
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(value));
  out += text;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    const std::size_t length = sequence_length(text, code_point);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one: in C3 28, C3 becomes
      // an escape and 28 is still read as '('.
      append_hex_byte(out, static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (code_point) {
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        if (code_point < 0x20 || code_point == 0x7F) {
          append_hex_byte(out, static_cast<std::uint8_t>(code_point));
        } else if ((code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 ||
                   code_point == 0x2029) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(code_point));
          out += escaped;
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  return out;
}

void write_log_line(std::ostream& out, std::string_view line) {
  out << escape_log_text(line) << '\n' << std::flush;
}

}  // namespace kitewharf
