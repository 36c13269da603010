/*
 * Checks the copy-and-clear logic with an in-memory clipboard and a timer the test fires by hand,
 * so no test waits for a real delay. A test copies a text through a Rig, changes the clipboard or
 * makes calls fail, fires the pending tasks one at a time, and then looks at the clipboard, the
 * number of pending tasks and the diagnostics. Where a failure is injected decides what is tested:
 * before the copy it hits the copy itself, after it the clearing.
 */
#include "platform/clipboard/auto_clear.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clipboard/testing/memory_clipboard.h"

namespace kitewharf::platform {
namespace {

using namespace std::chrono_literals;
using testing::ManualTimer;
using testing::MemoryClipboard;

// Ten characters but 7 + 2 + 1 + 4 = 14 bytes; the mark compares lengths in bytes.
constexpr std::string_view kSecret = "s3cret-\xCF\x80-\xF0\x9D\x84\x9E";  // with a 2- and a 4-byte character

struct Rig {
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  ManualTimer timer;
  std::ostringstream diagnostics;
  // Declared last because it is built from the members above and keeps references to the timer and
  // the stream. The 700 ms differ from the default of 1 s, so a test can tell that the given retry
  // delay is used.
  AutoClearClipboard copier{clipboard, timer, diagnostics, os_random(), 700ms};

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(diagnostics.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST(AutoClear, CopiesWithTheMarkAndClearsAfterTheDelay) {
  Rig rig;
  ASSERT_TRUE(copy_secret_to_clipboard(rig.copier, kSecret, kSecretClipboardDelay).has_value());
  EXPECT_EQ(rig.clipboard->text(), std::string(kSecret));
  EXPECT_TRUE(rig.clipboard->secret_mark());
  ASSERT_EQ(rig.timer.pending(), 1u);
  // The delay reaches the timer unchanged.
  EXPECT_EQ(rig.timer.next_delay(), 30s);

  rig.timer.fire_next();
  EXPECT_EQ(rig.clipboard->text(), "") << "emptied: the empty text, without the mark";
  EXPECT_FALSE(rig.clipboard->secret_mark());
  EXPECT_EQ(rig.timer.pending(), 0u);
  // A clearing that succeeds writes no line.
  EXPECT_EQ(rig.diagnostics.str(), "");

  // The empty text is copied without the mark and still gets its clearing.
  ASSERT_TRUE(rig.copier.copy_with_auto_clear("", 5s).has_value());
  EXPECT_FALSE(rig.clipboard->secret_mark());
  EXPECT_EQ(rig.timer.pending(), 1u);
}

TEST(AutoClear, WhatWasCopiedSinceIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> meanwhile;
    std::optional<std::string> after;  // the clipboard once the first copy's timer fired
  };
  // The same-length case uses 14 bytes of 'x', which pass the length check, so only the digest can
  // tell them from the secret. In the last case the meanwhile step arms a second task, which stays
  // pending.
  const std::vector<Case> cases = {
      {"another program's text", [](Rig& r) { r.clipboard->copy_from_elsewhere("my own note"); },
       "my own note"},
      {"a text of the same length",
       [](Rig& r) { r.clipboard->copy_from_elsewhere(std::string(kSecret.size(), 'x')); },
       std::string(kSecret.size(), 'x')},
      {"something that is not text", [](Rig& r) { r.clipboard->copy_picture_from_elsewhere(); },
       std::nullopt},
      {"a later copy of ours",
       [](Rig& r) { ASSERT_TRUE(r.copier.copy_with_auto_clear("second", 30s).has_value()); }, "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so no clipboard content, pending task or diagnostic line carries
    // over.
    Rig rig;
    ASSERT_TRUE(rig.copier.copy_with_auto_clear(kSecret, 30s).has_value());
    c.meanwhile(rig);
    // Fires the first copy's task; the second copy's task would have emptied the clipboard instead
    // of leaving "second".
    rig.timer.fire_next();
    EXPECT_EQ(rig.clipboard->text(), c.after);
    // Leaving a foreign text alone is not a failure, so nothing is reported.
    EXPECT_EQ(rig.diagnostics.str(), "");
  }

  // Copy A, then B: A's timer leaves B, B's own timer clears it.
  Rig rig;
  // "A" and "B" are both one byte long, so here too the digest decides.
  ASSERT_TRUE(rig.copier.copy_with_auto_clear("A", 30s).has_value());
  ASSERT_TRUE(rig.copier.copy_with_auto_clear("B", 30s).has_value());
  rig.timer.fire_next();
  EXPECT_EQ(rig.clipboard->text(), "B");
  rig.timer.fire_next();
  EXPECT_EQ(rig.clipboard->text(), "");
}

TEST(AutoClear, AFailedClearIsReportedAndRetriedOnce) {
  struct Case {
    std::string name;
    // Each entry is the error text of one failing write, used up in order; an empty queue lets the
    // call succeed.
    std::deque<std::string> set_failures;  // of the clearing writes
    std::deque<std::string> read_failures;
    std::vector<std::string> lines;
    std::string after;
  };
  // A failed read ends the attempt before any write. When both writes fail, the secret is still on
  // the clipboard at the end, because there is no third attempt.
  const Case cases[] = {
      {"write fails once",
       {"clipboard busy"},
       {},
       {"kitewharf clipboard: clearing the copied secret failed (clipboard busy); retrying once"},
       ""},
      {"read fails once",
       {},
       {"no answer"},
       {"kitewharf clipboard: clearing the copied secret failed (no answer); retrying once"},
       ""},
      {"write fails twice",
       {"busy 1", "busy 2"},
       {},
       {"kitewharf clipboard: clearing the copied secret failed (busy 1); retrying once",
        "kitewharf clipboard: clearing the copied secret failed again (busy 2)"},
       std::string(kSecret)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.copier.copy_with_auto_clear(kSecret, 30s).has_value());
    // Queued only after the copy, whose own write would otherwise use up the first entry.
    rig.clipboard->fail_sets(c.set_failures);
    rig.clipboard->fail_reads(c.read_failures);
    rig.timer.fire_next();
    // The fired task has left the queue, so the one pending now is the retry it armed.
    ASSERT_EQ(rig.timer.pending(), 1u) << "one retry";
    EXPECT_EQ(rig.timer.next_delay(), 700ms);
    rig.timer.fire_next();
    EXPECT_EQ(rig.timer.pending(), 0u) << "and only one";
    // Compares all lines in order, so an extra or repeated report fails the test too.
    EXPECT_EQ(rig.lines(), c.lines);
    EXPECT_EQ(rig.clipboard->text(), c.after);
    // Looks for the secret's ASCII start, which would show up if any report quoted the text.
    EXPECT_EQ(rig.diagnostics.str().find("s3cret"), std::string::npos);
  }
}

TEST(AutoClear, FailuresOfTheCopyItself) {
  {
    Rig rig;
    // Queued before the copy, so the very first write fails and its error comes back without a
    // prefix.
    rig.clipboard->fail_sets({"no display"});
    const auto copied = rig.copier.copy_with_auto_clear(kSecret, 30s);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), "no display");
    EXPECT_EQ(rig.timer.pending(), 0u) << "nothing to clear, no timer";
  }
  {
    Rig rig;
    // Here the write succeeds and arming fails, so the text is on the clipboard for a moment
    // before the copy takes it off. The timer's error is passed on behind the scheduling prefix.
    rig.timer.refuse("cannot start a thread: Resource temporarily unavailable");
    const auto copied = rig.copier.copy_with_auto_clear(kSecret, 30s);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(),
              "cannot schedule the clipboard clear: cannot start a thread: Resource temporarily unavailable");
    EXPECT_EQ(rig.clipboard->text(), "") << "a secret nobody would clear is taken off at once";
  }
}

}  // namespace
}  // namespace kitewharf::platform
