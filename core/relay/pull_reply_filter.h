#pragma once
// The lists of a pull reply that a token holder can fill without end, cut to what one run can
// hold, while the reply arrives.
//
// The relay keeps every approval and audit record it was ever given and returns all of them
// with every pull (the protocol has no cursor for them), and it returns every operation of a
// device the pull does not name in `since`: whoever holds the relay token can fill any of
// these lists past the reply cap, and an honest vault's audit list grows past it too. So the
// pull reads its reply through this filter instead of refusing it whole. The filter passes
// every byte on unchanged except the elements of the lists it cuts (`PullListCut`: a member
// of the reply object, its name compared after JSON unescaping, or a value of a reply written
// as an array, when that value is a list). Of each such list it keeps at most `max_items`
// counted elements of at most `max_bytes` in all, in reply order; the others are dropped and
// counted.
//
// Which ones: the relay's metadata (`updated_at`, `timestamp`, `device_id`) is not signed.
// So the elements are first divided into shares by `share_of` (the relay client gives the
// signer of an element whose signature verifies under a known device key, and one common
// share to all the others; for operations, none at all - the element is not counted - when
// the device it is filed under is a device of the vault), and room goes to the shares in
// turn: while the list is full, a new element takes the place of an element of the share that
// holds the most, as long as its own share holds fewer; within its own share (the largest) it
// takes the place of the oldest when it is newer. When bytes are short instead, shares are
// measured by their bytes the same way, and an element takes from another share only while
// its own share, with it, holds no more bytes than that one. So a share gets all it offers,
// or about as much as any share that offers more: a flood stays inside its share and the
// records of each device keep theirs. Shares are told only once the list is full (until then
// nothing is dropped), so a reply that fits costs no verification here. An element's time is
// its first-level `time_member` (or the array form's second value) taken at most `max_time`
// (one whose time cannot be read counts as 0; on equal times the earlier one stays; a list
// without a time member keeps the earliest). An element whose first-level `id_member` (or
// the array form's first value) `held` names is dropped before it takes any room, and
// counted apart: the device holds it already. The text that comes out is then read by the
// strict reply reader as before, so every rule of the reply form still holds for what is
// kept.
//
// Bounds: the text that comes out is at most `max_output` bytes and the reply as sent at most
// `max_input` bytes; past either `feed` answers false and the reply must be refused. Memory:
// the output, the kept elements of one list and one element in the making (at most
// `max_bytes` + 1 bytes of it are kept), and one share name per kept element.
//
// Not thread-safe (one reply, one thread). No secrets pass through it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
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
// The share of an element of any cut list; none: the element is kept and not counted.
using ElementShare = std::function<std::optional<std::string>(std::string_view element)>;

// One list the filter cuts.
struct PullListCut {
  std::string_view member;       // the member of the reply object
  std::size_t index = 0;         // the value of an array-form reply
  std::size_t max_items = 0;     // counted elements kept
  std::size_t max_bytes = 0;     // bytes of counted elements kept
  std::string_view time_member;  // empty: the list has no time, the earliest stay
  std::uint64_t max_time = std::numeric_limits<std::uint64_t>::max();
  std::string_view id_member;  // what `held` is asked about; empty: nothing is held
  ElementShare share_of;       // without it every element is of one share
  std::function<bool(std::string_view id)> held;
};

// The reply lists, in the reply's declaration order of the array form.
inline constexpr std::size_t kPullOpsIndex = 1;
inline constexpr std::size_t kPullApprovalsIndex = 5;
inline constexpr std::size_t kPullAuditsIndex = 6;

// What an element of a cut list holds at its first level (see PullReplyFilter): its time (0
// when the member is absent, not an unsigned integer, or the element is not JSON), its id
// text, and the first byte of its `payload` (a string's first character unless it is an
// escape, or a list's first number), each none when absent or the element is not JSON;
// `too_deep` when it nests past what the reply reader opens. Pure.
struct ElementFacts {
  std::uint64_t time = 0;
  std::optional<std::string> id;
  std::optional<int> payload_first;
  bool too_deep = false;
};
[[nodiscard]] ElementFacts element_facts(std::string_view element, std::string_view time_key,
                                         std::string_view id_key = {});

class PullReplyFilter {
 public:
  // The approval list alone. Without `share_of` every element is of one share.
  explicit PullReplyFilter(const PullReplyLimits& limits, ApprovalShare share_of = {});
  // The given lists (at most one rule per member and per index).
  PullReplyFilter(std::size_t max_output, std::size_t max_input, std::vector<PullListCut> lists);

  // Takes the next bytes of the reply. False once a bound is passed (nothing more is taken).
  [[nodiscard]] bool feed(std::string_view chunk);
  // The filtered reply; call once, after the last `feed`.
  [[nodiscard]] std::string finish();
  [[nodiscard]] std::size_t dropped_approvals() const { return dropped_of("approvals"); }
  // Elements of the list of `member` dropped at its bounds (held ones are not counted here).
  [[nodiscard]] std::size_t dropped_of(std::string_view member) const;
  // Elements of the list of `member` dropped as held.
  [[nodiscard]] std::size_t held_of(std::string_view member) const;
  // The bytes of the reply as sent, so far.
  [[nodiscard]] std::size_t input_bytes() const { return input_; }

 private:
  enum class Slot : std::uint8_t { Key, AfterKey, Value, AfterValue };
  struct Kept {
    std::uint64_t updated_at;
    std::size_t order;
    std::optional<std::string> share;  // none: not counted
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
  // The cut list that the value now starting belongs to, or none.
  [[nodiscard]] const PullListCut* list_here() const;
  [[nodiscard]] bool full(std::size_t size) const;
  void count_in(const Kept& item);
  void count_out(const Kept& item);

  std::size_t max_output_ = 0;
  std::size_t max_input_ = 0;
  std::vector<PullListCut> lists_;
  std::vector<std::size_t> dropped_;   // per list
  std::vector<std::size_t> held_;      // per list
  const PullListCut* list_ = nullptr;  // the list being read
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
  std::size_t counted_ = 0;                 // kept elements that count against the bounds
  std::size_t kept_bytes_ = 0;              // and their bytes
  std::size_t order_ = 0;
};

}  // namespace kitewharf::relay
