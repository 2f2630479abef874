#pragma once

// A service's actuator health endpoint: one GET and the verdict of its answer. The native
// and the Docker listings both judge an answer by actuator_answer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "net/http_client.h"

namespace zentrix::services {

enum class ActuatorVerdict { Up, Down, Undetermined };
[[nodiscard]] std::string_view actuator_verdict_text(ActuatorVerdict verdict);  // "up" | "down" | "undetermined"

struct ActuatorAnswer {
  ActuatorVerdict verdict = ActuatorVerdict::Undetermined;
  std::optional<std::string> reported;  // the JSON "status" member, when that decided
};

// The verdict of an answer: a JSON "status" member decides ("UP" is up, anything else
// down), else the code: 2xx is up; 401, 403, 404 and 405 say nothing about health (the
// endpoint is secured or switched off); any other code is down.
[[nodiscard]] ActuatorAnswer actuator_answer(long status, std::string_view body);
[[nodiscard]] ActuatorVerdict actuator_verdict(long status, std::string_view body);

struct ActuatorProbe {
  bool answered = false;
  ActuatorVerdict verdict = ActuatorVerdict::Undetermined;
  std::uint64_t latency_ms = 0;
  friend bool operator==(const ActuatorProbe&, const ActuatorProbe&) = default;
};

// The HTTP client of a probe: the caller sets its own time-outs (usually a closure over
// net::http_request).
using HttpClient = std::function<Result<net::HttpResponse>(const net::HttpRequest&)>;

// One GET of the health URL.
[[nodiscard]] ActuatorProbe probe_actuator_health(const HttpClient& client, const std::string& url);

}  // namespace zentrix::services
