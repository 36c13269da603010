// Fuzz target: whatever a browser writes to the host's standard input. The loop must end by
// itself on every input, answer at most one reply per frame it read, and never throw; the
// reply id reader and the configuration file reader take the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "apps/desktop/config/persisted_config.h"
#include "apps/desktop/native_messaging/host_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)kitewharf::app::host_reply_id(bytes);
  (void)kitewharf::app::decode_persisted_config(bytes);

  const int in = ::memfd_create("host-in", MFD_CLOEXEC);
  const int out = ::memfd_create("host-out", MFD_CLOEXEC);
  if (in < 0 || out < 0) std::abort();
  if (size > 0 && ::write(in, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::lseek(in, 0, SEEK_SET);
  std::ostringstream errors;
  kitewharf::app::run_native_messaging_host(
      [] { return tl::expected<kitewharf::app::DesktopEndpoint, std::string>(tl::unexpect, "none"); }, errors,
      kitewharf::app::HostLoopOptions{in, out, std::chrono::milliseconds(10)});
  // At most one reply (a 4-byte length and an error object well under 196 bytes) per frame read,
  // and every frame takes at least its 4 length bytes of input.
  const off_t written = ::lseek(out, 0, SEEK_END);
  if (written < 0 || static_cast<std::size_t>(written) > (size / 4) * 200) std::abort();
  ::close(in);
  ::close(out);
  return 0;
}
