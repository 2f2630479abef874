/*
 * Works out which values a compose deployment gives its services, and refuses to guess where that
 * cannot be told. detect_compose_environment drives it: the process environment and the .env
 * become the variables, compose_files lists the files, and compose_environment reads each into a
 * Project, resolves every service and compares the results key by key. A key ends with a value, or
 * is reported as left out, differing or undecided, or is not mentioned when no service has it.
 * Most failures therefore become reasons in the result; only a compose file that does not exist is
 * returned as an error.
 */
#include "detection/compose_environment.h"

#include <algorithm>

#include <yaml.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/dotenv.h"
#include "config/setting_checks.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/machine.h"

namespace zentrix::detection {

namespace fs = std::filesystem;

namespace {

// Calls `fn` with each line of `text`, without its line break (a carriage return before
// the line feed included).
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  // "a\r\n\nb" gives "a", "" and "b". A line feed at the very end gives no extra empty line, as
  // the loop stops once nothing is left.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
  }
}

// An absent key and an empty value look the same in the result; a caller that must tell them apart
// has to ask contains() first, as hospital_info_from_env does.
std::string lookup(const EnvMap& env, std::string_view key) {
  const auto it = env.find(std::string(key));
  return it == env.end() ? std::string() : it->second;
}

// With an error code the check does not throw: a path that cannot be examined counts as no folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// As in is_folder, an error while looking counts as the path not being there.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// Text that is not UTF-8 fails the whole file instead of being repaired, so the parsers that take
// this text never see invalid sequences.
Result<std::string> read_text_file(const fs::path& path) {
  auto text = os::read_file(path);
  if (!text) return text;
  if (!base::is_valid_utf8(*text)) return fail(AppError::io(fmt::format("{} is not UTF-8 text", path.string())));
  return text;
}

std::string_view network_mode_text(NetworkMode mode) {
  switch (mode) {
    case NetworkMode::Host: return "host";
    case NetworkMode::Bridge: return "bridge";
    case NetworkMode::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // still warn about an enumerator it misses.
  return "unknown";
}

namespace {

// Splits each entry at its first equals sign, so "A=b=c" gives A the value "b=c". An entry without
// one gets an empty value, and a name that comes twice keeps its last value.
EnvMap process_environment() {
  EnvMap env;
  for (const auto& entry : os::merged_environment({})) {
    const auto eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  }
  return env;
}

}  // namespace

// Placeholders in the file are filled from this process's environment alone, not from a compose
// folder's .env. One problem reported by the reader fails the file, and the path is put before the
// reason.
Result<EnvMap> parse_env_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(text.error());
  auto env = config::read_dotenv(*text, process_environment());
  if (env.problem) return fail(AppError::io(fmt::format("{}: {}", path.string(), *env.problem)));
  return std::move(env.values);
}

// Keys missing from `env` leave empty fields. Each key read here must also stand in the first
// kHospitalKeys entries of kReadKeys, or a value that could not be decided would go unreported.
HospitalInfo hospital_info_from_env(const EnvMap& env) {
  HospitalInfo info;
  // The newer key wins whenever it is present, even empty.
  info.code = env.contains("hospital.short.code") ? lookup(env, "hospital.short.code")
                                                  : lookup(env, "zelv.hospital.code");
  info.name = lookup(env, "zelv.hospital.name.en");
  info.server_ip = lookup(env, "zelv.server.ip");
  info.address = lookup(env, "zelv.hospital.line2.en");
  info.logo_url = lookup(env, "hospital.logo.url");
  info.registration_number = lookup(env, "zelv.hospital.reg.no");
  return info;
}

// Sets only the user, password and pool size; host and port keep the defaults of the type. A pool
// size that is absent or not an unsigned decimal becomes kDefaultPoolSize. The keys here make up
// the second part of kReadKeys.
DatabaseCredentials database_credentials_from_env(const EnvMap& env) {
  DatabaseCredentials db;
  db.username = lookup(env, "spring.datasource.username");
  db.password = lookup(env, "spring.datasource.password");
  db.pool_size = base::parse_unsigned_decimal(lookup(env, "spring.datasource.hikari.maximumpoolsize"))
                     .value_or(kDefaultPoolSize);
  return db;
}

// Searches the raw text instead of the parsed YAML, so it gives an answer even for a file
// load_yaml would refuse. The order of the tests is the precedence: host mode anywhere wins over a
// networks: section, and a mention of host.docker.internal is only the last hint.
NetworkMode compose_network_mode(std::string_view text) {
  if (text.find("network_mode:") != std::string_view::npos) {
    // Folded to lower case, so "network_mode: Host" is found as well.
    const std::string folded = base::lower(text);
    if (folded.find("network_mode: \"host\"") != std::string::npos ||
        folded.find("network_mode: host") != std::string::npos) {
      return NetworkMode::Host;
    }
  }
  if (text.find("networks:") != std::string_view::npos) {
    // Only a top-level key: the first line is the file's header or version, never it.
    bool first = true;
    bool top_level = false;
    for_each_line(text, [&](std::string_view line) {
      // Indentation separates the top-level key from a service's own networks: list, which would
      // otherwise count as a bridge.
      if (!first && base::trim(line) == "networks:" && !line.starts_with(' ') && !line.starts_with('\t')) {
        top_level = true;
      }
      first = false;
    });
    if (top_level) return NetworkMode::Bridge;
  }
  // Containers use this name to reach their host from a network of their own, which suggests a
  // bridge when nothing clearer was found.
  if (text.find("host.docker.internal") != std::string_view::npos) return NetworkMode::Bridge;
  return NetworkMode::Unknown;
}

namespace {

// ---- The compose files as YAML reads them ------------------------------------------------

// A node of a compose file: scalars keep their text (escapes read as YAML reads them) and
// whether they were written plain; aliases and "<<" merge keys are resolved.
struct YamlEntry;
// `kind` tells which member holds the content: `text` and `plain` for a scalar, `items` for a
// sequence, `entries` for a mapping. The tree owns copies of everything, so it outlives the
// parser's document.
struct Yaml {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::string text;
  bool plain = false;
  std::vector<Yaml> items;
  std::vector<YamlEntry> entries;

  [[nodiscard]] const Yaml* find(std::string_view key) const;
  // A plain empty scalar, "~" or "null": YAML's null.
  [[nodiscard]] bool is_null() const {
    return kind == Kind::Scalar && plain && (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
  }
};

// Defined after Yaml because it holds one by value; Yaml can only name it as the element of a
// vector until then.
struct YamlEntry {
  std::string key;
  Yaml value;
};

// Looks through the entries in file order. The pointer refers into `entries` and is no longer
// valid once an entry is added. On a scalar or sequence the list is empty, so the answer is null.
const Yaml* Yaml::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A file this program does not read as compose does: nothing of it is taken.
constexpr std::size_t kMaxYamlNodes = 100000;  // aliases may repeat a node many times over
// The root is at depth 0, so 64 is still read and 65 is refused. This also ends the recursion when
// an anchor's node contains an alias to itself.
constexpr int kMaxYamlDepth = 64;

// Copies a libyaml document into a Yaml tree, calling itself through node() and mapping(). The
// node count runs over the reader's whole life, so one reader serves one document, which must stay
// alive while it reads.
class YamlReader {
 public:
  explicit YamlReader(yaml_document_t& doc) : doc_(doc) {}

  Result<Yaml> node(int index, int depth) {
    if (depth > kMaxYamlDepth) return fail(AppError::validation("nests deeper than this program follows"));
    // Counts visits, not distinct nodes: a mapping that takes 10 visits costs 30 when it is
    // reached three times. Without this, a few nested aliases could grow into a tree too large for
    // memory.
    if (++count_ > kMaxYamlNodes) return fail(AppError::validation("repeats its aliases more than this program follows"));
    const yaml_node_t* n = yaml_document_get_node(&doc_, index);
    if (n == nullptr) return fail(AppError::validation("does not read as YAML: an alias names no node"));
    // libyaml gives an untagged scalar the string tag even when it reads as a number or truth
    // value, so only explicit other tags are refused below. Whether a scalar could mean something
    // else is judged later from `plain`.
    const std::string_view tag = n->tag != nullptr ? reinterpret_cast<const char*>(n->tag) : "";
    Yaml out;
    switch (n->type) {
      case YAML_SCALAR_NODE:
        if (tag != YAML_STR_TAG) return fail(AppError::validation(fmt::format("uses the tag {}, which this program does not follow", tag)));
        out.text.assign(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
        out.plain = n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        return out;
      case YAML_SEQUENCE_NODE:
        if (tag != YAML_SEQ_TAG) return fail(AppError::validation(fmt::format("uses the tag {}, which this program does not follow", tag)));
        out.kind = Yaml::Kind::Sequence;
        // `top` points just past the last item, and each item is an index into the document, not a
        // node.
        for (auto* item = n->data.sequence.items.start; item < n->data.sequence.items.top; ++item) {
          auto child = node(*item, depth + 1);
          if (!child) return child;
          out.items.push_back(std::move(*child));
        }
        return out;
      case YAML_MAPPING_NODE: return mapping(*n, tag, depth);
      case YAML_NO_NODE: break;
    }
    return fail(AppError::validation("does not read as YAML: an empty node"));
  }

 private:
  Result<Yaml> mapping(const yaml_node_t& n, std::string_view tag, int depth) {
    if (tag != YAML_MAP_TAG) return fail(AppError::validation(fmt::format("uses the tag {}, which this program does not follow", tag)));
    Yaml out;
    out.kind = Yaml::Kind::Mapping;
    std::vector<Yaml> merged;  // the "<<" sources, in order: the first one that has a key gives it
    for (auto* pair = n.data.mapping.pairs.start; pair < n.data.mapping.pairs.top; ++pair) {
      auto key = node(pair->key, depth + 1);
      if (!key) return key;
      if (key->kind != Yaml::Kind::Scalar) return fail(AppError::validation("has a key that is not text, which this program does not follow"));
      auto value = node(pair->value, depth + 1);
      if (!value) return value;
      // Only a plain << merges; a quoted one is an ordinary key. Its value is a mapping or a list
      // of mappings, and both go to `merged` to be applied after the mapping's own keys.
      if (key->plain && key->text == "<<") {
        if (value->kind == Yaml::Kind::Mapping) {
          merged.push_back(std::move(*value));
          continue;
        }
        if (value->kind != Yaml::Kind::Sequence) return fail(AppError::validation("merges something other than a mapping with <<: compose refuses it"));
        for (auto& item : value->items) {
          if (item.kind != Yaml::Kind::Mapping) return fail(AppError::validation("merges something other than a mapping with <<: compose refuses it"));
          merged.push_back(std::move(item));
        }
        continue;
      }
      // Compose refuses a file that gives a key twice.
      if (out.find(key->text) != nullptr) {
        return fail(AppError::validation(fmt::format("gives the key {} twice: compose refuses it", key->text)));
      }
      out.entries.push_back(YamlEntry{std::move(key->text), std::move(*value)});
    }
    // Merged keys come last so that the mapping's own keys win wherever << stands: with {a: 1, b:
    // 2} merged into {b: 3}, the result is b: 3, a: 1. Adding them earlier would also make an
    // allowed override look like a key given twice.
    for (auto& source : merged) {
      for (auto& [k, v] : source.entries) {
        if (out.find(k) == nullptr) out.entries.push_back(YamlEntry{std::move(k), std::move(v)});
      }
    }
    return out;
  }

  yaml_document_t& doc_;
  std::size_t count_ = 0;
};

// The file's one document (an empty file: an empty mapping); why it cannot be taken otherwise.
Result<Yaml> load_yaml(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return fail(AppError::internal("cannot start the YAML parser"));
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Stays as it is when the stream holds no document, so an empty or comment-only file is a
  // mapping without keys.
  Result<Yaml> result = Yaml{Yaml::Kind::Mapping};
  yaml_document_t doc;
  // A failed load leaves no document to delete; only the parser is released on that path. The
  // parser counts lines from zero, hence the + 1 in the message.
  if (yaml_parser_load(&parser, &doc) == 0) {
    result = fail(AppError::validation(fmt::format("does not read as YAML: {} at line {}",
                                                   parser.problem != nullptr ? parser.problem : "error",
                                                   parser.problem_mark.line + 1)));
  } else {
    // libyaml numbers nodes from 1, and the first one is the root. The tree is copied out before
    // the document is deleted.
    if (yaml_document_get_root_node(&doc) != nullptr) result = YamlReader(doc).node(1, 0);
    yaml_document_delete(&doc);
    yaml_document_t next;
    // Reads on past the first document, as an error or a second document after it would otherwise
    // go unseen. At the end of the stream the load succeeds with no root, which is the expected
    // case. An error already found in the first document is kept and nothing more is loaded.
    if (result && yaml_parser_load(&parser, &next) != 0) {
      if (yaml_document_get_root_node(&next) != nullptr) result = fail(AppError::validation("holds more than one YAML document, which this program does not follow"));
      yaml_document_delete(&next);
    } else if (result) {
      result = fail(AppError::validation(fmt::format("does not read as YAML: {} at line {}",
                                                     parser.problem != nullptr ? parser.problem : "error",
                                                     parser.problem_mark.line + 1)));
    }
  }
  yaml_parser_delete(&parser);
  return result;
}

// ---- The services' environment as compose gives it ---------------------------------------

// The keys the detection reads: hospital_info_from_env's (the first kHospitalKeys), then
// database_credentials_from_env's.
constexpr std::size_t kHospitalKeys = 7;
// The order matters: detect_compose_environment cuts the list at kHospitalKeys to decide which
// half of the result to fill. A key added to the first group needs that count raised with it.
constexpr std::array<std::string_view, 10> kReadKeys = {
    "hospital.short.code", "zelv.hospital.code", "zelv.hospital.name.en", "zelv.server.ip",
    "zelv.hospital.line2.en", "hospital.logo.url", "zelv.hospital.reg.no", "spring.datasource.username",
    "spring.datasource.password", "spring.datasource.hikari.maximumpoolsize"};

// One key's value for a service: the text, or none with why (empty: a variable it names
// is not set).
struct Value {
  std::optional<std::string> text;
  std::string why;
};

// `required` is false only when the long form of the entry says so; a missing file is then skipped
// instead of stopping the service.
struct EnvFileRef {
  fs::path path;
  bool required = true;
};

// Filled in two steps: read_file collects `env_files` and `environment` from every compose file,
// then resolve() builds `resolved` from them. Once `not_followed` is set, `resolved` may be empty
// or half built and must not be used.
struct Service {
  std::string name;
  bool profiled = false;
  std::optional<std::string> not_followed;  // why none of its values can be decided
  std::vector<EnvFileRef> env_files;
  std::vector<std::pair<std::string, Value>> environment;  // in order, a key once
  std::vector<std::pair<std::string, Value>> resolved;     // env files, then environment
};

// Overwrites in place, so a key keeps the position where it first appeared and only its value
// changes. A value without text replaces one with text too: a later source that cannot be decided
// hides the earlier one.
void set_value(std::vector<std::pair<std::string, Value>>& values, const std::string& key, Value value) {
  for (auto& [k, v] : values) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values.emplace_back(key, std::move(value));
}

// What compose gives a plain mapping value: text YAML reads as a string is kept; a number
// or a truth value compose writes its own way is not followed.
std::optional<std::string> plain_value_problem(const Yaml& v) {
  // Quoted text is a string in YAML whatever it looks like, so "007" in quotes passes here.
  if (!v.plain) return std::nullopt;
  static const std::array<std::string_view, 12> kTruth = {"true", "false", "True", "False", "TRUE", "FALSE",
                                                         "yes", "no", "on", "off", "Yes", "No"};
  if (std::find(kTruth.begin(), kTruth.end(), v.text) != kTruth.end()) return "its value is a YAML truth value";
  const std::string_view t = v.text;
  // One sign is set aside before looking at the first character, so -5 is treated as a number
  // while a lone "-" is text.
  const std::string_view digits = t.starts_with('-') || t.starts_with('+') ? t.substr(1) : t;
  const bool number_like = !digits.empty() && ((digits.front() >= '0' && digits.front() <= '9') || digits.front() == '.');
  if (!number_like) return std::nullopt;
  // A decimal integer written as compose writes it back is taken as written.
  const bool canonical = !t.starts_with('+') && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                         (digits.size() == 1 || digits.front() != '0');
  if (canonical) return std::nullopt;
  return "its value is a YAML number compose may write differently";
}

// The compose files merged into one set of services. It keeps references to the variables and to
// `unknown`, so both must outlive it. All files must be read before any service is resolved, since
// a later file can still change a service.
struct Project {
  fs::path dir;  // relative paths in every file are taken from here
  const EnvMap& variables;
  const std::function<bool(std::string_view)>& unknown;
  std::vector<Service> services;
  std::optional<std::string> problem;  // why nothing of the project can be decided

  // Finds the service or adds it, so that several files fill the same one. The reference points
  // into a vector and ends with the next service added; callers use it for one service at a time.
  Service& service(const std::string& name) {
    for (auto& s : services) {
      if (s.name == name) return s;
    }
    return services.emplace_back(Service{name});
  }

  std::optional<std::string> interpolate(std::string_view text) const {
    return config::interpolate_compose_value(text, variables, unknown);
  }

  // A name alone in `environment:`: the variable's value where it is set.
  Value from_variables(const std::string& key) const {
    // Asked before the lookup, because a variable whose value is in doubt must not be taken even
    // if the map holds something. An empty `unknown` means none is in doubt. The value carries no
    // reason, so the key ends up in `left_out`.
    if (unknown && unknown(key)) return {std::nullopt, ""};
    const auto it = variables.find(key);
    if (it == variables.end()) return {std::nullopt, ""};
    return {it->second, ""};
  }

  // Takes the short form (a path) and the long form (a mapping with path: and required:). Anything
  // else gives up on the whole service, since an env file that is passed over could have set any
  // key.
  void read_env_file_entry(Service& s, const Yaml& entry, std::string_view file) {
    const Yaml* path = &entry;
    bool required = true;
    if (entry.kind == Yaml::Kind::Mapping) {
      path = entry.find("path");
      for (const auto& [k, v] : entry.entries) {
        // Only a plain true or false is understood; any other required: falls to the next branch
        // and is reported like an unknown key.
        if (k == "required" && v.kind == Yaml::Kind::Scalar && v.plain && (v.text == "true" || v.text == "false")) {
          required = v.text == "true";
        } else if (k != "path") {
          s.not_followed = fmt::format("{}: service {} has an env_file entry with {}:", file, s.name, k);
          return;
        }
      }
    }
    if (path == nullptr || path->kind != Yaml::Kind::Scalar) {
      s.not_followed = fmt::format("{}: service {} has an env_file entry that is not a path", file, s.name);
      return;
    }
    const auto text = interpolate(path->text);
    if (!text) {
      s.not_followed = fmt::format("{}: service {} names an env_file through a variable that is not set", file, s.name);
      return;
    }
    // Relative paths start at the project folder. Normalizing lets "./a.env" and "a.env" count as
    // the same file in the check below.
    fs::path resolved = fs::path(*text).is_absolute() ? fs::path(*text) : dir / *text;
    resolved = resolved.lexically_normal();
    for (const auto& known : s.env_files) {
      // A path named again keeps its first place in the order and its first `required`.
      if (known.path == resolved) return;
    }
    s.env_files.push_back({std::move(resolved), required});
  }

  void read_environment(Service& s, const Yaml& env, std::string_view file) {
    if (env.is_null()) return;
    // In the list form each item is one string, so "PORT=007" needs no check for numbers; the
    // value after the first equals sign is interpolated as it stands. A name without an equals
    // sign takes its value from the variables.
    if (env.kind == Yaml::Kind::Sequence) {
      for (const auto& item : env.items) {
        if (item.kind != Yaml::Kind::Scalar) {
          s.not_followed = fmt::format("{}: service {} has an environment entry that is not text", file, s.name);
          return;
        }
        const auto eq = item.text.find('=');
        const std::string key = item.text.substr(0, eq);
        if (key.empty()) continue;
        if (eq == std::string::npos) {
          set_value(s.environment, key, from_variables(key));
        } else {
          set_value(s.environment, key, {interpolate(std::string_view(item.text).substr(eq + 1)), ""});
        }
      }
      return;
    }
    if (env.kind != Yaml::Kind::Mapping) {
      s.not_followed = fmt::format("{}: service {} has an environment: that is neither a list nor a mapping", file, s.name);
      return;
    }
    for (const auto& [key, value] : env.entries) {
      if (key.empty()) continue;
      // `KEY:` with nothing after it passes the variable of that name through, while `KEY: ""` is
      // an empty text and is kept as such.
      if (value.is_null()) {
        set_value(s.environment, key, from_variables(key));
      } else if (value.kind != Yaml::Kind::Scalar) {
        // Only this key is given up, not the service: its name is known, so the other keys can
        // still be decided.
        set_value(s.environment, key, {std::nullopt, fmt::format("{}: service {} gives {} a value that is not text", file, s.name, key)});
      } else if (const auto problem = plain_value_problem(value)) {
        set_value(s.environment, key, {std::nullopt, fmt::format("{}: service {} gives {} {}: {}", file, s.name, key, *problem, value.text)});
      } else {
        set_value(s.environment, key, {interpolate(value.text), ""});
      }
    }
  }

  // One compose file merged over what the earlier ones gave, as compose merges them.
  void read_file(const fs::path& path, const std::string& text) {
    // A file name may hold any bytes, and this one goes into reasons that end up in JSON, which
    // needs valid UTF-8.
    const std::string file = base::to_valid_utf8(path.filename().string());
    auto root = load_yaml(text);
    if (!root) {
      problem = fmt::format("{} {}", file, root.error().message);
      return;
    }
    if (root->kind != Yaml::Kind::Mapping) {
      problem = fmt::format("{} is not a mapping of compose keys", file);
      return;
    }
    // Included files could add services or values, so nothing can be decided for the whole
    // project, unlike extends:, which costs only the one service.
    if (root->find("include") != nullptr) {
      problem = fmt::format("{} uses include:, which this program does not follow", file);
      return;
    }
    const Yaml* services_node = root->find("services");
    if (services_node == nullptr || services_node->is_null()) return;
    if (services_node->kind != Yaml::Kind::Mapping) {
      problem = fmt::format("{}: services: is not a mapping", file);
      return;
    }
    for (const auto& [name, body] : services_node->entries) {
      // Called before the body is looked at, so a service without a body is still listed; it
      // simply gives no keys.
      Service& s = service(name);
      if (body.is_null()) continue;
      if (body.kind != Yaml::Kind::Mapping) {
        s.not_followed = fmt::format("{}: service {} is not a mapping", file, name);
        continue;
      }
      if (body.find("extends") != nullptr) {
        s.not_followed = fmt::format("{}: service {} uses extends:, which this program does not follow", file, name);
      }
      // Once set by one file it stays set. The key's presence is enough; which profiles are named
      // is not looked at.
      if (body.find("profiles") != nullptr) s.profiled = true;
      if (const Yaml* env_file = body.find("env_file"); env_file != nullptr && !env_file->is_null()) {
        if (env_file->kind == Yaml::Kind::Sequence) {
          for (const auto& entry : env_file->items) read_env_file_entry(s, entry, file);
        } else {
          read_env_file_entry(s, *env_file, file);
        }
      }
      // Values go over those of earlier files key by key, while env files are appended to the list
      // those files gave.
      if (const Yaml* env = body.find("environment")) read_environment(s, *env, file);
    }
  }

  // Each service's env files in order (a later one over an earlier one), then its
  // environment: over them.
  void resolve(Service& s) const {
    // Its values cannot be decided anyway, so its env files are not even opened.
    if (s.not_followed) return;
    EnvMap earlier;
    for (const auto& ref : s.env_files) {
      const std::string name = base::to_valid_utf8(ref.path.lexically_relative(dir).string());
      if (!path_exists(ref.path)) {
        // An optional file that is missing gives nothing. A required one stops the service, and
        // every later return in this loop does the same.
        if (!ref.required) continue;
        s.not_followed = fmt::format("service {} names the env file {}, which is missing: compose refuses to start it", s.name, name);
        return;
      }
      // A value another user can change is not the deployment's own (the compose files, run
      // as root, are held to the same rule).
      if (auto trusted = os::check_trusted_path(ref.path); !trusted) {
        s.not_followed = fmt::format("the env file {} of service {} can be changed by another user: {}", name, s.name,
                                     trusted.error().message);
        return;
      }
      auto text = read_text_file(ref.path);
      if (!text) {
        s.not_followed = fmt::format("the env file {} of service {} cannot be read: {}", name, s.name, text.error().message);
        return;
      }
      // A placeholder takes the earlier env files' values, then the project's variables.
      EnvMap outside = variables;
      // With HOST=a in the variables and HOST=b in the first env file, ${HOST} in the second one
      // gives b.
      for (const auto& [k, v] : earlier) outside[k] = v;
      auto env = config::read_dotenv(*text, outside);
      if (env.problem) {
        s.not_followed = fmt::format("the env file {} of service {} does not read as compose reads it: {}", name, s.name, *env.problem);
        return;
      }
      // Goes over all names of the file, not just those with values, so that a key whose
      // placeholder could not be filled still hides the same key of an earlier file.
      for (const auto& [line, key] : env.names) {
        const auto it = env.values.find(key);
        if (it != env.values.end()) {
          set_value(s.resolved, key, {it->second, ""});
          earlier[key] = it->second;
        } else {
          set_value(s.resolved, key, {std::nullopt, ""});
          // Dropped so that a placeholder in the next file does not take the older value this file
          // has replaced.
          earlier.erase(key);
        }
      }
    }
    // Last, so that environment: wins over every env file, also when its value has no text: the
    // key is then not taken, although an env file gives one.
    for (const auto& [key, value] : s.environment) set_value(s.resolved, key, value);
  }
};

}  // namespace

// Lists the files in merge order without reading them. The caller gets either at least one file or
// a `problem`.
ComposeFiles compose_files(const fs::path& compose, const EnvMap& variables) {
  ComposeFiles out;
  const fs::path dir = compose.parent_path();
  // An empty variable counts as not set, so an empty COMPOSE_FILE leads to the usual file search.
  const auto variable = [&](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (const auto listed = variable("COMPOSE_FILE")) {
    // Run in the deployment's folder, compose reads the files COMPOSE_FILE names instead.
    const std::string separator = variable("COMPOSE_PATH_SEPARATOR").value_or(std::string(1, os::kPathListSeparator));
    // With ":" as separator, "a.yml::b.yml" gives a.yml and b.yml, both in the folder of
    // `compose`; the empty part between them is skipped. `compose` itself is not added unless it
    // is listed.
    for (std::string_view rest = *listed; !rest.empty();) {
      const auto at = rest.find(separator);
      const std::string part(rest.substr(0, at));
      rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + separator.size());
      if (part.empty()) continue;
      const fs::path path = fs::path(part).is_absolute() ? fs::path(part) : dir / part;
      out.files.push_back(path.lexically_normal());
    }
    // Happens when the value consists of separators only.
    if (out.files.empty()) out.problem = "COMPOSE_FILE names no file";
    return out;
  }
  out.files.push_back(compose);
  // The override file beside it is merged when compose finds the file by its usual name.
  const std::string name = compose.filename().string();
  if (std::find(config::kComposeFileNames.begin(), config::kComposeFileNames.end(), name) !=
      config::kComposeFileNames.end()) {
    for (const auto override_name : {"compose.override.yml", "compose.override.yaml", "docker-compose.override.yml",
                                     "docker-compose.override.yaml"}) {
      if (path_exists(dir / override_name)) {
        out.files.push_back(dir / override_name);
        // The first name found is the only override taken, so the order of the list decides
        // between several.
        break;
      }
    }
  }
  return out;
}

// Runs in three steps: read all files, resolve all services, then settle each key among the
// services that give it. `unknown` tells of variables whose value is in doubt; such a key is left
// out instead of being filled with a guess.
ServicesEnvironment compose_environment(const std::vector<std::pair<fs::path, std::string>>& files,
                                        const fs::path& project_dir, const EnvMap& variables,
                                        const std::function<bool(std::string_view)>& unknown) {
  Project project{project_dir, variables, unknown, {}, std::nullopt};
  for (const auto& [path, text] : files) {
    if (project.problem) break;
    project.read_file(path, text);
  }
  ServicesEnvironment result;
  const auto undecided = [&](std::string_view key, const std::string& why) {
    // The first reason for a key is kept and later ones are dropped, so a key is listed once.
    for (const auto& u : result.undecided) {
      if (u.key == key) return;
    }
    result.undecided.push_back({std::string(key), why});
  };
  if (project.problem) {
    // No service can be relied on, so every key the detection needs is reported with the same
    // reason and `values` stays empty.
    for (const auto key : kReadKeys) undecided(key, *project.problem);
    return result;
  }
  // Keys in the order the services first give them, which is also the order of the reports.
  std::vector<std::string> order;
  for (auto& s : project.services) {
    project.resolve(s);
    if (s.not_followed) continue;
    for (const auto& [key, value] : s.resolved) {
      if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
    }
  }
  const auto value_of = [](const Service& s, const std::string& key) -> const Value* {
    for (const auto& [k, v] : s.resolved) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  // A service whose values are not known may hold any key.
  const auto not_followed = [&](bool profiled) -> const Service* {
    for (const auto& s : project.services) {
      if (s.not_followed && s.profiled == profiled) return &s;
    }
    return nullptr;
  };
  // Adds the needed keys no service gave, so that they can be reported as undecided when a service
  // could not be followed.
  for (const auto key : kReadKeys) {
    if (std::find(order.begin(), order.end(), key) == order.end()) order.emplace_back(key);
  }
  for (const auto& key : order) {
    // The services compose starts by default decide; a profiled one only when none of those has the key.
    std::vector<const Service*> deciding;
    bool profiled = false;
    // The services without a profile are asked first, and the loop stops there if one has the key
    // or could not be followed. If `web` gives A=1 and the profiled `tools` gives A=2, the result
    // is 1 and not a difference.
    for (const bool p : {false, true}) {
      for (const auto& s : project.services) {
        if (s.profiled == p && !s.not_followed && value_of(s, key) != nullptr) deciding.push_back(&s);
      }
      profiled = p;
      if (!deciding.empty() || not_followed(p) != nullptr) break;
    }
    // One service of the deciding group that could not be followed blocks every key, as it might
    // give another value. If it has no profile, `values` stays empty, since the loop above then
    // never gets to the profiled ones.
    if (const Service* unknown_service = not_followed(profiled)) {
      // A key outside kReadKeys that no deciding service has is passed over silently; only the
      // needed keys are worth a report on mere suspicion.
      if (deciding.empty() && std::find(kReadKeys.begin(), kReadKeys.end(), key) == kReadKeys.end()) continue;
      undecided(key, *unknown_service->not_followed);
      continue;
    }
    if (deciding.empty()) continue;
    // One service without text for the key is enough to drop it, even if the others agree. No
    // reason means a variable was not set, which goes to `left_out`; a reason makes the key
    // undecided.
    const Value* why_not = nullptr;
    for (const auto* s : deciding) {
      if (!value_of(*s, key)->text) {
        why_not = value_of(*s, key);
        break;
      }
    }
    if (why_not != nullptr) {
      if (why_not->why.empty()) {
        result.left_out.push_back(key);
      } else {
        undecided(key, why_not->why);
      }
      continue;
    }
    const auto& first = *value_of(*deciding.front(), key)->text;
    // Stays empty while all texts are equal. On the first difference it takes every service that
    // gives the key, not just the odd one: `api` with 5 and `worker` with 10 are both named.
    std::vector<std::string> names;
    for (const auto* s : deciding) {
      if (*value_of(*s, key)->text != first) {
        for (const auto* n : deciding) names.push_back(n->name);
        break;
      }
    }
    if (!names.empty()) {
      result.differing.push_back({key, std::move(names)});
      continue;
    }
    result.values[key] = first;
  }
  // The newer code key decides whenever a service has it: with it not taken, neither is the older.
  const bool code_not_taken = !result.values.contains("hospital.short.code") &&
                              (std::find(result.left_out.begin(), result.left_out.end(), "hospital.short.code") != result.left_out.end() ||
                               std::any_of(result.differing.begin(), result.differing.end(), [](const DifferingKey& d) { return d.key == "hospital.short.code"; }) ||
                               std::any_of(result.undecided.begin(), result.undecided.end(), [](const UndecidedKey& u) { return u.key == "hospital.short.code"; }));
  // Without this, hospital_info_from_env would find no newer key and fall back to the older code,
  // although a service does have the newer one. erase() returns 0 when the older key had no value,
  // and then nothing is added.
  if (code_not_taken && result.values.erase("zelv.hospital.code") > 0) {
    undecided("zelv.hospital.code", "hospital.short.code, which decides over it, is not taken");
  }
  return result;
}

Result<EnvDetectionResult> detect_compose_environment(const std::string& compose_path) {
  const fs::path compose(compose_path);
  if (!path_exists(compose)) return fail(AppError::not_found(fmt::format("Compose file not found: {}", compose_path)));

  EnvDetectionResult result;
  result.platform = std::string(os::kPlatformName);
  auto text = read_text_file(compose);
  // Taken from the given file alone, not from the merged ones. If the file cannot be read the mode
  // is Unknown and detection goes on; the reading loop below reports the reason.
  result.network_mode = text ? compose_network_mode(*text) : NetworkMode::Unknown;

  const fs::path env_dir = compose.parent_path() / "env";
  // "/" has no parent; a bare file name has the current folder.
  const bool has_env_dir = compose.has_relative_path() && is_folder(env_dir);
  if (has_env_dir) {
    // Only names are collected here; the files count for values only when a service lists them
    // under env_file:.
    for (const auto name : kKnownEnvFiles) {
      if (path_exists(env_dir / name)) result.env_files_found.emplace_back(name);
    }
    result.env_dir = base::to_valid_utf8(env_dir.string());
  }

  // Placeholders take their values as compose gives them: this process's environment, and
  // below it the compose folder's .env as compose reads it.
  static const auto logger = log::get("detection");
  const EnvMap outside = process_environment();
  const fs::path dot_env_path = compose.parent_path() / ".env";
  config::DotEnv dot_env;
  if (path_exists(dot_env_path)) {
    // Tested before reading, so that nothing from a file another user can change gets into the
    // variables. The problem is recorded, not returned, and makes every variable the process does
    // not set unknown.
    if (auto trusted = os::check_trusted_path(dot_env_path); !trusted) {
      dot_env.problem = fmt::format("it can be changed by another user: {}", trusted.error().message);
    } else if (auto dot_env_text = read_text_file(dot_env_path)) {
      dot_env = config::read_dotenv(*dot_env_text, outside);
    } else {
      dot_env.problem = dot_env_text.error().message;
    }
  }
  if (dot_env.problem) {
    result.env_file_problem = *dot_env.problem;
    logger->warn(".env cannot be read as compose reads it ({}); a placeholder it would fill is not taken",
                 base::escape_controls(*dot_env.problem));
  } else if (!dot_env.left_out.empty()) {
    logger->warn(".env: not taken, as their values name variables that are not set: {}",
                 fmt::join(dot_env.left_out, ", "));
  }
  EnvMap variables = dot_env.values;
  // The process environment is written last and so wins over the .env, as it does in compose.
  for (const auto& [name, value] : outside) variables[name] = value;
  // A variable whose .env value is not known: compose would fill something in that this
  // program cannot tell.
  const auto unknown = [&](std::string_view name) {
    if (outside.contains(std::string(name))) return false;
    if (dot_env.problem) return true;
    return std::find(dot_env.left_out.begin(), dot_env.left_out.end(), name) != dot_env.left_out.end();
  };

  // The files compose merges, in its order; which ones is itself decided by the .env.
  auto files = compose_files(compose, variables);
  // COMPOSE_FILE may stand in the unreadable .env, so the file list itself could be wrong. Set in
  // the process it decides over the .env, and the list stands.
  if (!files.problem && dot_env.problem && !outside.contains("COMPOSE_FILE")) {
    files.problem = "the .env, which may name the compose files, does not read as compose reads it";
  }
  std::vector<std::pair<fs::path, std::string>> texts;
  for (const auto& file : files.files) {
    if (files.problem) break;
    // Added before the checks, so the reported list includes the file that stopped the loop.
    result.compose_files.push_back(base::to_valid_utf8(file.string()));
    if (auto trusted = os::check_trusted_path(file); !trusted) {
      files.problem = fmt::format("the compose file {} can be changed by another user: {}",
                                  base::to_valid_utf8(file.string()), trusted.error().message);
      break;
    }
    auto file_text = read_text_file(file);
    if (!file_text) {
      files.problem = fmt::format("the compose file {} cannot be read: {}", base::to_valid_utf8(file.string()),
                                  file_text.error().message);
      break;
    }
    texts.emplace_back(file, std::move(*file_text));
  }
  ServicesEnvironment env;
  if (files.problem) {
    // The same outcome as a project that cannot be read: no values, and one reason for all needed
    // keys.
    for (const auto key : kReadKeys) env.undecided.push_back({std::string(key), *files.problem});
  } else {
    // Relative env file paths start at the folder of the first file, which with COMPOSE_FILE need
    // not be the folder of `compose_path`. front() exists because a list without files comes with
    // a problem.
    env = compose_environment(texts, files.files.front().parent_path(), variables, unknown);
  }
  result.left_out = std::move(env.left_out);
  result.differing = std::move(env.differing);
  result.undecided = std::move(env.undecided);
  if (!result.left_out.empty()) {
    logger->warn("Compose: not taken, as their variables are not set: {}", fmt::join(result.left_out, ", "));
  }
  for (const auto& d : result.differing) {
    logger->warn("Compose: {} is not taken, as the services {} give it different values", d.key,
                 fmt::join(d.services, ", "));
  }
  for (const auto& u : result.undecided) {
    logger->warn("Compose: {} is not taken, as its value cannot be decided: {}", u.key, base::escape_controls(u.why));
  }
  if (!env.values.empty()) {
    logger->info("Parsed {} variables the services are given from {}", env.values.size(),
                 fmt::join(result.compose_files, ", "));
    // Each half when the services are given one of its keys.
    const auto has_any = [&](std::size_t from, std::size_t to) {
      return std::any_of(kReadKeys.begin() + from, kReadKeys.begin() + to,
                         [&](std::string_view key) { return env.values.contains(std::string(key)); });
    };
    if (has_any(0, kHospitalKeys)) result.hospital_info = hospital_info_from_env(env.values);
    if (has_any(kHospitalKeys, kReadKeys.size())) result.database = database_credentials_from_env(env.values);
    // Stands in for a file name when there is no env folder, so the list still tells that values
    // were found.
    if (!has_env_dir) result.env_files_found.emplace_back(kInlineEnvironment);
  }
  return result;
}

// Keeps the keys in the order written here, as the JSON type is the ordered one. A part that was
// not found is null, while the lists are always arrays, empty when there is nothing to report.
nlohmann::ordered_json env_detection_result_to_json(const EnvDetectionResult& result) {
  using J = nlohmann::ordered_json;
  J hospital = nullptr;
  if (const auto& h = result.hospital_info) {
    hospital = J{{"code", h->code},
                 {"name", h->name},
                 {"server_ip", h->server_ip},
                 {"address", h->address},
                 {"logo_url", h->logo_url},
                 {"registration_number", h->registration_number}};
  }
  J database = nullptr;
  if (const auto& d = result.database) {
    database = J{{"username", d->username},
                 {"password", d->password},
                 {"host", d->host},
                 {"port", d->port},
                 {"pool_size", d->pool_size}};
  }
  J differing = J::array();
  for (const auto& d : result.differing) differing.push_back(J{{"key", d.key}, {"services", d.services}});
  J undecided = J::array();
  for (const auto& u : result.undecided) undecided.push_back(J{{"key", u.key}, {"why", u.why}});
  // Both branches are wrapped in J because the conditional operator needs one common type for the
  // string and the null.
  return J{{"env_dir", result.env_dir ? J(*result.env_dir) : J(nullptr)},
           {"hospital_info", std::move(hospital)},
           {"database", std::move(database)},
           {"network_mode", network_mode_text(result.network_mode)},
           {"platform", result.platform},
           {"env_files_found", result.env_files_found},
           {"left_out", result.left_out},
           {"differing", std::move(differing)},
           {"env_file_problem", result.env_file_problem ? J(*result.env_file_problem) : J(nullptr)},
           {"compose_files", result.compose_files},
           {"undecided", std::move(undecided)}};
}

}  // namespace zentrix::detection
