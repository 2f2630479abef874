/*
 * Checks how native services are recognised from what is on disk and in the process list, and how
 * an actuator's HTTP answer becomes a verdict. The service tests write manifests, JARs, web pages
 * and pid files under a temporary base directory, then ask the lookup functions what they make of
 * them. The process tests start real helper programs and JVMs, because ownership of a pid is
 * decided from the running program. The actuator tests run the real HTTP client against loopback
 * servers.
 */
#include "services/native_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/store.h"
#include "services/actuator.h"
#include "services/jar_manifest.h"
#include "support/http_server.h"
#include "support/process_fixtures.h"
#include "process/kill.h"
#include "process/pid_file.h"

namespace zentrix::services {
namespace {

namespace fs = std::filesystem;

// A default configuration puts the logs folder directly under the base directory, and the file is
// named after the service.
TEST(NativeTable, LogFileInTheLogsFolder) {
  test::TempBaseDir base;
  EXPECT_EQ(native_log_path(config::ZentrixConfig{}, "zelv-orv"), base.path() / "logs" / "zelv-orv.log");
}

TEST(NativeTable, InstalledServicesFromManifestsAndWebRoots) {
  test::TempBaseDir base;
  config::ZentrixConfig cfg;
  // With no manifests or web pages written yet, the answer is an empty list and an empty optional,
  // not an error.
  EXPECT_TRUE(installed_native_services(cfg).empty());
  EXPECT_FALSE(active_jar_path(cfg, "zelv-orv").has_value());

  auto jars = config::resolve_jars_dir(cfg);
  auto entry = [](std::string file) {
    return JarEntry{std::move(file), "abc1234", "2026-01-02T03:04:05Z", "25", 12.5, "2026-01-03T00:00:00+00:00"};
  };
  // Active on disk; pending on disk (no active); active whose file is missing.
  JarManifest orv = JarManifest::empty("zelv-orv");
  orv.active = entry("zelv-orv_abc1234.jar");
  JarManifest auth = JarManifest::empty("zelv-auth");
  auth.pending = entry("zelv-auth_def.jar");
  JarManifest pacs = JarManifest::empty("zelv-pacs");
  pacs.active = entry("zelv-pacs_gone.jar");
  // A manifest that failed to save would look just like a service that isn't installed, so the
  // test stops here instead of giving misleading results further down.
  for (const auto* m : {&orv, &auth, &pacs}) ASSERT_TRUE(save_jar_manifest(jars, *m));
  test::write_text(jars / "zelv-orv_abc1234.jar", "jar");
  test::write_text(jars / "zelv-auth_def.jar", "jar");
  // The web service zelv-ostrel has no manifest here; an index.html in the nginx html folder is
  // what makes it count as installed.
  test::write_text(config::nginx_html_dir() / "index.html", "<html>");

  // The order is part of the expectation, and it isn't alphabetical: zelv-orv comes before
  // zelv-auth. zelv-pacs is left out because its manifest names zelv-pacs_gone.jar, which was
  // never written.
  EXPECT_EQ(installed_native_services(cfg), (std::vector<std::string>{"zelv-orv", "zelv-auth", "zelv-ostrel"}));
  test::write_text(config::resolve_brindle_dir(cfg) / "index.html", "<html>");
  EXPECT_TRUE(native_service_installed(cfg, "brindle"));
  EXPECT_EQ(active_jar_path(cfg, "zelv-orv"), jars / "zelv-orv_abc1234.jar");
  // A pending JAR is enough to be listed as installed above, but it is not an active JAR, so
  // callers can't take one answer for the other.
  EXPECT_FALSE(active_jar_path(cfg, "zelv-auth").has_value());
}

// The result has two layers: the outer one tells whether reading failed, the inner one whether
// there is a record. "Nothing installed" is therefore a success holding an empty optional,
// distinct from an unreadable file.
TEST(NativeTable, InstalledJarMeta) {
  test::TempBaseDir base;
  config::ZentrixConfig cfg;
  auto jars = config::resolve_jars_dir(cfg);
  JarManifest orv = JarManifest::empty("zelv-orv");
  orv.active = JarEntry{"zelv-orv_abc.jar", "abc", "2026-01-02T03:04:05Z", "25", 1, "2026-01-03T00:00:00+00:00"};
  ASSERT_TRUE(save_jar_manifest(jars, orv));

  // No meta file: the record comes from the active entry.
  auto built = installed_jar_meta(cfg, "zelv-orv");
  ASSERT_TRUE(built && *built);
  // Fields that a JarEntry has no value for, such as build_id, keep their defaults in the expected
  // record. The comparison covers the whole struct, so filling one of them with a guess would fail
  // here.
  releases::JarBuildMeta want;
  want.service = "zelv-orv";
  want.short_sha = "abc";
  want.built_at = "2026-01-02T03:04:05Z";
  want.java_version = "25";
  want.jar_file = "zelv-orv_abc.jar";
  EXPECT_EQ(**built, want);

  // No active entry, and a web service without its file: nothing.
  for (auto service : {"zelv-auth", "zelv-ostrel"}) {
    auto none = installed_jar_meta(cfg, service);
    ASSERT_TRUE(none) << service;
    EXPECT_FALSE(none->has_value()) << service;
  }

  // For a web service the meta file is named after the service itself, not after the archive given
  // in its jar_file field.
  test::write_text(jars / "zelv-ostrel.meta.json",
                   R"({"service":"zelv-ostrel","short_sha":"9f","commit_sha":"9f00","build_id":"7","built_at":"b",)"
                   R"("jar_file":"web.tar.gz","original_jar":"","java_version":""})");
  auto web = installed_jar_meta(cfg, "zelv-ostrel");
  ASSERT_TRUE(web && *web) << (web ? "none" : web.error().to_string());
  EXPECT_EQ((*web)->build_id, "7");

  // Once a meta file lies beside the active JAR, it is read in place of the manifest entry. The
  // same call succeeded above, so the Json error also shows that a broken file is reported and not
  // hidden by falling back to the manifest.
  test::write_text(jars / "zelv-orv_abc.jar.meta.json", "{not json");
  auto broken = installed_jar_meta(cfg, "zelv-orv");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::Json);
}

// A live process is trusted as a service only when it really is that service.
TEST(NativeTable, PidFileTrustedOnlyForTheServicesOwnProcess) {
  test::TempBaseDir base;
  config::ZentrixConfig cfg;
  test::TempDir work;

  // Not running at all: a pid that is free (a reaped child's).
  auto done = test::start_helper(work.path(), "gone", {});
  // The pid is taken while the child still runs, since it has to be known for both the kill and
  // the pid file.
  long gone_pid = done.process->pid();
  ASSERT_TRUE(process::kill_process_tree(static_cast<os::Pid>(gone_pid)));
  test::write_text(process::pid_file_path(cfg, "zelv-orv"), std::to_string(gone_pid));
  EXPECT_FALSE(running_service_pid(cfg, "zelv-orv").has_value());

  // Alive, but some other program (the pid was reused after a reboot, say).
  auto other = test::start_helper(work.path(), "other", {});
  test::write_text(process::pid_file_path(cfg, "zelv-orv"), std::to_string(other.process->pid()));
  EXPECT_FALSE(running_service_pid(cfg, "zelv-orv").has_value());

  // nginx: trusted for the web services only when its prefix is in the base directory.
  fs::create_directories(work / "bin");
  // The helper is started through a link called nginx, so it passes for nginx by name. Both
  // processes below use this link, which leaves their arguments as the difference that decides
  // ownership.
  fs::create_symlink(test::process_helper_path(), work / "bin" / "nginx");
  // The --pad argument puts a path on the command line, where the ownership check can find it as
  // it would find nginx's prefix.
  auto managed = test::start_helper(work.path(), "ngx", {"--pad", (base.path() / "nginx").string()},
                                    work / "bin" / "nginx");
  auto foreign = test::start_helper(work.path(), "ngx2", {"--pad", "/etc/nginx"}, work / "bin" / "nginx");
  ASSERT_GT(managed.process->pid(), 0);
  auto managed_pid = static_cast<os::Pid>(managed.process->pid());
  // One nginx process serves both web services, so the same pid belongs to zelv-ostrel and to
  // brindle, but not to a JAR service such as zelv-orv.
  EXPECT_TRUE(service_owns_pid(cfg, "zelv-ostrel", managed_pid));
  EXPECT_TRUE(service_owns_pid(cfg, "brindle", managed_pid));
  EXPECT_FALSE(service_owns_pid(cfg, "zelv-ostrel", static_cast<os::Pid>(foreign.process->pid())));
  EXPECT_FALSE(service_owns_pid(cfg, "zelv-orv", managed_pid));
}

TEST(NativeTable, PidFileTrustedForTheJvmRunningTheServicesJar) {
  ZENTRIX_REQUIRE_JAVA();
  test::TempBaseDir base;
  config::ZentrixConfig cfg;
  auto jars = config::resolve_jars_dir(cfg);
  auto java = test::link_java_runtime(config::resolve_jres_dir(cfg));
  auto jar = test::build_health_jar(jars, "zelv-orv_abc1234.jar");
  // Same file name, different folder: a check that compared just the name of the JAR would accept
  // this process too.
  auto stray = test::build_health_jar(base.path() / "elsewhere", "zelv-orv_abc1234.jar");
  ASSERT_FALSE(jar.empty());
  test::TempDir work;
  // The JAR writes the port it listens on to the file given last, and the test reads it back for
  // the health request. Each JVM gets its own file so that both can be waited for.
  test::RunningProcess jvm(java, {"-jar", jar.string(), "0", (work / "port").string()});
  test::RunningProcess outside(java, {"-jar", stray.string(), "0", (work / "port2").string()});
  ASSERT_GT(jvm.pid(), 0) << jvm.error();
  // Both JVMs must be up before any pid is checked: the later steps need the stray one alive as
  // well, or its pid would be rejected merely for being dead.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(work / "port") && fs::exists(work / "port2"); },
                               std::chrono::seconds(30)));
  auto pid = static_cast<os::Pid>(jvm.pid());

  // The trailing newline is deliberate: a pid file may end with one and must still parse.
  test::write_text(process::pid_file_path(cfg, "zelv-orv"), std::to_string(pid) + "\n");
  EXPECT_EQ(running_service_pid(cfg, "zelv-orv"), pid);
  // The same JVM is not another service's process.
  test::write_text(process::pid_file_path(cfg, "zelv-pacs"), std::to_string(pid));
  // The pid in the file is alive but runs the JAR of zelv-orv, and no JVM runs one of zelv-pacs,
  // so the search by command line finds nothing either.
  EXPECT_FALSE(running_service_pid(cfg, "zelv-pacs").has_value());
  // A JVM running a JAR of that name outside the jars directory is not the service: the
  // one that runs the service's JAR is, found by its command line.
  test::write_text(process::pid_file_path(cfg, "zelv-orv"), std::to_string(outside.pid()));
  EXPECT_EQ(running_service_pid(cfg, "zelv-orv"), pid);

  // And its health endpoint answers through the real HTTP client.
  auto port = test::read_text(work / "port");
  auto probe = probe_actuator_health(net::http_request, "http://127.0.0.1:" + port + "/actuator/health");
  EXPECT_TRUE(probe.answered);
  EXPECT_EQ(probe.verdict, ActuatorVerdict::Up);
}

TEST(ActuatorProbe, VerdictOfEachAnswer) {
  struct Case {
    int status;
    const char* content_type;
    const char* body;
    ActuatorVerdict verdict;
  };
  // A text status in the JSON body outranks the HTTP code: 503 with UP is Up, 200 with DOWN is
  // Down. The match is case-sensitive, so "up" counts as Down. Without a text status the code
  // decides: 200 and 204 are Up; 401, 403, 404 and 405 say nothing about health; 402, 500 and the
  // redirect 301 are Down.
  const Case cases[] = {
      {200, "application/json", R"({"status":"UP"})", ActuatorVerdict::Up},
      {200, "application/json", R"({"status":"DOWN","components":{}})", ActuatorVerdict::Down},
      {200, "application/json", R"({"status":"up"})", ActuatorVerdict::Down},
      {503, "application/json", R"({"status":"UP"})", ActuatorVerdict::Up},
      {503, "application/json", R"({"status":"OUT_OF_SERVICE"})", ActuatorVerdict::Down},
      {200, "application/json", R"({"status":1})", ActuatorVerdict::Up},
      {200, "text/plain", "OK", ActuatorVerdict::Up},
      {204, "text/plain", "", ActuatorVerdict::Up},
      {401, "text/html", "<html>login</html>", ActuatorVerdict::Undetermined},
      {403, "text/plain", "", ActuatorVerdict::Undetermined},
      {404, "text/plain", "not found", ActuatorVerdict::Undetermined},
      {405, "text/plain", "", ActuatorVerdict::Undetermined},
      {402, "text/plain", "", ActuatorVerdict::Down},
      {500, "text/plain", "boom", ActuatorVerdict::Down},
      {301, "text/plain", "", ActuatorVerdict::Down},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, destroyed at the end of the iteration, so the handler may
    // hold the case by reference.
    test::LoopbackHttpServer server([&](const test::HttpExchange& ex) {
      EXPECT_EQ(ex.method, "GET");
      EXPECT_EQ(ex.target, "/actuator/health");
      return test::HttpReply{c.status, {{"Content-Type", c.content_type}}, c.body};
    });
    auto probe = probe_actuator_health(net::http_request, server.base_url() + "/actuator/health");
    // Even an undetermined verdict counts as answered; that flag separates a 404 from a port where
    // nobody listens.
    EXPECT_TRUE(probe.answered) << c.status << " " << c.body;
    EXPECT_EQ(probe.verdict, c.verdict) << c.status << " " << c.body;
  }
}

TEST(ActuatorProbe, NoAnswerIsUndetermined) {
  std::uint16_t port;
  {
    test::LoopbackHttpServer closed([](const test::HttpExchange&) { return test::HttpReply{}; });
    // The port is read while the server lives, and the closing brace then shuts the server down.
    // The request that follows goes to a port that was valid a moment ago and now has no listener.
    port = closed.port();
  }
  auto probe = probe_actuator_health(net::http_request, "http://127.0.0.1:" + std::to_string(port) + "/");
  // A default ActuatorProbe is the value for no answer, so changing its defaults changes what
  // callers see for a dead port.
  EXPECT_EQ(probe, ActuatorProbe{});
  EXPECT_EQ(actuator_verdict_text(probe.verdict), "undetermined");
}

}  // namespace
}  // namespace zentrix::services
