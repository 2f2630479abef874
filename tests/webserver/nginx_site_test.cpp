// The generated zelv.conf under a real nginx: the configuration test passes and each
// server answers as the web tier must.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/command_runner.h"
#include "support/private_netns.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "webserver/nginx_conf.h"

namespace zentrix::webserver {
namespace {

namespace fs = std::filesystem;
using test::raw_http;
using test::write_text;

class GeneratedSite : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    // nginx's workers run as nobody and must read the trees.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"prefix/conf", "prefix/logs", "prefix/temp", "html", "viewer", "data/docs"}) {
      fs::create_directories(dir_ / sub);
    }
    write_text(dir_ / "prefix/conf/mime.types", std::string(default_mime_types()));
    write_text(dir_ / "html/index.html", "<html>web app</html>");
    write_text(dir_ / "viewer/index.html", "<html>viewer</html>");
    write_text(dir_ / "data/docs/report.txt", "report body");
    values_ = SiteValues{.mime_types = dir_ / "prefix/conf/mime.types",
                         .server_ip = "",
                         .web_root = dir_ / "html",
                         .viewer_root = dir_ / "viewer",
                         .data_root = (dir_ / "data").string()};
  }

  void TearDown() override {
    if (nginx_ > 0) {
      kill(nginx_, SIGQUIT);
      int status = 0;
      waitpid(nginx_, &status, 0);
    }
  }

  base::Command nginx_command(std::vector<std::string> extra) {
    base::Command c;
    c.argv = {"nginx", "-p", (dir_ / "prefix").string() + "/", "-c", (dir_ / "prefix/conf/zelv.conf").string(),
              "-e", "logs/error.log"};
    c.argv.insert(c.argv.end(), extra.begin(), extra.end());
    c.description = "nginx";
    c.timeout = std::chrono::seconds(30);
    return c;
  }

  void write_conf() {
    auto text = build_zelv_conf(values_);
    ASSERT_TRUE(text) << text.error().to_string();
    write_text(dir_ / "prefix/conf/zelv.conf", *text);
  }

  void start_nginx() {
    const auto cmd = nginx_command({"-g", "daemon off;"});
    nginx_ = fork();
    if (nginx_ == 0) {
      std::vector<char*> argv;
      for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 100 && raw_http(80, "GET", "/").status == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  test::TempDir dir_;
  SiteValues values_;
  pid_t nginx_ = -1;
};

TEST_F(GeneratedSite, PassesTheConfigurationTest) {
  write_conf();
  auto out = base::run_command(nginx_command({"-t"}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success()) << out->stderr_text;
}

TEST_F(GeneratedSite, ServesTheAppTheApiTheViewerAndTheFiles) {
  test::EchoBackend pacs(8083);
  test::EchoBackend auth(8080);
  ASSERT_TRUE(pacs.listening());
  write_conf();
  start_nginx();

  // Web application: the app, client-side routes and browser navigations to API paths
  // get index.html; API calls reach their service with the full path.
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

  // Viewer.
  const auto viewer = raw_http(3000, "GET", "/study/1.2.3");
  EXPECT_EQ(viewer.status, 200);
  EXPECT_EQ(viewer.body, "<html>viewer</html>");
  EXPECT_NE(viewer.head.find("Cross-Origin-Resource-Policy: same-origin"), std::string::npos);

  // File server: listing, file, preflight and CORS headers on errors too.
  const auto listing = raw_http(81, "GET", "/docs/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("report.txt"), std::string::npos);
  const auto file = raw_http(81, "GET", "/docs/report.txt");
  EXPECT_EQ(file.body, "report body");
  EXPECT_NE(file.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_NE(file.head.find("Access-Control-Expose-Headers: Content-Length, Content-Range"), std::string::npos);
  const auto preflight = raw_http(81, "OPTIONS", "/docs/report.txt", "Origin: http://x:3000\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_NE(preflight.head.find("Access-Control-Allow-Methods: GET, HEAD, OPTIONS"), std::string::npos);
  EXPECT_NE(preflight.head.find("Access-Control-Max-Age: 3600"), std::string::npos);
  const auto missing = raw_http(81, "GET", "/docs/none.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
}

}  // namespace
}  // namespace zentrix::webserver
