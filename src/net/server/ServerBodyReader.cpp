/*
 * Delivers a request body to the handler piece by piece, taking bytes from the connection's read
 * buffer before asking the socket for more. Reset must run before each request's body; Read then
 * follows either the byte count or the chunk parser until done_ is set, and from there returns 0.
 * Errors stick, so a failed body stays failed. Discard drains what a handler left unread, so that
 * the next request starts at the right byte.
 */
#include "net/server/ServerBodyReader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "net/http/HeaderSerializer.h"
#include "net/server/RequestParser.h"
#include "net/server/ServerConn.h"
#include "net/server/ServerErrors.h"

namespace velmo::net {

void ServerBodyReader::Reset(bool chunked, std::uint64_t length, bool expectContinue, RequestParser* parser) {
  parser_ = parser;
  chunked_ = chunked;
  remaining_ = chunked ? 0 : length;
  // A chunked body starts with remaining_ at 0 too, so zero means finished only when a length was
  // declared.
  done_ = !chunked && length == 0;
  expect_ = expectContinue && !done_;
  continueSent_ = false;
  continueAllowed_ = true;
  malformed_ = false;
  err_ = Error();
  pendingErr_ = Error();
}

Task<Result<std::size_t>> ServerBodyReader::Read(asio::mutable_buffer buf) {
  if (done_) co_return std::size_t{0};
  // The previous call returned good bytes ahead of this error; now it becomes the sticky one.
  if (pendingErr_) {
    err_ = pendingErr_;
    pendingErr_ = Error();
  }
  if (err_) co_return err_;
  if (buf.size() == 0) co_return std::size_t{0};
  if (expect_ && !continueSent_ && continueAllowed_) {
    continueSent_ = true;
    std::string interim;
    HeaderSerializer::AppendStatusLine(interim, 100);
    HeaderSerializer::AppendEnd(interim);
    const asio::const_buffer b(interim.data(), interim.size());
    if (Error e = co_await conn_->WriteAll({&b, 1})) {
      err_ = e;
      co_return err_;
    }
  }
  if (chunked_) co_return co_await readChunked(buf);

  ReadBuffer& in = conn_->buffer();
  // Never take more than the body: with 100 bytes remaining and 300 buffered, 200 stay for the
  // next pipelined request.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  std::size_t got = 0;
  if (in.size() > 0) {
    got = std::min(want, in.size());
    std::memcpy(buf.data(), in.data().data(), got);
    in.consume(got);
  } else {
    // Nothing buffered: read straight into the caller's memory.
    Result<std::size_t> r = co_await conn_->ReadSome(asio::mutable_buffer(buf.data(), want));
    if (!r) {
      err_ = r.error();
      co_return err_;
    }
    got = *r;
  }
  remaining_ -= got;
  if (remaining_ == 0) {
    done_ = true;
    // No body bytes are left to read, so the connection may start watching for the client leaving
    // while the handler runs.
    conn_->BodyDone();
  }
  co_return got;
}

Task<Result<std::size_t>> ServerBodyReader::readChunked(asio::mutable_buffer buf) {
  ReadBuffer& in = conn_->buffer();
  parser_->SetSink(buf.data(), buf.size());
  for (;;) {
    beast::error_code ec;
    if (in.size() > 0) {
      std::size_t used = parser_->put(in.data(), ec);
      in.consume(used);
      std::size_t got = parser_->sinkUsed();
      if (parser_->is_done()) {
        done_ = true;
        conn_->BodyDone();
        co_return got;
      }
      // need_more and need_buffer only mean that input ran out or the sink is full.
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        malformed_ = true;
        if (got > 0) {
          pendingErr_ = ErrMalformedChunk;
          co_return got;
        }
        err_ = ErrMalformedChunk;
        co_return err_;
      }
      if (got > 0) co_return got;
    }
    // A chunk line or the trailer section that outgrows the header limit is no honest request.
    if (in.size() >= conn_->maxBufferedBytes()) {
      malformed_ = true;
      err_ = ErrMalformedChunk;
      co_return err_;
    }
    Result<std::size_t> r = co_await conn_->ReadMore();
    if (!r) {
      err_ = r.error();
      co_return err_;
    }
  }
}

Task<bool> ServerBodyReader::Discard(std::uint64_t limit) {
  if (done_) co_return true;
  // A client still waiting for "100 Continue" may never send its body, so draining could stall.
  if (err_ || pendingErr_ || awaitingContinue()) co_return false;
  if (!chunked_) {
    // A declared length over the limit is refused before reading anything.
    if (remaining_ > limit) co_return false;
    ReadBuffer& in = conn_->buffer();
    while (!done_) {
      if (in.size() == 0) {
        Result<std::size_t> r = co_await conn_->ReadMore();
        if (!r) {
          err_ = r.error();
          co_return false;
        }
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), remaining_));
      in.consume(n);
      remaining_ -= n;
      if (remaining_ == 0) done_ = true;
    }
    co_return true;
  }
  // On the heap: in the coroutine's frame it would be allocated even when unused.
  constexpr std::size_t kScratch = 8192;
  std::unique_ptr<char[]> scratch(new char[kScratch]);
  std::uint64_t total = 0;
  while (!done_) {
    Result<std::size_t> r = co_await Read(asio::buffer(scratch.get(), kScratch));
    if (!r) co_return false;
    total += *r;
    // A chunked size is unknown beforehand, so the total is checked after each read and may
    // overshoot by up to one scratch buffer.
    if (total > limit) co_return false;
  }
  co_return true;
}

}  // namespace velmo::net
