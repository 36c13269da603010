/*
 * Assembles the application context from fixed values, the window icon and the given assets, doing
 * the work on a helper thread that hands its result back through a struct on the caller's stack.
 */
#include "apps/desktop/app_context.h"
#include "core/crypto/crash_wipe.h"

#include <pthread.h>

namespace kitewharf::app {

AppContext generate_context(const EmbeddedAssets& assets) {
  AppContext context;
  context.window = kMainWindow;
  context.content_security_policy = kContentSecurityPolicy;
  // Only the address is kept, so the assets must outlive the context.
  context.assets = &assets;
  context.icon_rgba = default_window_icon_rgba();
  context.icon_size = kWindowIconSize;
  context.name = kProductName;
  context.version = kAppVersion;
  context.identifier = kAppIdentifier;
  context.policy = platform::HostOperationPolicy{host_operation_allow_list(), kOpenerUrlScope};
  return context;
}

tl::expected<AppContext, std::string> build_app_context(const EmbeddedAssets& assets) {
  struct Job {
    const EmbeddedAssets* assets;
    AppContext context;
  } job{&assets, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* raw) -> void* {
        kitewharf::crypto::ensure_alternate_signal_stack();
        auto* j = static_cast<Job*>(raw);
        j->context = generate_context(*j->assets);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // On failure no thread exists, so there is nothing to join.
  if (rc != 0) return tl::unexpected(std::string("unable to create thread with 8MiB stack"));
  // The join must come before `job` is read or goes out of scope, because the thread writes into
  // this stack frame.
  pthread_join(thread, nullptr);
  return job.context;
}

}  // namespace kitewharf::app
