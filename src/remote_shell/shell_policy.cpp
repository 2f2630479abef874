#include "remote_shell/shell_policy.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/url_text.h"

namespace zentrix::remote_shell {

namespace {

using Args = std::span<const std::string>;

// ---- argument shapes ---------------------------------------------------------
// An allowed prefix admits a program and a sub-command; these say which further
// arguments keep the command a read-only diagnostic.

bool any_args(Args) { return true; }
bool no_args(Args rest) { return rest.empty(); }

bool one_of(std::string_view arg, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), arg) != words.end();
}

bool starts_with_any(std::string_view arg, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return arg.starts_with(p); });
}

bool operands_only(Args rest) {
  return std::none_of(rest.begin(), rest.end(), [](const std::string& a) { return a.starts_with('-'); });
}

// One host name or address: no option can be slipped in (flood, packet size, interface).
bool single_host(Args rest) {
  if (rest.size() != 1 || rest[0].empty() || rest[0].starts_with('-')) return false;
  return std::all_of(rest[0].begin(), rest[0].end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':';
  });
}

// Exactly one URL on this machine's loopback name with a numeric port; no output file,
// config file, upload or redirect option.
bool loopback_url_only(Args rest) {
  constexpr std::string_view kStart = "http://localhost:";
  if (rest.size() != 1 || !rest[0].starts_with(kStart)) return false;
  const std::string_view after = std::string_view(rest[0]).substr(kStart.size());
  std::size_t digits = 0;
  while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
  if (digits == 0 || digits > 5) return false;
  return digits == after.size() || after[digits] == '/' || after[digits] == '?';
}

bool systemctl_status_args(Args rest) {
  return std::all_of(rest.begin(), rest.end(), [](const std::string& a) {
    if (!a.starts_with('-')) return true;  // unit names and patterns
    return one_of(a, {"--no-pager", "-l", "--full", "-a", "--all", "-q", "--quiet", "--no-legend", "-n"}) ||
           a.starts_with("--lines=") ||
           (a.size() > 2 && a.starts_with("-n") &&
            std::all_of(a.begin() + 2, a.end(), [](char c) { return c >= '0' && c <= '9'; }));
  });
}

// Connection options and the sub-commands that only report; never a password in the
// command line (it would land in the audit file), never a defaults file, never a socket
// of someone else's choosing. Which host and port is checked against the configured
// server (database_options).
bool mysqladmin_args(Args rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (one_of(a, {"-u", "-h", "-P"})) {
      if (++i == rest.size()) return false;
      continue;
    }
    if (a.size() > 2 && starts_with_any(a, {"-u", "-h", "-P"})) continue;
    if (starts_with_any(a, {"--user=", "--host=", "--port=", "--connect-timeout="})) {
      continue;
    }
    if (one_of(a, {"-s", "--silent", "-v", "--verbose", "--vertical", "-E"})) continue;
    if (one_of(a, {"status", "extended-status", "processlist", "ping", "variables", "version"})) continue;
    return false;
  }
  return true;
}

// Reporting options only: an operand would set the host name.
bool hostname_args(Args rest) {
  return std::all_of(rest.begin(), rest.end(), [](const std::string& a) {
    return one_of(a, {"-f", "-s", "-i", "-I", "-d", "-A", "-a", "--fqdn", "--long", "--short", "--domain",
                      "--ip-address", "--all-ip-addresses", "--all-fqdns", "--alias"});
  });
}

// Output formats only, and at most one +FORMAT operand: any other operand or -s would
// set the clock.
bool date_args(Args rest) {
  const auto formats = std::count_if(rest.begin(), rest.end(), [](const std::string& a) { return a.starts_with('+'); });
  return formats <= 1 && std::all_of(rest.begin(), rest.end(), [](const std::string& a) {
           return a.starts_with('+') || one_of(a, {"-u", "--utc", "--universal", "-R", "--rfc-email"}) ||
                  starts_with_any(a, {"-I", "--iso-8601", "--rfc-3339="});
         });
}

// '%' means nothing to us, but a Windows command interpreter expands %NAME%: it stays
// refused except where it is plainly a date format ("date +%Y").
bool percent_outside_date_format(const std::vector<std::string>& argv) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('%') == std::string::npos) continue;
    if (!(argv[0] == "date" && i > 0 && argv[i].starts_with('+'))) return true;
  }
  return false;
}

// The host, port and user the admin tool's arguments name, as connection options give
// them ("-h x", "-hx", "--host=x").
struct ConnectionOptions {
  std::optional<std::string> host, port, user;
};

ConnectionOptions connection_options(Args rest) {
  ConnectionOptions out;
  const auto take = [&](std::string_view a, std::optional<std::string>& into, std::string_view short_flag,
                        std::string_view long_flag, std::size_t& i) {
    if (a == short_flag && i + 1 < rest.size()) {
      into = rest[++i];
      return true;
    }
    if (a.size() > 2 && a.starts_with(short_flag)) {
      into = std::string(a.substr(2));
      return true;
    }
    if (a.starts_with(long_flag)) {
      into = std::string(a.substr(long_flag.size()));
      return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string_view a = rest[i];
    if (take(a, out.host, "-h", "--host=", i) || take(a, out.port, "-P", "--port=", i)) continue;
    take(a, out.user, "-u", "--user=", i);
  }
  return out;
}

// The admin tool's final argument vector: only toward the configured server, reading no
// option file (it could name another host or hold a password for one), and as the
// configured user unless the command names one.
std::optional<std::vector<std::string>> database_argv(const std::vector<std::string>& argv,
                                                      const DatabaseTarget& database) {
  const Args rest = Args(argv).subspan(1);
  const ConnectionOptions named = connection_options(rest);
  if (named.host && (database.host.empty() || !base::iequals(*named.host, database.host))) return std::nullopt;
  if (named.port && *named.port != std::to_string(database.port)) return std::nullopt;
  std::vector<std::string> out = {argv[0], "--no-defaults"};
  if (!named.user && !database.user.empty()) out.push_back("--user=" + database.user);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Listing only: "add", "del", "flush" and the like change the interfaces.
bool ip_addr_args(Args rest) { return rest.empty() || one_of(rest[0], {"show", "list", "ls"}); }

struct AllowRule {
  std::string_view prefix;
  std::initializer_list<std::string_view> head;  // the program and its fixed words
  bool (*rest_ok)(Args);
};

const std::array<AllowRule, 25>& allow_rules() {
  static const std::array<AllowRule, 25> rules = {{
      {"docker ps", {"docker", "ps"}, any_args},
      {"docker logs", {"docker", "logs"}, any_args},
      {"docker stats --no-stream", {"docker", "stats", "--no-stream"}, any_args},
      {"docker inspect", {"docker", "inspect"}, any_args},
      {"docker images", {"docker", "images"}, any_args},
      {"docker compose ps", {"docker", "compose", "ps"}, any_args},
      {"docker compose logs", {"docker", "compose", "logs"}, any_args},
      {"df -h", {"df", "-h"}, any_args},
      {"free -m", {"free", "-m"}, any_args},
      {"top -bn1", {"top", "-bn1"}, any_args},
      {"uptime", {"uptime"}, any_args},
      {"uname -a", {"uname", "-a"}, any_args},
      {"cat /etc/os-release", {"cat", "/etc/os-release"}, no_args},
      {"systemctl status", {"systemctl", "status"}, systemctl_status_args},
      {"mysqladmin", {"mysqladmin"}, mysqladmin_args},
      {"ping -c 3", {"ping", "-c", "3"}, single_host},
      {"curl -s http://localhost:", {"curl", "-s"}, loopback_url_only},
      {"netstat -tlnp", {"netstat", "-tlnp"}, any_args},
      {"ss -tlnp", {"ss", "-tlnp"}, operands_only},
      {"hostname", {"hostname"}, hostname_args},
      {"whoami", {"whoami"}, any_args},
      {"date", {"date"}, date_args},
      {"ip addr", {"ip", "addr"}, ip_addr_args},
      {"docker-compose ps", {"docker-compose", "ps"}, any_args},
      {"docker-compose logs", {"docker-compose", "logs"}, any_args},
  }};
  return rules;
}

bool argv_allowed(const std::vector<std::string>& argv) {
  return std::any_of(allow_rules().begin(), allow_rules().end(), [&](const AllowRule& rule) {
    if (argv.size() < rule.head.size() || !std::equal(rule.head.begin(), rule.head.end(), argv.begin())) return false;
    return rule.rest_ok(Args(argv).subspan(rule.head.size()));
  });
}

AppError blocked(std::string_view pattern) {
  return AppError::validation(
      fmt::format("Command contains blocked pattern '{}'. This operation is not allowed for safety.", pattern));
}

AppError not_allowed(std::string_view segment) {
  return AppError::validation(fmt::format(
      "Command segment '{}' is not in the allowed list. Run 'get_allowed_shell_commands' to see allowed commands.",
      segment));
}

// Characters that mean something to a command interpreter besides the three separators
// we carry out ourselves. Without a shell they would be passed on literally, which is
// never what the person typing them meant; refusing them keeps the command's meaning plain.
std::optional<std::string> forbidden_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        ++i;
        continue;
      }
      return "&";
    }
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    // An argument is handed to the program as a C string: a NUL would cut it short, so
    // what ran would not be what was checked.
    if (c == '\0') return "\\0";
    if (std::string_view("<>`$()^").find(c) != std::string_view::npos) return std::string(1, c);
  }
  return std::nullopt;
}

struct Piece {
  std::string separators;  // the separators between this part and the previous non-empty one
  std::string text;        // trimmed, never empty
};

// The split of command_segments, keeping what stood between the parts.
std::vector<Piece> split_pieces(std::string_view command, std::string* trailing) {
  std::vector<Piece> pieces;
  std::string separators, current;
  const auto flush = [&] {
    const std::string_view part = base::trim(current);
    if (!part.empty()) {
      pieces.push_back({std::move(separators), std::string(part)});
      separators.clear();
    }
    current.clear();
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ';' || c == '|') {
      flush();
      separators += c;
    } else if (c == '&' && i + 1 < command.size() && command[i + 1] == '&') {
      flush();
      separators += "&&";
      ++i;
    } else {
      current += c;
    }
  }
  flush();
  if (trailing) *trailing = separators;
  return pieces;
}

bool only_semicolons(std::string_view s) { return s.find_first_not_of(';') == std::string_view::npos; }

}  // namespace

const std::vector<std::string_view>& blocked_patterns() {
  static const std::vector<std::string_view> patterns = {
      "rm -rf",   "rm -fr",  "mkfs",    "dd if=",  "> /dev/",  "chmod 777", "curl | bash",
      "wget | bash", "shutdown", "reboot", "passwd", "useradd", "userdel", "sudo rm",
      "> /etc/",  ">> /etc/", ":(){ :|:& };:", "; rm", "&& rm", "| rm",
  };
  return patterns;
}

std::vector<std::string> allowed_shell_command_prefixes() {
  std::vector<std::string> out;
  for (const auto& rule : allow_rules()) out.emplace_back(rule.prefix);
  return out;
}

std::vector<std::string> command_segments(std::string_view trimmed) {
  std::vector<std::string> out;
  for (auto& piece : split_pieces(trimmed, nullptr)) out.push_back(std::move(piece.text));
  return out;
}

Result<std::vector<std::string>> tokenize_segment(std::string_view segment) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'' || c == '"') {
      const auto close = segment.find(c, i + 1);
      if (close == std::string_view::npos) return fail(not_allowed(segment));
      word.append(segment.substr(i + 1, close - i - 1));
      in_word = true;
      i = close;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

Result<std::vector<PlannedPipeline>> plan_shell_command(std::string_view trimmed, const DatabaseTarget& database) {
  if (trimmed.empty()) return fail(AppError::validation("Command cannot be empty"));
  if (trimmed.size() > kMaxShellCommandBytes) {
    return fail(AppError::validation(fmt::format("Command is {} bytes long; the longest taken is {} bytes",
                                                 trimmed.size(), kMaxShellCommandBytes)));
  }

  const std::string lower = base::lower(trimmed);
  for (std::string_view pattern : blocked_patterns()) {
    if (lower.find(pattern) != std::string::npos) return fail(blocked(pattern));
  }
  if (auto c = forbidden_character(trimmed)) return fail(blocked(*c));

  std::string trailing;
  const auto pieces = split_pieces(trimmed, &trailing);
  for (const auto& piece : pieces) {
    const bool prefixed = std::any_of(allow_rules().begin(), allow_rules().end(),
                                      [&](const AllowRule& r) { return piece.text.starts_with(r.prefix); });
    if (!prefixed) return fail(not_allowed(piece.text));
  }
  if (pieces.empty()) return fail(AppError::validation("Command cannot be empty"));

  // Empty parts may only sit between ";" separators: "a | | b" or a dangling "|" or
  // "&&" has no plain meaning.
  if (!only_semicolons(pieces.front().separators)) return fail(blocked(pieces.front().separators));
  if (!only_semicolons(trailing)) return fail(blocked(trailing));

  std::vector<PlannedPipeline> plan;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto argv = tokenize_segment(pieces[i].text);
    if (!argv) return fail(argv.error());
    if (percent_outside_date_format(*argv)) return fail(blocked("%"));
    if (!argv_allowed(*argv)) return fail(not_allowed(pieces[i].text));
    if ((*argv)[0] == "mysqladmin") {
      auto toward_server = database_argv(*argv, database);
      if (!toward_server) return fail(not_allowed(pieces[i].text));
      *argv = std::move(*toward_server);
    }
    const std::string& sep = pieces[i].separators;
    if (i == 0 || only_semicolons(sep)) {
      plan.push_back({Join::Always, {std::move(*argv)}});
    } else if (sep == "&&") {
      plan.push_back({Join::IfSuccess, {std::move(*argv)}});
    } else if (sep == "|") {
      plan.back().stages.push_back(std::move(*argv));
    } else {
      return fail(blocked(sep));
    }
  }
  return plan;
}

DatabaseTarget database_target(const config::ZentrixConfig& config) {
  return DatabaseTarget{config.mysql_host, config.mysql_port, config.mysql_user, config.mysql_password};
}

bool reaches_engine(const std::vector<std::string>& argv) {
  // Every program of the allowed list that asks the Docker Engine.
  return !argv.empty() && (argv[0] == "docker" || argv[0] == "docker-compose");
}

std::vector<std::pair<std::string, std::string>> stage_environment(const std::vector<std::string>& argv,
                                                                   const DatabaseTarget& database) {
  if (argv.empty() || argv[0] != "mysqladmin" || database.password.empty()) return {};
  return {{"MYSQL_PWD", database.password}};
}

}  // namespace zentrix::remote_shell
