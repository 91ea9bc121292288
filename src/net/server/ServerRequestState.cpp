#include "net/server/ServerRequestState.h"

#include <vector>

#include "base/Sanitizers.h"

namespace velmo::net {

// The states one thread keeps for its next requests.
struct ServerRequestStateCache {
#if defined(VELMO_ASAN)
  // Under the address sanitizer every state is freed, so that a use after the
  // end of its request is still caught.
  static constexpr std::size_t kKeep = 0;
#else
  // Enough for the requests one thread has in flight at a time under load;
  // each is ~4 KiB with the capacity of its strings and header blocks.
  static constexpr std::size_t kKeep = 128;
#endif

  std::vector<ServerRequestState*> free;

  ServerRequestStateCache() = default;
  ServerRequestStateCache(const ServerRequestStateCache&) = delete;
  ServerRequestStateCache& operator=(const ServerRequestStateCache&) = delete;
  ~ServerRequestStateCache() {
    for (ServerRequestState* s : free) delete s;
  }

  static ServerRequestStateCache& local() {
    thread_local ServerRequestStateCache cache;
    return cache;
  }
};

ServerRequestState* ServerRequestState::Take(ServerConn& conn) {
  auto& cache = ServerRequestStateCache::local();
  if (cache.free.empty()) return new ServerRequestState(conn);
  ServerRequestState* s = cache.free.back();
  cache.free.pop_back();
  s->attach(conn);
  return s;
}

void ServerRequestState::Release(ServerRequestState* s) noexcept {
  if (s == nullptr) return;
  s->clear();
  auto& cache = ServerRequestStateCache::local();
  if (cache.free.size() < ServerRequestStateCache::kKeep) {
    try {
      if (cache.free.capacity() == 0) cache.free.reserve(ServerRequestStateCache::kKeep);
      cache.free.push_back(s);
      return;
    } catch (...) {
      // no room to keep it: free it
    }
  }
  delete s;
}

void ServerRequestState::attach(ServerConn& conn) {
  reader.Attach(conn);
  writer.Attach(conn);
}

void ServerRequestState::clear() {
  parser.reset();
  req.header.clearAndTrim(8 * 1024);  // a large request's fields are not kept for the next
  req.body = nullptr;
  req.clientGone = nullptr;
  writer.ReleaseIdleMemory();
  buf.clear();
  buf.shrink_to_fit();  // the block goes back to the thread's block cache
}

}  // namespace velmo::net
