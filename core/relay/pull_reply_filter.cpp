#include "core/relay/pull_reply_filter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/records/json_record_reader.h"

namespace kitewharf::relay {
namespace {

constexpr std::size_t kMaxKeyBytes = 128;  // "approvals" fully escaped is 54
// The reply reader opens at most kJsonPayloadMaxDepth levels; the reply and its list take two.
constexpr std::size_t kMaxElementDepth = records::kJsonPayloadMaxDepth - 2;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// What an element holds at its first level, read by one strict pass over its text (the JSON
// grammar of RFC 8259, without a check of UTF-8, which the reply reader makes): the time and
// id members (`time_key` and `id_key` of the object form, the second and first values of the
// array form), and the first byte of the bytes its `payload` member gives. Nothing is built
// but the id's text, and a string costs one look at each of its bytes, so that a large
// element is cheap to judge. An object giving a member twice counts by its last one. The pass
// stops at the first level past `kMaxElementDepth`.
class FirstLevelScan {
 public:
  FirstLevelScan(std::string_view text, std::string_view time_key, std::string_view id_key)
      : text_(text), time_key_(time_key), id_key_(id_key) {}

  ElementFacts run() {
    ElementFacts facts;
    skip_space();
    bool read = value(0);
    skip_space();
    read = read && at_ == text_.size();
    facts.too_deep = too_deep_;
    if (read) {
      facts.time = time_;
      facts.id = std::move(id_);
      facts.payload_first = payload_first_;
    }
    return facts;
  }

 private:
  enum class Role : std::uint8_t { None, Time, Id, Payload };

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }
  [[nodiscard]] bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }

  // A string at `at_`: its text without the quotes, escapes left as they are.
  bool string(std::string_view& raw, bool& escaped) {
    if (!next_is('"')) return false;
    const std::size_t from = ++at_;
    escaped = false;
    const auto* const base = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    while (at_ < size) {
      // Raw pointers over the plain run: a string may be most of a large element.
      const unsigned char* p = base + at_;
      const unsigned char* const end = base + size;
      while (p != end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
      at_ = static_cast<std::size_t>(p - base);
      if (at_ >= size) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        raw = text_.substr(from, at_ - from);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++at_;
        continue;
      }
      escaped = true;
      if (++at_ >= text_.size()) return false;
      const char e = text_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++at_) {
          if (at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  static std::string unescaped(std::string_view raw, bool escaped) {
    if (!escaped) return std::string(raw);
    const nlohmann::json text = nlohmann::json::parse("\"" + std::string(raw) + "\"", nullptr, false);
    return text.is_string() ? text.get<std::string>() : std::string();
  }

  // A number at `at_`: its value when it is an unsigned integer in range, else none.
  bool number(std::optional<std::uint64_t>& unsigned_value) {
    const std::size_t from = at_;
    const auto digits = [this] {
      const std::size_t start = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - start;
    };
    bool integer = true;
    if (next_is('-')) {
      ++at_;
      integer = false;
    }
    const std::size_t int_start = at_;
    const std::size_t int_digits = digits();
    if (int_digits == 0 || (int_digits > 1 && text_[int_start] == '0')) return false;
    if (next_is('.')) {
      ++at_;
      integer = false;
      if (digits() == 0) return false;
    }
    if (next_is('e') || next_is('E')) {
      ++at_;
      integer = false;
      if (next_is('+') || next_is('-')) ++at_;
      if (digits() == 0) return false;
    }
    unsigned_value.reset();
    if (integer) {
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(text_.data() + from, text_.data() + at_, v);
      if (ec == std::errc() && end == text_.data() + at_) unsigned_value = v;
    }
    return true;
  }

  // A run of digits at `at_` that is a whole JSON integer without sign (no leading zero, and
  // neither a fraction nor an exponent follows): taken, and true; else nothing is taken.
  bool plain_integer() {
    const auto* const base = reinterpret_cast<const unsigned char*>(text_.data());
    const unsigned char* const end = base + text_.size();
    const unsigned char* const from = base + at_;
    const unsigned char* p = from;
    while (p != end && *p >= '0' && *p <= '9') ++p;
    if (p == from || (*from == '0' && p - from > 1)) return false;
    if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    at_ = static_cast<std::size_t>(p - base);
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // One value at nesting `depth` (0: the element itself), playing `role` in the element.
  bool value(std::size_t depth, Role role = Role::None) {
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (role == Role::Time) time_ = 0;
    if (c == '{' || c == '[') {
      if (depth + 1 > kMaxElementDepth) {
        too_deep_ = true;
        return false;
      }
      if (role == Role::Payload) payload_first_ = first_of_list();
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') {
      std::string_view raw;
      bool escaped = false;
      if (!string(raw, escaped)) return false;
      if (role == Role::Id) id_ = unescaped(raw, escaped);
      if (role == Role::Payload) {
        payload_first_.reset();
        if (!raw.empty() && raw.front() != '\\') payload_first_ = static_cast<unsigned char>(raw.front());
      }
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::optional<std::uint64_t> number_value;
      if (!number(number_value)) return false;
      if (role == Role::Time) time_ = number_value.value_or(0);
      return true;
    }
    return literal("true") || literal("false") || literal("null");
  }

  // The first number of the list at `at_` when it is an integer 0..255, else none.
  [[nodiscard]] std::optional<int> first_of_list() const {
    std::size_t i = at_ + 1;
    while (i < text_.size() && is_space(text_[i])) ++i;
    int v = 0;
    const auto [end, ec] = std::from_chars(text_.data() + i, text_.data() + text_.size(), v);
    if (ec != std::errc() || end == text_.data() + i || v < 0 || v > 255) return std::nullopt;
    return v;
  }

  Role role_of_key(std::string_view key) const {
    if (!time_key_.empty() && key == time_key_) return Role::Time;
    if (!id_key_.empty() && key == id_key_) return Role::Id;
    if (key == "payload") return Role::Payload;
    return Role::None;
  }

  bool object(std::size_t depth) {
    ++at_;
    skip_space();
    if (next_is('}')) {
      ++at_;
      return true;
    }
    while (true) {
      std::string_view raw;
      bool escaped = false;
      if (!string(raw, escaped)) return false;
      skip_space();
      if (!next_is(':')) return false;
      ++at_;
      skip_space();
      const Role role =
          depth == 1 ? role_of_key(escaped ? unescaped(raw, true) : std::string(raw)) : Role::None;
      if (!value(depth, role)) return false;
      skip_space();
      if (next_is(',')) {
        ++at_;
        skip_space();
        continue;
      }
      if (!next_is('}')) return false;
      ++at_;
      return true;
    }
  }

  bool array(std::size_t depth) {
    ++at_;
    skip_space();
    if (next_is(']')) {
      ++at_;
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      if (depth > 1 && plain_integer()) {
        // A byte list's numbers: most of an honest element, read without a call per byte.
      } else {
        Role role = Role::None;
        if (depth == 1)
          role = index == 0                         ? (id_key_.empty() ? Role::None : Role::Id)
                 : index == 1 && !time_key_.empty() ? Role::Time
                 : index == 2                       ? Role::Payload
                                                    : Role::None;
        if (!value(depth, role)) return false;
      }
      skip_space();
      if (next_is(',')) {
        ++at_;
        skip_space();
        continue;
      }
      if (!next_is(']')) return false;
      ++at_;
      return true;
    }
  }

  std::string_view text_;
  std::string_view time_key_;
  std::string_view id_key_;
  std::size_t at_ = 0;
  bool too_deep_ = false;
  std::uint64_t time_ = 0;
  std::optional<std::string> id_;
  std::optional<int> payload_first_;
};

}  // namespace

ElementFacts element_facts(std::string_view element, std::string_view time_key, std::string_view id_key) {
  return FirstLevelScan(element, time_key, id_key).run();
}

namespace {

ElementFacts facts_of(std::string_view element, const PullListCut& list) {
  return element_facts(element, list.time_member, list.id_member);
}

}  // namespace

PullReplyFilter::PullReplyFilter(const PullReplyLimits& limits, ApprovalShare share_of)
    : PullReplyFilter(limits.max_output, limits.max_input, [&] {
        PullListCut approvals{"approvals",          kPullApprovalsIndex,
                              limits.max_approvals, limits.max_approval_bytes,
                              "updated_at",         limits.max_updated_at};
        if (share_of) {
          approvals.share_of = [share_of = std::move(share_of)](std::string_view element) {
            return std::optional<std::string>(share_of(element));
          };
        }
        return std::vector<PullListCut>{std::move(approvals)};
      }()) {}

PullReplyFilter::PullReplyFilter(std::size_t max_output, std::size_t max_input,
                                 std::vector<PullListCut> lists)
    : max_output_(max_output),
      max_input_(max_input),
      lists_(std::move(lists)),
      dropped_(lists_.size(), 0),
      held_(lists_.size(), 0) {}

std::size_t PullReplyFilter::dropped_of(std::string_view member) const {
  for (std::size_t i = 0; i < lists_.size(); ++i) {
    if (lists_[i].member == member) return dropped_[i];
  }
  return 0;
}

std::size_t PullReplyFilter::held_of(std::string_view member) const {
  for (std::size_t i = 0; i < lists_.size(); ++i) {
    if (lists_[i].member == member) return held_[i];
  }
  return 0;
}

const PullListCut* PullReplyFilter::list_here() const {
  for (const PullListCut& list : lists_) {
    if (top_ == '[' ? index_ == list.index : top_ == '{' && current_key_ == list.member) return &list;
  }
  return nullptr;
}

bool PullReplyFilter::feed(std::string_view chunk) {
  if (failed_) return false;
  if (chunk.size() > max_input_ - input_) {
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
        const std::size_t room = list_->max_bytes + 1 - std::min(element_.size(), list_->max_bytes + 1);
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
  if (out_.size() + spliced_bytes_ > max_output_) failed_ = true;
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
  // Raw pointers: this loop sees every byte of a reply, and is the filter's cost.
  const std::uint8_t* const table = kClass.data();
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = begin + bytes.size();
  const auto* at = begin;
  while (at != end) {
    const std::uint8_t type = table[*at];
    if (type != 0 && type <= stop_at) break;
    ++at;
  }
  return static_cast<std::size_t>(at - begin);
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
        if (c == '[' && (list_ = list_here()) != nullptr) {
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
    if (element_.size() < list_->max_bytes + 1) {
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
  const bool over = element_over_ || text.size() > list_->max_bytes;
  element_.clear();
  element_over_ = false;
  if (over) {
    ++dropped_[static_cast<std::size_t>(list_ - lists_.data())];
    return;
  }
  offer(std::move(text));
}

bool PullReplyFilter::full(std::size_t size) const {
  return counted_ >= list_->max_items || size > list_->max_bytes - kept_bytes_;
}

void PullReplyFilter::count_in(const Kept& item) {
  if (!item.share) return;
  ++counted_;
  kept_bytes_ += item.text.size();
  ShareUse& use = shares_[*item.share];
  ++use.count;
  use.bytes += item.text.size();
}

void PullReplyFilter::count_out(const Kept& item) {
  if (!item.share) return;
  --counted_;
  kept_bytes_ -= item.text.size();
  ShareUse& use = shares_[*item.share];
  --use.count;
  use.bytes -= item.text.size();
  if (use.count == 0) shares_.erase(*item.share);
}

std::vector<PullReplyFilter::Kept>::iterator PullReplyFilter::room_for(const std::string& share,
                                                                       std::uint64_t updated,
                                                                       std::size_t size) {
  if (shares_.empty()) return kept_.end();
  // What is short: room for one more element, or else bytes. A share is measured by the same.
  const bool by_count = counted_ >= list_->max_items;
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
  const std::size_t at = static_cast<std::size_t>(list_ - lists_.data());
  const ElementFacts facts = facts_of(text, *list_);
  if (facts.too_deep) {
    // The reply reader could not read it, and would refuse the whole reply for it.
    ++dropped_[at];
    return;
  }
  if (list_->held && facts.id && list_->held(*facts.id)) {
    ++held_[at];
    return;
  }
  const std::uint64_t updated = std::min(facts.time, list_->max_time);
  const auto share_of = [this](std::string_view element) -> std::optional<std::string> {
    return list_->share_of ? list_->share_of(element) : std::optional<std::string>(std::string());
  };
  // Shares are told only once the list is full: until then every element is kept anyway.
  if (!shares_known_ && full(text.size())) {
    shares_.clear();
    counted_ = 0;
    kept_bytes_ = 0;
    for (Kept& item : kept_) {
      item.share = share_of(item.text);
      count_in(item);
    }
    shares_known_ = true;
  }
  Kept item{updated, order_++, shares_known_ ? share_of(text) : std::optional<std::string>(std::string()),
            std::move(text)};
  if (item.share) {
    while (full(item.text.size())) {
      const auto victim = room_for(*item.share, updated, item.text.size());
      if (victim == kept_.end()) break;
      count_out(*victim);
      kept_.erase(victim);
      ++dropped_[at];
    }
    if (full(item.text.size())) {
      ++dropped_[at];
      return;
    }
  }
  count_in(item);
  kept_.push_back(std::move(item));
}

void PullReplyFilter::close_list() {
  std::sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.order < b.order; });
  std::string joined;
  for (const Kept& item : kept_) {
    if (!joined.empty()) joined.push_back(',');
    joined += item.text;
  }
  // An empty list needs no splice: the text around it is whole as it stands.
  if (!joined.empty()) {
    spliced_bytes_ += joined.size();
    splices_.push_back({placeholder_, std::move(joined)});
  }
  kept_.clear();
  shares_.clear();
  shares_known_ = false;
  counted_ = 0;
  kept_bytes_ = 0;
  in_list_ = false;
  list_ = nullptr;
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
