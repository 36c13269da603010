#include "core/relay/pull_reply_filter.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/records/json_record_reader.h"

namespace kitewharf::relay {
namespace {

constexpr std::string_view kApprovalsMember = "approvals";
constexpr std::size_t kApprovalsIndex = 5;  // in the array form: vv, ops, checkpoints, has_more, snapshots
constexpr std::size_t kMaxKeyBytes = 128;   // "approvals" fully escaped is 54
// The reply reader opens at most kJsonPayloadMaxDepth levels; the reply and its list take two.
constexpr std::size_t kMaxElementDepth = records::kJsonPayloadMaxDepth - 2;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Reads an element's `updated_at` (the member of the object form, the second value of the
// array form) as the parser's events go by, without building the element: memory stays one
// token and a stack of one bit per open level, and the parse stops at the first level past
// `kMaxElementDepth`. An object giving the member twice counts by its last one.
class UpdatedAtScan {
 public:
  using json = nlohmann::json;
  enum class State : std::uint8_t { Reading, TooDeep };

  [[nodiscard]] std::uint64_t updated_at() const { return updated_at_; }
  [[nodiscard]] bool too_deep() const { return state_ == State::TooDeep; }

  bool null() { return value(0); }
  bool boolean(bool) { return value(0); }
  bool number_integer(json::number_integer_t) { return value(0); }
  bool number_unsigned(json::number_unsigned_t number) { return value(number); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(0); }
  bool string(json::string_t&) { return value(0); }
  bool binary(json::binary_t&) { return value(0); }
  bool start_object(std::size_t) { return open('{'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth_ == 1) key_is_updated_at_ = name == "updated_at";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value that begins at the element's first level (a scalar, or a container opening).
  void member(std::uint64_t number) {
    if (depth_ != 1) return;
    if (top_ == '{' && key_is_updated_at_) updated_at_ = number;
    if (top_ == '[' && index_++ == 1) updated_at_ = number;
  }
  bool value(std::uint64_t number) {
    member(number);
    return true;
  }
  bool open(char bracket) {
    member(0);
    if (depth_ == 0) top_ = bracket;
    if (++depth_ > kMaxElementDepth) {
      state_ = State::TooDeep;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  State state_ = State::Reading;
  std::size_t depth_ = 0;
  char top_ = 0;
  bool key_is_updated_at_ = false;
  std::size_t index_ = 0;
  std::uint64_t updated_at_ = 0;
};

struct ElementTime {
  std::uint64_t updated_at = 0;  // 0 when it cannot be read
  bool too_deep = false;
};

ElementTime updated_at_of(std::string_view element) {
  UpdatedAtScan scan;
  const bool read = nlohmann::json::sax_parse(element, &scan, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
  return {read ? scan.updated_at() : 0, scan.too_deep()};
}

}  // namespace

PullReplyFilter::PullReplyFilter(const PullReplyLimits& limits, ApprovalShare share_of)
    : limits_(limits), share_of_(std::move(share_of)) {}

bool PullReplyFilter::member_is_approvals() const {
  if (top_ == '[') return index_ == kApprovalsIndex;
  return top_ == '{' && current_key_ == kApprovalsMember;
}

bool PullReplyFilter::feed(std::string_view chunk) {
  if (failed_) return false;
  if (chunk.size() > limits_.max_input - input_) {
    failed_ = true;
    return false;
  }
  input_ += chunk.size();
  std::size_t at = 0;
  while (at < chunk.size()) {
    // Runs of bytes that change nothing but the text (most of a reply: the bytes of payload
    // lists and strings) are passed on in one piece; the others one by one.
    const std::size_t run = inert_run(chunk.substr(at));
    if (run > 0) {
      if (in_list_) {
        const std::size_t room =
            limits_.max_approval_bytes + 1 - std::min(element_.size(), limits_.max_approval_bytes + 1);
        element_.append(chunk.data() + at, std::min(run, room));
        if (run > room) element_over_ = true;
      } else {
        out_.append(chunk.data() + at, run);
      }
      at += run;
      continue;
    }
    if (in_list_) {
      take_approval_byte(chunk[at]);
    } else {
      take(chunk[at]);
    }
    ++at;
  }
  if (out_.size() + spliced_bytes_ > limits_.max_output) failed_ = true;
  return !failed_;
}

std::size_t PullReplyFilter::inert_run(std::string_view bytes) const {
  // 1: a quotation mark or a backslash; 2: a bracket; 3: a comma.
  static constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> table{};
    table['"'] = table['\\'] = 1;
    table['['] = table[']'] = table['{'] = table['}'] = 2;
    table[','] = 3;
    return table;
  }();
  std::uint8_t stop_at = 0;  // the classes from 1 up to this one end a run
  if (in_string_) {
    if (escape_ || collecting_key_) return 0;
    stop_at = 1;
  } else if (depth_ >= 3 || (depth_ == 2 && !in_list_)) {
    stop_at = 2;
  } else if (depth_ == 2) {
    stop_at = 3;  // between the elements of the approval list
  } else {
    std::size_t n = 0;  // around the reply's members only white space is inert
    while (n < bytes.size() && is_space(bytes[n])) ++n;
    return n;
  }
  std::size_t n = 0;
  while (n < bytes.size()) {
    const std::uint8_t type = kClass[static_cast<unsigned char>(bytes[n])];
    if (type != 0 && type <= stop_at) break;
    ++n;
  }
  return n;
}

bool PullReplyFilter::string_ends(char c) {
  if (escape_) {
    escape_ = false;
    return false;
  }
  if (c == '\\') {
    escape_ = true;
    return false;
  }
  return c == '"';
}

void PullReplyFilter::take(char c) {
  out_.push_back(c);
  if (in_string_) {
    if (string_ends(c)) {
      in_string_ = false;
      if (collecting_key_) {
        collecting_key_ = false;
        current_key_ = key_;
        if (key_.find('\\') != std::string::npos) {
          const nlohmann::json name = nlohmann::json::parse("\"" + key_ + "\"", nullptr, false);
          current_key_ = name.is_string() ? name.get<std::string>() : std::string();
        }
        slot_ = Slot::AfterKey;
      }
      return;
    }
    if (collecting_key_ && key_.size() <= kMaxKeyBytes) key_.push_back(c);
    return;
  }
  if (is_space(c)) return;
  if (depth_ == 1) {
    switch (slot_) {
      case Slot::Key:
        if (c == '"' && top_ == '{') {
          collecting_key_ = true;
          key_.clear();
          in_string_ = true;
          return;
        }
        break;
      case Slot::AfterKey:
        if (c == ':') {
          slot_ = Slot::Value;
          return;
        }
        break;
      case Slot::Value:
        slot_ = Slot::AfterValue;
        if (c == '[' && member_is_approvals()) {
          depth_ = 2;
          in_list_ = true;
          placeholder_ = out_.size();
          element_.clear();
          element_over_ = false;
          saw_separator_ = false;
          return;
        }
        break;
      case Slot::AfterValue:
        break;
    }
    if (c == ',') {
      if (top_ == '{') {
        slot_ = Slot::Key;
      } else {
        slot_ = Slot::Value;
        ++index_;
      }
      return;
    }
  }
  if (c == '"') {
    in_string_ = true;
  } else if (c == '{' || c == '[') {
    if (depth_ == 0 && top_ == 0) {
      top_ = c;
      slot_ = c == '{' ? Slot::Key : Slot::Value;
    }
    ++depth_;
  } else if (c == '}' || c == ']') {
    --depth_;
  }
}

void PullReplyFilter::take_approval_byte(char c) {
  const auto append = [this](char ch) {
    if (element_.size() < limits_.max_approval_bytes + 1) {
      element_.push_back(ch);
    } else {
      element_over_ = true;
    }
  };
  if (in_string_) {
    append(c);
    if (string_ends(c)) in_string_ = false;
    return;
  }
  if (depth_ == 2 && c == ',') {
    saw_separator_ = true;
    end_element();
    return;
  }
  if (depth_ == 2 && c == ']') {
    if (saw_separator_ || !trimmed(element_).empty()) end_element();
    close_list();
    return;
  }
  append(c);
  if (c == '"') {
    in_string_ = true;
  } else if (c == '{' || c == '[') {
    ++depth_;
  } else if (c == '}' || c == ']') {
    // A bracket that does not match leaves the list too; the reply reader refuses the rest.
    if (--depth_ < 2) {
      end_element();
      close_list();
    }
  }
}

void PullReplyFilter::end_element() {
  std::string text(trimmed(element_));
  const bool over = element_over_ || text.size() > limits_.max_approval_bytes;
  element_.clear();
  element_over_ = false;
  if (over) {
    ++dropped_;
    return;
  }
  offer(std::move(text));
}

std::vector<PullReplyFilter::Kept>::iterator PullReplyFilter::room_for(const std::string& share,
                                                                       std::uint64_t updated,
                                                                       std::size_t size) {
  if (kept_.empty()) return kept_.end();
  // What is short: room for one more element, or else bytes. A share is measured by the same.
  const bool by_count = kept_.size() >= limits_.max_approvals;
  const auto measure = [by_count](const ShareUse& use) { return by_count ? use.count : use.bytes; };
  const std::size_t cost = by_count ? 1 : size;
  const auto found = shares_.find(share);
  const std::size_t own = found == shares_.end() ? 0 : measure(found->second);
  // The share that holds the most (the first in name order on a tie).
  const auto largest = std::max_element(shares_.begin(), shares_.end(), [&](const auto& a, const auto& b) {
    return measure(a.second) < measure(b.second);
  });
  // Another share gives way only while the new element leaves its own share no larger.
  const bool own_share = own + cost > measure(largest->second);
  const std::string& from = own_share ? share : largest->first;
  // Its oldest element, the later in reply order on equal times.
  auto oldest = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->share != from) continue;
    if (oldest == kept_.end() || it->updated_at < oldest->updated_at ||
        (it->updated_at == oldest->updated_at && it->order > oldest->order)) {
      oldest = it;
    }
  }
  if (own_share && oldest != kept_.end() && oldest->updated_at >= updated) return kept_.end();
  return oldest;
}

void PullReplyFilter::offer(std::string text) {
  const ElementTime time = updated_at_of(text);
  if (time.too_deep) {
    // The reply reader could not read it, and would refuse the whole reply for it.
    ++dropped_;
    return;
  }
  const std::uint64_t updated = std::min(time.updated_at, limits_.max_updated_at);
  const auto full = [&] {
    return kept_.size() >= limits_.max_approvals || text.size() > limits_.max_approval_bytes - kept_bytes_;
  };
  // Shares are told only once the list is full: until then every element is kept anyway.
  if (!shares_known_ && full()) {
    shares_.clear();
    for (Kept& item : kept_) {
      item.share = share_of_ ? share_of_(item.text) : std::string();
      ShareUse& use = shares_[item.share];
      ++use.count;
      use.bytes += item.text.size();
    }
    shares_known_ = true;
  }
  std::string share = shares_known_ && share_of_ ? share_of_(text) : std::string();
  while (full()) {
    const auto victim = room_for(share, updated, text.size());
    if (victim == kept_.end()) break;
    kept_bytes_ -= victim->text.size();
    ShareUse& use = shares_[victim->share];
    --use.count;
    use.bytes -= victim->text.size();
    if (use.count == 0) shares_.erase(victim->share);
    kept_.erase(victim);
    ++dropped_;
  }
  if (full()) {
    ++dropped_;
    return;
  }
  kept_bytes_ += text.size();
  ShareUse& use = shares_[share];
  ++use.count;
  use.bytes += text.size();
  kept_.push_back({updated, order_++, std::move(share), std::move(text)});
}

void PullReplyFilter::close_list() {
  std::sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.order < b.order; });
  std::string joined;
  for (const Kept& item : kept_) {
    if (!joined.empty()) joined.push_back(',');
    joined += item.text;
  }
  spliced_bytes_ += joined.size();
  splices_.push_back({placeholder_, std::move(joined)});
  kept_.clear();
  shares_.clear();
  shares_known_ = false;
  kept_bytes_ = 0;
  in_list_ = false;
  depth_ = 1;
  out_.push_back(']');
}

std::string PullReplyFilter::finish() {
  if (splices_.empty()) return std::move(out_);
  std::string whole;
  whole.reserve(out_.size() + spliced_bytes_);
  std::size_t from = 0;
  for (const Splice& splice : splices_) {
    whole.append(out_, from, splice.offset - from);
    whole += splice.text;
    from = splice.offset;
  }
  whole.append(out_, from, std::string::npos);
  return whole;
}

}  // namespace kitewharf::relay
