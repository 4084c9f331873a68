#pragma once
// The driver's own kernel log lines ("vsk: ..."), with their levels, in order.
#include <string>
#include <utility>
#include <vector>

#include <sim/log.h>

namespace testing_support {

using LogLines = std::vector<std::pair<int, std::string>>;

inline LogLines driver_log() {
  LogLines out;
  for (auto& e : sim::log::entries())
    if (e.text.rfind("vsk: ", 0) == 0) out.emplace_back(e.level, e.text);
  return out;
}

}  // namespace testing_support
