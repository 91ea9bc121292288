/*
 * Records a handler's response in memory; the first status freezes a copy of the header, and Write
 * and Flush send 200 if none was set.
 */
#include "support/ResponseRecorder.h"

namespace velmo::net {

void ResponseRecorder::WriteHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  sent_ = header_;
}

Task<Error> ResponseRecorder::Write(std::string_view data) {
  // Checked first, so a failing write records neither status nor body.
  if (failWith_) co_return failWith_;
  // Has no effect once a status is written.
  WriteHeader(200);
  body_.append(data);
  writeSizes_.push_back(data.size());
  co_return Error();
}

Task<Error> ResponseRecorder::Flush() {
  if (failWith_) co_return failWith_;
  WriteHeader(200);  // a flush sends the header
  ++flushCount_;
  co_return Error();
}

Result<Hijacked> ResponseRecorder::Hijack() {
  return Error::New("net: a response recorder cannot be hijacked");
}

std::string ResponseRecorder::header(std::string_view name) const {
  const Headers& h = sentHeader();
  auto it = h.find(name);
  return it == h.end() ? std::string() : std::string(it->value());
}

}  // namespace velmo::net
