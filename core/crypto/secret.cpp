// Design: the registry is a growable array of (address, length) behind a small spin lock
// whose word holds the owning thread's kernel id (0 = free). A spin lock rather than
// std::mutex because the crash hook runs inside signal handlers, where pthread mutexes are not
// async-signal-safe; the owner id lets the hook recognise the one case it must not wait for:
// the failing thread itself holds the lock (it died inside an append or removal). That case
// poisons the registry, and a poisoned registry turns register, unregister and the crash wipe
// into no-ops (holders keep zero-filling their own buffers).
//
// The array is only reallocated under the lock by normal (non-crash) callers, so the crash
// hook, once it holds the lock, walks a stable array without allocating. Waiting for another
// thread in the hook is bounded (about two seconds of nanosleep back-off): a lock that stays
// held that long belongs to a thread that can no longer run, and the hook then poisons the
// registry instead of hanging the dying process.

#include "core/crypto/secret.h"

#include <sodium.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

namespace kitewharf::crypto {

struct SecretRegistry::Impl {
  static std::atomic<long> owner;  // kernel thread id of the holder, 0 when free
  static std::atomic<bool> poisoned;
  static SecretEntry* entries;  // guarded by the lock
  static std::size_t size;
  static std::size_t capacity;

  // The kernel thread id, asked once per thread: the lock is taken for every secret buffer
  // made or dropped, and a system call each time was a large share of bulk sync work. The
  // variable is constant-initialised thread-local storage of the executable, which a signal
  // handler may read.
  static long self() noexcept {
    static thread_local long cached = 0;
    if (cached == 0) cached = static_cast<long>(::syscall(SYS_gettid));
    return cached;
  }

  static void lock() noexcept {
    const long me = self();
    long expected = 0;
    unsigned spins = 0;
    while (!owner.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) {
      expected = 0;
      if (++spins > 64) std::this_thread::yield();
    }
  }
  static void unlock() noexcept { owner.store(0, std::memory_order_release); }

  // Crash path: acquire with bounded back-off. Returns false (after poisoning) when the
  // calling thread already holds the lock or the lock cannot be had.
  static bool lock_for_crash() noexcept {
    const long me = self();
    for (int attempt = 0; attempt < 2000; ++attempt) {
      long expected = 0;
      if (owner.compare_exchange_strong(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
      if (expected == me) break;
      timespec pause{0, 1'000'000};  // 1 ms
      ::nanosleep(&pause, nullptr);
    }
    poisoned.store(true, std::memory_order_release);
    return false;
  }

  // Ensures room for one more entry; false when memory is exhausted (the entry is then lost,
  // which only weakens the crash wipe; the holder still zero-fills its own buffer).
  static bool reserve_one() noexcept {
    if (size < capacity) return true;
    const std::size_t next = capacity == 0 ? 32 : capacity * 2;
    auto* grown = static_cast<SecretEntry*>(std::malloc(next * sizeof(SecretEntry)));
    if (grown == nullptr) return false;
    if (size != 0) std::memcpy(grown, entries, size * sizeof(SecretEntry));
    SecretEntry* old = entries;
    entries = grown;
    capacity = next;
    std::free(old);
    return true;
  }
};

std::atomic<long> SecretRegistry::Impl::owner{0};
std::atomic<bool> SecretRegistry::Impl::poisoned{false};
SecretEntry* SecretRegistry::Impl::entries = nullptr;
std::size_t SecretRegistry::Impl::size = 0;
std::size_t SecretRegistry::Impl::capacity = 0;

SecretRegistry& SecretRegistry::instance() {
  // Never destroyed: buffers may be unregistered during static destruction.
  static SecretRegistry* registry = new SecretRegistry();
  return *registry;
}

void SecretRegistry::add(const void* address, std::size_t length) {
  if (address == nullptr || length == 0) return;
  Impl::lock();
  if (!Impl::poisoned.load(std::memory_order_acquire) && Impl::reserve_one()) {
    Impl::entries[Impl::size++] = SecretEntry{address, length};
  }
  Impl::unlock();
}

void SecretRegistry::remove(const void* address) {
  Impl::lock();
  if (!Impl::poisoned.load(std::memory_order_acquire)) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < Impl::size; ++i) {
      if (Impl::entries[i].address != address) Impl::entries[kept++] = Impl::entries[i];
    }
    Impl::size = kept;
  }
  Impl::unlock();
}

std::vector<SecretEntry> SecretRegistry::snapshot() const {
  Impl::lock();
  std::vector<SecretEntry> copy;
  try {
    copy.assign(Impl::entries, Impl::entries + Impl::size);
  } catch (...) {
    Impl::unlock();
    throw;
  }
  Impl::unlock();
  return copy;
}

std::size_t SecretRegistry::count(const void* address) const {
  Impl::lock();
  const auto n = static_cast<std::size_t>(std::count_if(
      Impl::entries, Impl::entries + Impl::size, [&](const SecretEntry& e) { return e.address == address; }));
  Impl::unlock();
  return n;
}

bool SecretRegistry::poisoned() const { return Impl::poisoned.load(std::memory_order_acquire); }

void SecretRegistry::wipe_all_for_crash() noexcept {
  if (Impl::poisoned.load(std::memory_order_acquire)) return;
  if (!Impl::lock_for_crash()) return;
  if (!Impl::poisoned.load(std::memory_order_acquire)) {
    for (std::size_t i = 0; i < Impl::size; ++i) {
      // const_cast: the registry records read-only views, but owns the right to wipe them.
      secure_zero(const_cast<void*>(Impl::entries[i].address), Impl::entries[i].length);
    }
  }
  Impl::unlock();
}

void secure_zero(void* data, std::size_t length) noexcept {
  if (data != nullptr && length != 0) sodium_memzero(data, length);
}

SecretRegistration register_secret_buffer(const void* address, std::size_t length) {
  SecretRegistry::instance().add(address, length);
  return SecretRegistration(address, length);
}

void unregister_secret_buffer(const void* address) { SecretRegistry::instance().remove(address); }

void release_secret_registration(SecretRegistration& registration) {
  if (!registration.registered_) return;
  registration.registered_ = false;
  unregister_secret_buffer(registration.address_);
}

SecretRegistration::SecretRegistration(SecretRegistration&& other) noexcept
    : address_(other.address_),
      length_(other.length_),
      registered_(std::exchange(other.registered_, false)) {}

SecretRegistration& SecretRegistration::operator=(SecretRegistration&& other) noexcept {
  if (this != &other) {
    release_secret_registration(*this);
    address_ = other.address_;
    length_ = other.length_;
    registered_ = std::exchange(other.registered_, false);
  }
  return *this;
}

SecretRegistration::~SecretRegistration() { release_secret_registration(*this); }

SecretBytes SecretBytes::zeroed(std::size_t size) {
  SecretBytes out;
  if (size == 0) return out;
  out.data_ = new std::uint8_t[size]();
  out.size_ = size;
  out.capacity_ = size;
  out.registration_ = register_secret_buffer(out.data_, out.capacity_);
  return out;
}

SecretBytes SecretBytes::from(std::span<const std::uint8_t> bytes) {
  SecretBytes out = zeroed(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data_, bytes.data(), bytes.size());
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      registration_(std::move(other.registration_)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    registration_ = std::move(other.registration_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() noexcept {
  // Wipe, unregister, free - in this order. Zero-filling before the registration goes means
  // the bytes are never secret and unregistered at once; unregistering before the block is
  // freed means another thread's new secret, given the same address by the allocator, is
  // never removed from the registry by this late unregistration (removal goes by address).
  secure_zero(data_, capacity_);
  size_ = 0;
  release_secret_registration(registration_);
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace kitewharf::crypto
