/*
 * Turns a BoxArgs into a flat argument list and back, so that its settings can travel on a command
 * line. ToArgs leaves out an option that is off or unset, and Parse starts from a default BoxArgs,
 * so an absent option reads back as its default. The two functions share nothing but the spelling
 * of the options: a new option needs a line in each. What follows "--" belongs to the program and
 * is not read as options.
 */
#include "zbserver/sandbox/BoxArgs.h"

#include <charconv>

namespace velmo::zbserver::sandbox {
namespace {

// The whole string must be the number: "", "12x" and "+5" are refused, and so is a value too large
// for long long.
bool toInt(const std::string& s, long long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::vector<std::string> BoxArgs::ToArgs() const {
  std::vector<std::string> a;
  for (const auto& p : cgroupProcs) a.insert(a.end(), {"--cgroup", p});
  if (mountProc) a.emplace_back("--proc");
  for (const auto& p : masks) a.insert(a.end(), {"--mask", p});
  if (landlockAbi > 0) a.insert(a.end(), {"--landlock", std::to_string(landlockAbi)});
  for (const auto& p : readPaths) a.insert(a.end(), {"--read", p});
  for (const auto& p : writePaths) a.insert(a.end(), {"--write", p});
  if (bindPort >= 0) a.insert(a.end(), {"--bind-port", std::to_string(bindPort)});
  if (rulesetFd >= 0) a.insert(a.end(), {"--ruleset-fd", std::to_string(rulesetFd)});
  if (scoped) a.emplace_back("--scoped");
  if (dropCaps) a.emplace_back("--drop-caps");
  a.emplace_back("--");
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

std::optional<BoxArgs> BoxArgs::Parse(const std::vector<std::string>& args, std::string* err) {
  BoxArgs b;
  auto fail = [&](const std::string& why) -> std::optional<BoxArgs> {
    if (err) *err = why;
    return std::nullopt;
  };
  std::size_t i = 0;
  // Steps i onto the value, and the loop's ++i then passes it. For an option at the very end it
  // returns false, which sends the option down the chain to the final else.
  auto value = [&](std::string& out) {
    if (i + 1 >= args.size()) return false;
    out = args[++i];
    return true;
  };
  auto number = [&](long long lo, long long hi, long long& out) {
    std::string v;
    return value(v) && toInt(v, out) && out >= lo && out <= hi;
  };
  for (; i < args.size(); ++i) {
    // Bound to the option itself, so the error still names it after i has moved: "--bind-port
    // 70000" gives "bad argument --bind-port".
    const std::string& a = args[i];
    std::string v;
    long long n = 0;
    if (a == "--") {
      b.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (b.command.empty() || b.command[0].empty() || b.command[0][0] != '/')
        return fail("the program must be an absolute path");
      return b;
    }
    if (a == "--cgroup" && value(v)) {
      b.cgroupProcs.push_back(v);
    } else if (a == "--proc") {
      b.mountProc = true;
    } else if (a == "--mask" && value(v)) {
      b.masks.push_back(v);
    } else if (a == "--landlock" && number(1, 1000, n)) {
      b.landlockAbi = static_cast<int>(n);
    } else if (a == "--read" && value(v)) {
      b.readPaths.push_back(v);
    } else if (a == "--write" && value(v)) {
      b.writePaths.push_back(v);
    } else if (a == "--bind-port" && number(0, 65535, n)) {
      b.bindPort = static_cast<int>(n);
    } else if (a == "--ruleset-fd" && number(0, 1 << 20, n)) {
      b.rulesetFd = static_cast<int>(n);
    } else if (a == "--scoped") {
      b.scoped = true;
    } else if (a == "--drop-caps") {
      b.dropCaps = true;
    } else {
      return fail("bad argument " + a);
    }
  }
  return fail("no program after --");
}

}  // namespace velmo::zbserver::sandbox
