// The TLS step with the real mkcert (its CA kept in the test's base folder, never in a
// trust store of this machine), checked by openssl, nginx and curl in a private
// network namespace, where the server address 127.0.0.2 is ours.

#include "commands/setup_tls.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "config/store.h"
#include "os/subprocess.h"
#include "releases/download_check.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/private_netns.h"
#include "support/test_env.h"
#include "tls/https_texts.h"
#include "tls/mkcert.h"
#include "webserver/nginx.h"

namespace zentrix::commands {
namespace {

namespace fs = std::filesystem;
using test::read_text;

os::CommandOutput run(std::vector<std::string> argv) {
  os::Command c;
  c.description = "test";
  c.argv = std::move(argv);
  c.timeout = std::chrono::seconds(60);
  auto out = os::run_command(c);
  if (!out) {
    ADD_FAILURE() << out.error().message;
    return {};
  }
  return *out;
}

class TlsStep : public ::testing::Test {
 protected:
  void configure(const std::string& server_ip) {
    config::ZentrixConfig c;
    c.server_ip = server_ip;
    c.docker_compose_path = (work_ / "deploy" / "docker-compose.yml").string();
    c.zelv_data_path = (work_ / "data").string();
    // By hand: the cases include addresses no writer of the program stores.
    test::hand_edit_config([&](config::ZentrixConfig& stored) { stored = c; });
  }
  tls::TlsPlaces places() const { return tls::tls_places(config::load_config().value()); }
  // Nothing the step makes exists.
  void expect_nothing_written() const {
    const auto p = places();
    EXPECT_FALSE(fs::exists(p.ca_root));
    EXPECT_FALSE(fs::exists(p.certs_dir));
    EXPECT_FALSE(fs::exists(p.https_conf));
    EXPECT_FALSE(fs::exists(p.download_dir));
    EXPECT_FALSE(fs::exists(*p.file_server_root));
  }

  test::TempBaseDir base_;
  test::TempDir work_;
};

TEST_F(TlsStep, IssuesACertificateThatNginxServesAndCurlVerifies) {
  ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/mkcert") && fs::exists("/usr/sbin/nginx"), "mkcert and nginx");
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  configure("127.0.0.2");
  const auto p = places();
  EXPECT_EQ(p.certs_dir, webserver::nginx_conf_dir() / "certs");
  EXPECT_EQ(p.download_dir, work_ / "deploy" / "zelv-data" / "uploaded-document");

  test::LogCapture log("commands");
  ASSERT_TRUE(setup_tls());
  EXPECT_EQ(log.count_starting("Setup: TLS setup skipped"), 0u);

  const fs::path cert = p.certs_dir / "server.pem";
  const fs::path key = p.certs_dir / "server-key.pem";
  const fs::path root = p.ca_root / "rootCA.pem";
  EXPECT_EQ(test::mode_of(p.ca_root), 0700u);
  EXPECT_EQ(test::mode_of(key), 0600u);
  const auto verified = run({"openssl", "verify", "-CAfile", root.string(), cert.string()});
  EXPECT_TRUE(verified.success()) << verified.stdout_text << verified.stderr_text;
  const auto sans = run({"openssl", "x509", "-in", cert.string(), "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(sans.stdout_text.find("IP Address:127.0.0.2"), std::string::npos) << sans.stdout_text;

  // Only the public certificate is published, in both places the script may find it.
  const std::string ca_text = read_text(root);
  EXPECT_EQ(read_text(p.download_dir / "zelv-root-ca.crt"), ca_text);
  EXPECT_EQ(read_text(*p.file_server_root / "zelv-root-ca.crt"), ca_text);
  for (const auto& dir : {p.download_dir, *p.file_server_root, p.certs_dir}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(read_text(entry.path()).find("PRIVATE KEY") != std::string::npos, entry.path() == key)
          << entry.path();
    }
  }

  const std::string fingerprint = releases::file_sha256_hex(p.download_dir / "zelv-root-ca.crt").value();
  const std::string script = read_text(p.download_dir / "zelv-secure-setup.bat");
  EXPECT_NE(script.find("set \"ZELV_CA_SHA256=" + fingerprint + "\""), std::string::npos);
  EXPECT_EQ(script, generate_client_setup_script().value());
  EXPECT_EQ(log.count_starting("Setup: root CA SHA-256 fingerprint " + fingerprint), 1u);
  EXPECT_EQ(read_text(p.https_conf), generate_nginx_https_config().value());

  // nginx accepts the block as written and serves the certificate.
  test::TempDir ngx;
  fs::permissions(ngx.path(), fs::perms(0755));
  fs::create_directories(ngx / "tmp");
  test::write_text(ngx / "wrapper.conf",
                   "pid " + (ngx / "nginx.pid").string() + ";\nerror_log " + (ngx / "error.log").string() +
                       ";\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path tmp/b;\n  proxy_temp_path tmp/p;\n"
                       "  fastcgi_temp_path tmp/f;\n  uwsgi_temp_path tmp/u;\n  scgi_temp_path tmp/s;\n  include " +
                       p.https_conf.string() + ";\n}\n");
  const std::vector<std::string> nginx = {"nginx", "-p", ngx.path().string(), "-c", (ngx / "wrapper.conf").string(),
                                          "-e", (ngx / "error.log").string()};
  auto test_run = nginx;
  test_run.push_back("-t");
  const auto tested = run(test_run);
  ASSERT_TRUE(tested.success()) << tested.stderr_text;
  auto serve = nginx;
  serve.insert(serve.end(), {"-g", "daemon off;"});
  auto server = test::start_program(serve);
  ASSERT_TRUE(server.started());
  os::CommandOutput fetched;
  EXPECT_TRUE(test::wait_until([&] {
    fetched = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", root.string(),
                   "https://127.0.0.2/"});
    return fetched.success();
  }, std::chrono::seconds(30))) << fetched.stderr_text << read_text(ngx / "error.log");
  const auto untrusted = run({"curl", "-s", "-o", "/dev/null", "https://127.0.0.2/"});
  EXPECT_EQ(untrusted.exit_code, 60) << "without the CA the certificate is not trusted";
  const auto redirected = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.2/"});
  EXPECT_EQ(redirected.stdout_text, "301");
  // A fast shutdown through the master, which ends its workers: killed outright, it would
  // leave them holding the test's output open.
  server.signal(SIGTERM);
  EXPECT_GE(server.wait_for(std::chrono::seconds(60)), 0);

  // A second run keeps the CA and issues a new certificate under it.
  const std::string first_cert = read_text(cert);
  ASSERT_TRUE(setup_tls());
  EXPECT_EQ(read_text(root), ca_text);
  EXPECT_NE(read_text(cert), first_cert);
  EXPECT_TRUE(run({"openssl", "verify", "-CAfile", root.string(), cert.string()}).success());
}

// mkcert names its files after the address with each ':' as '_'.
TEST_F(TlsStep, FindsTheFilesIssuedForAnIpv6Address) {
  ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/mkcert"), "mkcert");
  configure("fd00::5");
  test::LogCapture log("commands");
  ASSERT_TRUE(setup_tls());
  EXPECT_EQ(log.count_starting("Setup: TLS setup skipped"), 0u);
  const auto p = places();
  const auto sans = run({"openssl", "x509", "-in", (p.certs_dir / "server.pem").string(), "-noout", "-ext",
                         "subjectAltName"});
  EXPECT_NE(sans.stdout_text.find("IP Address:FD00:0:0:0:0:0:0:5"), std::string::npos) << sans.stdout_text;
  EXPECT_NE(read_text(p.download_dir / "zelv-secure-setup.bat").find("\"http://[fd00::5]:81/zelv-root-ca.crt\""),
            std::string::npos);
  // The advice holds on this machine: nothing includes the HTTPS file by itself.
  EXPECT_EQ(log.count_starting("Setup: HTTPS config written to " + p.https_conf.string() +
                               " — not applied automatically: include it in the nginx configuration"),
            1u);
}

TEST_F(TlsStep, WithoutMkcertSucceedsWithOneWarningAndWritesNothing) {
  configure("192.168.1.10");
  test::LogCapture log("commands");
  ASSERT_TRUE(setup_tls({(work_ / "no-such-mkcert").string(), "zentrix-no-such-mkcert"}));
  const auto lines = log.lines();
  EXPECT_EQ(log.count_starting("Setup: TLS setup skipped: Unexpected error: mkcert not found. Install it: "), 1u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Setup: TLS"); }),
            1);
  expect_nothing_written();
  EXPECT_EQ(generate_client_setup_script(), std::unexpected(std::string("Root CA not created yet. Run the TLS step first.")));
}

TEST_F(TlsStep, AServerIpThatIsNoAddressFailsBeforeAnythingRuns) {
  // A mkcert that would leave a mark if it were run at all.
  const fs::path mark = work_ / "mkcert-ran";
  const fs::path fake = work_ / "mkcert";
  test::write_text(fake, "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  fs::permissions(fake, fs::perms(0755));
  for (const std::string bad : {"1.2.3.4;", "1.2.3.4\nlisten 9999;", "zelv.local"}) {
    configure(bad);
    const std::string want = "server_ip is not an IP address: '" + bad + "'";
    EXPECT_EQ(setup_tls({fake.string()}), std::unexpected(want));
    EXPECT_EQ(generate_nginx_https_config(), std::unexpected(want));
    EXPECT_EQ(generate_client_setup_script(), std::unexpected(want));
    expect_nothing_written();
  }
  EXPECT_FALSE(fs::exists(mark));
  configure("");
  EXPECT_EQ(setup_tls({fake.string()}),
            std::unexpected(std::string("Server IP not configured. Set it in the infrastructure step.")));
  EXPECT_EQ(generate_nginx_https_config(), std::unexpected(std::string("server_ip not configured")));
}

// The published certificate goes into the data folder and the data tree beside the compose
// file, which other users and the services write in: a link planted there (as the data
// folder itself, or inside the tree) never carries a write into a folder of root's.
TEST_F(TlsStep, ALinkInTheDataTreeCarriesNoWriteElsewhere) {
  ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/mkcert") && ::geteuid() == 0, "mkcert, and root to make a user's folder");
  const fs::path root_only = work_ / "root-only";
  test::write_text(root_only / "zelv-root-ca.crt", "secret");
  test::write_text(root_only / "zelv-secure-setup.bat", "secret");
  fs::permissions(root_only / "zelv-root-ca.crt", fs::perms(0600));
  fs::permissions(root_only, fs::perms(0700));
  const auto untouched = [&] {
    return read_text(root_only / "zelv-root-ca.crt") == "secret" && read_text(root_only / "zelv-secure-setup.bat") == "secret" &&
           test::mode_of(root_only / "zelv-root-ca.crt") == 0600u;
  };
  // The data folder is another user's link to root's folder (stored by hand: no save takes it).
  const fs::path home = work_ / "home-u1";
  fs::create_directories(home);
  fs::create_directory_symlink(root_only, home / "data");
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::lchown((home / "data").c_str(), 65534, 65534), 0);
  configure("127.0.0.2");
  test::hand_edit_config([&](config::ZentrixConfig& c) { c.zelv_data_path = (home / "data").string(); });
  test::LogCapture log("commands");
  ASSERT_TRUE(setup_tls());
  EXPECT_EQ(log.count_starting("Setup: TLS setup skipped"), 1u);
  EXPECT_TRUE(untouched());

  // The data tree beside the compose file: its folder is a link to root's folder.
  configure("127.0.0.2");
  fs::remove_all(work_ / "deploy" / "zelv-data");
  fs::create_directories(work_ / "deploy" / "zelv-data");
  fs::create_directory_symlink(root_only, work_ / "deploy" / "zelv-data" / "uploaded-document");
  ASSERT_TRUE(setup_tls());
  EXPECT_EQ(log.count_starting("Setup: TLS setup skipped"), 2u);
  EXPECT_TRUE(untouched());
  EXPECT_FALSE(fs::exists(work_ / "data" / "zelv-root-ca.crt")) << "nothing is published when a step is refused";
}

// Without a compose file the published certificate goes below the zelv account's home,
// which is that user's: it is written there through the opened folders, never through a
// link that user planted, and the step does not fail for it.
TEST_F(TlsStep, ADownloadFolderInAUsersHomeIsWrittenWithoutFollowingLinks) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make a user's folder");
  const fs::path root_only = work_ / "root-only";
  fs::create_directories(root_only);
  fs::permissions(root_only, fs::perms(0700));
  const fs::path home = work_ / "home-zelv";
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool written;
  };
  const Case cases[] = {
      {"an empty home", [] {}, true},
      {"the tree made by the user", [&] { fs::create_directories(home / "zelv-data" / "uploaded-document"); }, true},
      {"a link at zelv-data", [&] { fs::create_directory_symlink(root_only, home / "zelv-data"); }, false},
      {"a link at uploaded-document",
       [&] {
         fs::create_directories(home / "zelv-data");
         fs::create_directory_symlink(root_only, home / "zelv-data" / "uploaded-document");
       },
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::create_directories(home);
    c.plant();
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    tls::TlsPlaces places;
    places.download_root = home;
    auto folder = tls::open_download_dir(places);
    EXPECT_EQ(folder.has_value(), c.written) << c.what << ": " << (folder ? "" : folder.error().message);
    if (folder) {
      ASSERT_TRUE(folder->write_file("zelv-root-ca.crt", "certificate", 0644)) << c.what;
      EXPECT_EQ(read_text(home / "zelv-data" / "uploaded-document" / "zelv-root-ca.crt"), "certificate") << c.what;
    }
    EXPECT_TRUE(fs::is_empty(root_only)) << c.what;
  }
}

}  // namespace
}  // namespace zentrix::commands
