/*
 * Boils approval records down to small marks, stores them as text under one vault_meta key, and
 * checks records against them in both directions of relay traffic. The two filters leave the
 * database alone: they work on a map the caller loaded beforehand, and measure a record with the
 * same relay_approval_mark that makes the marks to store. Remembering comes after the push or
 * merge has succeeded, because a mark stored for an unsent record would keep that record out of
 * the next push.
 */
#include "core/vault_sync/relay_approvals.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/vault/settings.h"

namespace kitewharf::vault_sync {

using vault::store_meta_text;
using vault::Vault;

namespace {

// The digits must run to the end of the text: from_chars stops at the first other character, so
// "12x" leaves end short and fails. A number past 64 bits fails through ec.
bool read_number(std::string_view text, std::uint64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// One "{id} {updated_at} {expires_at}" line, or nullopt.
std::optional<RelayApprovalMark> read_mark(std::string_view line) {
  const std::size_t first = line.find(' ');
  // A missing first space carries npos into second, so one check covers both. A surplus field
  // stays in the expiry text, where "9 1" fails as a number.
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  RelayApprovalMark mark;
  const auto id = Uuid::parse(line.substr(0, first));
  if (!id || !read_number(line.substr(first + 1, second - first - 1), mark.updated_at) ||
      !read_number(line.substr(second + 1), mark.expires_at)) {
    return std::nullopt;
  }
  mark.request_id = *id;
  return mark;
}

std::string write_marks(const RelayApprovalMarks& marks) {
  std::string text;
  for (const auto& [id, mark] : marks) {
    if (!text.empty()) text.push_back('\n');
    text += id.to_string() + " " + std::to_string(mark.updated_at) + " " + std::to_string(mark.expires_at);
  }
  return text;
}

}  // namespace

// An undecided request created at 1000 is marked 1000; decided at 1500, it is marked 1500, which
// is how both filters notice the decision.
RelayApprovalMark relay_approval_mark(const agent::ApprovalRecord& record) {
  const std::uint64_t updated =
      record.decision ? record.decision->decided_at_ms : record.request.created_at_ms;
  return {record.request.request_id, updated, record.request.expires_at_ms};
}

RelayApprovalMarks load_relay_approval_marks(Vault& vault) {
  RelayApprovalMarks marks;
  auto stmt = vault.db.prepare("SELECT CAST(value AS TEXT) FROM vault_meta WHERE key = ?1");
  if (!stmt || !stmt->bind_text(1, kMetaRelayApprovalsSeen)) return marks;
  auto row = stmt->step();
  if (!row || !*row) return marks;
  const std::string text = stmt->column_text(0);
  std::string_view rest = text;
  while (!rest.empty() && marks.size() < kMaxRelayApprovalMarks) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const auto mark = read_mark(rest.substr(0, end));
    // One bad line, even an empty one between two others, discards the marks read before it as
    // well.
    if (!mark) return {};
    marks.insert_or_assign(mark->request_id, *mark);
    // The last line written has no newline after it, so end equals the size there and end + 1
    // would step past the view, which remove_prefix does not allow.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return marks;
}

Status remember_relay_approvals(Vault& vault, std::span<const RelayApprovalMark> added) {
  if (added.empty()) return {};
  RelayApprovalMarks marks = load_relay_approval_marks(vault);
  const RelayApprovalMarks before = marks;
  for (const RelayApprovalMark& mark : added) marks.insert_or_assign(mark.request_id, mark);
  if (marks.size() > kMaxRelayApprovalMarks) {
    std::vector<const RelayApprovalMark*> by_expiry;
    by_expiry.reserve(marks.size());
    for (const auto& [id, mark] : marks) by_expiry.push_back(&mark);
    std::sort(by_expiry.begin(), by_expiry.end(), [](const auto* a, const auto* b) {
      return std::tie(a->expires_at, a->request_id) < std::tie(b->expires_at, b->request_id);
    });
    // Ids are collected before anything is erased, because erasing inside the loop would shrink
    // marks.size() and end it early: with 4100 marks four must go, but such a loop would stop
    // after two.
    std::vector<Uuid> dropped;
    for (std::size_t i = 0; i < marks.size() - kMaxRelayApprovalMarks; ++i) {
      dropped.push_back(by_expiry[i]->request_id);
    }
    for (const Uuid& id : dropped) marks.erase(id);
  }
  if (marks == before) return {};
  return store_meta_text(vault.db, kMetaRelayApprovalsSeen, write_marks(marks));
}

std::vector<agent::ApprovalRecord> select_relay_approval_push(std::vector<agent::ApprovalRecord> listed,
                                                              const RelayApprovalMarks& remembered,
                                                              bool relay_is_new, std::uint64_t now_ms) {
  std::vector<agent::ApprovalRecord> selected;
  for (agent::ApprovalRecord& record : listed) {
    if (agent::is_expired_for_sync(record, now_ms)) continue;
    const auto known = remembered.find(record.request.request_id);
    // The test is for a different time, not a later one, so a record whose time went backwards is
    // pushed too.
    if (!relay_is_new && known != remembered.end() &&
        known->second.updated_at == relay_approval_mark(record).updated_at) {
      continue;
    }
    selected.push_back(std::move(record));
  }
  // Oldest request first; records of the same time keep the order the listing gave.
  std::stable_sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) {
    return a.request.created_at_ms < b.request.created_at_ms;
  });
  return selected;
}

std::vector<agent::ApprovalRecord> filter_pulled_approvals(std::vector<agent::ApprovalRecord> pulled,
                                                           const RelayApprovalMarks& remembered,
                                                           const agent::ApprovalBus& bus,
                                                           std::uint64_t now_ms) {
  std::vector<agent::ApprovalRecord> kept;
  for (agent::ApprovalRecord& record : pulled) {
    if (agent::is_expired_for_sync(record, now_ms)) continue;
    const auto known = remembered.find(record.request.request_id);
    // With 1500 remembered, a pulled copy of 1500 or 1000 leads to a folder lookup; one of 1800 is
    // kept without it.
    if (known != remembered.end() && known->second.updated_at >= relay_approval_mark(record).updated_at) {
      const auto here = bus.load_approval_record(record.request.request_id);
      if (here && !*here) continue;  // deleted here after it came or went
    }
    kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace kitewharf::vault_sync
