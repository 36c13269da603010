/*
 * Moves length-prefixed frames both ways, with two separate readers of one format.
 * `FrameAssembler::feed` touches no descriptor: the caller hands it chunks, looks at the state
 * after each, and keeps the bytes it did not take. `read_ipc_frame` instead blocks in
 * `read_exact`, first for the length, then for the payload. For sending, `encode_frame` joins
 * length and payload, and `write_all` repeats short writes until everything is out.
 */
#include "apps/desktop/bridge/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kitewharf::bridge {
namespace {

// Payload bytes are kept in steps of at most this many, so that a frame's buffer tracks what
// arrived rather than what was announced.
constexpr std::size_t kGrowStep = 64 * 1024;

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

tl::expected<void, std::string> read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_text());
    }
    // A peer that closes before the first length byte gives the same error as one that stops in
    // mid-payload.
    if (got == 0) return tl::unexpected(std::string(kFrameEndedText));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

std::size_t FrameAssembler::feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  // Complete and TooLarge are final, so one assembler reads one frame.
  if (state_ != State::NeedMore) return 0;
  if (header_have_ < 4) {
    while (header_have_ < 4 && used < bytes.size()) header_[header_have_++] = bytes[used++];
    if (header_have_ < 4) return used;
    declared_ = static_cast<std::uint32_t>(header_[0]) | (static_cast<std::uint32_t>(header_[1]) << 8) |
                (static_cast<std::uint32_t>(header_[2]) << 16) |
                (static_cast<std::uint32_t>(header_[3]) << 24);
    if (declared_ > max_payload_) {
      state_ = State::TooLarge;
      return used;
    }
  }
  // The payload never exceeds `declared_`, so the subtraction cannot wrap. With 10 declared, 6
  // kept and 9 bytes on offer, 4 are taken and 5 stay with the caller.
  const std::size_t take = std::min<std::size_t>(declared_ - payload_.size(), bytes.size() - used);
  if (payload_.capacity() < payload_.size() + take) {
    // Growing by a step spares small chunks a reallocation each. For 100,000 declared, a first 10
    // bytes reserve 65,536; the next growth asks for 100,000, not 131,072.
    payload_.reserve(std::min<std::size_t>(declared_, payload_.size() + std::max(take, kGrowStep)));
  }
  payload_.append(reinterpret_cast<const char*>(bytes.data() + used), take);
  used += take;
  // An empty payload completes in the call that brings the fourth length byte, since `take` is
  // then 0.
  if (payload_.size() == declared_) state_ = State::Complete;
  return used;
}

std::array<std::uint8_t, 4> frame_header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

std::string encode_frame(std::string_view payload) {
  const auto header = frame_header(static_cast<std::uint32_t>(payload.size()));
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(payload);
  return out;
}

tl::expected<std::string, std::string> read_ipc_frame(int fd, std::size_t max_payload) {
  std::array<char, 4> header{};
  if (auto ok = read_exact(fd, header.data(), header.size()); !ok) return tl::unexpected(ok.error());
  // Without the step through `unsigned char`, a byte of 0x80 in a signed `char` would widen to
  // 0xFFFFFF80.
  const std::uint32_t length = static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 8) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 16) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(header[3])) << 24);
  if (length > max_payload) return tl::unexpected(std::string(kFrameTooLargeText));
  // Allocated whole, unlike in `feed`, so the limit check has to come first.
  std::string payload(length, '\0');
  if (auto ok = read_exact(fd, payload.data(), payload.size()); !ok) return tl::unexpected(ok.error());
  return payload;
}

tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pipe refuses `send` without moving a byte, so `write` goes on from the same offset.
      if (errno == ENOTSOCK) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return tl::unexpected(errno_text());
        }
        if (w == 0) return tl::unexpected(std::string("failed to write whole buffer"));
        done += static_cast<std::size_t>(w);
        continue;
      }
      return tl::unexpected(errno_text());
    }
    if (n == 0) return tl::unexpected(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kitewharf::bridge
