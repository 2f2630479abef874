#include "gui/automation.h"

#include <charconv>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/log.h"
#include "os/environment.h"

namespace zentrix::gui {

namespace {

bool valid_port(std::string_view text) {
  unsigned port = 0;
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, port);
  return !text.empty() && ec == std::errc() && at == end && port >= 1 && port <= 65535;
}

bool loopback_address(std::string_view host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

// "127.0.0.1:4444" or "[::1]:4444".
bool loopback_endpoint(std::string_view endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || !valid_port(endpoint.substr(colon + 1))) return false;
  std::string_view host = endpoint.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    host = host.substr(1, host.size() - 2);
    return host.find(':') != std::string_view::npos && loopback_address(host);
  }
  return host.find(':') == std::string_view::npos && loopback_address(host);
}

}  // namespace

bool automation_allowed(std::optional<std::string_view> flag, std::optional<std::string_view> inspector_server) {
  return flag == "1" && inspector_server && loopback_endpoint(*inspector_server);
}

bool automation_requested() {
  const auto flag = os::env_value("ZENTRIX_GUI_AUTOMATION");
  const auto server = os::env_value("WEBKIT_INSPECTOR_SERVER");
  const bool allowed = automation_allowed(flag, server);
  if (flag == "1" && !allowed) {
    log::get("")->warn("WebDriver automation refused: WEBKIT_INSPECTOR_SERVER must name a loopback address and port");
  }
  return allowed;
}

}  // namespace zentrix::gui
