// The TLS step with the real mkcert (its CA kept in the test's base folder, never in a
// trust store of this machine), checked by openssl, nginx and curl in a private
// network namespace, where the server address 127.0.0.2 is ours.

#include "commands/setup_tls.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
#include "tls/tls_status.h"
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
    c.hospital_code = "KH01";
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

  void TearDown() override { (void)webserver::stop_nginx(); }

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
  // The names the program maps in the hosts file and announces hold over HTTPS too.
  for (const char* name : {"DNS:localhost", "DNS:zelv.local", "DNS:kh01.zelv.local", "DNS:kh01.zelv"}) {
    EXPECT_NE(sans.stdout_text.find(name), std::string::npos) << name << " in " << sans.stdout_text;
  }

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

  // The managed nginx includes the block at every start and serves the web application
  // from its own folder over HTTPS, with the certificate the published CA verifies; its
  // redirect answers the server address, the other names keep plain HTTP; every address
  // the status names answers.
  chmod(base_.path().c_str(), 0755);
  chmod(work_.path().c_str(), 0755);
  test::write_text(config::nginx_html_dir() / "index.html", "<html>web app</html>");
  const auto config = config::load_config().value();
  const auto fetch = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{"curl", "-s", "-w", " %{http_code}", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv);
  };
  const auto serves_https = [&](std::string_view when) {
    const auto app = fetch({"--cacert", root.string(), "https://127.0.0.2/"});
    EXPECT_EQ(app.stdout_text, "<html>web app</html> 200") << when << app.stderr_text
                                                           << read_text(webserver::nginx_error_log_path());
    const auto route = fetch({"--cacert", root.string(), "https://127.0.0.2/patients/12"});
    EXPECT_EQ(route.stdout_text, "<html>web app</html> 200") << when;
    EXPECT_EQ(fetch({"https://127.0.0.2/"}).exit_code, 60) << when << ": without the CA it is not trusted";
    EXPECT_EQ(fetch({"-o", "/dev/null", "http://127.0.0.2/"}).stdout_text, " 301") << when;
    EXPECT_EQ(fetch({"http://127.0.0.1/"}).stdout_text, "<html>web app</html> 200") << when;
  };
  const auto started = webserver::ensure_nginx(config);
  ASSERT_TRUE(started) << started.error().to_string();
  serves_https("first start");
  EXPECT_EQ(fetch({"--cacert", root.string(), "--resolve", "kh01.zelv.local:443:127.0.0.2",
                   "https://kh01.zelv.local/"})
                .stdout_text,
            "<html>web app</html> 200");
  const auto status = tls::tls_status(config, std::chrono::system_clock::now());
  ASSERT_TRUE(status.ca_download_url && status.client_setup_script_url);
  EXPECT_EQ(fetch({*status.ca_download_url}).stdout_text, ca_text + " 200");
  EXPECT_EQ(fetch({*status.client_setup_script_url}).stdout_text, script + " 200");
  ASSERT_TRUE(webserver::ensure_nginx(config));
  serves_https("after a reload");
  ASSERT_TRUE(webserver::stop_nginx());
  ASSERT_TRUE(webserver::ensure_nginx(config));
  serves_https("after a restart");
  // A damaged block does not take the web application down with it.
  const std::string block = read_text(p.https_conf);
  test::write_text(p.https_conf, "server {\n");
  ASSERT_TRUE(webserver::ensure_nginx(config));
  // A reload takes effect once nginx's new workers have taken over from the old ones.
  EXPECT_TRUE(test::wait_until(
      [&] {
        return fetch({"http://127.0.0.2/"}).stdout_text == "<html>web app</html> 200" &&
               fetch({"--cacert", root.string(), "https://127.0.0.2/"}).exit_code != 0;
      },
      std::chrono::seconds(30)))
      << fetch({"http://127.0.0.2/"}).stdout_text << read_text(webserver::nginx_error_log_path());
  test::write_text(p.https_conf, block);
  ASSERT_TRUE(webserver::stop_nginx());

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
  EXPECT_EQ(log.count_starting("Setup: HTTPS config written to " + p.https_conf.string() +
                               "; the web server serves it from its next start"),
            1u);
}

// A step that made nothing says so, with the reason, to the command and the page alike.
TEST_F(TlsStep, WithoutAWorkingMkcertFailsWithTheReasonAndWritesNothing) {
  const fs::path failing = work_ / "failing-mkcert";
  test::write_text(failing, "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\necho 'ERROR: no entropy' >&2\nexit 1\n");
  fs::permissions(failing, fs::perms(0755));
  const fs::path silent = work_ / "silent-mkcert";
  test::write_text(silent, "#!/bin/sh\nexit 0\n");
  fs::permissions(silent, fs::perms(0755));
  struct Case {
    std::vector<std::string> candidates;
    std::string reason;
  };
  const Case cases[] = {
      {{(work_ / "no-such-mkcert").string(), "zentrix-no-such-mkcert"},
       "Unexpected error: mkcert not found. Install it: "},
      {{failing.string()}, "Unexpected error: mkcert cert generation failed: ERROR: no entropy"},
      {{silent.string()}, "Unexpected error: Generated cert file not found"},
  };
  configure("192.168.1.10");
  for (const auto& c : cases) {
    test::LogCapture log("commands");
    const auto outcome = setup_tls(c.candidates);
    ASSERT_FALSE(outcome) << c.reason;
    EXPECT_TRUE(outcome.error().starts_with("TLS setup skipped: " + c.reason)) << outcome.error();
    EXPECT_TRUE(outcome.error().ends_with(
        ". Voice calls and screen sharing will require manual Chrome flag setup on client machines."))
        << outcome.error();
    EXPECT_EQ(log.count_starting("Setup: TLS setup skipped: " + c.reason), 1u);
    EXPECT_FALSE(fs::exists(places().certs_dir / "server.pem"));
    EXPECT_FALSE(fs::exists(places().https_conf));
    EXPECT_FALSE(tls::tls_status(config::load_config().value(), std::chrono::system_clock::now()).configured);
  }
  fs::remove_all(places().ca_root);
  fs::remove_all(places().certs_dir);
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
  // A step that fails installs no certificate, and the status does not call HTTPS configured.
  const auto nothing_installed = [&](std::string_view when) {
    const auto p = places();
    EXPECT_FALSE(fs::exists(p.certs_dir / "server.pem")) << when;
    EXPECT_FALSE(fs::exists(p.certs_dir / "server-key.pem")) << when;
    EXPECT_FALSE(fs::exists(p.https_conf)) << when;
    const auto status = tls::tls_status(config::load_config().value(), std::chrono::system_clock::now());
    EXPECT_FALSE(status.configured) << when;
    EXPECT_TRUE(status.problems.empty()) << when;
  };
  EXPECT_FALSE(setup_tls()) << "a refused folder makes nothing: the step fails";
  EXPECT_EQ(log.count_starting("Setup: TLS setup skipped"), 1u);
  EXPECT_TRUE(untouched());
  nothing_installed("the data folder is a link");

  // The data tree beside the compose file: its folder is a link to root's folder.
  configure("127.0.0.2");
  fs::remove_all(work_ / "deploy" / "zelv-data");
  fs::create_directories(work_ / "deploy" / "zelv-data");
  fs::create_directory_symlink(root_only, work_ / "deploy" / "zelv-data" / "uploaded-document");
  EXPECT_FALSE(setup_tls());
  EXPECT_EQ(log.count_starting("Setup: TLS setup skipped"), 2u);
  EXPECT_TRUE(untouched());
  EXPECT_FALSE(fs::exists(work_ / "data" / "zelv-root-ca.crt")) << "nothing is published when a step is refused";
  nothing_installed("the download folder is a link");
}

// The status says configured only when the web server has all it needs to serve HTTPS, and
// says what no longer fits: a part missing, a certificate for another address, one that
// expired, a key that is not the certificate's. The web server's start logs the same.
TEST_F(TlsStep, TheStatusSaysWhatIsMissingOrNoLongerFits) {
  ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/mkcert") && fs::exists("/usr/sbin/nginx"), "mkcert and nginx");
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  configure("127.0.0.2");
  ASSERT_TRUE(setup_tls());
  const auto p = places();
  const auto now = std::chrono::system_clock::now();
  const auto status = [&](auto at) { return tls::tls_status(config::load_config().value(), at); };
  EXPECT_TRUE(status(now).configured);
  EXPECT_TRUE(status(now).problems.empty()) << status(now).problems.front();

  // 27 months on, mkcert's certificate has expired.
  const auto later = status(now + std::chrono::days(900));
  ASSERT_EQ(later.problems.size(), 1u);
  EXPECT_TRUE(later.problems[0].starts_with("the certificate expired on 20")) << later.problems[0];

  // The server's address changed since the certificate was issued.
  test::hand_edit_config([](config::ZentrixConfig& c) { c.server_ip = "127.0.0.3"; });
  EXPECT_EQ(status(now).problems, std::vector<std::string>{"the certificate does not name the server address 127.0.0.3; "
                                                           "run the HTTPS setup again for a new one"});
  chmod(base_.path().c_str(), 0755);
  chmod(work_.path().c_str(), 0755);
  test::write_text(config::nginx_html_dir() / "index.html", "<html>web app</html>");
  {
    test::LogCapture log("webserver");
    ASSERT_TRUE(webserver::ensure_nginx(config::load_config().value()));
    EXPECT_EQ(log.count_starting("HTTPS: the certificate does not name the server address 127.0.0.3; run the HTTPS "
                                 "setup again for a new one"),
              1u);
  }
  ASSERT_TRUE(webserver::stop_nginx());
  test::hand_edit_config([](config::ZentrixConfig& c) { c.server_ip = "127.0.0.2"; });

  // A key left from another issue (a step ended between the two files).
  const std::string first_key = read_text(p.certs_dir / "server-key.pem");
  ASSERT_TRUE(setup_tls());
  test::write_text(p.certs_dir / "server-key.pem", first_key);
  EXPECT_EQ(status(std::chrono::system_clock::now()).problems,
            std::vector<std::string>{"the key beside the certificate is not its own; run the HTTPS setup again for a new one"});

  // The HTTPS block missing: the certificate alone serves nothing.
  fs::remove(p.https_conf);
  EXPECT_FALSE(status(std::chrono::system_clock::now()).configured);
  EXPECT_EQ(status(std::chrono::system_clock::now()).problems,
            std::vector<std::string>{p.https_conf.string() + " is missing; run the HTTPS setup again"});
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
