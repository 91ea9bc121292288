/*
 * Gives the Boost namespaces short names and makes Task the coroutine return type, void by
 * default.
 */
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace velmo::net
