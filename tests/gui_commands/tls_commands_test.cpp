// The HTTPS page's commands through the real dispatcher: the certificate's status for the
// places the TLS step writes to, and the two texts for the configured address.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "support/command_call.h"
#include "support/test_env.h"
#include "tls/mkcert.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::command_answer;
using test::error_of;

ordered_json status_json() {
  const auto answer = command_answer("get_tls_status");
  EXPECT_TRUE(answer.starts_with("ok {")) << answer;
  auto status = ordered_json::parse(answer.substr(3));
  EXPECT_TRUE(status["checked_at"].get<std::string>().ends_with("Z"));
  status.erase("checked_at");
  return status;
}

void save_server_ip(const std::string& ip) {
  test::change_config([&](config::ZentrixConfig& c) { c.server_ip = ip; });
}

TEST(TlsCommands, StatusByTheFilesInPlace) {
  test::TempBaseDir base;
  // The data tree stands apart from the base folder, as the settings want it.
  test::TempDir data;
  const fs::path served = data.path() / "data";
  fs::create_directories(served);
  test::change_config([&](config::ZentrixConfig& c) { c.zelv_data_path = served.string(); });
  save_server_ip("192.168.1.20");
  const fs::path certs = tls::tls_places(config::load_config().value()).certs_dir;
  const auto not_configured = [&](std::vector<std::string> problems) {
    return ordered_json{{"configured", false},        {"server_ip", "192.168.1.20"},
                        {"cert_path", nullptr},       {"key_path", nullptr},
                        {"ca_download_url", nullptr}, {"client_setup_script_url", nullptr},
                        {"problems", problems}};
  };
  EXPECT_EQ(status_json(), not_configured({}));

  const auto missing = [](const fs::path& path) { return path.string() + " is missing; run the HTTPS setup again"; };
  const fs::path block = tls::tls_places(config::load_config().value()).https_conf;
  test::write_text(certs / "server.pem", "cert");
  EXPECT_EQ(status_json(), not_configured({missing(certs / "server-key.pem"), missing(block)}));

  // Certificate and key without the web server's HTTPS block: nothing serves them.
  test::write_text(certs / "server-key.pem", "key");
  EXPECT_EQ(status_json(), not_configured({missing(block)}));
  test::write_text(block, "server {}");
  const auto configured = [&](const std::string& ip, std::optional<std::string> host, bool script = true) {
    auto url = [&](const char* file, bool there = true) {
      return host && there ? ordered_json("http://" + *host + ":81/" + file) : ordered_json();
    };
    return ordered_json{{"configured", true},
                        {"server_ip", ip},
                        {"cert_path", (certs / "server.pem").string()},
                        {"key_path", (certs / "server-key.pem").string()},
                        {"ca_download_url", url("zelv-root-ca.crt")},
                        {"client_setup_script_url", url("zelv-secure-setup.bat", script)},
                        {"problems", {"the certificate cannot be read: it is not a PEM certificate; run the HTTPS "
                                      "setup again for a new one"}}};
  };
  // An address answers only when the port-81 server holds the file.
  EXPECT_EQ(status_json(), configured("192.168.1.20", std::nullopt));
  test::write_text(served / "zelv-root-ca.crt", "ca");
  EXPECT_EQ(status_json(), configured("192.168.1.20", "192.168.1.20", false));
  test::write_text(served / "zelv-secure-setup.bat", "script");
  EXPECT_EQ(status_json(), configured("192.168.1.20", "192.168.1.20"));
  save_server_ip("");
  EXPECT_EQ(status_json(), configured("", ""));
  save_server_ip("fd00::20");
  EXPECT_EQ(status_json(), configured("fd00::20", "[fd00::20]"));
  // A text that is no address would change where the links point: none is given.
  test::hand_edit_config([](config::ZentrixConfig& c) { c.server_ip = "evil.example/x?"; });
  EXPECT_EQ(status_json(), configured("evil.example/x?", std::nullopt));
  // Without a data tree there is no file server on port 81.
  test::hand_edit_config([](config::ZentrixConfig& c) {
    c.server_ip = "192.168.1.20";
    c.zelv_data_path.reset();
  });
  EXPECT_EQ(status_json(), configured("192.168.1.20", std::nullopt));

  test::write_text(base.path() / "zentrix.toml", "server_ip = [");
  const auto broken = command_answer("get_tls_status");
  EXPECT_TRUE(broken.starts_with(R"(error "Invalid configuration: Failed to parse config: )")) << broken;
}

TEST(TlsCommands, TextsNeedTheServerAddress) {
  test::TempBaseDir base;
  ASSERT_TRUE(config::write_config(config::ZentrixConfig{}));
  EXPECT_EQ(command_answer("generate_nginx_https_config"), error_of("server_ip not configured"));
  EXPECT_EQ(command_answer("generate_client_setup_script"), error_of("server_ip not configured"));

  save_server_ip("192.168.1.20");
  const auto https = command_answer("generate_nginx_https_config");
  ASSERT_TRUE(https.starts_with("ok \"")) << https;
  const auto conf = ordered_json::parse(https.substr(3)).get<std::string>();
  EXPECT_NE(conf.find("server_name 192.168.1.20;"), std::string::npos) << conf;
  EXPECT_NE(conf.find("listen 443 ssl"), std::string::npos) << conf;
  // The script checks the CA it downloads: without the TLS step's CA there is none to check.
  EXPECT_EQ(command_answer("generate_client_setup_script"),
            error_of("Root CA not created yet. Run the TLS step first."));
  test::write_text(tls::tls_places(config::load_config().value()).ca_root / "rootCA.pem", "a root certificate");
  const auto script = command_answer("generate_client_setup_script");
  ASSERT_TRUE(script.starts_with("ok \"")) << script;
  EXPECT_NE(ordered_json::parse(script.substr(3)).get<std::string>().find("http://192.168.1.20:81/zelv-root-ca.crt"),
            std::string::npos);
}

}  // namespace
}  // namespace zentrix
