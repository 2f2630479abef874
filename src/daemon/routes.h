#pragma once

// The daemon API's route table, in router order, and the matching of a request's
// method and path against it. A route with a null handler takes the one of its name
// that the API module plugs in when the daemon starts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/api.h"

namespace zentrix::daemon {

enum class Method { Get, Post, Put };

// Where a handler runs: most on the blocking pool; those that may take minutes (backups,
// restores, downloads, network probes) queue on a small pool of their own, so that a
// burst of them never holds up health, the service list or the system view; health has
// a couple of threads of its own, so that it answers however full the other pools are;
// those that wait on the cloud have a few threads and a cap of their own (kCloudThreads,
// kMaxCloudRequests), so that a cloud that hangs never holds up the local routes; shell
// commands, which may run as long as their own time-out, likewise (kShellThreads,
// kMaxShellRequests).
enum class Lane { Short, Long, Health, Cloud, Shell };

// Whether each request runs the handler, or requests that come while a run is in
// progress wait for that run and all get its reply (for read-only views that are the
// same for every caller: many pollers then cost one run, and no reply is older than the
// run in progress when it was asked for).
enum class Answer { PerRequest, SharedWhileRunning };

struct Route {
  Method method;
  std::string_view path;  // segments; ":name" matches exactly one non-empty segment
  Access access;          // what the key layer asks of a caller
  std::string_view name;  // the handler's name
  Handler handler;        // null until the route's handler exists
  QuickHandler quick = nullptr;
  Lane lane = Lane::Short;  // of the route's own handler
  Answer answer = Answer::PerRequest;
};

[[nodiscard]] std::span<const Route> route_table();

// A handler for a route of the table whose own handler is null, given by the program's
// composition, which links the modules the handlers call.
struct PluggedHandler {
  std::string_view name;  // the route's handler name
  Handler handler;
  Lane lane = Lane::Short;
  Answer answer = Answer::PerRequest;
};
using RouteHandlers = std::vector<PluggedHandler>;

struct ResolvedHandler {
  Handler handler;
  Lane lane;
  Answer answer;
};
// The route's own handler, else the plugged one of its name.
[[nodiscard]] std::optional<ResolvedHandler> resolve_handler(const Route& route, const RouteHandlers& plugged);

struct RouteFound {
  const Route* route;
  std::vector<std::pair<std::string, std::string>> params;
};
struct RouteNotFound {};
struct MethodNotAllowed {
  std::string allow;  // the Allow header, e.g. "GET,HEAD"
  Access access;      // that of the path's first route: a 405 asks no more of a caller than the route
};
using RouteMatch = std::variant<RouteFound, RouteNotFound, MethodNotAllowed>;

// HEAD selects a GET route.
[[nodiscard]] RouteMatch match_route(std::string_view method, std::string_view path);

// The access rule the key layer applies to a match; a path outside the table needs the key.
[[nodiscard]] Access access_of(const RouteMatch& match);

// A route no handler was plugged in for is a wiring fault of the program (every route of
// the table has one; a test holds that): 500, plain text, naming the route.
[[nodiscard]] ApiResponse route_without_handler(const Route& route);

// GET /api/health. Without an engine socket to ask, the answer needs no blocking call.
ApiResponse api_health(const ApiRequest& request, const DaemonApiState& state);
std::optional<ApiResponse> api_health_quick(const ApiRequest& request, const DaemonApiState& state);

}  // namespace zentrix::daemon
