/*
 * Judges a health answer from its body first and its HTTP code second; the probe times one GET
 * through the caller's client and passes the answer to that judgement.
 */
#include "services/actuator.h"

#include <chrono>

#include <nlohmann/json.hpp>

namespace zentrix::services {

std::string_view actuator_verdict_text(ActuatorVerdict verdict) {
  switch (verdict) {
    case ActuatorVerdict::Up: return "up";
    case ActuatorVerdict::Down: return "down";
    case ActuatorVerdict::Undetermined: break;
  }
  return "undetermined";
}

ActuatorAnswer actuator_answer(long status, std::string_view body) {
  // With exceptions off, a malformed or empty body gives a discarded value, which is no object, so
  // the code decides.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    auto it = json.find("status");
    if (it != json.end() && it->is_string()) {
      std::string reported = it->get<std::string>();
      // The match is case-sensitive and outranks the code: "UP" with 503 is Up, "up" with 200 is
      // Down.
      const auto verdict = reported == "UP" ? ActuatorVerdict::Up : ActuatorVerdict::Down;
      return {verdict, std::move(reported)};
    }
  }
  if (status >= 200 && status <= 299) return {ActuatorVerdict::Up, std::nullopt};
  if (status == 401 || status == 403 || status == 404 || status == 405) return {ActuatorVerdict::Undetermined, std::nullopt};
  return {ActuatorVerdict::Down, std::nullopt};
}

ActuatorVerdict actuator_verdict(long status, std::string_view body) { return actuator_answer(status, body).verdict; }

ActuatorProbe probe_actuator_health(const HttpClient& client, const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  const auto sent = std::chrono::steady_clock::now();
  auto response = client(request);
  // No response leaves answered false, which tells this Undetermined from that of a 404.
  if (!response) return {};
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  return {true, actuator_verdict(response->status, response->body), static_cast<std::uint64_t>(elapsed.count())};
}

}  // namespace zentrix::services
