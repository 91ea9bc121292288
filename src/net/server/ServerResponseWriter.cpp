#include "net/server/ServerResponseWriter.h"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/Logger.h"
#include "net/server/ServerBodyReader.h"
#include "net/http/HeaderSerializer.h"
#include "net/server/ServerConn.h"
#include "net/server/ServerErrors.h"

namespace velmo::net {
namespace {

bool statusAllowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool hasToken(std::string_view list, std::string_view token) {
  for (auto part : http::token_list(list))
    if (beast::iequals(part, token)) return true;
  return false;
}

// The current time as an HTTP date, formatted once per second per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = -1;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<std::size_t>(n) : 0;
    last = now;
  }
  return {buf, len};
}

std::int64_t parseLength(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
  return n;
}

}  // namespace

void ServerResponseWriter::Reset(bool head, bool http11, bool keepAliveHeader, bool closeAfter) {
  header_.clear();
  trailer_.clear();
  status_ = 0;
  head_ = head;
  http11_ = http11;
  keepAliveHeader_ = keepAliveHeader;
  closeAfter_ = closeAfter;
  headerSent_ = false;
  hijacked_ = false;
  aborted_ = false;
  framing_ = Framing::none;
  declared_ = -1;
  lengthField_ = -1;
  written_ = 0;
  finalCount_ = 0;
  out_.clear();
  err_ = Error();
}

void ServerResponseWriter::WriteHeader(int status) {
  if (hijacked_ || status_ != 0) return;
  if (status < 100 || status > 999) {
    logger::Printf("http: handler wrote invalid status code {}", status);
    status = 500;
  }
  // Interim answers cannot go out on their own here; the final status follows.
  if (status >= 100 && status < 200 && status != 101) return;
  status_ = status;
  declared_ = -1;
  auto te = header_.find(http::field::transfer_encoding);
  if (te != header_.end() && hasToken(te->value(), "chunked")) return;  // the handler wants streaming
  auto cl = header_.find(http::field::content_length);
  if (cl != header_.end()) declared_ = parseLength(cl->value());
}

std::optional<Error> ServerResponseWriter::TryWrite(std::string_view data) {
  if (hijacked_ || aborted_) return ErrHijacked;
  if (status_ == 0) WriteHeader(200);
  if (err_) return err_;
  if (!statusAllowsBody(status_)) return ErrBodyNotAllowed;
  if (data.empty()) return Error();
  if (declared_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declared_)) return ErrContentLength;
  if (head_) {
    written_ += data.size();  // counted for the Content-Length, never sent
    return Error();
  }
  if (out_.size() + data.size() > kBufferSize) return std::nullopt;  // a send
  written_ += data.size();
  out_.append(data);
  return Error();
}

Task<Error> ServerResponseWriter::Write(std::string_view data) {
  std::optional<Error> now = TryWrite(data);
  if (now) co_return std::move(*now);
  written_ += data.size();
  co_return co_await send(data, false);
}

Task<Error> ServerResponseWriter::Flush() {
  if (hijacked_ || aborted_) co_return ErrHijacked;
  if (status_ == 0) WriteHeader(200);
  if (err_) co_return err_;
  if (headerSent_ && out_.empty()) co_return Error();
  co_return co_await send({}, false);
}

Result<Hijacked> ServerResponseWriter::Hijack() {
  if (hijacked_ || aborted_) return ErrHijacked;
  if (headerSent_) {
    aborted_ = true;
    closeAfter_ = true;
    return Error::New("cannot take over the connection: the response header was already sent");
  }
  hijacked_ = true;
  closeAfter_ = true;
  conn_->HandOver();
  return Hijacked{&conn_->socket(), &conn_->buffer(), &conn_->stream()};
}

void ServerResponseWriter::Cut() { conn_->Cut(); }

bool ServerResponseWriter::TryFinish() {
  finalCount_ = 0;
  if (hijacked_ || aborted_) return true;
  if (status_ == 0) WriteHeader(200);
  if (err_) {
    closeAfter_ = true;
    return true;
  }
  const std::size_t nb = prepareSend({}, true, finalBufs_);
  if (nb > 0) {
    std::optional<Error> now = conn_->TryWriteAll({finalBufs_.data(), nb}, finalSent_);
    if (!now) {
      finalCount_ = nb;  // the members the buffers point to stay as they are until Finish
      return false;
    }
    (void)sendDone(std::move(*now));
  } else {
    (void)sendDone(Error());
  }
  finished();
  return true;
}

Task<void> ServerResponseWriter::Finish() {
  // What TryFinish began (or, not called yet, all of it) and the socket did not take at once.
  if (finalCount_ == 0 && TryFinish()) co_return;
  const std::size_t nb = std::exchange(finalCount_, 0);
  Error e = co_await conn_->WriteRest({finalBufs_.data(), nb}, finalSent_);
  (void)sendDone(std::move(e));
  finished();
}

void ServerResponseWriter::finished() {
  // A body shorter than announced leaves the client waiting for bytes that never come.
  if (framing_ == Framing::length && written_ < static_cast<std::uint64_t>(lengthField_)) closeAfter_ = true;
}

void ServerResponseWriter::ReleaseIdleMemory() {
  constexpr std::size_t kKeep = 4 * 1024;  // what a typical small answer needs again
  header_.clearAndTrim(kKeep);
  trailer_.clearAndTrim(kKeep);
  if (out_.capacity() > kKeep) std::string().swap(out_);
  if (headOut_.capacity() > kKeep) std::string().swap(headOut_);
}

Task<Error> ServerResponseWriter::send(std::string_view extra, bool final) {
  std::array<asio::const_buffer, 6> bufs;
  const std::size_t nb = prepareSend(extra, final, bufs);
  Error e;
  if (nb > 0) e = co_await conn_->WriteAll({bufs.data(), nb});
  co_return sendDone(std::move(e));
}

std::size_t ServerResponseWriter::prepareSend(std::string_view extra, bool final,
                                              std::array<asio::const_buffer, 6>& bufs) {
  std::size_t nb = 0;
  if (!headerSent_) {
    chooseFraming(final);
    serializeHeader();
    headerSent_ = true;
    body_.ForbidContinue();
    bufs[nb++] = asio::buffer(headOut_);
  }
  std::size_t dataLen = out_.size() + extra.size();
  if (framing_ == Framing::chunked) {
    if (dataLen > 0) {
      chunkHead_.clear();
      HeaderSerializer::AppendNumber(chunkHead_, dataLen, 16);
      chunkHead_.append("\r\n");
      bufs[nb++] = asio::buffer(chunkHead_);
    }
  }
  if (framing_ != Framing::none) {
    if (!out_.empty()) bufs[nb++] = asio::buffer(out_);
    if (!extra.empty()) bufs[nb++] = asio::buffer(extra.data(), extra.size());
  }
  if (framing_ == Framing::chunked) {
    tail_.clear();
    if (dataLen > 0) tail_.append("\r\n");
    if (final) {
      tail_.append("0\r\n");
      appendTrailers(tail_);
      tail_.append("\r\n");
    }
    if (!tail_.empty()) bufs[nb++] = asio::buffer(tail_);
  }
  return nb;
}

Error ServerResponseWriter::sendDone(Error e) {
  out_.clear();
  if (e) {
    err_ = e;
    closeAfter_ = true;
  }
  return e;
}

void ServerResponseWriter::chooseFraming(bool final) {
  lengthField_ = -1;
  if (!statusAllowsBody(status_) || head_) {
    framing_ = Framing::none;
    if ((status_ >= 100 && status_ < 200) || status_ == 204) {
      // no length at all
    } else if (declared_ >= 0) {
      lengthField_ = declared_;
    } else if (head_ && final && written_ > 0) {
      lengthField_ = static_cast<std::int64_t>(written_);
    }
    // After a protocol switch the connection no longer speaks HTTP; without a
    // take-over there is nobody to speak the new protocol.
    if (status_ == 101) closeAfter_ = true;
    return;
  }
  if (declared_ >= 0) {
    framing_ = Framing::length;
    lengthField_ = declared_;
  } else if (final && ((trailer_.begin() == trailer_.end()) || !http11_)) {
    framing_ = Framing::length;
    lengthField_ = static_cast<std::int64_t>(written_);
  } else if (http11_) {
    framing_ = Framing::chunked;
  } else {
    framing_ = Framing::untilClose;  // an HTTP/1.0 client reads a streamed body up to the close
    closeAfter_ = true;
  }
}

void ServerResponseWriter::serializeHeader() {
  if (conn_->closing()) closeAfter_ = true;
  // The client waits for a "100 Continue" it will not get, the body broke, or
  // what is left of it is too long to skip: the connection cannot carry another request.
  if (body_.awaitingContinue() || body_.failed()) closeAfter_ = true;
  if (!body_.done() && body_.remainingKnown() && body_.remaining() > ServerBodyReader::kMaxDiscard) closeAfter_ = true;
  // One look at the fields: what they say, and room for all of them (the
  // head is sized first, then written in one pass).
  const std::string_view statusLine = HeaderSerializer::StatusLine(status_);
  std::size_t size = statusLine.size();
  bool hasDate = false;
  bool hasTrailer = false;
  for (const auto& f : header_) {
    switch (f.name()) {
      case http::field::connection:
        if (hasToken(f.value(), "close")) closeAfter_ = true;
        break;
      case http::field::date:
        hasDate = true;
        break;
      case http::field::trailer:
        hasTrailer = true;
        break;
      default:
        break;
    }
    size += HeaderSerializer::FieldSize(f.name_string(), f.value());
  }

  bool ownConnection = closeAfter_ || (!http11_ && keepAliveHeader_);
  // Which of the handler's fields go out: not the framing (the server's own),
  // not Connection when the server writes its own, not a name that is no token.
  auto goesOut = [ownConnection](const Headers::value_type& f) {
    switch (f.name()) {
      case http::field::content_length:
      case http::field::transfer_encoding:
        return false;
      case http::field::connection:
        return !ownConnection;
      default:
        return HeaderSerializer::ValidName(f);
    }
  };
  char number[24];
  std::size_t numberLen = 0;
  constexpr std::string_view kLength = "Content-Length: ";
  if (lengthField_ >= 0) {
    auto r = std::to_chars(number, number + sizeof number, static_cast<std::uint64_t>(lengthField_));
    numberLen = static_cast<std::size_t>(r.ptr - number);
    size += kLength.size() + numberLen + 2;
  }
  headOut_.resize(size);
  char* p = headOut_.data();
  if (!statusLine.empty()) std::memcpy(p, statusLine.data(), statusLine.size());
  p += statusLine.size();
  for (const auto& f : header_)
    if (goesOut(f)) p = HeaderSerializer::PutField(p, f.name_string(), f.value(), f.clean());
  if (lengthField_ >= 0) {
    std::memcpy(p, kLength.data(), kLength.size());
    p += kLength.size();
    std::memcpy(p, number, numberLen);
    p += numberLen;
    *p++ = '\r';
    *p++ = '\n';
  }
  headOut_.resize(static_cast<std::size_t>(p - headOut_.data()));  // the fields left out had room
  if (framing_ == Framing::chunked) {
    headOut_.append("Transfer-Encoding: chunked\r\n");
    if (!hasTrailer && !(trailer_.begin() == trailer_.end())) {
      // Only the names that go out after the body.
      std::string names;
      for (const auto& f : trailer_) {
        if (!HeaderSerializer::ValidName(f)) continue;
        if (!names.empty()) names.append(", ");
        names.append(f.name_string());
      }
      if (!names.empty()) HeaderSerializer::AppendField(headOut_, "Trailer", names);
    }
  }
  if (closeAfter_) {
    headOut_.append("Connection: close\r\n");
  } else if (!http11_ && keepAliveHeader_) {
    headOut_.append("Connection: keep-alive\r\n");
  }
  if (!hasDate) {
    headOut_.append("Date: ");
    headOut_.append(httpDate());
    headOut_.append("\r\n");
  }
  HeaderSerializer::AppendEnd(headOut_);
}

void ServerResponseWriter::appendTrailers(std::string& out) {
  for (const auto& f : trailer_) {
    switch (f.name()) {
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::trailer:
      case http::field::host:
      case http::field::connection:
        continue;  // framing and routing fields have no place after the body
      default:
        break;
    }
    HeaderSerializer::AppendField(out, f);
  }
}

}  // namespace velmo::net
