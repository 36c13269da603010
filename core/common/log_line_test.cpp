/*
 * Checks the escaping against a table of exact outputs, then that a written line with a line feed
 * and a terminal sequence inside ends up with a single line end, the last character.
 */
#include "core/common/log_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kitewharf {
namespace {

TEST(LogLine, OutsideTextBecomesOneVisibleLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The NUL row passes its length, 8, because the literal would otherwise stop at the NUL. In the
  // last row FF is no lead byte, C3 lacks its continuation byte, ED A0 80 encodes a surrogate and
  // F0 9F 98 is cut short, so each of these bytes is escaped singly.
  const Case cases[] = {
      {"plain text and UTF-8 stay", "relay /ops http 503: Dienst überlastet ✓",
       "relay /ops http 503: Dienst überlastet ✓"},
      {"a forged line after a line end and an escape sequence",
       "busy\n\x1b[1A\x1b[2K[Kitewharf] relay sync succeeded in 3ms",
       "busy\\n\\x1B[1A\\x1B[2K[Kitewharf] relay sync succeeded in 3ms"},
      {"carriage return, tab, NUL, DEL", std::string("a\rb\tc\0d\x7f", 8), "a\\rb\\tc\\x00d\\x7F"},
      {"a backslash is doubled, so escapes are always ours", "C:\\n", "C:\\\\n"},
      {"C1 controls and line separators",
       "\xc2\x9b"
       "31m \xe2\x80\xa8 \xe2\x80\xa9 \xc2\x85",
       "\\u{009B}31m \\u{2028} \\u{2029} \\u{0085}"},
      {"bytes that are not UTF-8", "\xff\xc3(\xed\xa0\x80\xf0\x9f\x98",
       "\\xFF\\xC3(\\xED\\xA0\\x80\\xF0\\x9F\\x98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_log_text(c.in), c.want);
  }
}

TEST(LogLine, WritesExactlyOneLine) {
  std::ostringstream out;
  write_log_line(
      out, "[Kitewharf] relay sync failed in 4ms: pull ops: http 500: x\n\x1b]0;owned\x07y (SYNC_FAILED)");
  EXPECT_EQ(
      out.str(),
      "[Kitewharf] relay sync failed in 4ms: pull ops: http 500: x\\n\\x1B]0;owned\\x07y (SYNC_FAILED)\n");
}

}  // namespace
}  // namespace kitewharf
