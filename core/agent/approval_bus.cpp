#include "core/agent/approval_bus.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>

#include "core/common/text.h"
#include "core/common/utf8.h"
#include "core/vault/header.h"

namespace kitewharf::agent {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> getenv_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The trimmed value when it is valid UTF-8 and not empty after trimming.
std::optional<std::string> usable(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// One plain folder name, which cannot lead outside the folder it is joined to.
bool is_single_folder_name(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

ApprovalBusEnvironment process_approval_bus_environment() {
  return {getenv_text(kApprovalBusDirEnv), getenv_text(kApprovalBusNamespaceEnv)};
}

ApprovalBus::ApprovalBus(fs::path vault_dir, const Clock& clock, EnvironmentSource environment)
    : vault_dir_(std::move(vault_dir)), clock_(&clock), environment_(std::move(environment)) {}

fs::path ApprovalBus::local_approval_folder() const { return vault_dir_ / ".kitewharf" / "approvals"; }

std::optional<fs::path> ApprovalBus::shared_approval_folder() const {
  const ApprovalBusEnvironment env = environment_ ? environment_() : ApprovalBusEnvironment{};
  const auto root = usable(env.bus_dir);
  if (!root) return std::nullopt;
  std::optional<std::string> name = usable(env.bus_namespace);
  if (!name) {
    const auto header = vault::read_vault_header(vault_dir_ / vault::kVaultHeaderFileName);
    if (!header) return std::nullopt;
    name = header->vault_id.to_string();
  }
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
  return static_cast<std::uint64_t>(std::max<std::int64_t>(clock_->now_ms(), 0));
}

Result<std::optional<ApprovalRecord>> ApprovalBus::load(const Uuid& request_id,
                                                        const std::optional<fs::path>& shared) const {
  KW_TRY_ASSIGN(auto local, read_approval_file(local_approval_path(request_id)));
  if (!shared) return local;
  KW_TRY_ASSIGN(auto bus, read_approval_file(*shared / approval_file_name(request_id)));
  if (!local) return bus;
  if (!bus) return local;
  return std::optional<ApprovalRecord>(newer_approval_record(*local, *bus));
}

Status ApprovalBus::write(const ApprovalRecord& record, const std::optional<fs::path>& shared) const {
  KW_TRY(write_approval_file(local_approval_path(record.request.request_id), record));
  if (shared) KW_TRY(write_approval_file(*shared / approval_file_name(record.request.request_id), record));
  return {};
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
  return ApprovalFolderLock::acquire(folders);
}

Result<std::optional<ApprovalRecord>> ApprovalBus::load_approval_record(const Uuid& request_id) const {
  return load(request_id, shared_approval_folder());
}

Status ApprovalBus::write_approval_record(const ApprovalRecord& record) const {
  return write(record, shared_approval_folder());
}

Result<std::vector<ApprovalRecord>> ApprovalBus::list_approval_records() const {
  std::map<Uuid, ApprovalRecord> table;
  KW_TRY_ASSIGN(auto local, read_approval_dir(local_approval_folder()));
  for (ApprovalRecord& record : local) {
    const Uuid id = record.request.request_id;
    table.insert_or_assign(id, std::move(record));
  }
  if (const auto shared = shared_approval_folder()) {
    KW_TRY_ASSIGN(auto bus, read_approval_dir(*shared));
    for (ApprovalRecord& record : bus) {
      const auto it = table.find(record.request.request_id);
      if (it == table.end()) {
        const Uuid id = record.request.request_id;
        table.emplace(id, std::move(record));
      } else {
        it->second = ApprovalRecord(newer_approval_record(it->second, record));
      }
    }
  }
  std::vector<ApprovalRecord> records;
  records.reserve(table.size());
  for (auto& [id, record] : table) records.push_back(std::move(record));
  return records;
}

Result<std::vector<ApprovalRequest>> ApprovalBus::pending_approval_requests() const {
  const std::uint64_t now = now_ms();
  KW_TRY_ASSIGN(auto records, list_approval_records());
  std::vector<ApprovalRequest> pending;
  for (ApprovalRecord& record : records) {
    if (!record.decided() && record.request.expires_at_ms > now) pending.push_back(std::move(record.request));
  }
  std::stable_sort(pending.begin(), pending.end(), [](const ApprovalRequest& a, const ApprovalRequest& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  return pending;
}

Result<DecisionOutcome> ApprovalBus::record_approval_decision(const Uuid& request_id, bool approved,
                                                              std::string approver,
                                                              std::string channel) const {
  const auto shared = shared_approval_folder();
  KW_TRY_ASSIGN(const ApprovalFolderLock held, lock(shared));
  KW_TRY_ASSIGN(auto record, load(request_id, shared));
  if (!record)
    return fail(VaultError::invalid_header("approval request not found: " + request_id.to_string()));
  if (record->decided()) return DecisionOutcome::AlreadyDecided;
  const std::uint64_t now = now_ms();
  if (now >= record->request.expires_at_ms) {
    return fail(VaultError::invalid_header("approval request expired: " + request_id.to_string()));
  }
  record->decision =
      ApprovalDecision{approved ? ApprovalDecisionKind::Approved : ApprovalDecisionKind::Denied,
                       std::move(approver), std::move(channel), now};
  KW_TRY(write(*record, shared));
  return DecisionOutcome::Recorded;
}

Result<std::size_t> ApprovalBus::merge_remote_approval_records(
    std::span<const ApprovalRecord> records) const {
  if (records.empty()) return std::size_t{0};
  const auto shared = shared_approval_folder();
  KW_TRY_ASSIGN(const ApprovalFolderLock held, lock(shared));
  std::size_t written = 0;
  for (const ApprovalRecord& incoming : records) {
    KW_TRY_ASSIGN(const auto local, load(incoming.request.request_id, shared));
    const ApprovalRecord& winner = local ? newer_approval_record(*local, incoming) : incoming;
    if (local && winner == *local) continue;
    KW_TRY(write(winner, shared));
    ++written;
  }
  return written;
}

}  // namespace kitewharf::agent
