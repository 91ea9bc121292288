#include "net/proxy/ProxyRelay.h"

#include <fmt/format.h>

#include <memory>

#include "net/http/HeaderSerializer.h"
#include "net/proxy/Backend.h"
#include "net/proxy/ProxyHeaders.h"
#include "net/proxy/StreamExchange.h"
#include "net/proxy/Tunnel.h"

namespace velmo::net {
namespace {

using tcp = asio::ip::tcp;

}  // namespace

ProxyRelay::ProxyRelay(ResponseWriter& w, std::string requestedUpgrade, const Backend* backend,
                       const SessionTag* session)
    : w_(w), requestedUpgrade_(std::move(requestedUpgrade)), backend_(backend), session_(session) {}

ProxyRelay::~ProxyRelay() {
  if (stream_) backend_->exchanges().Remove(stream_.get());
}

bool ProxyRelay::streamToRegister() const { return backend_ && session_ && !session_->id.empty() && !stream_; }

void ProxyRelay::registerStream(asio::any_io_executor ex) {
  stream_ = std::make_shared<StreamExchange>(w_, *session_, std::move(ex));
  backend_->exchanges().Add(stream_);
}

namespace {

bool hasTrailerField(const ResponseHead& head) {
  for (const ResponseField& f : head.fields)
    if (f.name == http::field::trailer) return true;
  return false;
}

// A stream (length unknown, nothing of it here yet) and an answer with
// trailers (which need the chunked form) go out at once; otherwise the header
// leaves with the first piece of body.
bool flushesAtOnce(const ResponseHead& head) {
  return hasTrailerField(head) || (!head.bodyless && !head.lengthKnown && !head.bodyBuffered);
}

}  // namespace

void ProxyRelay::TimeHead(RequestNotes& notes, Clock& clock) {
  notes_ = &notes;
  clock_ = &clock;
  sent_ = clock.Now();
}

void ProxyRelay::noteHead() const {
  if (notes_ != nullptr) notes_->upstream = clock_->Now() - sent_;
}

void ProxyRelay::takeHeader(const ResponseHead& head) {
  noteHead();
  Headers& out = w_.Header();
  AddEndToEndHeaders(head.fields, out);
  // Trailer is hop-by-hop, but the client must learn which trailers follow.
  for (const ResponseField& f : head.fields)
    if (f.name == http::field::trailer) out.insert(http::field::trailer, f.value);
  w_.WriteHeader(head.status);
}

std::optional<Error> ProxyRelay::TryHeader(const ResponseHead& head) {
  if (flushesAtOnce(head)) return std::nullopt;
  takeHeader(head);
  return Error();
}

Task<Error> ProxyRelay::Header(const ResponseHead& head) {
  takeHeader(head);
  if (flushesAtOnce(head)) {
    // A stream may run for hours: it ends with its session.
    if (streamToRegister()) {
      auto ex = co_await asio::this_coro::executor;
      registerStream(std::move(ex));
    }
    flushed_ = true;
    co_return co_await w_.Flush();
  }
  co_return Error();
}

std::optional<Error> ProxyRelay::TryBody(std::span<const std::string_view> pieces, bool end) {
  // The last piece leaves when the handler ends, in the same write as the rest.
  if (!end || pieces.size() > 1) return std::nullopt;
  if (pieces.empty()) return Error();
  return w_.TryWrite(pieces.front());
}

Task<Error> ProxyRelay::Body(std::span<const std::string_view> pieces, bool end) {
  for (std::string_view piece : pieces) {
    if (Error e = co_await w_.Write(piece)) co_return e;
  }
  if (end) co_return Error();
  // More is to come after a flush: a stream, which ends with its session.
  if (streamToRegister()) {
    auto ex = co_await asio::this_coro::executor;
    registerStream(std::move(ex));
  }
  flushed_ = true;
  co_return co_await w_.Flush();
}

std::optional<Error> ProxyRelay::TryEnd(std::span<const ResponseField> trailer) {
  if (trailer.empty()) return Error();
  return std::nullopt;
}

Task<Error> ProxyRelay::End(std::span<const ResponseField> trailer) {
  if (trailer.empty()) co_return Error();
  Headers& out = w_.Trailer();
  for (const ResponseField& f : trailer) out.insert(f.name, f.nameString, f.value);
  // Trailers need the chunked form, which only a flushed answer takes.
  if (!flushed_) {
    flushed_ = true;
    co_return co_await w_.Flush();
  }
  co_return Error();
}

Task<Error> ProxyRelay::Upgrade(const ResponseHead& head, tcp::socket& upstream, asio::const_buffer buffered) {
  noteHead();
  std::string offered = UpgradeType(head.fields);
  if (requestedUpgrade_.empty() || !beast::iequals(offered, requestedUpgrade_)) {
    upgradeErr_ = Error::New(fmt::format("backend tried to switch protocol \"{}\" when \"{}\" was requested",
                                         offered, requestedUpgrade_));
    co_return upgradeErr_;
  }
  Result<Hijacked> hj = w_.Hijack();
  if (!hj) {
    upgradeErr_ = Error::Wrap("take over client connection for protocol switch", hj.error());
    co_return upgradeErr_;
  }
  hijacked_ = true;

  // The switch answer: the writer's fields (security headers and the like),
  // then the backend's as sent, Connection and Upgrade included.
  Headers& out = w_.Header();
  for (const ResponseField& f : head.fields) out.insert(f.name, f.nameString, f.value);
  std::string text;
  HeaderSerializer::AppendStatusLine(text, 101, head.reason);
  for (const auto& f : out) HeaderSerializer::AppendField(text, f);
  HeaderSerializer::AppendEnd(text);
  // The switch answer and what the backend sent behind it leave first; what
  // the client sent behind its request goes to the backend first.
  text.append(static_cast<const char*>(buffered.data()), buffered.size());
  std::string toUpstream;
  if (hj->buffer && hj->buffer->size() > 0) {
    toUpstream = beast::buffers_to_string(hj->buffer->data());
    hj->buffer->consume(hj->buffer->size());
  }
  auto tunnel = std::make_shared<Tunnel>(*hj->stream, upstream, session_ ? *session_ : SessionTag{},
                                         backend_ ? backend_->clock() : SystemClock());
  co_await Tunnel::Run(std::move(tunnel), backend_, std::move(toUpstream), std::move(text));
  co_return Error();
}

}  // namespace velmo::net
