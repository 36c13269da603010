#include "core/crypto/secret.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/protected_key.h"
#include "testing/run_command.h"

namespace kitewharf::crypto {
namespace {

SecretRegistry& registry() { return SecretRegistry::instance(); }

// A source that replays a fixed pattern, to make masks predictable.
class PatternRandom final : public RandomSource {
 public:
  explicit PatternRandom(std::uint8_t seed) : next_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++ * 37u + 11u;
  }

 private:
  std::uint8_t next_;
};

TEST(SecretRegistryTest, SameAddressTwiceIsRemovedByOneUnregisterKeepingOthersInOrder) {
  std::array<std::uint8_t, 8> a{}, b{}, c{};
  auto first = register_secret_buffer(a.data(), 8);
  auto other = register_secret_buffer(b.data(), 8);
  auto second = register_secret_buffer(a.data(), 4);  // same address, different length
  auto last = register_secret_buffer(c.data(), 8);
  EXPECT_EQ(registry().count(a.data()), 2u);

  unregister_secret_buffer(a.data());
  EXPECT_EQ(registry().count(a.data()), 0u);
  std::vector<const void*> order;
  for (const auto& e : registry().snapshot()) {
    if (e.address == b.data() || e.address == c.data()) order.push_back(e.address);
  }
  EXPECT_EQ(order, (std::vector<const void*>{b.data(), c.data()}));

  // The handles still think they are registered; releasing them must not disturb others.
  EXPECT_TRUE(first.registered());
  release_secret_registration(first);
  EXPECT_FALSE(first.registered());
  release_secret_registration(first);  // second release does nothing
  EXPECT_EQ(registry().count(b.data()), 1u);
}

TEST(SecretRegistryTest, HandleDropAndMoveRemoveExactlyOnce) {
  std::array<std::uint8_t, 4> a{};
  {
    auto handle = register_secret_buffer(a.data(), a.size());
    SecretRegistration moved = std::move(handle);
    EXPECT_FALSE(handle.registered());
    EXPECT_TRUE(moved.registered());
    EXPECT_EQ(registry().count(a.data()), 1u);
  }
  EXPECT_EQ(registry().count(a.data()), 0u);
}

TEST(SecretRegistryTest, ConcurrentRegistrationsAllLandAndAllLeave) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::array<std::array<std::uint8_t, 16>, kThreads> buffers{};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto h = register_secret_buffer(buffers[t].data(), 16);
        ASSERT_GE(registry().count(buffers[t].data()), 1u);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& b : buffers) EXPECT_EQ(registry().count(b.data()), 0u);
}

// Threads creating and dropping secrets of one size: the allocator hands a block freed by
// one thread straight to another. Every live secret must be in the registry at every moment;
// a holder that freed its block before unregistering it would remove the new owner's entry.
// Run by the test below in a child process whose allocator shares freed blocks at once.
TEST(SecretBytesTest, DISABLED_LiveSecretsStayRegisteredWhileOthersAreDropped) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20'000;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SecretBytes secret = SecretBytes::zeroed(48);
        std::this_thread::yield();  // let another thread drop its secret in between
        if (registry().count(secret.data()) != 1) missing.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
}

TEST(SecretBytesTest, StressUnderAnAllocatorThatReusesBlocksAtOnce) {
  // glibc without per-thread caches and with a single arena reuses a freed block for the next
  // request from any thread; AddressSanitizer's allocator the same without its quarantine.
  std::string asan = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0') {
    asan = std::string(given) + ":" + asan;
  }
  const std::string command =
      "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1 ASAN_OPTIONS='" + asan + "' " +
      "/proc/" + std::to_string(::getpid()) +
      "/exe --gtest_also_run_disabled_tests "
      "--gtest_filter=SecretBytesTest.DISABLED_LiveSecretsStayRegisteredWhileOthersAreDropped 2>&1";
  const auto run = kitewharf::testing::run_command(command);
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(SecretBytesTest, RegisteredAtItsHeapAddressWhileNonEmptyAndMovesKeepTheAddress) {
  const std::vector<std::uint8_t> plain = {1, 2, 3, 4, 5};
  SecretBytes secret = SecretBytes::from(plain);
  const std::uint8_t* address = secret.data();
  ASSERT_NE(address, nullptr);
  EXPECT_NE(static_cast<const void*>(address), static_cast<const void*>(plain.data()));
  EXPECT_EQ(registry().count(address), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(secret.span().begin(), secret.span().end()), plain);

  SecretBytes moved = std::move(secret);
  EXPECT_EQ(moved.data(), address);
  EXPECT_TRUE(secret.empty());
  EXPECT_FALSE(secret.registration().registered());
  EXPECT_EQ(registry().count(address), 1u);

  SecretBytes target = SecretBytes::from(plain);
  const std::uint8_t* old_target = target.data();
  target = std::move(moved);  // the old buffer of `target` is wiped and unregistered
  EXPECT_EQ(registry().count(old_target), 0u);
  EXPECT_EQ(target.data(), address);
  target.wipe();
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(registry().count(address), 0u);
}

TEST(SecretBytesTest, EmptyHolderHasNoRegistration) {
  const auto before = registry().snapshot().size();
  SecretBytes empty = SecretBytes::from({});
  SecretBytes zeroed = SecretBytes::zeroed(0);
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.registration().registered());
  EXPECT_FALSE(zeroed.registration().registered());
  EXPECT_EQ(registry().snapshot().size(), before);
}

TEST(SecretBytesTest, ZeroedBufferIsFilledInPlace) {
  SecretBytes s = SecretBytes::zeroed(3);
  for (auto b : s.span()) EXPECT_EQ(b, 0);
  s.mutable_span()[1] = 9;
  EXPECT_EQ(s.span()[1], 9);
  EXPECT_EQ(s.registration().length(), 3u);
}

TEST(ProtectedKeyTest, UnmaskReturnsTheKeyForManyMasks) {
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xf0 ^ i);
  for (std::uint8_t seed = 0; seed < 200; ++seed) {
    PatternRandom random(seed);
    ProtectedKey protected_key = protect_vault_key(key, random);
    // Neither half equals the key (the pattern never yields an all-zero mask).
    EXPECT_NE(std::memcmp(protected_key.masked_address(), key.data(), 32), 0);
    SecretArray<32> out;
    unmask_vault_key(protected_key, out.span());
    ASSERT_EQ(std::memcmp(out.data(), key.data(), 32), 0) << "seed " << int(seed);
  }
  // And with the operating system's generator.
  for (int i = 0; i < 50; ++i) {
    ProtectedKey protected_key = protect_vault_key(key);
    SecretArray<32> out;
    unmask_vault_key(protected_key, out.span());
    ASSERT_EQ(std::memcmp(out.data(), key.data(), 32), 0);
  }
}

struct KeyOwner {
  ProtectedKey key;
};

TEST(ProtectedKeyTest, MovedKeyKeepsBothHalvesRegisteredAtUnchangedAddresses) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  ProtectedKey original = protect_vault_key(key);
  const std::uint8_t* masked = original.masked_address();
  const std::uint8_t* mask = original.mask_address();
  EXPECT_EQ(mask, masked + 32);  // one 64-byte block
  EXPECT_EQ(registry().count(masked), 1u);
  EXPECT_EQ(registry().count(mask), 1u);

  auto owner = std::make_unique<KeyOwner>(KeyOwner{std::move(original)});
  EXPECT_FALSE(original.holds_key());
  EXPECT_EQ(owner->key.masked_address(), masked);
  EXPECT_EQ(owner->key.mask_address(), mask);
  EXPECT_EQ(registry().count(masked), 1u);
  EXPECT_EQ(registry().count(mask), 1u);

  SecretArray<32> out;
  unmask_vault_key(owner->key, out.span());
  EXPECT_EQ(std::memcmp(out.data(), key.data(), 32), 0);

  owner.reset();
  EXPECT_EQ(registry().count(masked), 0u);
  EXPECT_EQ(registry().count(mask), 0u);
}

TEST(ProtectedKeyTest, MoveAssignmentWipesTheOverwrittenKey) {
  std::array<std::uint8_t, 32> key{};
  ProtectedKey a = protect_vault_key(key);
  ProtectedKey b = protect_vault_key(key);
  const std::uint8_t* a_masked = a.masked_address();
  const std::uint8_t* b_masked = b.masked_address();
  a = std::move(b);
  EXPECT_EQ(registry().count(a_masked), 0u);
  EXPECT_EQ(registry().count(a_masked + 32), 0u);
  EXPECT_EQ(a.masked_address(), b_masked);
  EXPECT_EQ(registry().count(b_masked), 1u);
}

}  // namespace
}  // namespace kitewharf::crypto
