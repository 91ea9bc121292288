#pragma once

#include <cstddef>

#include "net/Asio.h"
#include "net/http/Request.h"

namespace velmo::net {

// Parses one request: the request line and header fields go straight into a
// Request, chunked body data into the buffer set with SetSink. Trailer fields
// of a chunked body are dropped. One parser per request.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req);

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

  Request& req_;
  bool headerDone_ = false;
  char* sink_ = nullptr;
  std::size_t sinkSize_ = 0;
  std::size_t sinkUsed_ = 0;
};

}  // namespace velmo::net
