/*
 * Checks the decisions behind the window's shell: how the tray icon is drawn and worded, when a
 * daemon counts as up, which page operations are granted, which addresses may be opened, when
 * automation is allowed and where a download is saved. Most tests walk a table of inputs and
 * compare one function's answer with the expected one. The health test goes further: it writes a
 * configuration that points at a loopback server and lets the check contact it. The inspector test
 * changes this process's own environment, and the download test works in a temporary folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "config/store.h"
#include "gui/automation.h"
#include "gui/downloads.h"
#include "gui/grants.h"
#include "gui/health_poller.h"
#include "gui/shell_open.h"
#include "gui/tray_icon.h"
#include "os/environment.h"
#include "support/daemon_stand_in.h"
#include "support/http_server.h"
#include "support/test_env.h"

namespace zentrix::gui {
namespace {

// Renders the icon twice with different colours and sorts all 32×32 pixels by distance from (24,
// 24), so the mark, its ring and the untouched base are each checked over their whole area. The
// three counts add up to 1024, which leaves no pixel unaccounted for.
TEST(GuiTrayIcon, MarkIsPaintedOverTheBase) {
  const TrayImage base = render_tray_icon(0, 0, 0);
  const TrayImage red = render_tray_icon(244, 67, 54);
  int mark = 0, ring = 0, unchanged = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Pixels are stored row by row, four bytes each in red, green, blue, alpha order, so (x, y)
      // starts at byte (y * 32 + x) * 4.
      const unsigned char* p = red.data() + (y * 32 + x) * 4;
      const unsigned char* b = base.data() + (y * 32 + x) * 4;
      // Squared distance from the pixel's centre, hence the added 0.5. The mark has radius 6 (36)
      // and the ring reaches radius 7.75 (60.0625).
      const double d2 = (x + 0.5 - 24) * (x + 0.5 - 24) + (y + 0.5 - 24) * (y + 0.5 - 24);
      if (d2 <= 36) {
        // The comparison adds 1 only when all four channels match, so one wrong or blended pixel
        // makes the total fall short.
        mark += p[0] == 244 && p[1] == 67 && p[2] == 54 && p[3] == 255;
      } else if (d2 <= 60.0625) {
        ring += p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
      } else {
        unchanged += std::equal(p, p + 4, b);
      }
    }
  }
  EXPECT_EQ(mark, 112);
  EXPECT_EQ(ring, 76);
  EXPECT_EQ(unchanged, 836);

  auto pixel = [&](int x, int y) {
    const unsigned char* p = red.data() + (y * 32 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  auto base_pixel = [&](int x, int y) {
    const unsigned char* p = base.data() + (y * 32 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<int, 4> status{244, 67, 54, 255}, white{255, 255, 255, 255};
  // Points on either side of each edge: (29, 24) gives 30.5 and is still mark, while (30, 24)
  // gives 42.5 and is ring.
  EXPECT_EQ(pixel(24, 24), status);
  EXPECT_EQ(pixel(29, 24), status);
  for (auto [x, y] : {std::pair{30, 24}, {31, 24}, {16, 24}}) EXPECT_EQ(pixel(x, y), white) << x << "," << y;
  // (29, 29) gives 60.5, just past 60.0625, so it must still show the base; a slightly larger ring
  // would cover it.
  for (auto [x, y] : {std::pair{15, 24}, {29, 29}, {31, 31}}) EXPECT_EQ(pixel(x, y), base_pixel(x, y)) << x << "," << y;
  // The base is the product's mark, not a transparent square.
  EXPECT_EQ(base_pixel(4, 4)[3], 255);
}

TEST(GuiTrayIcon, StatusTexts) {
  EXPECT_EQ(tray_status_checking().tooltip, "Zelv Zentrix — checking…");
  EXPECT_EQ(tray_status_checking().menu_line, "Daemon: checking…");
  EXPECT_EQ(tray_status_up("0.12.11").menu_line, "Zelv Zentrix — daemon up · v0.12.11");
  EXPECT_EQ(tray_status_down().tooltip, "Zelv Zentrix — daemon DOWN");
}

// The tray believes only this installation's daemon: whatever else answers on the port,
// however it answers, is down.
TEST(GuiHealth, OnlyTheProvenDaemonIsUp) {
  // These four build the daemon check's possible results directly, so the mapping to text and
  // colour is tested without a network.
  EXPECT_EQ(tray_status_of(daemon::NoDaemon{}).tooltip, "Zelv Zentrix — daemon DOWN");
  EXPECT_EQ(tray_status_of(daemon::ForeignListener{"Another program holds port 9090"}).red, 244);
  EXPECT_EQ(tray_status_of(daemon::ProvenDaemon{9090, "", 42, "0.12.11"}).tooltip, "Zelv Zentrix — daemon up · v0.12.11");
  EXPECT_EQ(tray_status_of(daemon::ProvenDaemon{9090, "", 42, "0.12.11"}).green, 175);

  test::TempBaseDir base;
  constexpr std::string_view kKey = "tray-test-key";
  // The wrong answers carry version 9.9.9, so a tray that believed one would show a tooltip that
  // differs from the expected text.
  struct Case {
    const char* name;
    // How the program on the port answers the proof route; anything else gets a health answer.
    std::function<std::optional<test::HttpReply>(const test::HttpExchange&, std::uint16_t)> proof;
    const char* text;
  };
  const Case cases[] = {
      {"a health answer to everything", [](const test::HttpExchange&, std::uint16_t) { return std::nullopt; },
       "Zelv Zentrix — daemon DOWN"},
      {"a proof without the key",
       [](const test::HttpExchange& ex, std::uint16_t) { return test::daemon_proof_reply(ex, "", "9.9.9"); },
       "Zelv Zentrix — daemon DOWN"},
      {"the daemon's proof",
       [&](const test::HttpExchange& ex, std::uint16_t port) { return test::daemon_proof_reply(ex, kKey, "0.12.11", port); },
       "Zelv Zentrix — daemon up · v0.12.11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is known only once the server is running, yet the handler needs it for the proof.
    // The handler therefore reads it through this atomic, which is declared first so that it
    // outlives the server.
    std::atomic<std::uint16_t> port{0};
    test::LoopbackHttpServer server([&](const test::HttpExchange& ex) {
      // An empty optional means the case gives no proof, and the request falls through to an
      // ordinary healthy-looking answer.
      if (auto proof = c.proof(ex, port.load())) return *proof;
      return test::HttpReply::json(200, R"({"status":"ok","version":"9.9.9","uptime_seconds":1})");
    });
    port = server.port();
    // Must come after the server has its port and before the check, since this is what ties the
    // configured daemon to this case's server and key.
    test::hand_edit_config([&](config::ZentrixConfig& cfg) {
      auto d = config::default_daemon_config();
      d.port = server.port();
      d.api_key = std::string(kKey);
      cfg.daemon = d;
    });
    EXPECT_EQ(check_daemon_health().tooltip, c.text);
  }
}

TEST(GuiGrants, TableAndChecks) {
  std::set<std::string_view> names;
  for (const auto& g : granted_operations()) names.insert(g.operation);
  // 96 entries with 95 distinct names means exactly one operation is listed twice. Adding or
  // removing a grant means updating both numbers.
  EXPECT_EQ(names.size(), 95u);
  EXPECT_EQ(granted_operations().size(), 96u);

  struct Case {
    const char* op;
    const char* window;
    bool local;
    bool allowed;
  };
  // Each refusal changes one thing from an allowed call: the operation, the window label or the
  // local origin. The label "mainx" catches a match on the prefix alone.
  const Case cases[] = {
      {"plugin:window|inner_size", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:window|inner_size", "other", true, false},
      {"plugin:window|inner_size", "mainx", true, false},
      {"plugin:window|inner_size", "main", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_grant(c.op, c.window, c.local).has_value(), c.allowed) << c.op << " " << c.window;
  EXPECT_EQ(acl_refusal("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
  EXPECT_TRUE(glob_matches("ma*", "main"));
  EXPECT_FALSE(glob_matches("main", "Main"));
}

TEST(GuiShellOpen, OnlyWebMailAndPhone) {
  for (const char* ok : {"https://example.org/x", "http://a.b", "mailto:it@hospital.example", "tel:0441234"}) {
    EXPECT_TRUE(shell_open_allowed(ok)) << ok;
  }
  for (const char* refused : {"file:///etc/passwd", "/etc/passwd", "~/x", "javascript:alert(1)", "https://", "http:/x",
                              "ftp://host/x", "mailto:", "sh -c reboot", "https://ok\n--help", "C:\\Windows"}) {
    EXPECT_FALSE(shell_open_allowed(refused)) << refused;
  }
}

TEST(GuiAutomation, OnlyAskedForAndOnlyOnLoopback) {
  struct Case {
    std::optional<std::string_view> flag;
    std::optional<std::string_view> server;
    bool allowed;
  };
  // Both conditions must hold: the flag is exactly "1", and the server is a complete numeric
  // loopback address with a port from 1 to 65535. Short, mapped and unbracketed forms are refused
  // too.
  const Case cases[] = {
      {"1", "127.0.0.1:4444", true},
      {"1", "127.5.6.7:1", true},
      {"1", "[::1]:65535", true},
      {std::nullopt, "127.0.0.1:4444", false},  // the driver's variable alone opens nothing
      {"", "127.0.0.1:4444", false},
      {"0", "127.0.0.1:4444", false},
      {"yes", "127.0.0.1:4444", false},
      {"1", std::nullopt, false},
      {"1", "", false},
      {"1", "0.0.0.0:4444", false},
      {"1", "192.168.1.20:4444", false},
      {"1", "[::]:4444", false},
      {"1", "[::ffff:127.0.0.1]:4444", false},
      {"1", "localhost:4444", false},  // a name may resolve anywhere
      {"1", "127.0.0.1", false},
      {"1", "127.0.0.1:", false},
      {"1", "127.0.0.1:0", false},
      {"1", "127.0.0.1:65536", false},
      {"1", "127.0.0.1:44x", false},
      {"1", "127.1:4444", false},
      {"1", "::1:4444", false},
      {"1", "[::1:4444", false},
      {"1", "127.0.0.1:4444@10.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automation_allowed(c.flag, c.server), c.allowed)
        << c.flag.value_or("(unset)") << " " << c.server.value_or("(unset)");
  }
}

TEST(GuiAutomation, InspectorVariablesStayOnlyForTheDriver) {
  // Only the first name is the driver's. The others share its prefix, which shows that it is kept
  // by exact match while removal goes by prefix.
  const std::vector<std::string> names = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
                                          "WEBKIT_INSPECTOR_SERVER_EXTRA", "WEBKIT_INSPECTOR_"};
  EXPECT_EQ(inspector_variables_to_remove(names, false), names);
  EXPECT_EQ(inspector_variables_to_remove(names, true),
            (std::vector<std::string>{"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER_EXTRA", "WEBKIT_INSPECTOR_"}));
  // Other names are not this decision's to remove.
  const std::vector<std::string> others = {"WEBKIT_DISABLE_COMPOSITING_MODE", "XWEBKIT_INSPECTOR_SERVER"};
  EXPECT_TRUE(inspector_variables_to_remove(others, false).empty());

  // Taken out of this process's environment; the driver's address stays under automation.
  for (const bool automation : {false, true}) {
    // Set again on every pass, because close_inspector removes variables and the second pass needs
    // them all present.
    test::ScopedEnv server("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444");
    test::ScopedEnv http("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:4445");
    test::ScopedEnv other("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    close_inspector(automation);
    EXPECT_EQ(os::env_value("WEBKIT_INSPECTOR_SERVER").has_value(), automation);
    EXPECT_FALSE(os::env_value("WEBKIT_INSPECTOR_HTTP_SERVER").has_value());
    EXPECT_EQ(os::env_value("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
  }
}

TEST(GuiDownloads, StayInTheirFolderAndNeverOverwrite) {
  test::TempDir dir;
  EXPECT_EQ(unused_download_path(dir.path(), "report.pdf"), dir / "report.pdf");
  EXPECT_EQ(unused_download_path(dir.path(), "../../etc/cron.d/x"), dir / "x");
  EXPECT_EQ(unused_download_path(dir.path(), "..\\..\\boot.ini"), dir / "boot.ini");
  // This call and the next both get "download" with no number, so asking for a path only picks a
  // name and creates no file.
  EXPECT_EQ(unused_download_path(dir.path(), ".."), dir / "download");
  EXPECT_EQ(unused_download_path(dir.path(), ""), dir / "download");
  test::write_text(dir / "report.pdf", "old");
  test::write_text(dir / "report (1).pdf", "old");
  // With the plain name and "(1)" both taken, the search moves on to "(2)", placing the number
  // before the extension.
  EXPECT_EQ(unused_download_path(dir.path(), "report.pdf"), dir / "report (2).pdf");
}

}  // namespace
}  // namespace zentrix::gui
