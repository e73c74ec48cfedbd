// Every kernel of the core runs under the race detector. The race suites
// (tests/race) run parts of these tests with every kernel emulated thread by
// thread; each run lists the core's kernels it launched, read from the cost
// ledger, in the file NIMBREL_TEST_LAUNCHED_KERNELS names. Once they have run,
// the test below (given their directory in NIMBREL_TEST_RACE_LAUNCHES) fails
// for a kernel that none of them launched: a kernel added without a
// race-checked case, or a case filtered out of the suites.
#include <gtest/gtest.h>

#include <cpu_device/ledger.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core_kernels.h"

namespace {

class LaunchedKernelsRecorder : public ::testing::Environment {
 public:
  void TearDown() override {
    const char* path = std::getenv("NIMBREL_TEST_LAUNCHED_KERNELS");
    if (path == nullptr || *path == '\0') return;
    const std::set<std::string> core = kernels_of_the_core();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::trunc);
    for (const auto& [name, counts] : cpu_device::ledger::read().calls) {
      if (core.count(name) != 0 && counts.calls > 0) out << name << '\n';
    }
  }
};

[[maybe_unused]] ::testing::Environment* const recorder =
    ::testing::AddGlobalTestEnvironment(new LaunchedKernelsRecorder);

TEST(RaceCoverageTest, EveryKernelOfTheCoreRanInARaceSuite) {
  const char* directory = std::getenv("NIMBREL_TEST_RACE_LAUNCHES");
  if (directory == nullptr || *directory == '\0') GTEST_SKIP() << "run by the race suites (tests/race)";
  std::set<std::string> launched;
  int suites = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream in(entry.path());
    ++suites;
    for (std::string name; std::getline(in, name);) launched.insert(name);
  }
  ASSERT_GT(suites, 0) << "no race suite recorded its launches in " << directory;
  const std::set<std::string> core = kernels_of_the_core();
  ASSERT_GT(core.size(), 20u) << "the core's sources were not found";
  for (const std::string& kernel : core) {
    EXPECT_EQ(launched.count(kernel), 1u) << kernel << " ran in no race suite";
  }
}

}  // namespace
