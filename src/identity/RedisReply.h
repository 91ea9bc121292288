#pragma once

#include <string>

namespace velmo::identity {

// One answer of redis to a command, as far as the session store needs it.
// Error replies never arrive here: RedisClient turns them into errors.
struct RedisReply {
  enum class Type { Nil, String, Integer, Status };
  Type type = Type::Nil;
  std::string str;  // String and Status
  long long integer = 0;
};

}  // namespace velmo::identity
