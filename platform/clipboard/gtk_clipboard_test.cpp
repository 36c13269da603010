// The GTK clipboard backend on a real X server: the test starts its own Xvfb on a free
// display, runs a GTK main loop on a thread of its own, copies through the backend and reads
// the clipboard back with xclip, as another program would.

#include "platform/clipboard/gtk_clipboard.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/clipboard/auto_clear.h"
#include "testing/child_process.h"
#include "testing/run_command.h"

// GTK, GLib and the X libraries keep process-lifetime allocations that the leak checker of
// the sanitized build would otherwise report at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0."
         "so\n"
         "leak:libfontconfig.so\nleak:libX11.so\nleak:libpango\nleak:libcairo.so\nleak:libatk\n";
}

namespace kitewharf::platform {
namespace {

using namespace std::chrono_literals;
using kitewharf::testing::run_command;

// Xvfb on the first free display number (it reports the number on its standard output) and
// a GTK main loop on its own thread, shared by the tests of this file.
class XSession {
 public:
  static XSession* start(std::string& why_not) {
    if (run_command("command -v Xvfb").exit_status != 0) {
      why_not = "Xvfb is not installed (Debian package xvfb): no X server for the GTK clipboard test";
      return nullptr;
    }
    auto session = std::make_unique<XSession>();
    const auto display = session->server_.read_line(20s);
    if (!display || display->empty()) {
      why_not = "Xvfb did not report a display";
      return nullptr;
    }
    session->display_ = ":" + *display;
    ::setenv("DISPLAY", session->display_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on a bare server

    auto ready = std::make_shared<std::promise<bool>>();  // shared: the thread may outlive start()
    auto started = ready->get_future();
    session->loop_ = std::thread([ready] {
      gdk_set_allowed_backends("x11");
      if (!gtk_init_check(nullptr, nullptr)) {
        ready->set_value(false);
        return;
      }
      ready->set_value(true);
      gtk_main();
    });
    const bool answered = started.wait_for(20s) == std::future_status::ready;
    if (!answered || !started.get()) {
      why_not = "GTK could not open display " + session->display_;
      // A thread still inside gtk_init is left to itself; one that gave up has ended.
      answered ? session->loop_.join() : session->loop_.detach();
      return nullptr;
    }
    return session.release();
  }

  XSession() : server_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"}) {}

  ~XSession() {
    if (loop_.joinable()) {
      g_main_context_invoke(
          nullptr,
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
      loop_.join();
    }
  }

  // What another program reads from the clipboard: xclip's output for `target`.
  [[nodiscard]] kitewharf::testing::CommandRun read(const std::string& target = "UTF8_STRING") const {
    return run_command("timeout 10 xclip -display " + display_ + " -selection clipboard -t " + target +
                       " -o 2>/dev/null");
  }
  // Another program copies `word` (a shell-safe word); xclip stays behind to serve it.
  void copy_elsewhere(const std::string& word) const {
    run_command("printf " + word + " | timeout 10 xclip -display " + display_ +
                " -selection clipboard -i >/dev/null 2>&1");
  }

 private:
  kitewharf::testing::ChildProcess server_;
  std::string display_;
  std::thread loop_;
};

// Runs the tasks on real threads after their (shortened) delays and lets the test await them.
class AwaitableTimer final : public Timer {
 public:
  ClipboardStatus run_after(std::chrono::nanoseconds delay, std::function<void()> task) override {
    return thread_timer().run_after(delay, [this, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      ++finished_;
      changed_.notify_all();
    });
  }
  [[nodiscard]] bool await_finished(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finished_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int finished_ = 0;
};

class GtkClipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = XSession::start(why_not_); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (session_ == nullptr && why_not_.rfind("Xvfb is not installed", 0) == 0) GTEST_SKIP() << why_not_;
    ASSERT_NE(session_, nullptr) << why_not_;
    ASSERT_EQ(run_command("command -v xclip").exit_status, 0) << "xclip (Debian package xclip) is needed";
  }

  static inline XSession* session_ = nullptr;
  static inline std::string why_not_;
  std::shared_ptr<GtkClipboardBackend> backend_ = std::make_shared<GtkClipboardBackend>();
  AwaitableTimer timer_;
  std::ostringstream diagnostics_;
};

constexpr std::string_view kSecret = "s3cret-\xCF\x80-\xF0\x9D\x84\x9E";

TEST_F(GtkClipboard, CopiedTextIsMarkedAndClearedAfterTheDelay) {
  AutoClearClipboard copier(backend_, timer_, diagnostics_);
  ASSERT_TRUE(copier.copy_with_auto_clear(kSecret, 3s).has_value());

  const auto text = session_->read();
  EXPECT_EQ(text.exit_status, 0);
  EXPECT_EQ(text.output, kSecret);
  const auto targets = session_->read("TARGETS").output;
  EXPECT_NE(targets.find("UTF8_STRING\n"), std::string::npos) << targets;
  EXPECT_NE(targets.find("x-kde-passwordManagerHint\n"), std::string::npos) << targets;
  EXPECT_EQ(session_->read("x-kde-passwordManagerHint").output, "secret");

  ASSERT_TRUE(timer_.await_finished(1, 20s));
  const auto cleared = session_->read();
  EXPECT_EQ(cleared.exit_status, 0);
  EXPECT_EQ(cleared.output, "") << "the clipboard is empty after the delay";
  EXPECT_EQ(session_->read("STRING").output, "") << "under every text target";
  EXPECT_EQ(session_->read("TARGETS").output.find("x-kde-passwordManagerHint"), std::string::npos)
      << "the empty text carries no mark";
  EXPECT_EQ(diagnostics_.str(), "");
}

TEST_F(GtkClipboard, AnotherProgramsCopyIsLeftAlone) {
  AutoClearClipboard copier(backend_, timer_, diagnostics_);
  ASSERT_TRUE(copier.copy_with_auto_clear(kSecret, 3s).has_value());
  ASSERT_EQ(session_->read().output, kSecret);
  session_->copy_elsewhere("my-own-note");
  ASSERT_EQ(session_->read().output, "my-own-note");

  ASSERT_TRUE(timer_.await_finished(1, 20s));
  EXPECT_EQ(session_->read().output, "my-own-note");
  EXPECT_EQ(diagnostics_.str(), "");

  // The backend reads what the other program holds.
  const auto read = backend_->read_clipboard_text();
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*read)->data()), (*read)->size()), "my-own-note");
}

}  // namespace
}  // namespace kitewharf::platform
