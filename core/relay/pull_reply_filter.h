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
// `max_approvals` elements of at most `max_approval_bytes` in all, in reply order; the others
// are dropped and counted.
//
// Which ones: the relay's `updated_at` is not signed, and whoever holds the relay token (a
// revoked device too) can store approval records under any `updated_at` it likes. So the
// elements are first divided into shares by `share_of` (the relay client gives the signer of
// an element whose signature verifies under a known device key, and one common share to all
// the others), and room goes to the shares in turn: while the list is full, a new element
// takes the place of an element of the share that holds the most, as long as its own share
// holds fewer; within its own share (the largest) it takes the place of the oldest when it
// is newer. When bytes are short instead, shares are measured by their bytes the same way,
// and an element takes from another share only while its own share, with it, holds no more
// bytes than that one. So a share gets all it offers, or about as much as any share that
// offers more: a flood stays inside its share and the records of each device keep theirs.
// Shares are told only once the list is full (until then nothing is dropped), so a reply
// that fits costs no verification here. An element's time is its `updated_at` taken at most
// `max_updated_at` (one whose `updated_at` cannot be read counts as 0; on equal times the
// earlier one stays). The text that comes out is then read by the strict reply reader as
// before, so every rule of the reply form still holds for what is kept.
//
// Bounds: the text that comes out is at most `max_output` bytes and the reply as sent at most
// `max_input` bytes; past either `feed` answers false and the reply must be refused. Memory:
// the output, the kept approvals and one element in the making (at most
// `max_approval_bytes` + 1 bytes of it are kept), and one share name per kept element.
//
// Not thread-safe (one reply, one thread). No secrets pass through it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::relay {

struct PullReplyLimits {
  std::size_t max_output = 0;
  std::size_t max_input = 0;
  std::size_t max_approvals = 0;
  std::size_t max_approval_bytes = 0;
  std::uint64_t max_updated_at = std::numeric_limits<std::uint64_t>::max();
};

// The share an approval element belongs to (its whole JSON text is given); one name per share.
using ApprovalShare = std::function<std::string(std::string_view element)>;

class PullReplyFilter {
 public:
  // Without `share_of` every element is of one share.
  explicit PullReplyFilter(const PullReplyLimits& limits, ApprovalShare share_of = {});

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
    std::string share;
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
  // The kept element that makes room for one of `share` at `updated`, or none.
  [[nodiscard]] std::vector<Kept>::iterator room_for(const std::string& share, std::uint64_t updated,
                                                     std::size_t size);
  void close_list();
  [[nodiscard]] bool member_is_approvals() const;

  PullReplyLimits limits_;
  ApprovalShare share_of_;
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
  struct ShareUse {
    std::size_t count = 0;
    std::size_t bytes = 0;
  };
  std::map<std::string, ShareUse> shares_;  // what each share holds of `kept_`
  bool shares_known_ = false;               // the shares of `kept_` were told (the list filled)
  std::size_t kept_bytes_ = 0;
  std::size_t order_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace kitewharf::relay
