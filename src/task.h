// The one coroutine type of the program: a Boost.Asio awaitable, spelt
// `Task<T>` everywhere. Kept apart from the runtime so that declaring a
// coroutine costs only this header.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace mossgrove {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace mossgrove
