/*
 * Checks the daemon's HTTP rules and start-up decisions by calling the functions directly, with
 * hand-built requests and no listener. A request's method and path are matched to a route, the
 * route gives the access level, and that level together with the peer, the Host header and the key
 * gives the verdict; each step has its own table of cases. Further tests cover the allowed
 * origins, the reply shapes and the body and query readers. The last ones look at which background
 * jobs a configuration starts, how their sleeps end, and which lock file marks a running instance.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "daemon/api.h"
#include "daemon/auth.h"
#include "daemon/daemon.h"
#include "daemon/jobs.h"
#include "daemon/routes.h"
#include "os/named_mutex.h"
#include "support/test_env.h"

namespace zentrix::daemon {
namespace {

TEST(Loopback, OnlyThe127Net) {
  struct Case {
    const char* ip;
    bool loopback;
  };
  // The input is address text, not a name to resolve, so "localhost" and the empty string are
  // refused just like a foreign address.
  for (auto [ip, loopback] : std::initializer_list<Case>{{"127.0.0.1", true},
                                                         {"127.255.3.4", true},
                                                         {"::1", false},  // the listener is IPv4 only
                                                         {"::ffff:127.0.0.1", false},
                                                         {"128.0.0.1", false},
                                                         {"10.0.0.1", false},
                                                         {"0.0.0.0", false},
                                                         {"::", false},
                                                         {"", false},
                                                         {"localhost", false}}) {
    EXPECT_EQ(is_loopback(ip), loopback) << ip;
  }
}

TEST(KeyLayer, HostNamesOfThisMachine) {
  // Letter case and the port do not matter. This is a check of the name the client used, separate
  // from the check of the peer's address.
  for (std::string_view host : {"127.0.0.1", "127.0.0.1:9090", "localhost", "LocalHost:1", "localhost:65535"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (std::string_view host : {"", "[::1]", "[::1]:9090", "127.0.0.2", "127.0.0.1.evil.example", "localhost.",
                                "evil.example:9090", "localhost:", "localhost:123456", "localhost:80x",
                                "localhost@evil.example", "0.0.0.0"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(KeyLayer, Decisions) {
  const DaemonApiState keyed{"s3cret", {}};
  const DaemonApiState open{"", {}};
  const DaemonApiState broken{"", {}, true};  // zentrix.toml did not read
  // Declared as optionals, not as plain addresses, so that the reference in Case binds straight to
  // these locals and not to a converted temporary.
  const std::optional<PeerAddress> local = PeerAddress{"127.0.0.1", 5000};
  const std::optional<PeerAddress> other_local = PeerAddress{"127.9.9.9", 5000};
  const std::optional<PeerAddress> lan = PeerAddress{"192.168.1.20", 5000};
  const std::optional<PeerAddress> mapped = PeerAddress{"::ffff:127.0.0.1", 5000};
  // An empty peer stands for an address that could not be told; it must not count as local.
  const std::optional<PeerAddress> unknown;
  using enum Access;
  constexpr auto pass = KeyVerdict::Pass;
  constexpr auto key = KeyVerdict::NeedsKey;
  constexpr auto forbidden = KeyVerdict::Forbidden;
  const char* here = "127.0.0.1:9090";
  struct Case {
    const char* what;
    // A reference into the locals above, like peer below; those locals have to outlive the table.
    const DaemonApiState& state;
    Access access;
    const std::optional<PeerAddress>& peer;
    const char* host;                // nullptr: no Host header
    const char* api_key;             // nullptr: no X-API-Key header
    KeyVerdict verdict;
  };
  const std::initializer_list<Case> cases = {
      {"open route, no key", keyed, Open, lan, "server:9090", nullptr, pass},
      {"keyed route, no header", keyed, Key, local, here, nullptr, key},
      {"exact key", keyed, Key, lan, "server:9090", "s3cret", pass},
      {"trailing space is not trimmed", keyed, Key, lan, here, "s3cret ", key},
      {"other case", keyed, Key, lan, here, "S3CRET", key},
      {"prefix of the key", keyed, Key, lan, here, "s3cre", key},
      {"non-printable byte", keyed, Key, lan, here, "s3cret\x01", key},
      {"keyed route from another 127.x peer", keyed, Key, other_local, "localhost", nullptr, key},
      {"keyed route from a mapped address", keyed, Key, mapped, here, "s3cret", pass},
      {"no key: loopback passes", open, Key, local, here, nullptr, pass},
      {"no key: localhost passes", open, Key, local, "localhost", nullptr, pass},
      {"no key: a rebound name is refused", open, Key, local, "evil.example:9090", nullptr, forbidden},
      {"no key: the IPv6 name is refused", open, Key, local, "[::1]:9090", nullptr, forbidden},
      {"no key: no Host is refused", open, Key, local, nullptr, nullptr, forbidden},
      {"no key: the LAN does not pass", open, Key, lan, here, nullptr, key},
      {"no key: the LAN even with a header", open, Key, lan, here, "", key},
      {"no key: unknown peer does not pass", open, Key, unknown, here, nullptr, key},
      {"no key: health from the LAN", open, Open, lan, "server", nullptr, pass},
      {"broken config: loopback passes", broken, Key, local, here, nullptr, pass},
      {"broken config: health from the LAN", broken, Open, lan, "server", nullptr, key},
      {"broken config: keyed route from the LAN", broken, Key, lan, here, "", key},
      {"broken config: health for a rebound name", broken, Open, local, "evil.example", nullptr, forbidden},
  };
  for (const auto& c : cases) {
    ApiRequest request;
    request.peer = c.peer;
    // Headers are added only when the case has one, which keeps a missing header distinct from an
    // empty one.
    if (c.host) request.headers.emplace_back("Host", c.host);
    if (c.api_key) request.headers.emplace_back("X-API-Key", c.api_key);
    EXPECT_EQ(require_api_key(c.state, c.access, request), c.verdict) << c.what;
  }

  ApiResponse refused = forbidden_reply("no");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.content_type, "application/json");
  EXPECT_EQ(refused.body, R"({"error":"no"})");
}

TEST(Cors, OnlyOwnOriginsAreAnswered) {
  const DaemonApiState keyed{"s3cret", {}};
  const DaemonApiState open{"", {}};
  const DaemonApiState broken{"", {}, true};
  struct Case {
    std::string_view origin;
    bool with_key;  // allowed when a key is configured
    // One column serves two states, since a configuration that did not read must be as strict as
    // one without a key.
    bool without;   // allowed with no key (or a configuration that did not read)
  };
  for (const auto& c : std::initializer_list<Case>{
           {kGuiPageOrigin, true, true},
           // Pages served over loopback http carry no proof of what serves them: only with
           // the key, which such a page must then send itself.
           {"http://127.0.0.1", true, false},
           {"http://127.0.0.1:5173", true, false},
           {"http://localhost:81", true, false},
           {"http://localhost", true, false},
           {"https://127.0.0.1:5173", false, false},
           {"http://127.0.0.1.evil.example", false, false},
           {"http://localhost.evil", false, false},
           {"http://localhost:80x", false, false},
           {"http://localhost:", false, false},
           {"http://evil.example", false, false},
           {"zentrix://localhost.evil", false, false},
           {"null", false, false},
           {"*", false, false},
           {"", false, false},
       }) {
    EXPECT_EQ(origin_allowed(c.origin, keyed), c.with_key) << c.origin;
    EXPECT_EQ(origin_allowed(c.origin, open), c.without) << c.origin;
    EXPECT_EQ(origin_allowed(c.origin, broken), c.without) << c.origin;
  }
  // Compares names exactly, so the lower-case spelling of the reply headers is part of what is
  // checked.
  auto header = [](const ApiResponse& r, std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  };
  ApiResponse own = preflight_reply("http://localhost:5173", keyed);
  EXPECT_EQ(own.status, 200u);
  EXPECT_TRUE(own.body.empty());
  // The reply repeats the caller's own origin and not "*", so one page's permission does not
  // extend to others.
  EXPECT_EQ(header(own, "access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(header(own, "access-control-allow-methods"), "*");
  EXPECT_EQ(header(own, "access-control-allow-headers"), "*");
  ApiResponse gui = preflight_reply(kGuiPageOrigin, open);
  EXPECT_EQ(header(gui, "access-control-allow-origin"), std::string(kGuiPageOrigin));
  // The second pair is an origin that would be allowed with a key, tried against the state without
  // one, so the preflight must consult the state and not just the origin.
  for (const auto& [origin, state] : {std::pair{"http://evil.example", &keyed}, std::pair{"http://localhost:81", &open}}) {
    ApiResponse foreign = preflight_reply(origin, *state);
    EXPECT_EQ(foreign.status, 200u);
    // A foreign origin still gets status 200; what makes the browser block the page is the missing
    // allow-origin header. Vary has to be present even then, because the answer depends on the
    // Origin header and a cache must not reuse it for another page.
    EXPECT_FALSE(header(foreign, "access-control-allow-origin")) << origin;
    EXPECT_TRUE(header(foreign, "vary"));
  }
}

TEST(Routes, AccessIsTheMatchedRoutesColumn) {
  struct Case {
    const char* method;
    const char* path;
    Access access;
  };
  // Access follows the path even if the method is wrong, and a path outside the table falls back
  // to Key. An unknown path and a wrong method on a keyed path are thus both asked for the key
  // first.
  for (const auto& c : std::initializer_list<Case>{
           {"GET", "/api/health", Access::Open},
           {"POST", "/api/health", Access::Open},  // the 405 of an open path needs no key
           {"GET", "/api/health/", Access::Key},   // not in the table
           {"POST", "/api/gcp/token", Access::Key},
           {"GET", "/api/gcp/token", Access::Key},
           {"GET", "/api/services", Access::Key},
           {"POST", "/api/jars/apply/zelv-pacs", Access::Key},
           {"POST", "/api/jars/force-restart/zelv-pacs", Access::Key},
           {"POST", "/api/jars/download/zelv-pacs", Access::Key},
           {"POST", "/api/jars/discard/zelv-pacs", Access::Key},
           {"GET", "/api/jars/updates/zelv-pacs", Access::Key},
           {"GET", "/api/jars/manifest/zelv-pacs", Access::Key},
           {"GET", "/api/jars/holders/zelv-pacs", Access::Key},
           {"GET", "/api/updates/history", Access::Key},
           {"DELETE", "/api/services", Access::Key},
           {"GET", "/api/nope", Access::Key},
       }) {
    EXPECT_EQ(access_of(match_route(c.method, c.path)), c.access) << c.method << " " << c.path;
  }
}

TEST(Routes, TableHasSeventyOneRoutesEachReachableByItsOwnPath) {
  auto table = route_table();
  // The count and the first and last names are fixed on purpose: adding, removing or moving a
  // route at either end means updating this test, and with it a look at the new route's access.
  ASSERT_EQ(table.size(), 71u);
  EXPECT_EQ(table.front().name, "api_health");
  EXPECT_EQ(table.back().name, "api_gcp_token");
  std::set<std::string_view> names;
  for (const Route& route : table) {
    EXPECT_TRUE(names.insert(route.name).second) << "duplicate handler name " << route.name;
    std::string path(route.path);
    // Fills each parameter with "x%20y" until no colon is left; the filler has none, so the loop
    // ends. For a pattern like "/api/alerts/:id/ack", p is 12 and the next slash is at 15, so
    // three characters are replaced and "/api/alerts/x%20y/ack" results. A parameter at the end
    // has no slash after it, and npos then replaces the rest.
    for (std::size_t p; (p = path.find(':')) != std::string::npos;) {
      path.replace(p, path.find('/', p) == std::string::npos ? std::string::npos : path.find('/', p) - p, "x%20y");
    }
    // Whatever is neither Get nor Post is sent as PUT, so a route with a further method needs its
    // own branch here.
    const char* method = route.method == Method::Get ? "GET" : route.method == Method::Post ? "POST" : "PUT";
    auto match = match_route(method, path);
    ASSERT_TRUE(std::holds_alternative<RouteFound>(match)) << route.name;
    const auto& found = std::get<RouteFound>(match);
    // Compares addresses, not contents: match_route must point into the same table that
    // route_table returns, and no other route may catch this path first.
    EXPECT_EQ(found.route, &route) << route.name;
    // Parameters arrive percent-decoded, so the filler comes back with a real space.
    for (const auto& [name, value] : found.params) EXPECT_EQ(value, "x y") << route.name;
  }
}

TEST(Routes, NotFoundMethodNotAllowedAndHead) {
  struct Case {
    const char* method;
    const char* path;
    const char* outcome;  // route name, "404", or the Allow header of a 405
  };
  // HEAD is answered by the GET route and is listed in Allow wherever GET is; on a POST-only path
  // it gets a 405. "/api/updates/history" fits both a fixed GET route and a parameter route for
  // POST, so a fixed path with the wrong method must not end the search with a 405. A parameter
  // takes exactly one non-empty segment, which is why "//start" and "a/b/start" give 404.
  for (const auto& c : std::initializer_list<Case>{
           {"GET", "/api/health", "api_health"},
           {"HEAD", "/api/health", "api_health"},
           {"HEAD", "/api/backup", "POST"},
           {"GET", "/api/config", "api_get_config"},
           {"PUT", "/api/config", "api_put_config"},
           {"POST", "/api/config", "GET,HEAD,PUT"},
           {"DELETE", "/api/services", "GET,HEAD"},
           {"GET", "/api/services/web/start", "POST"},
           {"GET", "/api/updates/history", "api_updates_history"},
           {"POST", "/api/updates/history", "api_updates"},
           {"GET", "/api/updates/zelv-pacs", "POST"},
           {"GET", "/api/jars/updates", "api_jars_updates"},
           {"GET", "/api/jars/updates/zelv-pacs", "api_jars_check"},
           {"POST", "/api/services/web/logs", "GET,HEAD"},
           {"POST", "/api/services//start", "404"},
           {"POST", "/api/services/a/b/start", "404"},
           {"GET", "/api/health/", "404"},
           {"GET", "/api", "404"},
           {"GET", "", "404"},
           {"GET", "api/health", "404"},
       }) {
    auto match = match_route(c.method, c.path);
    // Boils the three possible outcomes down to one string, so that a single table can hold them
    // all.
    std::string got = std::visit(
        [](const auto& m) -> std::string {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, RouteFound>) return std::string(m.route->name);
          else if constexpr (std::is_same_v<T, MethodNotAllowed>) return m.allow;
          else return "404";
        },
        match);
    EXPECT_EQ(got, c.outcome) << c.method << " " << c.path;
  }
  // The encoded slash must be decoded only after the path is split; decoded earlier, it would add
  // a segment and the route would not match.
  auto found = std::get<RouteFound>(match_route("POST", "/api/alerts/a%2Fb/ack"));
  EXPECT_EQ(found.params, (std::vector<std::pair<std::string, std::string>>{{"id", "a/b"}}));
}

TEST(Replies, Shapes) {
  // The empty braces make a successful result without a value, which still needs a JSON body for
  // the client to parse.
  ApiResponse ok = json_ok_result({});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, R"({"ok":true})");

  ApiResponse text = json_string_result(std::string("Docker"));
  EXPECT_EQ(text.body, R"("Docker")");

  // All three ways to report a failure must give the same reply: status 500 and the message as
  // plain text, not wrapped in JSON.
  for (const ApiResponse& failed : {json_ok_result(std::unexpected(std::string("step failed"))),
                                    json_string_result(std::unexpected(std::string("step failed"))),
                                    internal_error("step failed")}) {
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(failed.body, "step failed");
  }

  ApiResponse app = app_error_reply(AppError::docker_not_running());
  EXPECT_EQ(app.status, 500u);
  EXPECT_EQ(app.body, user_message(AppError::docker_not_running()));

  // These two bytes are not valid UTF-8, so the value cannot be serialised. That has to end as an
  // ordinary 500 reply and not as an exception out of the handler.
  ApiResponse unserialisable = json_reply(base::Json(std::string("\xff\xfe")));
  EXPECT_EQ(unserialisable.status, 500u);
  EXPECT_EQ(unserialisable.content_type, "text/plain; charset=utf-8");
  EXPECT_NE(unserialisable.body.find("UTF-8"), std::string::npos) << unserialisable.body;
}

struct TokenBody {
  std::string service;
};

// Reads the record first and looks for the field afterwards. A missing service would otherwise go
// unnoticed, since the reader starts from a default TokenBody and "{}" simply leaves it empty.
// With this order a wrong type or a duplicate is reported before a missing field.
TokenBody read_token_body(const base::Node& n) {
  bool seen = false;
  auto r = base::read_record<TokenBody>(n, "struct TokenBody", TokenBody{},
                                        {{"service", [](TokenBody& t, const base::Node& v) { t.service = v.text(); }}});
  const auto& v = n.json();
  // A body may also be an array that gives the fields by position, so ["web"] counts as having the
  // service while an empty array does not.
  seen = (v.is_object() && v.contains("service")) || (v.is_array() && !v.empty());
  if (!seen) n.fail("missing field `service`");
  return r;
}

TEST(Readers, JsonBodyRejections) {
  struct Case {
    const char* content_type;
    const char* body;
    unsigned status;  // 0: read
    const char* text;
  };
  // The status tells how far the body got: 415 when the content type is not JSON, whatever the
  // body holds, 400 when the text does not parse, 422 when it parses but does not fit the type.
  // Parameters after the type and the "+json" suffix are accepted.
  for (const auto& c : std::initializer_list<Case>{
           {"application/json", R"({"service":"web","other":1})", 0, "web"},
           {"application/json; charset=utf-8", R"(["web"])", 0, "web"},
           {"application/problem+json", R"({"service":"web"})", 0, "web"},
           {nullptr, R"({"service":"web"})", 415, "Expected request with `Content-Type: application/json`"},
           {"text/plain", R"({"service":"web"})", 415, "Expected request with `Content-Type: application/json`"},
           {"application/json", R"({"service":)", 400, "Failed to parse the request body as JSON: "},
           {"application/json", R"({"service":5})", 422,
            "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string"},
           {"application/json", R"({"service":"a","service":"b"})", 422,
            "Failed to deserialize the JSON body into the target type: duplicate field `service`"},
           {"application/json", R"({})", 422,
            "Failed to deserialize the JSON body into the target type: missing field `service`"},
       }) {
    ApiRequest request;
    request.method = "POST";
    if (c.content_type) request.headers.emplace_back("Content-Type", c.content_type);
    request.body = c.body;
    auto read = read_json_body<TokenBody>(request, read_token_body);
    // The same text column holds the expected service when the status is 0 and the start of the
    // error message otherwise.
    if (c.status == 0) {
      ASSERT_TRUE(read) << c.body << ": " << read.error().body;
      EXPECT_EQ(read->service, c.text);
      continue;
    }
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().status, c.status) << c.body;
    EXPECT_EQ(read.error().content_type, "text/plain; charset=utf-8");
    // Only the start is compared, because the message for a syntax error goes on with the parser's
    // own detail.
    EXPECT_TRUE(read.error().body.starts_with(c.text)) << read.error().body;
  }
}

TEST(Readers, QueryStrings) {
  struct Query {
    std::string name;
    // Optional so that a key given without a value can be told from one that is absent.
    std::optional<std::string> lines;
  };
  auto read = [](const base::Node& n) {
    return base::read_record<Query>(
        n, "struct Query", Query{},
        {{"name", [](Query& q, const base::Node& v) { q.name = v.text(); }},
         {"lines", [](Query& q, const base::Node& v) { q.lines = v.optional_text(); }}});
  };
  ApiRequest request;
  // Covers the decoding rules in one string: "%20" and "+" both become a space, the unknown x is
  // ignored, the empty piece between the two ampersands is skipped, and a bare "lines" reads as an
  // empty string and not as absent.
  request.query = "name=a%20b+c&x=1&&lines";
  auto q = read_query<Query>(request, read);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "a b c");
  EXPECT_EQ(q->lines, "");

  request.query = "name=a&name=b";
  auto dup = read_query<Query>(request, read);
  ASSERT_FALSE(dup);
  // A duplicate in the query is a 400, while the same mistake in a JSON body is a 422.
  EXPECT_EQ(dup.error().status, 400u);
  EXPECT_EQ(dup.error().body, "Failed to deserialize query string: duplicate field `name`");
}

TEST(Jobs, SpawnedUnderTheConditionsOfTheDaemonConfig) {
  std::vector<std::string> calls;
  DaemonJobs jobs;
  jobs.backup_scheduler_loop = [&](const JobContext&, const config::BackupSchedule& s) {
    calls.push_back("backup " + std::to_string(s.interval_hours));
  };
  jobs.status_reporter_loop = [&](const JobContext&, std::uint32_t minutes, std::uint16_t port) {
    calls.push_back("status " + std::to_string(minutes) + " " + std::to_string(port));
  };
  jobs.command_listener_loop = [&](const JobContext&) { calls.push_back("commands"); };
  jobs.message_poller_loop = [&](const JobContext&) { calls.push_back("messages"); };
  jobs.watchdog_task = [&](const JobContext&) { calls.push_back("watchdog"); };
  jobs.lan_binlog_shipping_loop = [&](const JobContext&, std::uint32_t hours) {
    calls.push_back("lan " + std::to_string(hours));
  };
  jobs.docker_boot_start = [&](const JobContext&) { calls.push_back("docker boot"); };
  jobs.native_boot_start = [&](const JobContext&) { calls.push_back("native boot"); };

  struct Case {
    bool telemetry;
    std::uint32_t minutes;
    std::uint32_t interval_hours;
    config::DeploymentMode mode;
    std::vector<std::string> expected;
  };
  using enum config::DeploymentMode;
  // The status job needs telemetry switched on and a non-zero interval; the second row lacks the
  // interval, the third the switch. Backup receives its hours unchanged, but LAN shipping gets at
  // least one: an interval of 0 gives "backup 0" and "lan 1". The deployment mode picks exactly
  // one of the two boot starts.
  for (const auto& c : std::initializer_list<Case>{
           {true, 15, 24, Docker, {"backup 24", "status 15 7000", "commands", "messages", "watchdog", "lan 24", "docker boot"}},
           {true, 0, 6, Native, {"backup 6", "commands", "messages", "watchdog", "lan 6", "native boot"}},
           {false, 15, 0, Docker, {"backup 0", "commands", "messages", "watchdog", "lan 1", "docker boot"}},
       }) {
    calls.clear();
    config::ZentrixConfig cfg = config::default_config();
    cfg.telemetry_enabled = c.telemetry;
    cfg.deployment_mode = c.mode;
    config::DaemonConfig daemon = config::default_daemon_config();
    // The port reappears in "status 15 7000", which shows that the reporter is given the daemon's
    // configured port.
    daemon.port = 7000;
    daemon.telemetry_interval_minutes = c.minutes;
    daemon.backup_schedule.interval_hours = c.interval_hours;
    std::stop_source stop;
    for (const auto& job : plan_scheduled_jobs(jobs, cfg, daemon)) job.run(JobContext(stop.get_token()));
    for (const auto& job : plan_boot_start(jobs, cfg)) job.run(JobContext(stop.get_token()));
    EXPECT_EQ(calls, c.expected);
  }

  // Jobs that are not built yet are not started.
  config::ZentrixConfig cfg = config::default_config();
  // A default DaemonJobs has no function set in any slot, and an empty slot must be left out of
  // the plan: calling an empty std::function would throw.
  EXPECT_TRUE(plan_scheduled_jobs(DaemonJobs{}, cfg, config::default_daemon_config()).empty());
  EXPECT_TRUE(plan_boot_start(DaemonJobs{}, cfg).empty());
}

TEST(Jobs, SleepEndsWhenTheRuntimeStops) {
  std::stop_source stop;
  JobContext ctx(stop.get_token());
  // True means the full time passed, false that a stop cut it short; a job's loop can use the
  // result as its condition.
  EXPECT_TRUE(ctx.sleep_for(std::chrono::milliseconds(1)));
  // Declared after stop, so that the jthread is joined before the stop source it refers to is
  // destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  // The hour is there to make a failure plain: if the stop did not wake the sleeper, the test
  // would hang and not merely run a little late.
  EXPECT_FALSE(ctx.sleep_for(std::chrono::hours(1)));
}

TEST(InstanceLock, GlobalFirstThenLocalWhenGlobalCannotBeCreated) {
  test::TempDir dir;
  {
    test::ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", (dir / "global").string());
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", (dir / "xdg").string());
    // The result must stay alive while the second take is tried, as it holds the lock. Both takes
    // happen in this one process, so the lock has to conflict between two handles of the same
    // process and not only between processes.
    auto first = take_daemon_mutex();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::filesystem::exists(dir / "global" / "ZelvVxDaemon.lock"));
    // The Global name exists: the Local one is not tried.
    auto second = take_daemon_mutex();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "its lock file " + (dir / "global" / "ZelvVxDaemon.lock").string() + " is held");
    // A held global lock is a final answer. Falling back to the local one here would let two
    // daemons run at once, each holding a different file.
    EXPECT_FALSE(std::filesystem::exists(dir / "xdg"));
  }
  {
    // A runtime folder that cannot be made (it would lie under a file): Local is used.
    test::write_text(dir / "file", "x");
    test::ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", (dir / "file" / "sub").string());
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", (dir / "xdg").string());
    // A user's runtime folder is the session's to make, never this program's.
    std::filesystem::create_directory(dir / "xdg");
    // Falls back because the global folder cannot be created, not because its lock is held. Only
    // the "zelv-zentrix" folder below the existing runtime folder is made here.
    auto local = take_daemon_mutex();
    ASSERT_TRUE(local) << local.error();
    EXPECT_TRUE(std::filesystem::exists(dir / "xdg" / "zelv-zentrix" / "ZelvVxDaemon.lock"));
    auto again = take_daemon_mutex();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "its lock file " + (dir / "xdg" / "zelv-zentrix" / "ZelvVxDaemon.lock").string() + " is held");

    // Set on top of the value above and undone first, since locals are destroyed in reverse order.
    // Both candidate folders now lie under a regular file, so neither can be made.
    test::ScopedEnv no_xdg("XDG_RUNTIME_DIR", (dir / "file" / "xdg").string());
    auto neither = take_daemon_mutex();
    ASSERT_FALSE(neither);
    EXPECT_TRUE(neither.error().starts_with("no instance lock file could be created: ")) << neither.error();
    // The text is meant for people looking for a file, so it speaks of a lock file and must not
    // mention a mutex.
    EXPECT_EQ(neither.error().find("Mutex"), std::string::npos) << neither.error();
  }
}

}  // namespace
}  // namespace zentrix::daemon
