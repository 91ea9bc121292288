#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "net/Asio.h"

namespace velmo::net {

// Waiting for a client socket to become readable without a system call.
//
// The reactor learns of input by edge: an event comes when new bytes arrive,
// and it then marks the socket worth a read. Asio keeps that mark set for good
// once any event came, so each read it starts first tries the socket (a receive
// that finds nothing), and each plain readiness wait re-registers the
// descriptor (an epoll_ctl). A read that came back short has drained the
// socket, though: until the next event there is nothing to find. MarkDrained
// records that in the reactor's own mark, which the next event sets again;
// AsyncWaitReadable and reads started after it then wait for that event
// without a system call. (What the reactor does on the event is unchanged.)
//
// The mark is only touched for sockets of the io_context the calling thread
// runs alone (see RunsAlone): with a second thread, an event handled there
// between the read and the mark would be lost. Reactors other than epoll fall
// back to the plain wait and never mark.
class SocketReadiness {
 public:
  // For sockets of the context s belongs to.
  explicit SocketReadiness(asio::ip::tcp::socket& s);

  // Called by the one thread that runs ctx, before it runs it.
  static void RunsAlone(asio::io_context& ctx) noexcept;

  // After a non-blocking read of the socket that returned fewer bytes than
  // asked for, or would_block: the socket holds no more input. Nothing for a
  // socket of a context the calling thread does not run alone.
  static void MarkDrained(asio::ip::tcp::socket& s) noexcept;

  // Whether the socket is known to hold no input: MarkDrained was called and
  // no event has come since (input, an end of stream, an error). False when
  // that cannot be told: a socket of a context the calling thread does not
  // run alone, or another reactor.
  static bool KnownDrained(asio::ip::tcp::socket& s) noexcept;

  // s's descriptor came from accept4 with SOCK_NONBLOCK: tells Asio it is
  // non-blocking without the system call non_blocking(true) makes. (Asio
  // still treats the descriptor as one that may have copies: every spawn of a
  // child holds copies of them all until its exec, so a close alone would not
  // end the connection nor take it out of epoll.) On other reactors:
  // non_blocking(true).
  static void AdoptAccepted(asio::ip::tcp::socket& s) noexcept;

  // Calls handler(error_code) once the socket is readable (or closed,
  // cancelled). Cancelled by socket.cancel() and close() like any operation.
  template <class Handler>
  void AsyncWaitReadable(asio::ip::tcp::socket& s, Handler handler);

 private:
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  using Impl = asio::detail::reactive_socket_service<asio::ip::tcp>::implementation_type;
  static Impl& impl(asio::ip::tcp::socket& s) noexcept;
  asio::detail::epoll_reactor* reactor_;
#endif
};

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

template <class Handler>
void SocketReadiness::AsyncWaitReadable(asio::ip::tcp::socket& s, Handler handler) {
  // Asio's own readiness operation, started the way a read is: tried at once
  // only when the socket is marked worth a read (it then completes without a
  // system call), else queued for the next event without touching epoll.
  struct Completion {
    Handler h;
    void operator()(const boost::system::error_code& ec, std::size_t) { h(ec); }
  };
  Completion c{std::move(handler)};
  Impl& i = impl(s);
  // The operation keeps the executor it completes on. A socket of an
  // io_context (every socket of the servers) gets it by its concrete type,
  // which makes the operation, pending through every idle period of a kept-
  // alive connection, smaller than with the type-erased one.
  auto start = [&](const auto& ex) {
    using Op = asio::detail::reactive_null_buffers_op<Completion, std::decay_t<decltype(ex)>>;
    typename Op::ptr p = {asio::detail::addressof(c), Op::ptr::allocate(c), nullptr};
    p.p = new (p.v) Op(boost::system::error_code(), c, ex);
    reactor_->start_op(asio::detail::epoll_reactor::read_op, i.socket_, i.reactor_data_, p.p, false, true);
    p.v = p.p = nullptr;
  };
  const asio::ip::tcp::socket::executor_type& ex = s.get_executor();
  if (const auto* plain = ex.target<asio::io_context::executor_type>())
    start(*plain);
  else
    start(ex);
}

#else

inline SocketReadiness::SocketReadiness(asio::ip::tcp::socket&) {}

inline void SocketReadiness::RunsAlone(asio::io_context&) noexcept {}

inline void SocketReadiness::MarkDrained(asio::ip::tcp::socket&) noexcept {}

inline bool SocketReadiness::KnownDrained(asio::ip::tcp::socket&) noexcept { return false; }

inline void SocketReadiness::AdoptAccepted(asio::ip::tcp::socket& s) noexcept {
  boost::system::error_code ec;
  s.non_blocking(true, ec);
}

template <class Handler>
void SocketReadiness::AsyncWaitReadable(asio::ip::tcp::socket& s, Handler handler) {
  s.async_wait(asio::ip::tcp::socket::wait_read, std::move(handler));
}

#endif

}  // namespace velmo::net
