#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/test_env.h"

namespace zentrix::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the window on the test page and returns what the page reported, by name.
struct PageRun {
  int exit_code = -1;
  std::map<std::string, json> reports;
  std::string output;
};

// The desktop's handler of web addresses, as the session's own settings name it: a script
// that appends each address it is given to opened.txt.
void install_url_recorder(const TempDir& dir) {
  const auto script = dir / "url-recorder.sh";
  write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir / "opened.txt").string() + "\"\n");
  fs::permissions(script, fs::perms(0755));
  fs::create_directories(dir / "data" / "applications");
  write_text(dir / "data" / "applications" / "zx-url-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_text(dir / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=zx-url-recorder.desktop\n"
             "x-scheme-handler/https=zx-url-recorder.desktop\n");
}

PageRun run_page(const TempDir& dir, const std::string& display, const SessionBus& bus) {
  const auto out = dir / "page.out";
  EnvList env = desktop_session_env(dir.path(), display, bus);
  env.emplace_back("OUT_FILE", out.string());
  auto child = start_program({"sh", "-c", "exec \"$0\" > \"$OUT_FILE\" 2>&1", gui_page_driver().string()}, env);
  PageRun run;
  run.exit_code = child.wait_for(std::chrono::seconds(280));
  run.output = read_text(out);
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("report ")) continue;
    const auto space = line.find(' ', 7);
    run.reports[line.substr(7, space - 7)] = json::parse(line.substr(space + 1), nullptr, false);
  }
  return run;
}

TEST(GuiPage, BridgeCommandsEventsAndOrigin) {
  const auto display = xvfb_display();
  SessionBus bus;
  if (!display || !bus.started()) {
    if (in_ci()) FAIL() << "Xvfb or dbus-daemon missing";
    GTEST_SKIP() << "Xvfb or dbus-daemon missing";
  }
  TempDir dir;
  install_url_recorder(dir);

  auto run = run_page(dir, *display, bus);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto& r = run.reports;
  EXPECT_EQ(r["echo"], json::parse(R"({"ok":{"a":1,"text":"x\"y"}})"));
  EXPECT_EQ(r["fail"], json::parse(R"({"err":"boom","type":"string"})"));
  EXPECT_EQ(r["unknown"]["err"], "Command no_such_command not found");
  // The program's own commands, through its dispatcher.
  EXPECT_EQ(r["is_elevated"]["ok"], ::geteuid() == 0) << r["is_elevated"];
  EXPECT_TRUE(r["invalid"]["err"].get<std::string>().starts_with("invalid args `streamId` for command `tail_log_stop`"))
      << r["invalid"];
  EXPECT_EQ(r["plugin:window|close"]["err"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(r["plugin:app|version"]["ok"], "0.12.11");
  EXPECT_EQ(r["plugin:app|name"]["ok"], "zelv-zentrix");
  EXPECT_EQ(r["plugin:app|identifier"]["ok"], "com.zelvco.vx");
  EXPECT_EQ(r["plugin:app|bundle_type"]["ok"], "deb");
  EXPECT_EQ(r["plugin:tray|new"]["err"], "plugin:tray|new is not available on this platform");
  EXPECT_TRUE(r["plugin:window|inner_size"]["ok"].contains("width")) << r["plugin:window|inner_size"];
  EXPECT_EQ(r["execute"]["err"], "Scoped command ls not found");
  EXPECT_TRUE(r["open-file"].contains("err")) << r["open-file"];

  const auto& events = r["events"];
  EXPECT_EQ(events["answer"]["ok"], "sent");
  EXPECT_EQ(events["atReply"], 1000) << events;
  EXPECT_EQ(events["total"], 1000) << events;  // none after unlisten
  EXPECT_EQ(events["ordered"], true);
  EXPECT_EQ(r["raw"]["answered"], false);
  // Neither a frame nor the page itself leaves the program's origin.
  EXPECT_EQ(r["after-file"], "zentrix://localhost/") << r["after-file"];
  EXPECT_EQ(r["after-http"], "zentrix://localhost/") << r["after-http"];
  EXPECT_EQ(r["storage"], "yes");

  // Opened from key presses: both addresses went to the desktop's handler, and the program
  // still shows its one window.
  EXPECT_TRUE(wait_until([&] { return read_text(dir / "opened.txt").size() >= 60; })) << run.output;
  EXPECT_EQ(read_text(dir / "opened.txt"), "https://example.org/from-page\nhttps://example.org/from-open\n");
  EXPECT_EQ(r["windows"], 1);
  EXPECT_EQ(r["confirm"], json::parse(R"({"yes":true,"no":false})")) << run.output;
  EXPECT_EQ(r["reshown"], json::parse(R"({"hidden":true,"visible":true,"kept":"typed before closing","loads":0})"));
  EXPECT_EQ(r["stored-before"], nullptr);

  // The profile is the user's alone; the page's storage is there for the next start.
  const auto profile = ::geteuid() == 0 ? dir / "base" / "webview" : dir / "data" / "zelv-zentrix" / "webview";
  EXPECT_EQ(mode_of(profile) & 0777, 0700u);
  auto again = run_page(dir, *display, bus);
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(again.reports["stored-before"], "yes");
}

}  // namespace
}  // namespace zentrix::test
