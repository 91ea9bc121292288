#include "net/Blocking.h"

namespace velmo::net {

asio::thread_pool& BlockingPool() {
  // Sized for concurrent backend starts; each waits mostly on sleeps and I/O.
  static asio::thread_pool pool(16);
  return pool;
}

}  // namespace velmo::net
