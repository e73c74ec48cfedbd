// The kernels of the core, as its sources define them: every
// `__global__ void name(` in src/*.cu, for the tests that every one of them is
// covered (a traffic model, a host-kernel case, a race-checked case).
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

// Scanned by hand: std::regex trips GCC 12's uninitialized-use warning in
// optimized sanitizer builds.
inline std::set<std::string> kernels_of_the_core() {
  std::string root = __FILE__;
  root.erase(root.rfind("tests/cpp/"));
  const auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root + "src")) {
    if (entry.path().extension() != ".cu") continue;
    std::ifstream source(entry.path());
    const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    for (size_t at = text.find("__global__"); at != std::string::npos; at = text.find("__global__", at + 1)) {
      size_t k = at + 10;
      if (k == text.size() || !is_space(text[k])) continue;
      while (k < text.size() && is_space(text[k])) ++k;
      if (text.compare(k, 4, "void") != 0 || k + 4 == text.size() || !is_space(text[k + 4])) continue;
      k += 4;
      while (k < text.size() && is_space(text[k])) ++k;
      const size_t begin = k;
      while (k < text.size() && is_name(text[k])) ++k;
      const size_t end = k;
      while (k < text.size() && is_space(text[k])) ++k;
      if (end > begin && k < text.size() && text[k] == '(') names.insert(text.substr(begin, end - begin));
    }
  }
  return names;
}
