#include "os/environment.h"

#include <algorithm>
#include <string_view>

extern char** environ;

namespace zentrix::os {

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                            const std::vector<std::string>& remove) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto position = [&](std::string_view name) {
    return std::find_if(out.begin(), out.end(), [&](const std::string& e) { return name_of(e) == name; });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.find('=') == std::string_view::npos) continue;
    std::string_view name = name_of(entry);
    if (std::find(remove.begin(), remove.end(), name) != remove.end()) continue;
    if (position(name) == out.end()) out.emplace_back(entry);
  }
  for (const auto& [name, value] : set) {
    std::string entry = name + "=" + value;
    if (auto it = position(name); it != out.end()) *it = std::move(entry);
    else out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zentrix::os
