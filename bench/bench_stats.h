// What every benchmark reports beside its figures: the median of its rounds and the machine's load
// average, so interleaved runs on a shared machine can be read honestly.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quillark::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first line of /proc/loadavg, or "" when it cannot be read.
inline std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char text[128] = {};
  if (f != nullptr) {
    if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
    std::fclose(f);
  }
  std::string out(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace quillark::bench
