#include "net/runtime/SocketReadiness.h"

#include <boost/version.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

// The members reached below are Asio's internals of this version: check them
// again when Boost changes.
static_assert(BOOST_VERSION / 100 == 1081, "SocketReadiness relies on the epoll reactor of Boost 1.81");

namespace velmo::net {
namespace {

using tcp = asio::ip::tcp;
using Reactor = asio::detail::epoll_reactor;
using SocketImplMember = asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>,
                                                      tcp::socket::executor_type>
    asio::basic_socket<tcp, tcp::socket::executor_type>::*;
using MarkMember = bool (Reactor::descriptor_state::*)[Reactor::max_ops];

// An explicit instantiation may name private members; the pointers it takes
// are handed out through these friend functions.
struct SocketImplTag {
  friend SocketImplMember member(SocketImplTag);
};
struct MarkTag {
  friend MarkMember member(MarkTag);
};
template <class Tag, auto M>
struct Expose {
  friend decltype(M) member(Tag) { return M; }
};
template struct Expose<SocketImplTag, &tcp::socket::impl_>;
template struct Expose<MarkTag, &Reactor::descriptor_state::try_speculative_>;

}  // namespace

SocketReadiness::Impl& SocketReadiness::impl(tcp::socket& s) noexcept {
  return (s.*member(SocketImplTag{})).get_implementation();
}

SocketReadiness::SocketReadiness(tcp::socket& s)
    : reactor_(&asio::use_service<Reactor>(asio::query(s.get_executor(), asio::execution::context))) {}

namespace {
thread_local asio::execution_context* aloneCtx = nullptr;
}  // namespace

void SocketReadiness::RunsAlone(asio::io_context& ctx) noexcept { aloneCtx = &ctx; }

namespace {
// The reactor's read mark of s, when the calling thread runs s's context alone.
bool* readMark(tcp::socket& s) noexcept {
  if (aloneCtx == nullptr || &asio::query(s.get_executor(), asio::execution::context) != aloneCtx) return nullptr;
  auto& i = (s.*member(SocketImplTag{})).get_implementation();
  if (i.reactor_data_ == nullptr) return nullptr;
  return &(i.reactor_data_->*member(MarkTag{}))[Reactor::read_op];
}
}  // namespace

void SocketReadiness::MarkDrained(tcp::socket& s) noexcept {
  if (bool* mark = readMark(s)) *mark = false;
}

bool SocketReadiness::KnownDrained(tcp::socket& s) noexcept {
  const bool* mark = readMark(s);
  return mark != nullptr && !*mark;
}

void SocketReadiness::AdoptAccepted(tcp::socket& s) noexcept {
  // As non_blocking(true) records it.
  impl(s).state_ |= asio::detail::socket_ops::user_set_non_blocking;
}

}  // namespace velmo::net

#endif
