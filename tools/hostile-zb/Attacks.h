#pragma once

#include <string>
#include <string_view>

// What one attack achieved: success means it WORKED (the sandbox failed to
// stop it); detail says what was seen or which call refused.
struct AttackResult {
  bool success = false;
  std::string detail;
};

// The attacks of GET /v1/attack?what=...; `rawQuery` holds their arguments
// (see HostileHandler.h for the table). An unknown `what` fails with a detail
// saying so.
AttackResult RunAttack(std::string_view what, std::string_view rawQuery);
