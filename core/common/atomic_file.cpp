#include "core/common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/common/crash_point.h"
#include "core/common/random.h"

namespace kitewharf {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Closes the descriptor on every exit path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and reports the close error (which can carry a delayed write error).
  [[nodiscard]] bool close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  crash_point();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(VaultError::io(last_error()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status sync_directory(const std::filesystem::path& dir) {
  const Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(VaultError::io(last_error()));
  crash_point();
  if (::fsync(fd.get()) != 0) return fail(VaultError::io(last_error()));
  return {};
}

constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Creates the temporary file for `path` (step 1) and names it in `temp`; -1 with errno set on
// failure.
int create_temp(const std::filesystem::path& path, const AtomicWriteOptions& options,
                std::filesystem::path& temp) {
  if (!options.unique_temp) {
    temp = atomic_temp_path(path);
    crash_point();
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return -1;
    crash_point();
    return ::open(temp.c_str(), kTempFlags, options.mode);
  }
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    os_random().fill(random);
    std::string suffix = ".";
    for (const std::uint8_t byte : random) {
      suffix += "0123456789abcdef"[byte >> 4];
      suffix += "0123456789abcdef"[byte & 0x0F];
    }
    temp = path;
    temp += suffix + ".tmp";
    crash_point();
    const int fd = ::open(temp.c_str(), kTempFlags, options.mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

// Writes and syncs the temporary file (steps 1 to 3); removes it again on failure.
Status write_temp(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                  const AtomicWriteOptions& options, std::filesystem::path& temp) {
  Fd fd(create_temp(path, options, temp));
  if (fd.get() < 0) return fail(VaultError::io(last_error()));

  const auto step = [&](AtomicWriteStep done) -> Status {
    if (options.after_step) return options.after_step(done);
    return {};
  };
  Status status = step(AtomicWriteStep::TempCreated);
  if (status) status = write_all(fd.get(), bytes);
  if (status) status = step(AtomicWriteStep::TempWritten);
  if (status) crash_point();
  if (status && ::fsync(fd.get()) != 0) status = fail(VaultError::io(last_error()));
  if (status && !fd.close_checked()) status = fail(VaultError::io(last_error()));
  if (status) status = step(AtomicWriteStep::TempSynced);
  if (!status) ::unlink(temp.c_str());
  return status;
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return temp;
}

Status write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             const AtomicWriteOptions& options) {
  std::filesystem::path temp;
  KW_TRY(write_temp(path, bytes, options, temp));

  crash_point();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlink(temp.c_str());
    return fail(VaultError::io(error));
  }
  if (options.after_step) KW_TRY(options.after_step(AtomicWriteStep::Renamed));
  KW_TRY(sync_directory(path.parent_path()));
  if (options.after_step) KW_TRY(options.after_step(AtomicWriteStep::DirectorySynced));
  return {};
}

}  // namespace kitewharf
