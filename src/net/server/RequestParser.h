#pragma once

#include <cstddef>

#include "net/Asio.h"
#include "net/http/Request.h"

namespace velmo::net {

// Parses one request: the request line and header fields go straight into a
// Request (whose header starts empty), chunked body data into the buffer set
// with SetSink. Trailer fields of a chunked body are dropped. One parser per
// request.
//
// Most requests are plain, without a body, and come with their whole head in
// the first read: those skip Beast (PlainHead reads them by its rules). Any
// other goes to Beast from its start.
class RequestParser final : private http::basic_parser<true> {
 public:
  // plain: whether a plain head may skip Beast (the fuzz target compares both ways).
  explicit RequestParser(Request& req, bool plain = true);

  std::size_t put(asio::const_buffer buffer, beast::error_code& ec);

  void header_limit(std::uint32_t v) {
    headerLimit_ = v;
    basic_parser::header_limit(v);
  }
  using basic_parser::body_limit;
  using basic_parser::eager;

  [[nodiscard]] bool got_some() const { return plain_ || basic_parser::got_some(); }
  [[nodiscard]] bool is_header_done() const { return plain_ || basic_parser::is_header_done(); }
  [[nodiscard]] bool is_done() const { return plain_ || basic_parser::is_done(); }
  [[nodiscard]] bool keep_alive() const { return plain_ ? keepAlive_ : basic_parser::keep_alive(); }
  [[nodiscard]] bool chunked() const { return !plain_ && basic_parser::chunked(); }
  [[nodiscard]] boost::optional<std::uint64_t> content_length() const {
    return plain_ ? length_ : basic_parser::content_length();
  }
  // Whether the head was read without Beast.
  [[nodiscard]] bool plain() const { return plain_; }

  // Where the next put() copies chunk data; sinkUsed() tells how much it did.
  void SetSink(void* data, std::size_t size) {
    sink_ = static_cast<char*>(data);
    sinkSize_ = size;
    sinkUsed_ = 0;
  }
  [[nodiscard]] std::size_t sinkUsed() const { return sinkUsed_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override;
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override;
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override;
  void on_finish_impl(beast::error_code& ec) override;

  std::size_t copyToSink(beast::string_view body, beast::error_code& ec);
  // Reads a whole plain head without a body; false leaves the Request as it
  // was, for Beast.
  bool putPlain(const char* data, std::size_t size, std::size_t& used);

  Request& req_;
  const bool tryPlain_;  // a plain head may skip Beast
  bool plain_ = false;       // the head was read without Beast: the request is complete
  bool keepAlive_ = false;   // of a plain head
  boost::optional<std::uint64_t> length_;  // a plain head's Content-Length: 0, if it had one
  std::uint32_t headerLimit_ = 8192;       // Beast's, which it keeps to itself
  bool headerDone_ = false;
  char* sink_ = nullptr;
  std::size_t sinkSize_ = 0;
  std::size_t sinkUsed_ = 0;
};

}  // namespace velmo::net
