#pragma once
// The approval list of a pull reply, cut to what one run can hold, while the reply arrives.
//
// The relay keeps every approval record it was ever given and returns all of them with every
// pull, and the approval folders have writers outside this program: a reply can carry more
// approval envelopes than fit in the reply cap, and no pull query asks for fewer. So the
// pull reads its reply through this filter instead of refusing it whole. The filter passes
// every byte on unchanged except the elements of the reply's approval list (the member
// "approvals" of the reply object, its name compared after JSON unescaping, or the sixth
// value of a reply written as an array, when that value is a list). Of those it keeps at most
// `max_approvals` elements of at most `max_approval_bytes` in all, the newest by their
// `updated_at` (an element whose `updated_at` cannot be read counts as 0; on equal times the
// earlier one stays), in reply order; the others are dropped and counted. The text that comes
// out is then read by the strict reply reader as before, so every rule of the reply form
// still holds for what is kept. Selection looks at the relay's unchecked metadata only: a
// relay that lies can do no more than drop records, which it can do anyway.
//
// Bounds: the text that comes out is at most `max_output` bytes and the reply as sent at most
// `max_input` bytes; past either `feed` answers false and the reply must be refused. Memory:
// the output, the kept approvals and one element in the making (at most
// `max_approval_bytes` + 1 bytes of it are kept).
//
// Not thread-safe (one reply, one thread). No secrets pass through it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::relay {

struct PullReplyLimits {
  std::size_t max_output = 0;
  std::size_t max_input = 0;
  std::size_t max_approvals = 0;
  std::size_t max_approval_bytes = 0;
};

class PullReplyFilter {
 public:
  explicit PullReplyFilter(const PullReplyLimits& limits);

  // Takes the next bytes of the reply. False once a bound is passed (nothing more is taken).
  [[nodiscard]] bool feed(std::string_view chunk);
  // The filtered reply; call once, after the last `feed`.
  [[nodiscard]] std::string finish();
  [[nodiscard]] std::size_t dropped_approvals() const { return dropped_; }

 private:
  enum class Slot : std::uint8_t { Key, AfterKey, Value, AfterValue };
  struct Kept {
    std::uint64_t updated_at;
    std::size_t order;
    std::string text;
  };
  struct Splice {
    std::size_t offset;
    std::string text;
  };

  // How many of `bytes`, from the first, leave the scanner's state as it is.
  [[nodiscard]] std::size_t inert_run(std::string_view bytes) const;
  // Inside a string: follows escapes; true when `c` ends the string.
  [[nodiscard]] bool string_ends(char c);
  void take(char c);
  void take_approval_byte(char c);
  void end_element();
  void offer(std::string text);
  void close_list();
  [[nodiscard]] bool member_is_approvals() const;

  PullReplyLimits limits_;
  std::size_t input_ = 0;
  bool failed_ = false;
  std::string out_;
  std::size_t spliced_bytes_ = 0;
  std::vector<Splice> splices_;

  // Scanner state.
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  char top_ = 0;  // '{' or '[' once the reply's first bracket was seen
  Slot slot_ = Slot::Value;
  std::size_t index_ = 0;  // value index in an array-form reply
  bool collecting_key_ = false;
  std::string key_;
  std::string current_key_;

  // The approval list being read.
  bool in_list_ = false;
  std::size_t placeholder_ = 0;
  std::string element_;
  bool element_over_ = false;
  bool saw_separator_ = false;
  std::vector<Kept> kept_;
  std::size_t kept_bytes_ = 0;
  std::size_t order_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace kitewharf::relay
