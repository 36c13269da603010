// Each case runs in a forked child: the child registers buffers holding a known pattern,
// installs a "previous" crash handler, installs the wipe hook and then dies. The previous
// handler checks, from inside the crash, that every registered buffer already reads as zeros
// and reports through shared memory and its exit code. The shared page also holds one
// registered buffer, so the parent can check it even when the child dies of the signal.
//
// Under AddressSanitizer: ASan installs its own SIGSEGV/SIGBUS/SIGFPE handlers at start-up;
// the child's sigaction calls replace them (allow_user_segv_handler is on by default), so the
// chain under test is hook -> test handler (or hook -> default disposition, which the
// "Default" cases set explicitly). Segfaults are tested both raised and as a real invalid
// access to a page without access rights.

#include "core/crypto/crash_wipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/secret.h"
#include "core/vault/entries.h"
#include "core/vault/open.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::crypto {
namespace {

constexpr std::size_t kSharedSize = 64;
constexpr int kHandlerExit = 42;

struct Shared {
  std::uint8_t buffer[kSharedSize];  // registered in the child
  volatile int previous_ran;
  volatile int all_zero;
};

Shared* g_shared = nullptr;
const std::uint8_t* g_heap_secret = nullptr;  // a SecretBytes in the child
std::size_t g_heap_secret_size = 0;
const std::uint8_t* g_key_block = nullptr;  // a ProtectedKey's 64 bytes

bool zeros(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

void record_and_exit() {
  g_shared->all_zero = zeros(g_shared->buffer, kSharedSize) && zeros(g_heap_secret, g_heap_secret_size) &&
                       zeros(g_key_block, 64);
  g_shared->previous_ran = 1;
  _exit(kHandlerExit);
}

void previous_signal_handler(int) { record_and_exit(); }
void previous_terminate_handler() { record_and_exit(); }

enum class Previous { SignalHandler, TerminateHandler, Default };
enum class Death {
  Abort,
  FaultSegv,
  RaiseSegv,
  RaiseBus,
  RaiseFpe,
  RaiseIll,
  UncaughtException,
  ThreadAbort,
  ThreadThrow
};

struct WipeCase {
  const char* name;
  Death death;
  int signal;  // the signal the previous handler is installed for (when SignalHandler)
  Previous previous;
};

[[noreturn]] void throw_boom() { throw std::runtime_error("boom"); }
void (*volatile g_thrower)() = throw_boom;
// An exception leaving a noexcept function ends in std::terminate with the exception active,
// as an uncaught one does; the child never returns into the test framework's own handlers.
void call_without_unwinding() noexcept { g_thrower(); }

[[noreturn]] void die(Death death) {
  switch (death) {
    case Death::Abort:
      std::abort();
    case Death::FaultSegv: {
      // A real invalid access: a store into a page without access rights (not a null
      // pointer, which the undefined-behaviour sanitizer would report first).
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
      break;
    }
    case Death::RaiseSegv:
      raise(SIGSEGV);
      break;
    case Death::RaiseBus:
      raise(SIGBUS);
      break;
    case Death::RaiseFpe:
      raise(SIGFPE);
      break;
    case Death::RaiseIll:
      raise(SIGILL);
      break;
    case Death::UncaughtException:
      call_without_unwinding();
      break;
    case Death::ThreadAbort:
      std::thread([] { std::abort(); }).join();
      break;
    case Death::ThreadThrow:
      std::thread([] { throw std::runtime_error("boom in thread"); }).join();
      break;
  }
  _exit(3);  // the death did not happen
}

[[noreturn]] void child(const WipeCase& c) {
  std::memset(g_shared->buffer, 0xA5, kSharedSize);
  auto shared_registration = register_secret_buffer(g_shared->buffer, kSharedSize);
  const std::uint8_t pattern[5] = {9, 8, 7, 6, 5};
  SecretBytes heap = SecretBytes::from(pattern);
  g_heap_secret = heap.data();
  g_heap_secret_size = heap.size();
  std::array<std::uint8_t, 32> key;
  key.fill(0x77);
  ProtectedKey protected_key = protect_vault_key(key);
  g_key_block = protected_key.masked_address();

  if (c.previous == Previous::SignalHandler) {
    struct sigaction action = {};
    action.sa_handler = previous_signal_handler;
    sigemptyset(&action.sa_mask);
    sigaction(c.signal, &action, nullptr);
  } else if (c.previous == Previous::TerminateHandler) {
    std::set_terminate(previous_terminate_handler);
  } else {
    // Start from the default disposition even when a sanitizer installed its own handler.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(c.signal, &action, nullptr);
  }
  install_secret_wipe_hook();
  install_secret_wipe_hook();  // a second call must not chain to ourselves
  die(c.death);
}

void PrintTo(const WipeCase& c, std::ostream* os) { *os << c.name; }

class CrashWipeTest : public ::testing::TestWithParam<WipeCase> {};

TEST_P(CrashWipeTest, RegisteredBuffersAreZeroBeforeThePreviousHandlerRuns) {
  const WipeCase& c = GetParam();
  void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  g_shared = static_cast<Shared*>(page);
  std::memset(g_shared, 0, sizeof(Shared));

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      child(c);
    } catch (...) {
    }
    _exit(4);  // never continue the test run in the child
  }

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (c.previous == Previous::Default) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), kHandlerExit);
    EXPECT_EQ(g_shared->previous_ran, 1);
    EXPECT_EQ(g_shared->all_zero, 1);
  }
  EXPECT_TRUE(zeros(g_shared->buffer, kSharedSize));
  munmap(page, sizeof(Shared));
  g_shared = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, CrashWipeTest,
    ::testing::Values(
        WipeCase{"Abort", Death::Abort, SIGABRT, Previous::SignalHandler},
        WipeCase{"FaultSegv", Death::FaultSegv, SIGSEGV, Previous::SignalHandler},
        WipeCase{"RaiseSegv", Death::RaiseSegv, SIGSEGV, Previous::SignalHandler},
        WipeCase{"RaiseBus", Death::RaiseBus, SIGBUS, Previous::SignalHandler},
        WipeCase{"RaiseFpe", Death::RaiseFpe, SIGFPE, Previous::SignalHandler},
        WipeCase{"RaiseIll", Death::RaiseIll, SIGILL, Previous::SignalHandler},
        WipeCase{"AbortInOtherThread", Death::ThreadAbort, SIGABRT, Previous::SignalHandler},
        WipeCase{"UncaughtException", Death::UncaughtException, 0, Previous::TerminateHandler},
        WipeCase{"UncaughtExceptionInThread", Death::ThreadThrow, 0, Previous::TerminateHandler},
        // No handler before ours: the process still dies of the same signal.
        WipeCase{"AbortDefault", Death::Abort, SIGABRT, Previous::Default},
        WipeCase{"UncaughtExceptionDefault", Death::UncaughtException, SIGABRT, Previous::Default},
        WipeCase{"RaiseSegvDefault", Death::RaiseSegv, SIGSEGV, Previous::Default},
        WipeCase{"FaultSegvDefault", Death::FaultSegv, SIGSEGV, Previous::Default}),
    [](const ::testing::TestParamInfo<WipeCase>& param_info) { return std::string(param_info.param.name); });

// ---- The process always ends, and a stack overflow still wipes -------------------------

// Forks, runs `body` in the child (which must die) and returns the wait status.
template <class Body>
int run_in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      body();
    } catch (...) {
    }
    _exit(4);  // the child did not die
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// A page shared with the child: a registered buffer the parent can read after the death.
class SharedPage {
 public:
  SharedPage() {
    void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    g_shared = static_cast<Shared*>(page);
    std::memset(g_shared, 0, sizeof(Shared));
  }
  ~SharedPage() {
    munmap(g_shared, sizeof(Shared));
    g_shared = nullptr;
  }
  // In the child: fill the buffer and register it.
  static SecretRegistration register_pattern() {
    std::memset(g_shared->buffer, 0xA5, kSharedSize);
    return register_secret_buffer(g_shared->buffer, kSharedSize);
  }
  [[nodiscard]] static bool wiped() { return zeros(g_shared->buffer, kSharedSize); }
};

void returning_handler(int) { g_shared->previous_ran = 1; }

// SIGFPE ignored when the program started: after the wipe the vault key is zeros, so the
// process must die rather than go on and seal a new entry under it.
TEST(CrashWipeEndsTheProcess, IgnoredSignalAtStart) {
  kitewharf::testing::TempDir dir("kw-crash-");
  const auto folder = dir.path() / "vault";
  std::array<std::uint8_t, 32> key{};
  {
    vault::Vault made = vault::testing::make_vault(folder);
    key = vault::testing::clear_vault_key(made);
  }
  SharedPage page;
  const int status = run_in_child([&] {
    set_disposition(SIGFPE, SIG_IGN);
    auto registration = SharedPage::register_pattern();
    auto opened = vault::open_vault_with_key(folder, key);
    if (!opened) _exit(5);
    install_secret_wipe_hook();
    raise(SIGFPE);
    const vault::FieldInput fields[] = {{"title", "written after the crash"}};
    (void)vault::add_entry(*opened, Uuid::random_v4(os_random()), fields);
    _exit(0);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGFPE);
  EXPECT_TRUE(SharedPage::wiped());
  auto reopened = vault::open_vault_with_key(folder, key);
  ASSERT_TRUE(reopened.has_value());
  auto count = reopened->db.prepare("SELECT count(*) FROM entries");
  ASSERT_TRUE(count.has_value() && *count->step());
  EXPECT_EQ(count->column_int64(0), 0);
}

// A previous handler that returns does not keep the process alive either.
TEST(CrashWipeEndsTheProcess, PreviousHandlerReturns) {
  SharedPage page;
  const int status = run_in_child([] {
    auto registration = SharedPage::register_pattern();
    set_disposition(SIGFPE, returning_handler);
    install_secret_wipe_hook();
    raise(SIGFPE);
    _exit(0);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGFPE);
  EXPECT_EQ(g_shared->previous_ran, 1);
  EXPECT_TRUE(SharedPage::wiped());
}

// The start-up call leaves no core file and no way for another process to read our memory.
TEST(CrashWipeEndsTheProcess, StartUpTurnsCoreDumpsOff) {
  const int status = run_in_child([] {
    const struct rlimit some = {1 << 20, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &some);
    if (prctl(PR_GET_DUMPABLE) != 1) _exit(10);
    install_secret_wipe_hook();
    struct rlimit after = {};
    getrlimit(RLIMIT_CORE, &after);
    if (after.rlim_cur != 0 || after.rlim_max != 0) _exit(11);
    if (prctl(PR_GET_DUMPABLE) != 0) _exit(12);
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

volatile bool g_recurse = true;

int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!g_recurse) return frame[0];
  return recurse(depth + 1) + frame[0];
}

// Sanitizer runtimes give every thread an alternate stack of their own; it is switched off
// first, so that the stack under test is ours, as in a build without them.
void drop_alternate_stack() {
  stack_t off = {};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
}

// A stack overflow leaves no room on the thread's own stack for the handler: it must run on
// the alternate stack, on the main thread and on a thread the program starts.
TEST(CrashWipeEndsTheProcess, StackOverflowStillWipes) {
  for (const bool in_thread : {false, true}) {
    SCOPED_TRACE(in_thread ? "started thread" : "main thread");
    SharedPage page;
    const int status = run_in_child([in_thread] {
      auto registration = SharedPage::register_pattern();
      set_disposition(SIGSEGV, SIG_DFL);
      drop_alternate_stack();
      install_secret_wipe_hook();
      if (!in_thread) {
        _exit(recurse(0));
      }
      std::thread([] {
        drop_alternate_stack();
        ensure_alternate_signal_stack();
        _exit(recurse(0));
      }).join();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_TRUE(SharedPage::wiped());
  }
}

}  // namespace
}  // namespace kitewharf::crypto
