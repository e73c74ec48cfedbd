// The kernels of the core, as its sources define them: every
// `__global__ void name(` in src/*.cu, for the tests that every one of them is
// covered (a traffic model, a host-kernel case, a race-checked case).
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

inline std::set<std::string> kernels_of_the_core() {
  std::string root = __FILE__;
  root.erase(root.rfind("tests/cpp/"));
  const std::regex kernel(R"(__global__\s+void\s+(\w+)\s*\()");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root + "src")) {
    if (entry.path().extension() != ".cu") continue;
    std::ifstream source(entry.path());
    const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), kernel), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}
