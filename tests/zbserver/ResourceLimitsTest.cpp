// The backend limits and the texts of their settings.
#include "zbserver/sandbox/ResourceLimits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace velmo::zbserver::sandbox {
namespace {

constexpr std::uint64_t K = 1024, M = K * K, G = M * K, T = G * K;

TEST(ParseByteSize, Table) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"2G", 2 * G},
      {"512M", 512 * M},
      {"64k", 64 * K},
      {"1t", T},
      {"1048576", 1048576},
      {"0", 0},
      {"0G", 0},
      {"1.5G", G + G / 2},
      {"0.5K", 512},
      {"0.3K", 307},  // rounded down
      {"16777215T", 16777215 * T},
      {"16777216T", std::nullopt},  // 2^64
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},  // a fraction of a byte
      {"", std::nullopt},
      {"G", std::nullopt},
      {"2GB", std::nullopt},
      {"2Gi", std::nullopt},
      {"2 G", std::nullopt},
      {" 2G", std::nullopt},
      {"-1G", std::nullopt},
      {"+1G", std::nullopt},
      {"1.G", std::nullopt},
      {".5G", std::nullopt},
      {"2P", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseByteSize(c.in), c.want) << c.in;
}

TEST(ParseCores, Table) {
  struct Case {
    const char* in;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1", 1.0},       {"1.5", 1.5},          {"0.25", 0.25},         {"0", 0.0},
      {"16", 16.0},     {"1000000", 1e6},      {"1000001", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"+1", std::nullopt}, {"1e2", std::nullopt}, {"1.", std::nullopt},
      {".5", std::nullopt}, {"1,5", std::nullopt}, {"1.5 ", std::nullopt}, {"inf", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCores(c.in), c.want) << c.in;
}

TEST(ResourceLimits, FromSettingsFallsBackPerSetting) {
  struct Case {
    const char *memory, *tasks, *cpu;
    ResourceLimits want;
  };
  const ResourceLimits d = ResourceLimits::Defaults();
  const Case cases[] = {
      {"", "", "", {2 * G, 512, 1.0}},
      {"512M", "64", "1.5", {512 * M, 64, 1.5}},
      {"0", "0", "0", {0, 0, 0}},  // every limit off
      {"lots", "-5", "two", d},
      {"2 G", "1e3", "1.5x", d},
      {"1T", "", "0.5", {T, 512, 0.5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourceLimits::FromSettings(c.memory, c.tasks, c.cpu), c.want)
        << c.memory << " " << c.tasks << " " << c.cpu;
  }
}

TEST(ResourceLimits, Describe) {
  EXPECT_EQ(ResourceLimits::Defaults().Describe(), "memory 2G, tasks 512, cpu 1");
  EXPECT_EQ((ResourceLimits{G + G / 2, 64, 0.25}).Describe(), "memory 1536M, tasks 64, cpu 0.25");
  EXPECT_EQ((ResourceLimits{1000, 0, 0}).Describe(), "memory 1000, tasks off, cpu off");
  EXPECT_EQ(ResourceLimits{}.Describe(), "memory off, tasks off, cpu off");
}

}  // namespace
}  // namespace velmo::zbserver::sandbox
