#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "net/Asio.h"

namespace velmo::net {

// Parses one HTTP/1.x response from an upstream without copying its body:
// each put() leaves the body bytes it parsed in `pieces`, as views into the
// caller's input, valid until the caller consumes that input. Trailer fields
// of a chunked body go to `trailer`, apart from the header.
class ResponseParser final : public http::basic_parser<false> {
 public:
  // head: the response answers a HEAD request (no body whatever the header says).
  explicit ResponseParser(bool head);

  int status = 0;
  std::string_view reason() const { return reason_; }
  Headers header;
  Headers trailer;
  std::vector<std::string_view> pieces;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int version, beast::error_code& ec) override;
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override;
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  std::string reason_;
  bool inTrailer_ = false;
};

}  // namespace velmo::net
