// The log viewer's own commands through the real dispatcher: the end of daemon.log, the
// sources, the live tails as the page sees them (answer first, then batches), and the
// two infra logs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "logs/tail.h"
#include "support/command_call.h"
#include "support/mariadb_server.h"
#include "support/program_run.h"
#include "support/test_env.h"
#include "webserver/nginx.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::command_answer;
using test::error_of;
using test::invalid_args_answer;
using test::write_text;

// Plays the log viewer page against the real dispatcher. Single questions go through
// command_answer, while live tails need a CommandSession, whose list records answers and stream
// events in the order they reached the page. A test starts a tail, takes the stream id from the
// answer, waits until enough events of that id have arrived and only then changes the file or
// checks the content. Stream ids and the registry of tails belong to the process, so tests compute
// ids from the first one they get and stop the streams they leave running.
std::string viewer_lines(int first, int count, const char* eol = "\n") {
  std::string text;
  for (int i = first; i < first + count; ++i) text += "line " + std::to_string(i) + eol;
  return text;
}

// The expected answer for a plain text: the JSON dump adds the quotes and escapes the line feeds
// as the command does.
std::string viewer_text_answer(const std::string& text) { return "ok " + ordered_json(text).dump(); }

std::string viewer_joined(int first, int count) {
  std::string text = viewer_lines(first, count);
  if (!text.empty()) text.pop_back();
  return text;
}

// Adds to the end without cutting the file, so a running tail sees it grow. The stream closes on
// return, so the bytes are in the file before the test goes on.
void append_to(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << text;
}

TEST(LogViewerCommands, DaemonLogEnd) {
  test::TempBaseDir base;
  // A missing log is answered with "ok" and a hint for the user, not as an error.
  EXPECT_EQ(command_answer("read_daemon_log"),
            viewer_text_answer("No daemon log found. Start the daemon service to generate logs."));

  const fs::path log = base.path() / "daemon.log";
  write_text(log, viewer_lines(0, 150));
  struct Case {
    const char* args;
    std::string text;
  };
  for (const auto& c : {
           Case{"{}", viewer_joined(50, 100)},
           Case{R"({"lines":null})", viewer_joined(50, 100)},
           Case{R"({"lines":0})", ""},
           Case{R"({"lines":3})", viewer_joined(147, 3)},
           // Everything there is, and nothing set aside for the lines asked for.
           Case{R"({"lines":4294967295})", viewer_joined(0, 150)},
       }) {
    EXPECT_EQ(command_answer("read_daemon_log", c.args), viewer_text_answer(c.text)) << c.args;
  }

  // Carriage returns before line feeds go; a last line without its line feed counts.
  write_text(log, viewer_lines(0, 3, "\r\n") + "tail\xff");
  EXPECT_EQ(command_answer("read_daemon_log", R"({"lines":2})"), viewer_text_answer("line 2\ntail\xEF\xBF\xBD"));

  // A folder in the log's place must be told apart from a missing log: it is an error, where the
  // missing file gave the hint.
  fs::remove(log);
  fs::create_directory(log);
  EXPECT_EQ(command_answer("read_daemon_log"), error_of(log.string() + " is not a regular file"));

  // The limit of a u32 from both sides: 4294967295 was accepted above, 4294967296 is refused as
  // the wrong type.
  for (const auto& [args, message] : {
           std::pair{R"({"lines":1.5})", "invalid type: floating point `1.5`, expected u32"},
           std::pair{R"({"lines":-1})", "invalid type: integer `-1`, expected u32"},
           std::pair{R"({"lines":4294967296})", "invalid type: integer `4294967296`, expected u32"},
       }) {
    EXPECT_EQ(command_answer("read_daemon_log", args), invalid_args_answer("lines", "read_daemon_log", message));
  }
}

TEST(LogViewerCommands, SourcesStartWithTheFolders) {
  test::TempBaseDir base;
  // No engine listens on this socket, so the answer does not depend on one that happens to run on
  // the machine.
  test::ScopedEnv docker("DOCKER_HOST", "unix://" + (base.path() / "no-engine.sock").string());
  config::ZentrixConfig config;
  config.docker_compose_path = "/opt/zelv/docker/docker-compose.yml";
  ASSERT_TRUE(config::write_config(config));
  const auto answer = command_answer("get_log_sources");
  ASSERT_TRUE(answer.starts_with("ok [")) << answer;
  const auto sources = ordered_json::parse(answer.substr(3));
  // ASSERT and not EXPECT, because the two entries are indexed next and a const JSON array does
  // not check its bounds.
  ASSERT_GE(sources.size(), 2u);
  EXPECT_EQ(sources[0].dump(), ordered_json({{"name", "Zentrix"},
                                             {"path", base.path().string()},
                                             {"source_type", "zentrix"},
                                             {"kind", "directory"}})
                                   .dump());
  // The second source is the folder of docker_compose_path, without the file name.
  EXPECT_EQ(sources[1]["path"], "/opt/zelv/docker");
  for (std::size_t i = 2; i < sources.size(); ++i) EXPECT_EQ(sources[i]["kind"], "container") << sources[i].dump();
}

// The number of a stream id "s<n>".
std::uint64_t id_number(const std::string& answer) {
  // The answer ok "s12" gives 12. A refusal is recorded by the EXPECT and then makes the parse
  // throw, which ends the test.
  EXPECT_TRUE(answer.starts_with("ok \"s")) << answer;
  return std::stoull(ordered_json::parse(answer.substr(3)).get<std::string>().substr(1));
}

// The events of one stream in the session's list, parsed.
std::vector<ordered_json> stream_events(const std::vector<std::string>& log, const std::string& id) {
  std::vector<ordered_json> events;
  // The space at the end belongs to the match: without it the events of s12 would also count for
  // s1.
  const std::string head = "log-tail-" + id + " ";
  for (const auto& entry : log) {
    if (entry.starts_with(head)) events.push_back(ordered_json::parse(entry.substr(head.size())));
  }
  return events;
}

// Builds the condition for wait_for. It holds copies of the id and the number, and asks for at
// least n events because more may have arrived between two looks.
auto has_events(const std::string& id, std::size_t n) {
  return [id, n](const std::vector<std::string>& log) { return stream_events(log, id).size() >= n; };
}

TEST(LogViewerCommands, IdsAreCountedAlsoForRefusedStarts) {
  test::TempBaseDir base;
  ASSERT_TRUE(config::write_config(config::ZentrixConfig{}));
  write_text(base.path() / "app.log", "x\n");
  const std::string log = fs::canonical(base.path() / "app.log").string();

  // A run of its own starts at s1.
  const auto first = test::run_command_driver({"tail_log_start", ordered_json{{"path", log}}.dump()});
  // A separate process has a fresh counter, so only there can the number 1 be expected. In this
  // process earlier tests may have used ids, so the rest counts from n.
  EXPECT_NE(first.out.find("ok \"s1\""), std::string::npos) << first.out << first.err;

  test::CommandSession page;
  const auto n = id_number(page.call("tail_log_start", ordered_json{{"path", log}}.dump()));
  // The file has to exist, so that the refusal below is due to its name and not to a path that
  // cannot be resolved.
  write_text(base.path() / "zentrix.toml", "");
  struct Refusal {
    std::string path;
    std::string text;
  };
  // Five refusals for different reasons. /etc/hostname also lies outside the log folders, yet the
  // answer speaks of its name, so the name is judged before the folder.
  for (const auto& r : {
           Refusal{(base.path() / "zentrix.toml").string(), "Permission denied: Access to 'zentrix.toml' is not allowed"},
           Refusal{"/etc/hostname", "Permission denied: Access to 'hostname' is not allowed"},
           Refusal{"/var/log", "Permission denied: Path '/var/log' is outside allowed log directories"},
           Refusal{(base.path() / "gone.log").string(), "Validation failed: Cannot resolve path '" +
                                                            (base.path() / "gone.log").string() +
                                                            "': No such file or directory"},
           Refusal{"container:../x", "Validation failed: invalid container name '../x'"},
       }) {
    EXPECT_EQ(page.call("tail_log_start", ordered_json{{"path", r.path}}.dump()), error_of(r.text)) << r.path;
  }
  // Each refusal took its id and registered nothing.
  for (std::uint64_t k = n + 1; k <= n + 5; ++k) EXPECT_FALSE(logs::tail_streams().contains("s" + std::to_string(k)));
  // The ids n + 1 to n + 5 went to the five refusals, so the next stream gets n + 6.
  EXPECT_EQ(id_number(page.call("tail_log_start", ordered_json{{"path", log}}.dump())), n + 6);
  // Arguments that cannot be read take no id: after these two calls the next start gets n + 7, not
  // n + 9.
  EXPECT_EQ(page.call("tail_log_start"), invalid_args_answer("path", "tail_log_start", "missing field `path`"));
  EXPECT_EQ(page.call("tail_log_start", R"({"path":7})"),
            invalid_args_answer("path", "tail_log_start", "invalid type: integer `7`, expected a string"));
  EXPECT_EQ(id_number(page.call("tail_log_start", ordered_json{{"path", log}}.dump())), n + 7);
  // The registry outlives this test, so the three streams that did start are stopped here; the
  // refused ones have nothing to stop.
  for (auto k : {n, n + 6, n + 7}) (void)page.call("tail_log_stop", ordered_json{{"streamId", "s" + std::to_string(k)}}.dump());
}

TEST(LogViewerCommands, AFileStreamAsThePageSeesIt) {
  test::TempBaseDir base;
  ASSERT_TRUE(config::write_config(config::ZentrixConfig{}));
  const fs::path file = base.path() / "app.log";
  write_text(file, viewer_lines(0, 250));
  test::CommandSession page;
  const auto answer = page.call("tail_log_start", ordered_json{{"path", file.string()}}.dump());
  const std::string id = "s" + std::to_string(id_number(answer));

  // The id reaches the page before the first batch: the last 200 lines.
  ASSERT_TRUE(page.wait_for(has_events(id, 1)));
  // Answer and events stand in one list, so their positions show what the page received first. If
  // the answer were missing, find would give the end of the list and the comparison would fail.
  const auto log = page.log();
  const auto answer_at = std::find(log.begin(), log.end(), "answer " + answer);
  const auto batch_at = std::find_if(log.begin(), log.end(), [&](const auto& e) { return e.starts_with("log-tail-" + id); });
  EXPECT_LT(answer_at, batch_at);
  auto events = stream_events(log, id);
  ASSERT_EQ(events[0]["lines"].size(), 200u);
  EXPECT_EQ(events[0]["lines"][0], "line 50");
  EXPECT_EQ(events[0]["lines"][199], "line 249");
  EXPECT_FALSE(events[0].contains("ended")) << events[0].dump();
  EXPECT_EQ(events[0]["stream_id"], id);

  // A line waits for its line feed.
  append_to(file, "a\nb");
  // Only "a" is sent now. The "b" is held back and joined with the "c\n" that follows, so the next
  // event carries "bc".
  ASSERT_TRUE(page.wait_for(has_events(id, 2)));
  append_to(file, "c\n");
  ASSERT_TRUE(page.wait_for(has_events(id, 3)));
  // A shorter file is read again from its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  write_text(file, "fresh\n");
  ASSERT_TRUE(page.wait_for(has_events(id, 4)));
  // Removing the file ends the stream with a last event that has no lines but gives the reason in
  // "ended".
  fs::remove(file);
  ASSERT_TRUE(page.wait_for(has_events(id, 5)));
  events = stream_events(page.log(), id);
  // The waits ask only for at least so many events. The exact count shows that no empty or
  // repeated batch came in between.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1]["lines"], ordered_json({"a"}));
  EXPECT_EQ(events[2]["lines"], ordered_json({"bc"}));
  EXPECT_EQ(events[3]["lines"], ordered_json({"fresh"}));
  EXPECT_EQ(events[4].dump(), ordered_json({{"stream_id", id}, {"lines", ordered_json::array()}, {"ended", "file removed"}}).dump());

  // An ended stream stays registered until the page stops it; stopping twice is no error.
  EXPECT_TRUE(logs::tail_streams().contains(id));
  EXPECT_EQ(page.call("tail_log_stop", ordered_json{{"streamId", id}}.dump()), "ok null");
  EXPECT_EQ(page.call("tail_log_stop", ordered_json{{"streamId", id}}.dump()), "ok null");
  EXPECT_FALSE(logs::tail_streams().contains(id));
}

TEST(LogViewerCommands, AStoppedStreamSendsNothingMore) {
  test::TempBaseDir base;
  ASSERT_TRUE(config::write_config(config::ZentrixConfig{}));
  const fs::path file = base.path() / "quiet.log";
  write_text(file, "one\n");
  test::CommandSession page;
  const std::string id = "s" + std::to_string(id_number(page.call("tail_log_start", ordered_json{{"path", file.string()}}.dump())));
  // The first batch shows that the stream was really running before it is stopped.
  ASSERT_TRUE(page.wait_for(has_events(id, 1)));
  EXPECT_EQ(page.call("tail_log_stop", ordered_json{{"streamId", id}}.dump()), "ok null");
  // For a running stream the new line and the removal would each bring an event, as the test
  // before shows.
  append_to(file, "two\n");
  fs::remove(file);
  // There is no event to wait for when nothing should come, so the test gives the stream a fixed
  // time in which a late one would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(stream_events(page.log(), id).size(), 1u);
}

TEST(LogViewerCommands, AContainerStream) {
  test::TempBaseDir base;
  ASSERT_TRUE(config::write_config(config::ZentrixConfig{}));
  test::CommandSession page;
  {
    // An engine that cannot be reached refuses the start itself, so the page gets an error and no
    // stream id. The setting holds only within this block.
    test::ScopedEnv gone("DOCKER_HOST", "unix://" + (base.path() / "no-engine.sock").string());
    EXPECT_EQ(page.call("tail_log_start", R"({"path":"container:zxt-any"})"),
              error_of("Docker error: docker connect: Docker not running: no engine socket at " +
                       (base.path() / "no-engine.sock").string()));
  }

  // The part above needs no engine, so it stands before this requirement; the rest talks to a real
  // one.
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::ScopedEnv host("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  // No container of that name: a stream all the same, which ends at once.
  const std::string id =
      "s" + std::to_string(id_number(page.call("tail_log_start", R"({"path":"container:zxt-no-such-container"})")));
  ASSERT_TRUE(page.wait_for(has_events(id, 1)));
  const auto events = stream_events(page.log(), id);
  // Lines and end arrive together in one event. Only the start of the reason is compared, as the
  // rest is the engine's own text.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]["lines"].empty());
  EXPECT_TRUE(events[0]["ended"].get<std::string>().starts_with("docker error: ")) << events[0].dump();
  EXPECT_EQ(page.call("tail_log_stop", ordered_json{{"streamId", id}}.dump()), "ok null");
}

TEST(LogViewerCommands, InfraLogs) {
  test::TempBaseDir base;
  ASSERT_TRUE(config::write_config(config::ZentrixConfig{}));
  // Names are compared with their case: "database" is unknown, while "Database" is accepted
  // further down.
  EXPECT_EQ(command_answer("get_infra_log", R"({"name":"database"})"),
            error_of("Unknown infra component 'database'."));
  // Unlike daemon.log, a missing nginx log is an error.
  EXPECT_EQ(command_answer("get_infra_log", R"({"name":"File Server"})"), error_of("No web server (nginx) log found yet."));
  const fs::path nginx_log = webserver::nginx_error_log_path();
  write_text(nginx_log, viewer_lines(0, 300));
  const std::string head = "[" + nginx_log.string() + "]\n";
  // The answer starts with the path of the log in brackets on a line of its own, which does not
  // count towards the lines asked for. The default is 200.
  EXPECT_EQ(command_answer("get_infra_log", R"({"name":"File Server"})"), viewer_text_answer(head + viewer_joined(100, 200)));
  EXPECT_EQ(command_answer("get_infra_log", R"({"name":"File Server","lines":2})"), viewer_text_answer(head + viewer_joined(298, 2)));

  // The same question worked a moment ago, so the configuration is read again at each call and a
  // damaged one is reported.
  write_text(base.path() / "zentrix.toml", "not = [toml");
  const auto broken = command_answer("get_infra_log", R"({"name":"File Server"})");
  EXPECT_TRUE(broken.starts_with(R"(error "Invalid configuration: Failed to parse config: )")) << broken;

  // The configuration is still broken here, and the answer is about the arguments all the same:
  // they are checked first. The line count is a u64 in this command, where read_daemon_log takes a
  // u32.
  EXPECT_EQ(command_answer("get_infra_log", R"({"lines":5})"), invalid_args_answer("name", "get_infra_log", "missing field `name`"));
  EXPECT_EQ(command_answer("get_infra_log", R"({"name":"Database","lines":1.5})"),
            invalid_args_answer("lines", "get_infra_log", "invalid type: floating point `1.5`, expected u64"));
}

TEST(LogViewerCommands, DatabaseLogFromTheServerItself) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  test::TempBaseDir base;
  auto server = test::MariaDbServer::start(false);
  ASSERT_TRUE(server);
  test::change_config([&](config::ZentrixConfig& c) { server->configure(c); });
  // The server keeps this file open and writes to it too, so the markers are appended and nothing
  // of its own is overwritten.
  append_to(server->error_log(), "zentrix marker one\nzentrix marker two\n");
  // The server may note something of its own after the markers (a late start-up line, the
  // question's connection), so they are looked for among the last lines.
  const std::string answer = command_answer("get_infra_log", R"({"name":"Database","lines":20})");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  const auto text = nlohmann::json::parse(answer.substr(3)).get<std::string>();
  EXPECT_TRUE(text.starts_with("[" + server->error_log().string() + "]\n")) << text;
  // The line feed in front makes sure that the first marker begins a line, and the second must
  // follow it directly.
  EXPECT_NE(text.find("\nzentrix marker one\nzentrix marker two"), std::string::npos) << text;
}

}  // namespace
}  // namespace zentrix
