#pragma once
// A file descriptor that closes itself: the one owner of an open descriptor, for code that
// works on descriptors directly (O_NOFOLLOW opens, fstat checks, fsync of a folder).
//
// A negative value means "no descriptor"; an `Fd` made from a failed open() holds -1 and closes
// nothing. Moving hands the descriptor over and leaves -1 behind. Errors of the closing in
// the destructor and in `reset` are ignored; `close_checked` reports them (close can carry a
// delayed write error).
//
// Thread-safety: an `Fd` is used by one thread at a time. Secrets: none.

#include <unistd.h>

#include <utility>

namespace kitewharf {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller owns it from now on.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now (ignoring a close error) and holds none.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the close error; holds none afterwards.
  [[nodiscard]] bool close_checked() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_ = -1;
};

}  // namespace kitewharf
