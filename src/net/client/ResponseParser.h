#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>

#include "net/Asio.h"
#include "net/client/ResponseSink.h"

namespace velmo::net {

// Parses one HTTP/1.x response from an upstream, copying as little as it can:
// each put() leaves the header fields, the trailer fields and the body bytes
// it parsed as views into the caller's input, valid until the caller consumes
// that input. Beast takes the status line and each complete field line as they
// arrive, before the end of the header is in, and counts them as consumed: the
// reason phrase is therefore always copied, and so are the fields of a header
// that a put() leaves unfinished (a header that comes in one piece is not).
// A value folded over several lines (obs-fold) is joined in Beast's scratch
// memory, which lasts only for the call: such a field is copied at once.
//
// Most answers are plain and come with their whole head in the first read:
// those skip Beast (PlainHead reads them by its rules, and their body is
// counted off the declared length). Any other goes to Beast from its start.
class ResponseParser final : private http::basic_parser<false> {
 public:
  // head: the response answers a HEAD request (no body whatever the header says).
  // plain: whether a plain head may skip Beast (the fuzz target compares both ways).
  explicit ResponseParser(bool head, bool plain = true);

  // Keeps the fields of an unfinished header, unlike Beast's put().
  std::size_t put(asio::const_buffer buffer, beast::error_code& ec);
  void put_eof(beast::error_code& ec);

  [[nodiscard]] bool is_header_done() const { return plain_ || basic_parser::is_header_done(); }
  [[nodiscard]] bool is_done() const { return plain_ ? left_ == 0 : basic_parser::is_done(); }
  [[nodiscard]] bool need_eof() const { return !plain_ && basic_parser::need_eof(); }
  [[nodiscard]] bool keep_alive() const { return plain_ ? keepAlive_ : basic_parser::keep_alive(); }
  [[nodiscard]] boost::optional<std::uint64_t> content_length() const {
    return plain_ ? boost::optional<std::uint64_t>(length_) : basic_parser::content_length();
  }
  // Whether the head was read without Beast.
  [[nodiscard]] bool plain() const { return plain_; }

  int status = 0;
  std::string reason;
  boost::container::small_vector<ResponseField, 16> fields;
  boost::container::small_vector<ResponseField, 4> trailer;
  boost::container::small_vector<std::string_view, 8> pieces;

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

  // Reads a whole plain head and the body bytes after it; false leaves the
  // parser as it was, for Beast.
  bool putPlain(const char* data, std::size_t size, std::size_t& used);

  // Copies the fields taken so far that still view the caller's input.
  void keepFields();
  // A field whose name and value view owned_.
  ResponseField ownedField(http::field name, std::string_view nameString, std::string_view value);
  // Whether s lies in the input of the running put().
  [[nodiscard]] bool inInput(beast::string_view s) const;

  const bool tryPlain_;  // a plain head may skip Beast
  bool plain_ = false;       // the head was read without Beast; the body is counted here
  bool keepAlive_ = false;   // of a plain head
  std::uint64_t length_ = 0;  // declared by a plain head
  std::uint64_t left_ = 0;    // of that, still to come
  bool inTrailer_ = false;
  const char* inBegin_ = nullptr;  // the input of the running put()
  const char* inEnd_ = nullptr;
  std::size_t kept_ = 0;               // fields[0, kept_) view owned_
  std::forward_list<std::string> owned_;  // name and value of each kept field; never moves them
};

}  // namespace velmo::net
