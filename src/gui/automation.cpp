/*
 * Decides whether a WebDriver may drive the window, then clears WebKit's inspector variables to
 * match. The environment's values pass through the flag check, the port check and the host check
 * in turn, and the verdict is the argument of close_inspector. So the decision comes first and the
 * removal second, both before WebKit starts.
 */
#include "gui/automation.h"

#include <charconv>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/log.h"
#include "os/environment.h"

namespace zentrix::gui {

namespace {

constexpr std::string_view kInspectorPrefix = "WEBKIT_INSPECTOR_";
constexpr std::string_view kDriverServer = "WEBKIT_INSPECTOR_SERVER";

bool valid_port(std::string_view text) {
  unsigned port = 0;
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, port);
  // from_chars stops at the first character that is no digit, so "at == end" turns away "4444x". A
  // sign, a leading space or a number too large for unsigned sets ec instead.
  return !text.empty() && ec == std::errc() && at == end && port >= 1 && port <= 65535;
}

bool loopback_address(std::string_view host) {
  boost::system::error_code ec;
  // make_address parses numeric addresses and resolves no names, so "localhost" is refused.
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

// "127.0.0.1:4444" or "[::1]:4444".
bool loopback_endpoint(std::string_view endpoint) {
  // The last colon divides host from port: "[::1]:4444" gives "[::1]" and "4444". Without
  // brackets, "::1:4444" leaves the host "::1", whose colons make the final return refuse it.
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
  const auto server = os::env_value(kDriverServer);
  const bool allowed = automation_allowed(flag, server);
  if (flag == "1" && !allowed) {
    log::get("")->warn("WebDriver automation refused: WEBKIT_INSPECTOR_SERVER must name a loopback address and port");
  }
  return allowed;
}

std::vector<std::string> inspector_variables_to_remove(std::span<const std::string> names, bool automation) {
  std::vector<std::string> remove;
  for (const auto& name : names) {
    if (!name.starts_with(kInspectorPrefix)) continue;
    if (automation && name == kDriverServer) continue;
    // A copy, so the result does not depend on the list passed in, which is a temporary in
    // close_inspector.
    remove.push_back(name);
  }
  return remove;
}

void close_inspector(bool automation) {
  for (const auto& name : inspector_variables_to_remove(os::env_names_starting_with(kInspectorPrefix), automation)) {
    os::env_remove(name);
    log::get("")->info("{} removed from the environment: {}", name,
                       automation ? "only the WebDriver's loopback address stays open"
                                  : "the window opens no inspector without ZENTRIX_GUI_AUTOMATION=1");
  }
}

}  // namespace zentrix::gui
