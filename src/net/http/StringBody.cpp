/*
 * Copies the next unread bytes of the string into the caller's buffer; 0 means the end or an empty
 * buffer.
 */
#include "net/http/StringBody.h"

#include <algorithm>
#include <cstring>

namespace velmo::net {

Task<Result<std::size_t>> StringBody::Read(asio::mutable_buffer buf) {
  std::size_t n = std::min({buf.size(), remaining(), maxRead_});
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

}  // namespace velmo::net
