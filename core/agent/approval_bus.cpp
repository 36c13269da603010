/*
 * Keeps approval records as one file per request in a local folder and, when one is configured, a
 * shared folder, and presents both as one merged view. Reads go through `read_or_skip` or
 * `read_folder`, which report unusable files, and then through `newer_approval_record`, which
 * picks between two copies. Deciding and merging resolve the shared folder once, take the folder
 * lock, read again under it and only then write. No records are cached between calls, so each
 * operation works from what the folders hold at that time.
 */
#include "core/agent/approval_bus.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <system_error>
#include <utility>

#include "core/common/log_line.h"
#include "core/common/text.h"
#include "core/common/utf8.h"
#include "core/records/header.h"

namespace kitewharf::agent {
namespace {

namespace fs = std::filesystem;

// The name is copied into a string because getenv needs a terminating zero, which a string_view
// does not promise. An unset variable gives nullopt, while one set to nothing gives an empty
// string.
std::optional<std::string> getenv_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The trimmed value when it is valid UTF-8 and not empty after trimming.
std::optional<std::string> usable(const std::optional<std::string>& value) {
  // Validity is checked before trimming, so the trimming only ever sees valid UTF-8. A value of "
  // /srv/bus " gives "/srv/bus"; one of spaces alone gives nullopt, the same as unset.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// One plain folder name, which cannot lead outside the folder it is joined to.
bool is_single_folder_name(std::string_view name) {
  // A zero byte is refused because system calls would end the path there and open a different
  // name. The caller passes names that are not empty, which this test does not check.
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

bool is_expired_for_sync(const ApprovalRecord& record, std::uint64_t now_ms) {
  // The exact expiry time already counts as expired, matching the strict comparison in
  // `pending_approval_requests`: with expiry at 1000, a request is pending at 999 and expired at
  // 1000.
  return !record.decided() && now_ms >= record.request.expires_at_ms;
}

ApprovalBusEnvironment process_approval_bus_environment() {
  return {getenv_text(kApprovalBusDirEnv), getenv_text(kApprovalBusNamespaceEnv)};
}

ApprovalBus::ApprovalBus(fs::path vault_dir, const Clock& clock, EnvironmentSource environment,
                         ApprovalBusOptions options)
    : vault_dir_(std::move(vault_dir)),
      clock_(&clock),
      environment_(std::move(environment)),
      options_(options) {}

fs::path ApprovalBus::local_approval_folder() const { return vault_dir_ / ".kitewharf" / "approvals"; }

std::optional<fs::path> ApprovalBus::shared_approval_folder() const {
  // An empty function is allowed as the source and acts as if both variables were unset, which
  // leaves the bus with the local folder alone.
  const ApprovalBusEnvironment env = environment_ ? environment_() : ApprovalBusEnvironment{};
  const auto root = usable(env.bus_dir);
  if (!root) return std::nullopt;
  std::optional<std::string> name = usable(env.bus_namespace);
  if (!name) {
    // The header is read only when the namespace gives no usable name, so a bus with a usable
    // namespace does not depend on it.
    const auto header = records::read_vault_header(vault_dir_ / records::kVaultHeaderFileName);
    if (!header) return std::nullopt;
    name = header->vault_id.to_string();
  }
  // A refused namespace such as "a/b" does not fall back to the vault id; the shared folder is
  // left out instead.
  if (!is_single_folder_name(*name)) return std::nullopt;
  return fs::path(*root) / *name;
}

fs::path ApprovalBus::local_approval_path(const Uuid& request_id) const {
  return local_approval_folder() / approval_file_name(request_id);
}

std::optional<fs::path> ApprovalBus::bus_approval_path(const Uuid& request_id) const {
  auto folder = shared_approval_folder();
  if (!folder) return std::nullopt;
  return *folder / approval_file_name(request_id);
}

std::uint64_t ApprovalBus::now_ms() const {
  // A negative clock value becomes 0. Cast directly, -1 would turn into the largest 64-bit value
  // and every undecided request would look expired.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(clock_->now_ms(), 0));
}

void ApprovalBus::report_skipped(const SkippedApprovalFile& file) const {
  std::ostream& out = options_.diagnostics != nullptr ? *options_.diagnostics : std::cerr;
  write_log_line(out, "[Kitewharf] approval file skipped: " + file.path.string() + ": " + file.reason);
}

std::optional<ApprovalRecord> ApprovalBus::read_or_skip(const fs::path& path) const {
  auto record = read_approval_file(path);
  if (record) return std::move(*record);
  // The error ends here as one diagnostics line, so callers see a file that could not be read as
  // having no record.
  report_skipped({path, format_vault_error(record.error())});
  return std::nullopt;
}

Result<ApprovalDirListing> ApprovalBus::read_folder(const fs::path& folder, ApprovalListing& counts,
                                                    bool report) const {
  KW_TRY_ASSIGN(ApprovalDirListing listing, read_approval_dir(folder, options_.limits));
  // Counts are added, not set, so one `ApprovalListing` can sum up both folders. This happens even
  // when `report` is false, so a silent caller passes counts it throws away.
  counts.skipped += listing.skipped_count;
  counts.unread += listing.unread;
  if (!report) return listing;
  std::ostream& out = options_.diagnostics != nullptr ? *options_.diagnostics : std::cerr;
  // The remainder is worked out from `skipped_count`, not from the length of the list. With 12
  // files skipped and at least 5 of them listed, 5 lines are written and then one saying 7 more.
  const std::size_t shown = std::min(listing.skipped.size(), kMaxSkippedLines);
  for (std::size_t i = 0; i < shown; ++i) report_skipped(listing.skipped[i]);
  if (listing.skipped_count > shown) {
    write_log_line(out, "[Kitewharf] approval files skipped: " +
                            std::to_string(listing.skipped_count - shown) + " more in " + folder.string());
  }
  for (const FloodedWriter& writer : listing.flooded) {
    write_log_line(out, "[Kitewharf] approval folder flooded by uid " + std::to_string(writer.owner) + ": " +
                            folder.string() + ": " + std::to_string(writer.unread) + " files left unread");
  }
  if (listing.unread_of_unfollowed_writers > 0) {
    write_log_line(out, "[Kitewharf] approval folder flooded by more writers than a listing follows: " +
                            folder.string() + ": " + std::to_string(listing.unread_of_unfollowed_writers) +
                            " files left unread");
  }
  return listing;
}

std::optional<ApprovalRecord> ApprovalBus::Copies::merged() const {
  if (!local) return shared;
  if (!shared) return local;
  // The argument order matters: the second copy is the preferred one, so the shared copy wins when
  // the stamps are equal.
  return newer_approval_record(*local, *shared);
}

// The shared folder is passed in and not looked up again, because the environment may change
// between two lookups and one operation must stay with one folder.
ApprovalBus::Copies ApprovalBus::copies(const Uuid& request_id, const std::optional<fs::path>& shared) const {
  Copies found;
  found.local = read_or_skip(local_approval_path(request_id));
  if (shared) found.shared = read_or_skip(*shared / approval_file_name(request_id));
  return found;
}

std::optional<ApprovalRecord> ApprovalBus::load(const Uuid& request_id,
                                                const std::optional<fs::path>& shared) const {
  return copies(request_id, shared).merged();
}

Status ApprovalBus::write(const ApprovalRecord& record, const std::optional<fs::path>& shared) const {
  // The local copy goes first because the repair carries decisions only from the local folder to
  // the shared one. If the second write fails, the next merge can still bring the shared copy up
  // to date.
  KW_TRY(write_approval_file(local_approval_path(record.request.request_id), record));
  if (shared) KW_TRY(write_approval_file(*shared / approval_file_name(record.request.request_id), record));
  return {};
}

Status ApprovalBus::write_where_different(const ApprovalRecord& winner, const Copies& found,
                                          const std::optional<fs::path>& shared) const {
  // An absent or skipped copy is nullopt, which differs from any record, so that folder gets the
  // winner too.
  if (found.local != winner)
    KW_TRY(write_approval_file(local_approval_path(winner.request.request_id), winner));
  if (shared && found.shared != winner) {
    KW_TRY(write_approval_file(*shared / approval_file_name(winner.request.request_id), winner));
  }
  return {};
}

Result<std::vector<ApprovalRecord>> ApprovalBus::shared_copies_to_repair(const fs::path& shared) const {
  ApprovalListing counts;
  // The folders were listed, and their bad files reported, by the listing that found what
  // to merge: these readings say nothing more.
  KW_TRY_ASSIGN(const ApprovalDirListing local_listing, read_folder(local_approval_folder(), counts, false));
  KW_TRY_ASSIGN(const ApprovalDirListing shared_listing, read_folder(shared, counts, false));
  const std::vector<ApprovalRecord>& local = local_listing.records;
  const std::vector<ApprovalRecord>& bus = shared_listing.records;
  // The map points into `shared_listing`, so that listing must stay alive and unchanged while the
  // map is used.
  std::map<Uuid, const ApprovalRecord*> shared_by_id;
  for (const ApprovalRecord& record : bus) shared_by_id.emplace(record.request.request_id, &record);
  std::vector<ApprovalRecord> stale;
  for (const ApprovalRecord& record : local) {
    // Only decisions are carried over; an undecided local copy never replaces a shared one.
    if (!record.decided()) continue;
    // The shared copy is passed as kept and the local one as preferred. A local decision beats an
    // undecided shared copy and is queued, but when the shared copy was decided at 900 and the
    // local one at 700, the shared copy stands and nothing is queued.
    const auto it = shared_by_id.find(record.request.request_id);
    // A request the shared folder never had stays out of it (it was never asked there).
    if (it != shared_by_id.end() && newer_approval_record(*it->second, record) != *it->second) {
      stale.push_back(record);
    }
  }
  return stale;
}

Result<ApprovalFolderLock> ApprovalBus::lock(const std::optional<fs::path>& shared) const {
  // The local folder is always locked (made first when missing), so that every decider and
  // merger of this vault folder meets the others there; the shared folder too when it exists,
  // for other vault folders on this machine that share it.
  std::error_code ec;
  fs::create_directories(local_approval_folder(), ec);
  if (ec) return fail(VaultError::io(ec));
  std::vector<fs::path> folders{local_approval_folder()};
  if (shared) folders.push_back(*shared);
  // The caller must keep the returned lock in a named variable until its last write, as deciding
  // and merging do with `held`.
  return ApprovalFolderLock::acquire(folders, options_.lock_wait);
}

Result<std::optional<ApprovalRecord>> ApprovalBus::load_approval_record(const Uuid& request_id) const {
  return load(request_id, shared_approval_folder());
}

Status ApprovalBus::write_approval_record(const ApprovalRecord& record) const {
  // Writes the record as given, without taking the lock or applying the merge rule. Deciding and
  // merging do both themselves and do not come through here.
  return write(record, shared_approval_folder());
}

Result<ApprovalListing> ApprovalBus::scan_approval_records() const {
  ApprovalListing listing;
  struct Entry {
    ApprovalRecord record;
    bool by_other_user;
  };
  // Keyed by request id, which leaves one entry per request and gives the listing its order.
  std::map<Uuid, Entry> table;
  KW_TRY_ASSIGN(ApprovalDirListing local, read_folder(local_approval_folder(), listing));
  for (std::size_t i = 0; i < local.records.size(); ++i) {
    // The id is copied out before the record is moved into the entry, since the key must not be
    // read from a moved-from record.
    const Uuid id = local.records[i].request.request_id;
    table.insert_or_assign(id, Entry{std::move(local.records[i]), local.by_other_user[i]});
  }
  if (const auto shared = shared_approval_folder()) {
    // A shared folder that cannot be listed ends the whole scan with an error, even though the
    // local records were already read.
    KW_TRY_ASSIGN(ApprovalDirListing bus, read_folder(*shared, listing));
    for (std::size_t i = 0; i < bus.records.size(); ++i) {
      ApprovalRecord& record = bus.records[i];
      const auto it = table.find(record.request.request_id);
      if (it == table.end()) {
        const Uuid id = record.request.request_id;
        table.emplace(id, Entry{std::move(record), bus.by_other_user[i]});
      } else if (&newer_approval_record(it->second.record, record) == &record) {
        // The winner is told by its address, since `newer_approval_record` returns one of its two
        // arguments. Record and flag are replaced together, so `by_other_user` always describes
        // the copy that was kept.
        it->second = Entry{std::move(record), bus.by_other_user[i]};
      }
    }
  }
  listing.records.reserve(table.size());
  for (auto& [id, entry] : table) {
    // Both vectors grow in the same step, which keeps their indexes matched for
    // `vouched_approval_records`.
    listing.records.push_back(std::move(entry.record));
    listing.by_other_user.push_back(entry.by_other_user);
  }
  return listing;
}

std::vector<ApprovalRecord> vouched_approval_records(ApprovalListing listing) {
  std::vector<ApprovalRecord> vouched;
  for (std::size_t i = 0; i < listing.records.size(); ++i) {
    if (!listing.by_other_user[i]) vouched.push_back(std::move(listing.records[i]));
  }
  return vouched;
}

Result<std::vector<ApprovalRecord>> ApprovalBus::list_approval_records() const {
  KW_TRY_ASSIGN(ApprovalListing listing, scan_approval_records());
  return std::move(listing.records);
}

Result<std::vector<ApprovalRequest>> ApprovalBus::pending_approval_requests() const {
  // Read once, before the listing, so that all records are judged against the same moment.
  const std::uint64_t now = now_ms();
  KW_TRY_ASSIGN(auto records, list_approval_records());
  std::vector<ApprovalRequest> pending;
  for (ApprovalRecord& record : records) {
    if (!record.decided() && record.request.expires_at_ms > now) pending.push_back(std::move(record.request));
  }
  // The sort is stable, so requests created in the same millisecond stay in request id order and
  // the list does not shuffle between calls.
  std::stable_sort(pending.begin(), pending.end(), [](const ApprovalRequest& a, const ApprovalRequest& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  return pending;
}

Result<DecisionOutcome> ApprovalBus::record_approval_decision(const Uuid& request_id, bool approved,
                                                              std::string approver,
                                                              std::string channel) const {
  const auto shared = shared_approval_folder();
  // The lock is taken before the record is loaded. Loading first would let two processes both see
  // the request undecided and both write a decision.
  KW_TRY_ASSIGN(const ApprovalFolderLock held, lock(shared));
  auto record = load(request_id, shared);
  if (!record)
    return fail(VaultError::invalid_header("approval request not found: " + request_id.to_string()));
  // Checked before the expiry, so a request that was decided in time and has since passed its
  // expiry gives AlreadyDecided, not an error.
  if (record->decided()) return DecisionOutcome::AlreadyDecided;
  // Read after the wait for the lock, so a request that expires during that wait is refused. The
  // same value stamps the decision, which keeps `decided_at_ms` below `expires_at_ms`.
  const std::uint64_t now = now_ms();
  if (now >= record->request.expires_at_ms) {
    return fail(VaultError::invalid_header("approval request expired: " + request_id.to_string()));
  }
  record->decision =
      ApprovalDecision{approved ? ApprovalDecisionKind::Approved : ApprovalDecisionKind::Denied,
                       std::move(approver), std::move(channel), now};
  // If only the shared write fails, the caller gets an error although the local decision stays;
  // trying again then gives AlreadyDecided.
  KW_TRY(write(*record, shared));
  return DecisionOutcome::Recorded;
}

Result<std::size_t> ApprovalBus::merge_remote_approval_records(
    std::span<const ApprovalRecord> records) const {
  const auto shared = shared_approval_folder();
  // Looked at without the lock first, so that a merge with nothing to do never waits on it.
  std::vector<ApprovalRecord> stale;
  if (shared) {
    KW_TRY_ASSIGN(stale, shared_copies_to_repair(*shared));
  }
  // A repair alone is reason enough to go on, so a call without incoming records can still write
  // to the shared folder.
  if (records.empty() && stale.empty()) return std::size_t{0};
  KW_TRY_ASSIGN(const ApprovalFolderLock held, lock(shared));
  if (shared) {
    // Again under the lock: a decider may have mended a copy meanwhile.
    KW_TRY_ASSIGN(stale, shared_copies_to_repair(*shared));
    for (const ApprovalRecord& record : stale) {
      KW_TRY(write_approval_file(*shared / approval_file_name(record.request.request_id), record));
    }
  }
  // Counts incoming records that were written, once each even when both folders change. Repaired
  // copies are not included.
  std::size_t written = 0;
  for (const ApprovalRecord& incoming : records) {
    // Read anew for each record, so when two incoming records share a request id, the second is
    // compared with what the first one wrote.
    const Copies found = copies(incoming.request.request_id, shared);
    const auto local = found.merged();
    // Refers to either `local` or `incoming` without copying; both outlive its use in this round
    // of the loop.
    const ApprovalRecord& winner = local ? newer_approval_record(*local, incoming) : incoming;
    // A record that changes nothing is not written again. An incoming decision that beats an
    // undecided copy is written and counted the first time; when the same record arrives once
    // more, it equals the merged view and is passed over.
    if (local && winner == *local) continue;
    KW_TRY(write_where_different(winner, found, shared));
    ++written;
  }
  return written;
}

}  // namespace kitewharf::agent
