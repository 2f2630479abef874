// The managed nginx under the real nginx binary, in a network namespace of the test's
// own so that it can use ports 80, 81 and 3000.

#include "webserver/nginx.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "os/file.h"
#include "os/listening_ports.h"
#include "releases/archive_fixture.h"
#include "releases/download_check.h"
#include "support/child_process.h"
#include "support/cloud_fake.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/process_fixtures.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "webserver/nginx_conf.h"

namespace zentrix::webserver {
namespace {

namespace fs = std::filesystem;
using test::raw_http;
using test::write_text;

class ManagedNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    // nginx's workers run as nobody and must read the trees.
    chmod(base_.path().c_str(), 0755);
    chmod(data_.path().c_str(), 0755);
    write_text(config::nginx_html_dir() / "index.html", "<html>web app</html>");
    write_text(base_.path() / "brindle/index.html", "<html>viewer</html>");
    // The data tree stands apart from the base folder, as the settings want it.
    write_text(data_.path() / "tree/docs/report.txt", "report body");
  }

  void TearDown() override {
    (void)stop_nginx();
    if (foreign_) {
      foreign_->signal(SIGQUIT);  // a killed master would leave its worker behind
      (void)foreign_->wait();
    }
  }

  // An nginx of someone else's on port 8099, started directly.
  void start_foreign_nginx() {
    const fs::path prefix = base_.path() / "foreign";
    for (const char* sub : {"conf", "logs", "temp", "html"}) fs::create_directories(prefix / sub);
    write_text(prefix / "html/index.html", "foreign");
    write_text(prefix / "conf/nginx.conf",
               "pid logs/nginx.pid; error_log logs/error.log; events {}\n"
               "http { access_log off; client_body_temp_path temp; proxy_temp_path temp; fastcgi_temp_path temp;\n"
               "  uwsgi_temp_path temp; scgi_temp_path temp;\n"
               "  server { listen 127.0.0.1:8099; root html; } }\n");
    foreign_.emplace(test::start_program(
        {"nginx", "-p", prefix.string() + "/", "-c", "conf/nginx.conf", "-e", "logs/error.log", "-g", "daemon off;"}));
    ASSERT_TRUE(test::wait_until([] { return raw_http(8099, "GET", "/").body == "foreign"; }));
  }

  // A manager process of its own starts our nginx; reports the master.
  os::Pid start_with_manager(std::optional<test::RunningProcess>& manager) {
    const fs::path report = base_.path() / "manager.report";
    fs::remove(report);
    manager.emplace(test::build_dir() / ZENTRIX_NGINX_MANAGER_HELPER, std::vector<std::string>{report.string()});
    EXPECT_NE(manager->pid(), 0) << manager->error();
    const auto outcome = test::wait_report(report);
    EXPECT_EQ(outcome.count("started"), 1u) << test::read_text(report);
    const auto master = running_nginx_pid();
    EXPECT_TRUE(master);
    if (!master) return 0;
    EXPECT_TRUE(test::wait_until([&] {
      orphans_.clear();
      for (const auto& p : our_nginx_processes()) {
        if (p.ppid == *master) orphans_.push_back(p.pid);
      }
      return !orphans_.empty();
    }));
    return *master;
  }

  // The master is killed outright (the OOM killer, or a build whose master got SIGKILL
  // with its manager): its workers live on in our prefix and hold the web port.
  void leave_orphan_workers() {
    std::optional<test::RunningProcess> manager;
    const os::Pid master = start_with_manager(manager);
    if (HasFailure()) return;
    old_master_ = master;
    ASSERT_EQ(kill(static_cast<pid_t>(master), SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return !os::pid_alive(master); }));
    ASSERT_EQ(kill(static_cast<pid_t>(manager->pid()), SIGKILL), 0);
    EXPECT_FALSE(nginx_running());
    ASSERT_TRUE(os::pid_alive(orphans_.front()));
    const os::Pid worker[] = {orphans_.front()};
    const auto held = os::listening_tcp_ports(worker)[orphans_.front()];
    ASSERT_NE(std::ranges::find(held, 80), held.end());
  }

  // The processes of nginx that run in our prefix, as the test sees them.
  static std::vector<os::ProcessSnapshot> our_nginx_processes() {
    std::vector<os::ProcessSnapshot> out;
    for (const auto& p : os::snapshot_processes()) {
      if (p.name == "nginx" && os::process_cwd(p.pid) == fs::weakly_canonical(nginx_dir())) out.push_back(p);
    }
    return out;
  }

  test::TempBaseDir base_;
  test::TempDir data_;
  std::optional<test::ChildProcess> foreign_;
  os::Pid old_master_ = 0;
  // Whatever the outcome, no orphan of a test outlives it.
  std::vector<os::Pid> orphans_;
  struct OrphanReaper {
    const std::vector<os::Pid>& pids;
    ~OrphanReaper() {
      for (const os::Pid pid : pids) {
        if (const auto p = os::read_process(pid); p && p->name == "nginx") kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  } reaper_{orphans_};
};

TEST_F(ManagedNginx, ServesTheWebTierAndReloadsOnChange) {
  test::EchoBackend pacs(8083);
  test::EchoBackend auth(8080);
  ASSERT_TRUE(pacs.listening());
  config::ZentrixConfig config;
  ASSERT_TRUE(ensure_nginx(config));
  const auto master = running_nginx_pid();
  ASSERT_TRUE(master);
  EXPECT_TRUE(fs::exists(nginx_site_conf_path()));
  EXPECT_EQ(nginx_site_conf_path(), config::base_dir() / "nginx/nginx-1.26.3/conf/zelv.conf");

  // The app, client-side routes and browser navigations to API paths get index.html;
  // API calls reach their service with the full path.
  struct Case {
    std::string path, accept;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/", "text/html", 200, "<html>web app</html>"},
      {"/patients/42", "text/html,application/xhtml+xml", 200, "<html>web app</html>"},
      {"/pacs/studies?x=1", "text/html", 200, "<html>web app</html>"},
      {"/pacs/studies?x=1", "application/json", 200, "backend 8083: GET /pacs/studies?x=1 HTTP/1.0"},
      {"/authenticate", "*/*", 200, "backend 8080: GET /authenticate HTTP/1.0"},
      {"/orv/list", "application/json", 502, ""},  // nothing listens on 8082
  };
  for (const auto& c : cases) {
    const auto answer = raw_http(80, "GET", c.path, "Accept: " + c.accept + "\r\n");
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.accept;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.path << " " << c.accept;
    }
  }
  const auto viewer = raw_http(3000, "GET", "/study/1.2.3");
  EXPECT_EQ(viewer.body, "<html>viewer</html>");
  EXPECT_NE(viewer.head.find("Cross-Origin-Resource-Policy: same-origin"), std::string::npos);
  EXPECT_EQ(raw_http(81, "GET", "/").status, 0) << "no file server without a data tree";

  // A data tree configured later: the running master reloads and serves it.
  config.zelv_data_path = (data_.path() / "tree").string();
  ASSERT_TRUE(ensure_nginx(config));
  EXPECT_EQ(running_nginx_pid(), master);
  ASSERT_TRUE(test::wait_until([] { return raw_http(81, "GET", "/docs/").status == 200; }));
  EXPECT_NE(raw_http(81, "GET", "/docs/").body.find("report.txt"), std::string::npos);
  const auto file = raw_http(81, "GET", "/docs/report.txt");
  EXPECT_EQ(file.body, "report body");
  EXPECT_NE(file.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
  const auto preflight = raw_http(81, "OPTIONS", "/docs/report.txt", "Origin: http://x:3000\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_NE(preflight.head.find("Access-Control-Allow-Methods: GET, HEAD, OPTIONS"), std::string::npos);
  const auto missing = raw_http(81, "GET", "/docs/none.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
  // A link planted in the tree (at a file or a folder) serves nothing of the server's.
  test::write_text(base_.path() / "secret" / "key.txt", "root's secret");
  fs::create_symlink(base_.path() / "secret" / "key.txt", data_.path() / "tree" / "docs" / "leak.txt");
  fs::create_directory_symlink(base_.path() / "secret", data_.path() / "tree" / "docs" / "leak-dir");
  for (const char* path : {"/docs/leak.txt", "/docs/leak-dir/key.txt", "/docs/leak-dir/"}) {
    const auto leaked = raw_http(81, "GET", path);
    EXPECT_EQ(leaked.body.find("root's secret"), std::string::npos) << path;
    EXPECT_EQ(leaked.body.find("key.txt"), std::string::npos) << path;
    EXPECT_NE(leaked.status, 200) << path;
  }
}

// A data folder the settings take may be reached through a link of root's (a folder on
// another disk linked into place): its files are served, and links inside it still are not.
TEST_F(ManagedNginx, ADataFolderReachedThroughALinkIsServedAndLinksInsideItAreNot) {
  write_text(base_.path() / "secret" / "key.txt", "root's secret");
  fs::create_directory_symlink(data_.path() / "tree", data_.path() / "data-link");
  fs::create_symlink(base_.path() / "secret" / "key.txt", data_.path() / "tree" / "docs" / "leak.txt");
  config::ZentrixConfig config;
  config.zelv_data_path = (data_.path() / "data-link").string();
  ASSERT_TRUE(ensure_nginx(config));
  ASSERT_TRUE(test::wait_until([] { return raw_http(81, "GET", "/docs/report.txt").status != 0; }));
  const auto file = raw_http(81, "GET", "/docs/report.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "report body");
  const auto leaked = raw_http(81, "GET", "/docs/leak.txt");
  EXPECT_NE(leaked.status, 200);
  EXPECT_EQ(leaked.body.find("root's secret"), std::string::npos);
}

// What the start took is not what a later request gets: a data folder that becomes a link
// after the start (made then, or put in place of the folder) serves nothing through it
// until the next start checks it again.
TEST_F(ManagedNginx, ADataFolderThatBecomesALinkAfterTheStartServesNothing) {
  write_text(base_.path() / "secret" / "key.txt", "root's secret");
  chmod(base_.path().c_str(), 0755);
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> before;  // at the start
  };
  for (const Case& c : std::initializer_list<Case>{
           {"the folder does not exist at the start", [](const fs::path&) {}},
           {"the folder is replaced",
            [](const fs::path& folder) { write_text(folder / "docs" / "report.txt", "report body"); }},
       }) {
    const fs::path folder = data_.path() / "later";
    fs::remove_all(folder);
    c.before(folder);
    config::ZentrixConfig config;
    config.zelv_data_path = folder.string();
    ASSERT_TRUE(ensure_nginx(config)) << c.what;
    ASSERT_TRUE(test::wait_until([] { return raw_http(81, "GET", "/").status != 0; })) << c.what;
    fs::remove_all(folder);
    fs::create_directory_symlink(base_.path(), folder);
    for (const char* path : {"/secret/key.txt", "/secret/", "/"}) {
      const auto leaked = raw_http(81, "GET", path);
      EXPECT_NE(leaked.status, 200) << c.what << " " << path;
      EXPECT_EQ(leaked.body.find("root's secret"), std::string::npos) << c.what << " " << path;
      EXPECT_EQ(leaked.body.find("key.txt"), std::string::npos) << c.what << " " << path;
    }
    fs::remove(folder);
  }
}

TEST_F(ManagedNginx, StopEndsOursAndLeavesAnotherNginxAlone) {
  start_foreign_nginx();
  ASSERT_TRUE(ensure_nginx(config::load_config().value()));
  const auto master = running_nginx_pid();
  ASSERT_TRUE(master);

  ASSERT_TRUE(stop_nginx());
  EXPECT_FALSE(nginx_running());
  EXPECT_FALSE(os::pid_alive(*master));
  EXPECT_EQ(raw_http(80, "GET", "/").status, 0);
  EXPECT_TRUE(foreign_->running()) << "the other nginx was stopped";
  EXPECT_EQ(raw_http(8099, "GET", "/").body, "foreign");
  EXPECT_TRUE(stop_nginx()) << "stopping a stopped web tier succeeds";
}

TEST_F(ManagedNginx, RefusesBeforeWritingAnything) {
  config::ZentrixConfig bad_ip;
  bad_ip.server_ip = "localhost; return 301 http://elsewhere";
  auto refused = ensure_nginx(bad_ip);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Validation);
  EXPECT_FALSE(fs::exists(nginx_site_conf_path()));

  fs::remove(config::nginx_html_dir() / "index.html");
  auto missing = ensure_nginx(config::ZentrixConfig{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            AppError::not_found_sentence("UI not deployed at " + config::nginx_html_dir().string() + " — run `pull-jars` first"));
  EXPECT_FALSE(fs::exists(nginx_site_conf_path()));
  EXPECT_FALSE(nginx_running());
}

// A viewer folder that changed hands after the save is not given to nginx to serve to
// every browser: asked again at the start, refused, and no configuration is written.
TEST_F(ManagedNginx, AViewerFolderAnotherUserMayChangeIsNotServed) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to give a folder to another user");
  const fs::path theirs = base_.path() / "theirs";
  fs::create_directories(theirs / "viewer");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  config::ZentrixConfig foreign_viewer;
  foreign_viewer.brindle_dir = (theirs / "viewer").string();
  auto refused = ensure_nginx(foreign_viewer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(refused.error().message, "`brindle_dir` lies where another user can change it: " + theirs.string() +
                                         " belongs to another user (uid 65534), not to root");
  EXPECT_FALSE(fs::exists(nginx_site_conf_path()));
  EXPECT_FALSE(nginx_running());
}

TEST_F(ManagedNginx, ReportsNginxDiagnosticsWhenItCannotRun) {
  // A configuration nginx rejects: its own words come back and nothing starts.
  write_text(nginx_conf_dir() / "mime.types", "types { text/html html }\n");
  auto rejected = ensure_nginx(config::ZentrixConfig{});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(rejected.error().message.starts_with("nginx config test failed: ")) << rejected.error().message;
  EXPECT_NE(rejected.error().message.find("mime.types"), std::string::npos) << rejected.error().message;
  EXPECT_FALSE(nginx_running());

  // A master that cannot bind port 80 is a failed start, not a started one.
  fs::remove(nginx_conf_dir() / "mime.types");
  test::SilentListener squatter(80, test::BindTo::Any);
  ASSERT_TRUE(squatter.ok());
  auto busy = ensure_nginx(config::ZentrixConfig{});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().message.starts_with("Failed to start nginx: ")) << busy.error().message;
  EXPECT_NE(busy.error().message.find("Address already in use"), std::string::npos) << busy.error().message;
  EXPECT_FALSE(nginx_running());
}

TEST_F(ManagedNginx, AnInstalledFolderIsPreferredOverPath) {
  EXPECT_EQ(find_nginx_dir(), std::nullopt);
  EXPECT_EQ(nginx_dir(), base_.path() / "nginx/nginx-1.26.3");
  auto from_path = nginx_program();
  ASSERT_TRUE(from_path);
  EXPECT_EQ(from_path->filename(), "nginx");

  const fs::path installed = nginx_root_dir() / "nginx-1.27.0";
  fs::create_directories(installed);
  fs::copy_file(*from_path, installed / "nginx");
  fs::create_directories(nginx_root_dir() / "nginx-0.1-empty");  // no binary: not an installation
  EXPECT_EQ(find_nginx_dir(), installed);
  EXPECT_EQ(nginx_program(), installed / "nginx");
  EXPECT_EQ(nginx_site_conf_path(), installed / "conf/zelv.conf");
  ASSERT_TRUE(ensure_nginx(config::load_config().value()));
  EXPECT_EQ(raw_http(80, "GET", "/").body, "<html>web app</html>");
  const auto args = os::process_args(*running_nginx_pid());
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args.front().find((installed / "nginx").string()), std::string::npos) << args.front();
}

// The manager killed outright: its nginx master is told to stop and takes its workers
// with it, so nothing of ours keeps serving until the next start.
TEST_F(ManagedNginx, AKilledManagerTakesItsNginxWithIt) {
  std::optional<test::RunningProcess> manager;
  const os::Pid master = start_with_manager(manager);
  if (HasFailure()) return;
  EXPECT_EQ(raw_http(80, "GET", "/").body, "<html>web app</html>");
  ASSERT_EQ(kill(static_cast<pid_t>(manager->pid()), SIGKILL), 0);
  EXPECT_TRUE(test::wait_until([&] { return !os::pid_alive(master) && our_nginx_processes().empty(); }))
      << "nginx left running after its manager was killed";
  for (const os::Pid pid : orphans_) EXPECT_FALSE(os::pid_alive(pid)) << pid;
  EXPECT_EQ(raw_http(80, "GET", "/").status, 0);
}

TEST_F(ManagedNginx, ANewStartEndsWhatAKilledManagerLeftBehind) {
  start_foreign_nginx();
  leave_orphan_workers();
  if (HasFatalFailure()) return;

  auto restarted = ensure_nginx(config::ZentrixConfig{});
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  EXPECT_EQ(raw_http(80, "GET", "/").body, "<html>web app</html>");
  const auto fresh = running_nginx_pid();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, old_master_);
  for (const os::Pid pid : orphans_) EXPECT_FALSE(os::pid_alive(pid)) << pid;
  for (const auto& p : our_nginx_processes()) {
    EXPECT_TRUE(p.pid == *fresh || p.ppid == *fresh) << "stray nginx " << p.pid;
  }
  EXPECT_TRUE(foreign_->running()) << "the other nginx was stopped";
  EXPECT_EQ(raw_http(8099, "GET", "/").body, "foreign");
}

TEST_F(ManagedNginx, StopEndsWhatAKilledManagerLeftBehindAndFailsWhileAPortAnswers) {
  start_foreign_nginx();
  leave_orphan_workers();
  if (HasFatalFailure()) return;

  auto stopped = stop_nginx();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  for (const os::Pid pid : orphans_) EXPECT_FALSE(os::pid_alive(pid)) << pid;
  EXPECT_TRUE(our_nginx_processes().empty());
  EXPECT_EQ(raw_http(80, "GET", "/").status, 0);
  EXPECT_TRUE(foreign_->running()) << "the other nginx was stopped";
  EXPECT_EQ(raw_http(8099, "GET", "/").body, "foreign");

  // Whoever still answers on one of the web tier's ports, the stop is not reported done.
  test::SilentListener squatter(3000, test::BindTo::Any);
  ASSERT_TRUE(squatter.ok());
  auto answering = stop_nginx();
  ASSERT_FALSE(answering);
  EXPECT_EQ(answering.error(), AppError::internal("nginx stopped, but port 3000 still answers"));
}

// The TLS step's new key and certificate go in as a pair. Killed at any point of the
// install, what is left is the earlier pair, or the new one once the next install or
// nginx start has finished it: never a key beside the other pair's certificate.
TEST(CertificatePair, AnInterruptedInstallLeavesTheEarlierPairOrTheNewOne) {
  const std::string old_key = "-----BEGIN PRIVATE KEY-----\nold\n-----END PRIVATE KEY-----\n";
  const std::string old_cert = "-----BEGIN CERTIFICATE-----\nold\n-----END CERTIFICATE-----\n";
  const std::string new_key = "-----BEGIN PRIVATE KEY-----\nnew\n-----END PRIVATE KEY-----\n";
  const std::string new_cert = "-----BEGIN CERTIFICATE-----\nnew\n-----END CERTIFICATE-----\n";
  const std::string pending = std::to_string(new_key.size()) + "\n" + new_key + new_cert;
  const struct {
    const char* killed;
    std::optional<std::string> pending;  // the pair file as the kill left it
    std::string key, cert;               // in place as the kill left them
    bool new_pair;                       // what is there once finished
  } cases[] = {
      {"before the pair file was renamed into place", std::nullopt, old_key, old_cert, false},
      {"after the pair file", pending, old_key, old_cert, true},
      {"after the key", pending, new_key, old_cert, true},
      {"after the certificate", pending, new_key, new_cert, true},
      {"a pair file that is not one", std::string("12x\nnonsense"), old_key, old_cert, false},
      {"a pair file that ends early", std::string("999\n") + new_key, old_key, old_cert, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.killed);
    test::TempDir dir;
    auto certs = os::OpenFolder::open_trusted(dir.path(), false);
    ASSERT_TRUE(certs) << certs.error().to_string();
    write_text(dir / std::string(kServerKeyName), c.key);
    write_text(dir / std::string(kServerCertName), c.cert);
    if (c.pending) write_text(dir / std::string(kPendingPairName), *c.pending);
    ASSERT_TRUE(finish_certificate_pair(*certs));
    EXPECT_EQ(test::read_text(dir / std::string(kServerKeyName)), c.new_pair ? new_key : old_key);
    EXPECT_EQ(test::read_text(dir / std::string(kServerCertName)), c.new_pair ? new_cert : old_cert);
    EXPECT_FALSE(fs::exists(dir / std::string(kPendingPairName)));

    // The next install of a pair puts it in whole.
    ASSERT_TRUE(install_certificate_pair(*certs, old_key, old_cert));
    EXPECT_EQ(test::read_text(dir / std::string(kServerKeyName)), old_key);
    EXPECT_EQ(test::read_text(dir / std::string(kServerCertName)), old_cert);
    EXPECT_EQ(test::mode_of(dir / std::string(kServerKeyName)), 0600u);
    EXPECT_FALSE(fs::exists(dir / std::string(kPendingPairName)));
  }
}

constexpr const char* kBucket = "zelv-releases-test";
constexpr const char* kArchiveFile = "nginx-1.26.3-linux-x64.tar.gz";

// nginx as the release bucket ships it, made from the system's own binary; the binary is
// packed without its execute bit, as an archive made without Unix modes would unpack it.
std::vector<test::ArchiveMember> nginx_members(const fs::path& binary, const std::string& top = "nginx-1.26.3",
                                               unsigned mode = 0644) {
  return {test::dir(top + "/"), test::file(top + "/nginx", test::read_text(binary), mode), test::dir(top + "/conf/"),
          test::file(top + "/conf/mime.types", "types {\n    text/html html;\n}\n")};
}

class BucketNginx : public ManagedNginx {
 protected:
  void SetUp() override {
    ManagedNginx::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Started only now, so that its thread runs in the test's network namespace.
    cloud_ = std::make_unique<test::CloudFake>();
    endpoints_ = cloud_->endpoints();
    ASSERT_TRUE(cloud_->install_key());
    auto system = nginx_program();
    ASSERT_TRUE(system) << system.error().to_string();
    system_nginx_ = *system;
  }

  // Puts the archive into the bucket and an infra manifest that lists it for `platform`,
  // with its SHA-256 or `sha256` when given.
  // With `cut_to`, the archive ends after that many bytes (listed with the digest of what is left).
  void publish(const std::vector<test::ArchiveMember>& members, const std::string& platform = "linux-x64",
               std::optional<std::string> sha256 = std::nullopt, std::optional<std::size_t> cut_to = std::nullopt) {
    const fs::path local = work_.path() / kArchiveFile;
    test::write_archive(local, test::ArchiveKind::TarGz, members);
    if (cut_to) fs::resize_file(local, *cut_to);
    cloud_->put_object(kBucket, std::string("infra/") + kArchiveFile, test::read_text(local));
    auto digest = releases::file_sha256_hex(local);
    ASSERT_TRUE(digest);
    const nlohmann::json manifest = {
        {"nginx",
         {{"version", "1.26.3"},
          {"platforms",
           {{"windows-x64", {{"file", "nginx-1.26.3-windows.zip"}}},
            {platform, {{"file", kArchiveFile}, {"sha256", sha256.value_or(*digest)}}}}}}}};
    cloud_->put_object(kBucket, "infra/infra-manifest.json", manifest.dump());
  }

  std::size_t archive_downloads() const { return cloud_->requests_to("infra%2Fnginx-1.26.3-").size(); }

  test::TempDir tmp_;
  test::TempDir work_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
  std::unique_ptr<test::CloudFake> cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
  fs::path system_nginx_;
};

TEST_F(BucketNginx, InstallsTheBucketsBuildOnceAndServesWithIt) {
  publish(nginx_members(system_nginx_));
  // Another user of the shared temp folder plants a link where a guessable download name would be.
  const fs::path victim = work_.path() / "victim";
  test::write_text(victim, "precious");
  fs::create_symlink(victim, tmp_.path() / "zelv-nginx.tar.gz");
  ASSERT_TRUE(ensure_nginx(config::load_config().value()));
  EXPECT_EQ(test::read_text(victim), "precious");
  fs::remove(tmp_.path() / "zelv-nginx.tar.gz");
  const fs::path installed = nginx_root_dir() / "nginx-1.26.3";
  EXPECT_EQ(find_nginx_dir(), installed);
  EXPECT_EQ(archive_downloads(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the download is deleted";
  EXPECT_EQ(raw_http(80, "GET", "/").body, "<html>web app</html>");
  const auto args = os::process_args(*running_nginx_pid());
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args.front().find((installed / "nginx").string()), std::string::npos) << args.front();

  ASSERT_TRUE(ensure_nginx(config::load_config().value()));
  EXPECT_EQ(archive_downloads(), 1u) << "an installed nginx is never downloaded again";
}

TEST_F(BucketNginx, RefusesWhatItCannotTrustAndFallsBackWhenNothingIsOffered) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::optional<AppError> error;  // the start of its message; none: nginx from PATH serves
    std::size_t downloads;
  };
  const std::string root = nginx_root_dir().string();
  const Case cases[] = {
      {"digest in the manifest differs", [&] { publish(nginx_members(system_nginx_), "linux-x64", std::string(64, 'a')); },
       AppError::validation(std::string("sha256 mismatch for ") + kArchiveFile + " (expected " + std::string(64, 'a')),
       1},
      {"no nginx-* folder in the archive", [&] { publish(nginx_members(system_nginx_, "nginx")); },
       AppError::not_found("nginx extracted but no nginx-*/nginx found under " + root), 1},
      {"archive cut short after the binary (runnable in the archive)",
       [&] {
         const auto size = fs::file_size(system_nginx_);
         publish(nginx_members(system_nginx_, "nginx-1.26.3", 0755), "linux-x64", std::nullopt, size / 3);
       },
       AppError::internal("Failed to extract nginx: "), 1},
      {"no build for this platform", [&] { publish(nginx_members(system_nginx_), "macos-arm64"); }, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->clear_requests();
    c.setup();
    auto r = ensure_nginx(config::load_config().value());
    EXPECT_EQ(archive_downloads(), c.downloads);
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the download is deleted";
    EXPECT_EQ(find_nginx_dir(), std::nullopt);
    EXPECT_FALSE(fs::exists(nginx_root_dir() / "nginx-1.26.3" / "nginx")) << "nothing is unpacked as nginx";
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.error->kind);
      EXPECT_TRUE(r.error().message.starts_with(c.error->message)) << r.error().message;
      EXPECT_FALSE(nginx_running());
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(raw_http(80, "GET", "/").body, "<html>web app</html>");
      // The master's title: "nginx: master process <program> -p ...".
      const auto title = os::process_args(*running_nginx_pid());
      ASSERT_FALSE(title.empty());
      EXPECT_NE(title.front().find("process " + system_nginx_.string() + " "), std::string::npos) << title.front();
    }
    (void)stop_nginx();
    for (const char* unpacked : {"nginx", "nginx-1.26.3"}) fs::remove_all(nginx_root_dir() / unpacked);
  }

  // Nothing offered and no nginx on PATH: the error names what is missing and where it was looked for.
  test::ScopedEnv no_nginx_on_path("PATH", work_.path().string());
  publish(nginx_members(system_nginx_), "macos-arm64");
  auto none = ensure_nginx(config::load_config().value());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "nginx binary (no nginx-* folder with one under " + root +
                                          ", none for linux-x64 in the infra manifest, none on PATH) not found");
  auto program = nginx_program();
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().to_string(), "nginx binary (no nginx-* folder with one under " + root + ", none on PATH) not found");
}

}  // namespace
}  // namespace zentrix::webserver
