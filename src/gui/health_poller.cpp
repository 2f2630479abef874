#include "gui/health_poller.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "net/http_client.h"
#include "os/thread_name.h"

namespace zentrix::gui {

TrayStatus health_status_of(bool exchanged, long status, std::string_view body) {
  if (!exchanged || status < 200 || status > 299) return tray_status_down();
  const auto json = nlohmann::json::parse(body, nullptr, false);
  std::string version = "?";
  if (json.is_object()) {
    if (const auto it = json.find("version"); it != json.end() && it->is_string()) version = it->get<std::string>();
  }
  return tray_status_up(version);
}

TrayStatus check_daemon_health(std::uint16_t port) {
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/api/health", port);
  request.connect_timeout = kHealthTimeout;
  request.total_timeout = kHealthTimeout;
  const auto response = net::http_request(request);
  if (!response) return health_status_of(false, 0, {});
  return health_status_of(true, response->status, response->body);
}

std::uint16_t tray_daemon_port() {
  const auto config = config::load_config();
  return config ? config::effective_daemon_config(*config).port : std::uint16_t{9090};
}

HealthPoller::HealthPoller(std::uint16_t port, Apply apply, std::chrono::milliseconds period)
    : thread_([port, apply = std::move(apply), period](std::stop_token stop) {
        os::name_this_thread("tray-health");
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
          apply(check_daemon_health(port), stop);
          std::unique_lock lock(mutex);
          wake.wait_for(lock, stop, period, [] { return false; });
        }
      }) {}

HealthPoller::~HealthPoller() = default;

}  // namespace zentrix::gui
