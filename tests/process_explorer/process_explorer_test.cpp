#include "process_explorer/process_explorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "config/store.h"
#include "support/process_fixtures.h"

namespace zentrix::process_explorer {
namespace {

namespace fs = std::filesystem;
using namespace detail;

TEST(ProcessExplorer, CommandLineShortening) {
  std::string s180(180, 'a');
  EXPECT_EQ(shorten_command_line(s180), s180);
  std::string s200 = std::string(120, 'h') + std::string(23, 'm') + std::string(57, 't');
  EXPECT_EQ(shorten_command_line(s200), std::string(120, 'h') + "..." + std::string(57, 't'));
  EXPECT_EQ(shorten_command_line(std::string(181, 'x')).size(), 180u);

  // Cuts never split a character: "é" is two bytes across each cut point.
  std::string wide = std::string(119, 'a') + "é" + std::string(60, 'b') + "é" + std::string(56, 'c');
  ASSERT_EQ(wide.size(), 239u);
  EXPECT_EQ(shorten_command_line(wide), std::string(119, 'a') + "..." + std::string(56, 'c'));
}

TEST(ProcessExplorer, Labels) {
  const std::map<os::Pid, std::string> pid_files{{10, "zelv-orv"}, {11, ""}};
  struct Case {
    const char* name;
    const char* cmd;
    os::Pid pid;
    const char* label;
  };
  const Case cases[] = {
      {"java", "java -jar /srv/jars/zelv-pacs_1.jar", 10, "zelv-orv"},  // the PID file wins
      {"java", "java -Xmx1g -jar /srv/jars/zelv-pacs_1.jar --x", 12, "zelv-pacs_1"},
      {"java", R"(C:\jres\java.exe -jar C:\jars\zelv-auth.jar)", 11, "zelv-auth"},  // empty PID-file label
      {"java", "java -jar /srv/app.jar", 12, ""},
      {"java", "java -jar /srv/zelv-x.jar.bak", 12, ""},
      {"mysqld", "/usr/sbin/mysqld", 12, "Database"},
      {"mariadbd", "mariadbd --datadir=/x", 12, "Database"},
      {"nginx", "nginx: master process nginx -p /x", 12, "zelv-ostrel"},
  };
  for (const auto& c : cases) EXPECT_EQ(process_label(c.name, c.cmd, pid_files, c.pid), c.label) << c.cmd;

  for (auto name : {"java", "nginx", "mysqld", "mysql", "Java-helper", "mariadbd"}) EXPECT_TRUE(is_server_process(name));
  for (auto name : {"bash", "process_helper", "dockerd"}) EXPECT_FALSE(is_server_process(name));
}

TEST(ProcessExplorer, OrderAndRounding) {
  EXPECT_FLOAT_EQ(round_cpu(12.345), 12.3f);
  EXPECT_FLOAT_EQ(round_cpu(12.35001), 12.4f);
  EXPECT_FLOAT_EQ(round_cpu(0.04), 0.0f);

  std::vector<ProcessInfo> rows(4);
  rows[0] = {1, "a", "", "", 1.0f, 10, {}};
  rows[1] = {2, "b", "", "", 5.0f, 1, {}};
  rows[2] = {3, "c", "", "", 1.0f, 300, {}};
  rows[3] = {4, "d", "", "", std::numeric_limits<float>::quiet_NaN(), 50, {}};
  sort_rows(rows);
  std::vector<std::uint32_t> order;
  for (const auto& r : rows) order.push_back(r.pid);
  EXPECT_EQ(order[0], 2u);
  // Equal CPU: the larger memory first.
  auto pos = [&](std::uint32_t pid) { return std::find(order.begin(), order.end(), pid) - order.begin(); };
  EXPECT_LT(pos(3), pos(1));

  auto json = process_info_to_json({7, "java", "zelv-orv", "java -jar x", 2.5f, 300, {8082, 9082}});
  EXPECT_EQ(json.dump(),
            R"({"pid":7,"name":"java","label":"zelv-orv","cmd":"java -jar x","cpu_pct":2.5,"mem_mb":300,)"
            R"("listening_ports":[8082,9082]})");
  // The float's own shortest form, not that of the double it widens to.
  EXPECT_EQ(process_info_to_json({7, "", "", "", 12.3f, 0, {}})["cpu_pct"].dump(), "12.3");
  EXPECT_EQ(process_info_to_json({7, "", "", "", round_cpu(0.04), 0, {}})["cpu_pct"].dump(), "0.0");
  EXPECT_EQ(process_info_to_json({7, "", "", "", std::numeric_limits<float>::quiet_NaN(), 0, {}})["cpu_pct"].dump(), "null");
}

TEST(ProcessExplorer, PidFileLabelsFromTheLogsDirectory) {
  test::TempBaseDir base;
  auto logs = config::resolve_logs_dir(config::ZentrixConfig{});
  test::write_text(logs / "zelv-orv.pid", "100");
  test::write_text(logs / "zelv-auth.pid", " 200\n");
  test::write_text(logs / "zelv-pacs.pid", "junk");
  test::write_text(logs / "zelv-comm.pid.bak", "300");
  test::write_text(logs / "zelv-comm.log", "400");
  EXPECT_EQ(pid_file_labels(config::ZentrixConfig{}), (std::map<os::Pid, std::string>{{100, "zelv-orv"}, {200, "zelv-auth"}}));
}

// The helper, started under a name the listing picks up, and a real JVM.
class LiveListing : public ::testing::Test {
 protected:
  test::TempBaseDir base;
  test::TempDir work;
  config::ZentrixConfig cfg;
};

TEST_F(LiveListing, ShowsServerProcessesWithPortsLabelsCpuAndMemory) {
  ZENTRIX_REQUIRE_JAVA();
  fs::create_directories(work / "bin");
  fs::create_symlink(test::process_helper_path(), work / "bin" / "mysqld-helper");
  const std::string pad(200, 'p');
  auto db = test::start_helper(work.path(), "db", {"--listen", "--spin", "--pad", pad}, work / "bin" / "mysqld-helper");
  ASSERT_GT(db.process->pid(), 0) << db.process->error();
  auto db_port = test::report_numbers(db.report, "port");
  ASSERT_EQ(db_port.size(), 1u);
  auto plain = test::start_helper(work.path(), "plain", {"--listen"});

  auto java = test::link_java_runtime(config::resolve_jres_dir(cfg));
  auto jar = test::build_health_jar(config::resolve_jars_dir(cfg), "zelv-pacs_abc.jar");
  test::RunningProcess jvm(java, {"-jar", jar.string(), "0", (work / "port").string()});
  ASSERT_GT(jvm.pid(), 0) << jvm.error();
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(work / "port"); }, std::chrono::seconds(30)));
  auto jvm_port = static_cast<std::uint16_t>(std::stoi(test::read_text(work / "port")));
  // The manager started this JVM for zelv-orv: its PID file names it.
  test::write_text(config::resolve_logs_dir(cfg) / "zelv-orv.pid", std::to_string(jvm.pid()));

  auto rows = list_processes();
  auto find = [&](long pid) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.pid == pid; });
    return it == rows.end() ? nullptr : &*it;
  };
  const auto* db_row = find(db.process->pid());
  const auto* jvm_row = find(jvm.pid());
  ASSERT_NE(db_row, nullptr);
  ASSERT_NE(jvm_row, nullptr);
  EXPECT_EQ(find(plain.process->pid()), nullptr);

  EXPECT_EQ(db_row->name, "mysqld-helper");
  EXPECT_EQ(db_row->label, "Database");
  EXPECT_EQ(db_row->listening_ports, std::vector<std::uint16_t>{static_cast<std::uint16_t>(db_port[0])});
  std::string db_cmd = (work / "bin" / "mysqld-helper").string() + " --ready " + (work / "db.report").string() +
                       " --listen --spin --pad " + pad;
  EXPECT_EQ(db_row->cmd, shorten_command_line(db_cmd));
  EXPECT_EQ(db_row->cmd.size(), 180u);
  EXPECT_GT(db_row->cpu_pct, 0.0f);

  EXPECT_EQ(jvm_row->name, "java");
  EXPECT_EQ(jvm_row->label, "zelv-orv");
  EXPECT_EQ(jvm_row->cmd, java.string() + " -jar " + jar.string() + " 0 " + (work / "port").string());
  EXPECT_EQ(jvm_row->listening_ports, std::vector<std::uint16_t>{jvm_port});
  EXPECT_GT(jvm_row->mem_mb, 10u);

  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.cpu_pct > b.cpu_pct || (a.cpu_pct == b.cpu_pct && a.mem_mb > b.mem_mb);
  }));

  // Without its PID file the JVM is named after its JAR.
  fs::remove(config::resolve_logs_dir(cfg) / "zelv-orv.pid");
  const auto again = list_processes();
  auto it = std::find_if(again.begin(), again.end(), [&](const auto& r) { return r.pid == jvm.pid(); });
  ASSERT_NE(it, again.end());
  EXPECT_EQ(it->label, "zelv-pacs_abc");
}

TEST_F(LiveListing, KillRefusesWhatIsNotAServerProcess) {
  auto plain = test::start_helper(work.path(), "plain", {});
  ASSERT_GT(plain.process->pid(), 0);
  const std::int64_t refused[] = {0, 1, -1, -4242, static_cast<std::int64_t>(::getpid()),
                                  static_cast<std::int64_t>(::getppid()), plain.process->pid(),
                                  std::int64_t{1} << 40};
  for (auto pid : refused) {
    auto result = kill_process_tree(pid);
    ASSERT_FALSE(result) << pid;
    EXPECT_EQ(result.error().kind, ErrorKind::Validation) << pid;
    EXPECT_TRUE(result.error().message.starts_with("Refusing to kill PID " + std::to_string(pid) + ": "))
        << result.error().message;
  }
  EXPECT_TRUE(os::pid_alive(static_cast<os::Pid>(plain.process->pid())));
}

TEST_F(LiveListing, KillOfAListedProcessTakesItsWholeTree) {
  fs::create_directories(work / "bin");
  fs::create_symlink(test::process_helper_path(), work / "bin" / "nginx");
  auto web = test::start_helper(work.path(), "web", {"--children", "2"}, work / "bin" / "nginx");
  ASSERT_GT(web.process->pid(), 0);
  std::vector<long> family{web.process->pid()};
  for (auto key : {"child", "grandchild"}) {
    auto pids = test::report_numbers(web.report, key);
    family.insert(family.end(), pids.begin(), pids.end());
  }
  ASSERT_EQ(family.size(), 5u);

  ASSERT_TRUE(kill_process_tree(web.process->pid()));
  for (long pid : family) EXPECT_FALSE(os::pid_alive(static_cast<os::Pid>(pid))) << pid;
}

}  // namespace
}  // namespace zentrix::process_explorer
