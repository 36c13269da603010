#pragma once
// Frames on the bridge socket (both directions): a 4-byte little-endian payload length L, then
// L payload bytes. Readers accept L up to a limit given per frame: the auth frame that opens
// each connection may be at most `kMaxAuthFrameBytes` (a token is 32 bytes), so a peer that has
// not shown the token cannot make the server hold more than that; the request frame after it
// may be up to `kMaxFrameBytes` (4 MiB).
//
// `FrameAssembler` is the incremental reader the server feeds with whatever bytes arrive: it
// checks the declared length as soon as the 4 length bytes are in, before keeping any payload
// byte, and its buffer grows only with bytes actually received (never by the declared size).
// `read_ipc_frame` is the blocking reader over a socket descriptor (clients, the host).
//
// Thread-safety: an assembler belongs to one connection; the functions are stateless.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kitewharf::bridge {

inline constexpr std::size_t kMaxFrameBytes = 4'194'304;
inline constexpr std::size_t kMaxAuthFrameBytes = 256;
inline constexpr std::string_view kFrameTooLargeText = "IPC message too large";
inline constexpr std::string_view kFrameEndedText = "failed to fill whole buffer";

class FrameAssembler {
 public:
  enum class State : std::uint8_t { NeedMore, Complete, TooLarge };

  explicit FrameAssembler(std::size_t max_payload) : max_payload_(max_payload) {}

  // Takes bytes from the front of `bytes` until the frame is complete or refused; returns how
  // many it took (the rest belongs to whatever follows the frame).
  std::size_t feed(std::span<const std::uint8_t> bytes);

  [[nodiscard]] State state() const { return state_; }
  // The payload once complete.
  [[nodiscard]] const std::string& payload() const { return payload_; }
  [[nodiscard]] std::string& payload() { return payload_; }
  // The declared length once the 4 length bytes are in.
  [[nodiscard]] std::uint32_t declared_length() const { return declared_; }

 private:
  std::size_t max_payload_;
  State state_ = State::NeedMore;
  std::array<std::uint8_t, 4> header_{};
  std::size_t header_have_ = 0;
  std::uint32_t declared_ = 0;
  std::string payload_;
};

// The 4 length bytes of a frame carrying `length` bytes.
[[nodiscard]] std::array<std::uint8_t, 4> frame_header(std::uint32_t length);

// One frame with the payload, as one byte string.
[[nodiscard]] std::string encode_frame(std::string_view payload);

// Reads one frame from a blocking socket or pipe descriptor (EINTR retried). Errors: the stream
// ending early: "failed to fill whole buffer"; L above `max_payload`: "IPC message too large"
// (nothing further is read); other read errors: the system's text.
[[nodiscard]] tl::expected<std::string, std::string> read_ipc_frame(int fd,
                                                                    std::size_t max_payload = kMaxFrameBytes);

// Writes all of `bytes` to a blocking descriptor (EINTR retried); the system's text on failure.
[[nodiscard]] tl::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace kitewharf::bridge
