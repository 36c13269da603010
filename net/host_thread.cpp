/*
 * Runs an io_context on its own thread, where a work guard keeps the loop alive while idle until
 * stop().
 */
#include "net/host_thread.h"

#include <pthread.h>

namespace kitewharf::net {

HostThread::HostThread(std::string name, std::function<void()> on_start)
    : work_(asio::make_work_guard(context_)) {
  thread_ = std::thread([this, name = std::move(name), on_start = std::move(on_start)]() {
    if (on_start) on_start();
    // Linux thread names are at most 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    context_.run();
  });
}

HostThread::~HostThread() { stop(); }

void HostThread::stop() {
  work_.reset();
  // Handlers still queued are left unrun, not drained.
  context_.stop();
  // The destructor repeats an explicit stop(), and joining twice would throw.
  if (thread_.joinable()) thread_.join();
}

}  // namespace kitewharf::net
