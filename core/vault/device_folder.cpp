/*
 * Fills a staging folder with the files and rows of a device's vault, opens the result as a
 * working vault and commits the folder to its place last. write_files does the writing on a
 * connection that ends with it, and build_device_folder then opens, runs the caller's hooks and
 * places. A step that fails returns at once, tagged with its FolderStep, and the build, taken by
 * value, is dropped on that return.
 */
#include "core/vault/device_folder.h"

#include <fcntl.h>

#include <utility>

#include "core/common/unique_fd.h"
#include "core/crdt/hlc.h"
#include "core/crypto/protected_key.h"
#include "core/records/operation_record.h"
#include "core/store/descriptor_paths.h"
#include "core/sync/signed_op.h"
#include "core/vault/device_keys.h"
#include "core/vault/open.h"
#include "core/vault/unshown_recovery_key.h"

namespace kitewharf::vault {
namespace {

using Failed = tl::unexpected<FolderFailure>;

// The returned type converts to both results used here, the void one of write_files and the
// PlacedVault one of build_device_folder.
Failed failed(FolderStep step, VaultError error) { return Failed(FolderFailure{step, std::move(error)}); }

// Evaluates the expression once and returns from the enclosing function on failure. The do-while
// makes it a single statement, so it can follow an unbraced `if`. It does not fit inside
// reach_placed, whose result is a Status.
#define KW_STEP(step, expr)                                     \
  do {                                                          \
    if (auto kw_step_result = (expr); !kw_step_result) {        \
      return failed((step), std::move(kw_step_result.error())); \
    }                                                           \
  } while (false)

// Steps 1 to 6 (see the header), on one connection closed when it returns.
tl::expected<void, FolderFailure> write_files(const std::filesystem::path& folder,
                                              const DeviceFolderRecipe& recipe,
                                              const VaultServices& services) {
  RandomSource& random = *services.random;
  KW_STEP(FolderStep::Header,
          records::write_vault_header(recipe.header, folder / records::kVaultHeaderFileName,
                                      recipe.write_options));
  auto db = store::open_vault_db(folder / kVaultDbFileName, recipe.vault_key);
  if (!db) return failed(FolderStep::Database, db.error());
  KW_STEP(FolderStep::DeviceKey,
          write_device_key_file(folder, recipe.vault_key, recipe.signing_key, random, recipe.write_options));
  KW_STEP(FolderStep::ExchangeKey, write_exchange_key_file(folder, recipe.vault_key, recipe.exchange_secret,
                                                           random, recipe.write_options));
  const Uuid& device_id = recipe.header.device_id;
  const std::string id_text = device_id.to_string();
  KW_STEP(
      FolderStep::DeviceRow,
      store::write_device_row(
          *db, {id_text, recipe.exchange_public_key, recipe.signing_key.public_key(), recipe.last_seen_ms},
          recipe.row_write));
  // Runs after the device row is written and before the first operation is signed, so the filling
  // code finds this device's row in place.
  if (recipe.fill) KW_STEP(FolderStep::Fill, recipe.fill(*db));
  if (recipe.recovery_key_unshown) KW_STEP(FolderStep::Fill, mark_recovery_key_unshown(*db));
  if (recipe.first_operation) {
    // The sequence number is fixed at 1, so first_operation suits a device that has no operations
    // in the log yet.
    const crdt::Hlc stamp = crdt::hlc_now(*services.clock, device_id);
    auto first = sync::sign_operation(device_id, 1, stamp, records::OpType::DeviceAuth, std::nullopt,
                                      std::nullopt, {}, recipe.signing_key, random);
    if (!first) return failed(FolderStep::FirstOperation, first.error());
    KW_STEP(FolderStep::FirstOperation, sync::append_op_log(*db, *first));
  }
  return {};
}

// A descriptor of its own for a folder the build holds, so that the vault's connection never
// depends on a descriptor the build closes.
Result<Fd> own_copy(int folder_fd) {
  // The duplicate refers to the same open folder but is closed independently of the original, and
  // it is not inherited by programs started with exec.
  Fd copy(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.ok()) return tl::unexpected(VaultError::io_from_errno());
  return copy;
}

}  // namespace

tl::expected<PlacedVault, FolderFailure> build_device_folder(VaultFolderBuild build,
                                                             const DeviceFolderRecipe& recipe,
                                                             const VaultServices& services) {
  store::keep_descriptor_paths();
  if (auto written = write_files(build.staging(), recipe, services); !written) {
    return tl::unexpected(written.error());
  }
  // The opened vault holds the staging folder by a descriptor of its own, which after a
  // renaming commit is the placed folder.
  const std::filesystem::path& staged_folder = build.staging();
  // If the given password does not open the staged vault, the failure shows here, before anything
  // is placed.
  auto opened = recipe.open_password ? open_vault(staged_folder, *recipe.open_password, services)
                                     : open_vault_with_key(staged_folder, recipe.vault_key, services);
  if (!opened) return failed(FolderStep::Open, opened.error());
  Vault& vault = *opened;
  // Both hooks run before the commit, so an error from either still prevents the placing.
  if (recipe.on_staged) KW_STEP(FolderStep::Staged, recipe.on_staged(vault));
  if (recipe.before_place) KW_STEP(FolderStep::BeforePlace, recipe.before_place(vault));

  // Files linked into an existing folder: the connection moves to the placed database before
  // the header makes the folder a vault, so that its journal lies beside that database.
  const auto reach_placed = [&vault](int placed_folder) -> Status {
    KW_TRY_ASSIGN(Fd folder, own_copy(placed_folder));
    // The vault keeps its key masked; the plain key exists in this local holder just for opening
    // the database.
    crypto::SecretArray<32> key;
    crypto::unmask_vault_key(vault.key, key.span());
    KW_TRY_ASSIGN(store::Database db,
                  store::open_vault_db(descriptor_path(folder.get()) / kVaultDbFileName, key.span()));
    // Both replacements are ready before either member changes, so a failure above leaves the
    // vault on its staged connection and folder. The connection is replaced before the folder
    // descriptor that the old one was opened through.
    vault.db = std::move(db);
    vault.folder_handle = std::move(folder);
    return {};
  };
  KW_STEP(FolderStep::Place, build.commit(reach_placed));
  // The target must be read before the next line moves the build away.
  vault.folder = build.target();
  return PlacedVault{std::move(vault), std::move(build)};
}

#undef KW_STEP

}  // namespace kitewharf::vault
