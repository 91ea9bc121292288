#pragma once

// The kernel's Landlock interface, declared here because the C library's
// headers on our oldest supported hosts predate its network rules and scopes.
// Values are the kernel's stable ABI; a kernel that lacks a right is told so by
// the ABI version and never sees it.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace velmo::zbserver::sandbox::landlock {

#ifndef __NR_landlock_create_ruleset
constexpr long kCreateRuleset = 444;
constexpr long kAddRule = 445;
constexpr long kRestrictSelf = 446;
#else
constexpr long kCreateRuleset = __NR_landlock_create_ruleset;
constexpr long kAddRule = __NR_landlock_add_rule;
constexpr long kRestrictSelf = __NR_landlock_restrict_self;
#endif

struct RulesetAttr {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;  // ABI 4
  std::uint64_t scoped = 0;            // ABI 6
};

struct PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
} __attribute__((packed));

struct NetPortAttr {
  std::uint64_t allowedAccess;
  std::uint64_t port;
};

constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

// File system rights, with the ABI that brought them.
constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsRemoveDir = 1ULL << 4;
constexpr std::uint64_t kFsRemoveFile = 1ULL << 5;
constexpr std::uint64_t kFsMakeChar = 1ULL << 6;
constexpr std::uint64_t kFsMakeDir = 1ULL << 7;
constexpr std::uint64_t kFsMakeReg = 1ULL << 8;
constexpr std::uint64_t kFsMakeSock = 1ULL << 9;
constexpr std::uint64_t kFsMakeFifo = 1ULL << 10;
constexpr std::uint64_t kFsMakeBlock = 1ULL << 11;
constexpr std::uint64_t kFsMakeSym = 1ULL << 12;
constexpr std::uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr std::uint64_t kFsResolveUnix = 1ULL << 16;  // ABI 9: connecting to a named Unix socket

constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4

constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

// Every file system right the kernel of this ABI version knows.
constexpr std::uint64_t FsRights(int abi) {
  if (abi < 1) return 0;
  std::uint64_t r = (1ULL << 13) - 1;
  if (abi >= 2) r |= kFsRefer;
  if (abi >= 3) r |= kFsTruncate;
  if (abi >= 5) r |= kFsIoctlDev;
  if (abi >= 9) r |= kFsResolveUnix;
  return r;
}
// What reading a tree takes: its files, its directories, running its programs.
constexpr std::uint64_t kFsReadTree = kFsExecute | kFsReadFile | kFsReadDir;
// The rights that apply to a file itself (not to what lies beneath a directory).
constexpr std::uint64_t FileRights(int abi) {
  std::uint64_t r = kFsExecute | kFsWriteFile | kFsReadFile;
  if (abi >= 3) r |= kFsTruncate;
  if (abi >= 5) r |= kFsIoctlDev;
  if (abi >= 9) r |= kFsResolveUnix;
  return r;
}

inline int CreateRuleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return static_cast<int>(::syscall(kCreateRuleset, attr, size, flags));
}
inline int AddRule(int rulesetFd, int type, const void* attr) {
  return static_cast<int>(::syscall(kAddRule, rulesetFd, type, attr, 0U));
}
inline int RestrictSelf(int rulesetFd) { return static_cast<int>(::syscall(kRestrictSelf, rulesetFd, 0U)); }

// The kernel's Landlock ABI version; 0 when it has none (or it is disabled).
inline int Abi() {
  int v = CreateRuleset(nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? 0 : v;
}

}  // namespace velmo::zbserver::sandbox::landlock
