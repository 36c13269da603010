#pragma once
// The one place net/ includes Boost.Asio. Boost 1.74's awaitable.hpp uses std::exchange without
// including <utility>, so it comes first. Everything asynchronous in net/ is a C++20 coroutine
// returning `awaitable<T>` on an `asio::any_io_executor`; errors travel as values
// (redirect_error), never as exceptions.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kitewharf::net {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;
using executor_type = asio::any_io_executor;

}  // namespace kitewharf::net
