/*
 * Default awaitable forms over the virtual plain ones: Get is answered inline, Put and Del go
 * through RunOnThread.
 */
#include "identity/SessionStore.h"

#include "net/runtime/Blocking.h"

namespace velmo::identity {

net::Task<Result<std::optional<Session>>> SessionStore::GetAsync(const std::string& token) const {
  co_return Get(token);
}

net::Task<Error> SessionStore::PutAsync(const Session& s) {
  // A named closure, so that it lives in the coroutine frame across the await.
  auto put = [this, &s] { Put(s); };
  co_await net::RunOnThread(put);
  co_return Error();
}

net::Task<Error> SessionStore::DelAsync(const std::string& token) {
  auto del = [this, &token] { Del(token); };
  co_await net::RunOnThread(del);
  co_return Error();
}

}  // namespace velmo::identity
