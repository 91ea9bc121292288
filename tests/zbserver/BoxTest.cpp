// The pieces of a backend's box that need no backend: the box's command line,
// the trees it may read, what a sandbox of given settings puts in force, and
// the clone that makes a child in namespaces of its own.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "zbserver/ChildProcess.h"
#include "zbserver/sandbox/BoxArgs.h"
#include "zbserver/sandbox/LandlockAbi.h"
#include "zbserver/sandbox/ReadableTrees.h"
#include "zbserver/sandbox/Sandbox.h"
#include "zbserver/sandbox/SandboxMode.h"

namespace velmo::zbserver::sandbox {
namespace {

namespace fs = std::filesystem;

// The round trip checks that ToArgs and Parse agree. The bare box leaves its options at their
// defaults, so what ToArgs makes of an unset option must parse back to that default. The full one
// gives two cgroup.procs files and several paths, whose order must survive because the vectors are
// compared element by element.
TEST(BoxArgs, WhatIsWrittenIsReadBack) {
  BoxArgs bare;
  bare.command = {"/bin/zb"};
  BoxArgs full;
  full.cgroupProcs = {"/sys/fs/cgroup/a/cgroup.procs", "/sys/fs/cgroup/b/cgroup.procs"};
  full.mountProc = true;
  full.landlockAbi = 6;
  full.readPaths = {"/usr", "/etc/passwd", "/path with blanks"};
  full.writePaths = {"/data/users/a/server-data"};
  full.bindPort = 17400;
  full.rulesetFd = 3;
  full.scoped = true;
  full.dropCaps = true;
  // The program's own arguments contain a second "--". Only the first one may end the box's
  // options; the later one has to come back as part of the command.
  full.command = {"/usr/bin/zb", "server", "-addr", "127.0.0.1:17400", "--", "-data", "/d"};
  for (const BoxArgs& a : {bare, full}) {
    std::string err;
    auto back = BoxArgs::Parse(a.ToArgs(), &err);
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(*back, a);
  }
}

// Parse must fail and leave exactly this text in err, naming the option and not its value. Port
// 70000 is a number but lies above 65535, the highest TCP port; "--read" stands last and so lacks
// its value; "--proc" is a good option, but no "--" follows it.
TEST(BoxArgs, RefusesWhatItCannotRun) {
  const struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"--", "zb", "server"}, "the program must be an absolute path"},
      {{"--"}, "the program must be an absolute path"},
      {{"--proc"}, "no program after --"},
      {{"--unknown", "--", "/bin/zb"}, "bad argument --unknown"},
      {{"--bind-port", "70000", "--", "/bin/zb"}, "bad argument --bind-port"},
      {{"--landlock", "x", "--", "/bin/zb"}, "bad argument --landlock"},
      {{"--read"}, "bad argument --read"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(BoxArgs::Parse(c.args, &err)) << c.why;
    EXPECT_EQ(err, c.why);
  }
}

// Case does not matter, and an unknown word is not taken for a default: the empty string gives
// nullopt too, so the caller has to decide what an unset mode means.
TEST(SandboxMode, Spellings) {
  EXPECT_EQ(ParseSandboxMode("on"), SandboxMode::On);
  EXPECT_EQ(ParseSandboxMode("ON"), SandboxMode::On);
  EXPECT_EQ(ParseSandboxMode("require"), SandboxMode::Require);
  EXPECT_EQ(ParseSandboxMode("Off"), SandboxMode::Off);
  EXPECT_EQ(ParseSandboxMode("yes"), std::nullopt);
  EXPECT_EQ(ParseSandboxMode(""), std::nullopt);
}

// A tree with a secret two levels down, a link that leads into it and one that
// leads elsewhere.
class ReadableTreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "etc/ssl/private");
    fs::create_directories(root() / "etc/ssl/certs");
    fs::create_directories(root() / "usr/lib");
    std::ofstream(root() / "etc/passwd") << "x";
    std::ofstream(root() / "etc/ssl/private/key") << "secret";
    std::ofstream(root() / "etc/ssl/openssl.cnf") << "x";
    fs::create_directory_symlink(root() / "etc/ssl/private", root() / "etc/keys");
    fs::create_directory_symlink(root() / "usr/lib", root() / "etc/lib");
  }
  // Canonical, because ReadableTrees follows links and the tests compare plain strings: a
  // temporary directory reached through a link would otherwise make equal paths look different.
  fs::path root() const { return fs::canonical(dir.path()); }
  // Sorts the answer so that the tests do not depend on the order in which directories are walked.
  // Expected lists must therefore be written in sorted order.
  std::vector<std::string> trees(const std::vector<std::string>& roots, const std::vector<std::string>& hidden) {
    auto out = ReadableTrees(roots, hidden);
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir dir;
};

// /etc holds the hidden directory, so it is replaced by its entries: passwd and lib are given
// whole, while ssl is split again into certs and openssl.cnf. Granting /etc or /etc/ssl itself
// would grant the key beneath it as well.
TEST_F(ReadableTreesTest, ATreeHoldingASecretIsGivenAroundIt) {
  const std::string r = root().string();
  EXPECT_EQ(trees({r + "/etc"}, {r + "/etc/ssl/private"}),
            (std::vector<std::string>{r + "/etc/lib", r + "/etc/passwd", r + "/etc/ssl/certs",
                                      r + "/etc/ssl/openssl.cnf"}))
      << "the link into the secret is left out; the link elsewhere is kept as it is named";
}

TEST_F(ReadableTreesTest, RootsAsTheyStand) {
  const std::string r = root().string();
  EXPECT_EQ(trees({r + "/usr", r + "/missing"}, {r + "/etc/ssl/private"}), (std::vector<std::string>{r + "/usr"}))
      << "a tree without secrets stays whole; one that does not exist is left out";
  EXPECT_TRUE(trees({r + "/etc/ssl/private", r + "/etc/ssl/private/key"}, {r + "/etc/ssl/private"}).empty())
      << "hidden, and beneath hidden";
  EXPECT_TRUE(trees({r + "/etc/keys"}, {r + "/etc/ssl/private"}).empty()) << "a root that is a link into a secret";
  EXPECT_EQ(trees({r + "/etc/ssl"}, {r + "/etc/keys"}),
            (std::vector<std::string>{r + "/etc/ssl/certs", r + "/etc/ssl/openssl.cnf"}))
      << "a secret named through a link is hidden where the link leads";
}

// Describes a made-up kernel, so that what Sandbox::Make decides does not depend on the machine
// running the tests.
KernelSupport kernelWith(int abi, bool namespaces) {
  KernelSupport k;
  k.landlockAbi = abi;
  k.namespaces = namespaces;
  k.namespaceError = namespaces ? "" : "not here";
  return k;  // no usable cgroups
}

// Landlock gained TCP port rules with ABI 4 and signal scoping with ABI 6, so a kernel at ABI 3
// lacks both, and kernelWith offers no cgroup. The error must name all three gaps (port rules,
// signal isolation, cgroup), not just the first one found.
TEST(SandboxMake, RequireRefusesWhatTheKernelLacks) {
  SandboxSettings s;
  s.mode = SandboxMode::Require;
  auto sb = Sandbox::Make(s, kernelWith(3, true));
  ASSERT_FALSE(sb);
  for (const char* named : {"端口规则", "信号隔离", "cgroup"}) {
    EXPECT_NE(sb.error().Text().find(named), std::string::npos) << sb.error().Text();
  }
  s.mode = SandboxMode::On;
  auto on = Sandbox::Make(s, kernelWith(3, true));
  ASSERT_TRUE(on) << "on: what is there is used, the rest named";
  EXPECT_EQ((*on)->Missing().size(), 3u);
  EXPECT_EQ((*on)->InForce().size(), 2u) << "file rules and namespaces";
}

// Follows one backend from settings to command line: Make fixes the sandbox, Confine adds what
// this backend needs, and Wrap rewrites the spawn options. Parsing the resulting arguments checks
// what the box will be told without starting it.
TEST(SandboxConfine, TheBoxRunsTheProgramWithItsRules) {
  testing::TempDir data;
  SandboxSettings s;
  s.boxPath = "/usr/libexec/velmo-serve/velmo-box";
  s.dataRoot = data.path().string();
  s.write = {"/srv/shared"};
  s.denyConnect = {{7700, 7700}};
  auto sb = Sandbox::Make(s, kernelWith(6, true));
  ASSERT_TRUE(sb);
  Sandbox::Request r{"zb-17400", 17400, "/opt/zb/bin/zb", {data.file("users/a/server-data")}};
  auto box = (*sb)->Confine(r);
  ASSERT_TRUE(box) << box.error().Text();

  // Wrap changes these options in place: the box becomes the program, and the original program and
  // its arguments move behind "--" in args.
  SpawnOptions opts;
  opts.program = "/opt/zb/bin/zb";
  opts.args = {"server", "-addr", "127.0.0.1:17400"};
  opts.passFds = {9};
  (*box)->Wrap(opts);
  EXPECT_EQ(opts.program, s.boxPath);
  EXPECT_NE(opts.attr.namespaces & CLONE_NEWPID, 0);
  // The mount namespace goes with the pid namespace: the box mounts a /proc for its own processes,
  // and that mount must not show outside.
  EXPECT_NE(opts.attr.namespaces & CLONE_NEWNS, 0);
  std::string err;
  auto args = BoxArgs::Parse(opts.args, &err);
  ASSERT_TRUE(args) << err;
  EXPECT_EQ(args->command, (std::vector<std::string>{"/opt/zb/bin/zb", "server", "-addr", "127.0.0.1:17400"}));
  EXPECT_EQ(args->bindPort, 17400);
  EXPECT_TRUE(args->scoped);
  EXPECT_TRUE(args->mountProc);
  auto has = [](const std::vector<std::string>& v, const std::string& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  EXPECT_TRUE(has(args->writePaths, data.file("users/a/server-data")));
  EXPECT_TRUE(has(args->writePaths, "/srv/shared"));
  EXPECT_TRUE(has(args->readPaths, "/opt/zb/bin/zb")) << "the program itself";
  EXPECT_TRUE(has(args->readPaths, "/proc")) << "its own namespace's";
  for (const auto& p : args->readPaths) {
    // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
    // that p starts with the data root.
    EXPECT_NE(p.rfind(data.path().string(), 0), 0u) << "the data root is never readable: " << p;
    EXPECT_NE(p, "/etc") << "/etc holds secrets: given around them";
    EXPECT_EQ(p.find("shadow"), std::string::npos) << p;
  }
  // kernelWith only claims ABI 6, while a ruleset descriptor has to come from the running kernel.
  // Port rules need ABI 4, so this part is checked only where the host has it.
  if (landlock::Abi() >= 4) {
    // The number is the one the child sees. After the standard streams 0 to 2, the descriptor
    // already passed (9 here) takes 3 and the ruleset takes 4.
    EXPECT_EQ(args->rulesetFd, 4) << "the shared connect rules follow the descriptors passed already";
    EXPECT_EQ(opts.passFds.size(), 2u);
  }
}

// A child made in a pid namespace of its own is its first process.
TEST(ChildProcessClone, MakesTheChildInNamespacesOfItsOwn) {
  testing::TempDir dir;
  std::string out = dir.file("out");
  SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "echo $$ > '" + out + "'"};
  opts.attr.newProcessGroup = true;
  // Making a pid namespace takes privilege. An ordinary user gets it by making a user namespace in
  // the same clone, with itself mapped to root there; root needs neither.
  opts.attr.namespaces = CLONE_NEWPID | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
  opts.attr.mapRoot = ::geteuid() != 0;
  auto child = ChildProcess::Spawn(opts);
  if (!child) GTEST_SKIP() << "no namespaces here: " << child.error().Text();
  // Waiting first ensures that the shell has finished writing before the file is read.
  EXPECT_EQ(child->Wait(), 0);
  std::ifstream in(out);
  std::string pid;
  in >> pid;
  EXPECT_EQ(pid, "1");

  // The same options with only the program changed: the namespaces have just been shown to work,
  // so what fails is the exec. Spawn itself must report that, with the system's error text, rather
  // than return a child that exits at once.
  opts.program = "/nonexistent/program";
  auto missing = ChildProcess::Spawn(opts);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos) << missing.error().Text();
}

}  // namespace
}  // namespace velmo::zbserver::sandbox
