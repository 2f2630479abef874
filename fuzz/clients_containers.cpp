// What the Docker Engine sends back: the container list and the multiplexed log stream.

#include <cstddef>
#include <string_view>

#include "clients/docker_client.h"
#include "fuzz/fuzz_target.h"

ZENTRIX_FUZZ_TARGET(clients_containers) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zentrix::clients;
  if (auto list = containers_from_json(text)) {
    for (const auto& c : *list) {
      // A name that passes the check must be one an Engine URL can carry unchanged.
      const std::string name = c.name();
      if (valid_container_name(name) && name.find_first_of("/?#%") != std::string::npos) __builtin_trap();
      (void)c.label("com.docker.compose.project");
      (void)is_compose_container(c, "zelv", "web");
    }
  }
  // Frames never hold more than the bytes that came in.
  std::size_t framed = 0;
  for (const auto& frame : demultiplex_docker_stream(text)) framed += frame.data.size();
  if (framed > size) __builtin_trap();
  return 0;
}
