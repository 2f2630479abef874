#include "support/api_daemon.h"

#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/store.h"
#include "os/environment.h"
#include "os/file.h"
#include "support/ports.h"
#include "support/test_env.h"

namespace zentrix::test {

ApiDaemon::ApiDaemon(std::map<std::string, std::string> env) : port_(free_tcp_port()) {
  const auto base = config::base_dir();
  // By hand: a test may have stored a key before, which no writer of the program removes.
  hand_edit_config([&](config::ZentrixConfig& c) {
    auto daemon = config::effective_daemon_config(c);
    daemon.port = port_;
    daemon.api_key.clear();
    c.daemon = daemon;
    c.telemetry_enabled = false;
  });
  env.emplace("ZENTRIX_RUNTIME_DIR", (base / "run").string());
  // A daemon in native mode starts the machine's MySQL service when its port does not
  // answer. The test's daemon must not start or stop services of the machine: the host's
  // service tools it finds first on PATH do nothing.
  const auto tools = base / "host-tools";
  std::filesystem::create_directories(tools);
  for (const char* tool : {"service", "systemctl"}) {
    EXPECT_TRUE(os::write_file_atomic(tools / tool, "#!/bin/sh\nexit 0\n", 0755));
  }
  env.emplace("PATH", tools.string() + ":" + os::env_or("PATH"));
  process_ = std::make_unique<DaemonProcess>(base, env);
  // Its own line: a daemon before it in the same base directory wrote the same words on
  // another port to the same log.
  listening_ = process_->wait_for_log(fmt::format("Daemon listening on http://0.0.0.0:{}\n", port_));
  EXPECT_TRUE(listening_) << process_->log();
}

RawHttpAnswer ApiDaemon::get(const std::string& target) const { return send("GET", target, "", ""); }

RawHttpAnswer ApiDaemon::post(const std::string& target, const std::string& body,
                              const std::string& content_type) const {
  return send("POST", target, body, content_type);
}

RawHttpAnswer ApiDaemon::put(const std::string& target, const std::string& body,
                             const std::string& content_type) const {
  return send("PUT", target, body, content_type);
}

void ApiDaemon::kill() {
  process_->signal(SIGKILL);
  EXPECT_EQ(process_->wait_exit(), 128 + SIGKILL);
}

RawHttpAnswer ApiDaemon::send(const std::string& method, const std::string& target, const std::string& body,
                              const std::string& content_type, const std::string& extra_headers) const {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  if (!content_type.empty() && method != "GET") raw += "Content-Type: " + content_type + "\r\n";
  if (method != "GET") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Some routes do a whole job before they answer (a JAR update restarts a JVM, a backup
  // dumps a database): on a busy machine that takes longer than a plain request.
  RawHttpAnswer answer = http_exchange("127.0.0.1", port_, raw + "\r\n" + body, std::chrono::seconds(120));
  for (const auto& secret : secrets_) {
    EXPECT_EQ(answer.head.find(secret), std::string::npos) << method << " " << target << " shows a secret";
    EXPECT_EQ(answer.body.find(secret), std::string::npos) << method << " " << target << " shows a secret";
  }
  return answer;
}

nlohmann::ordered_json json_of(const RawHttpAnswer& answer) {
  auto parsed = nlohmann::ordered_json::parse(answer.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << answer.status << " " << answer.body;
  return parsed.is_discarded() ? nlohmann::ordered_json() : parsed;
}

}  // namespace zentrix::test
