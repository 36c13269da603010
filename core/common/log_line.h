#pragma once
// Diagnostic lines with outside text in them. Every diagnostic is one line on the error
// stream, and a line must say only what this program says: text that came from outside (a
// relay's reply body, a peer's error text, a file name in a shared folder) could otherwise
// end the line early and forge the next one, or drive the terminal with escape sequences.
//
// `escape_log_text` keeps printable UTF-8 as it is and writes everything else visibly:
//   line feed, carriage return, tab      \n  \r  \t
//   the backslash itself                 \\   (so an escape in the output is always ours)
//   other C0 controls and DEL            \xHH (two upper-case hex digits)
//   C1 controls U+0080..U+009F,          \u{HHHH}
//   the line and paragraph separators U+2028, U+2029
//   bytes that are not well-formed UTF-8 \xHH each
// The result holds no byte below 0x20, no DEL and no C1 control: one line, whatever came in.
//
// Pure; thread-safe. Secrets: never pass any; the text is written to a log as it is.

#include <ostream>
#include <string>
#include <string_view>

namespace kitewharf {

[[nodiscard]] std::string escape_log_text(std::string_view text);

// Writes `line` escaped as above, then a line end, and flushes: the one way diagnostic lines
// that may carry outside text are written.
void write_log_line(std::ostream& out, std::string_view line);

}  // namespace kitewharf
