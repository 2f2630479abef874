/*
 * Writes the docker-compose file and the env files the services start from. One driver settles the
 * daemon key, the configuration and the target folder, then asks which modules are enabled and
 * tries to download templates. The compose text comes from fragments when they can be assembled,
 * and otherwise from an inline text built out of the service catalogue. Values are checked before
 * they are written, the finished text must parse, and an earlier file is copied aside before it is
 * replaced. The env files come last, because the compose text decides which of them must exist.
 */
#include "commands/setup_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "catalog/services.h"
#include "compose_template/templates.h"
#include "config/daemon_in_use.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "firestore/client.h"
#include "infra/prerequisites.h"
#include "os/error_text.h"
#include "os/file.h"
#include "updates/docker_update.h"
#include "commands/logger.h"

namespace zentrix::commands {

namespace fs = std::filesystem;
namespace ct = compose_template;

namespace {

// Without a code there is nothing to ask; when the cloud cannot say, every module is
// written so that nothing the hospital uses is left out.
firestore::ServiceModules module_flags(const config::ZentrixConfig& cfg) {
  if (cfg.hospital_code.empty()) return firestore::all_service_modules(false);
  auto client = firestore::connect_firestore(cfg);
  if (!client) return firestore::all_service_modules(true);
  auto modules = firestore::fetch_service_modules(*client, cfg.hospital_code);
  return modules ? *modules : firestore::all_service_modules(true);
}

// These values fill both the compose fragments and the env templates, so the driver checks them
// once, before either is written.
ct::TemplateVariables step_variables(const config::ZentrixConfig& cfg) {
  ct::TemplateVariables v;
  v.hospital_code = cfg.hospital_code;
  v.hospital_logo_url = std::string(kLogoUrl);
  v.employee_prefix = "EMP";
  v.barcode_prefix_sale = "2526S";
  v.barcode_prefix_return = "2526R";
  v.server_ip = cfg.server_ip;
  v.mysql_password = cfg.mysql_password;
  v.mysql_user = cfg.mysql_user;
  // Each pulled image's tag, under the variable named after its module ("auth_tag").
  for (const auto& service : catalog::kServices) {
    if (service.image_tag.empty()) continue;
    // The pointer leads into `v` itself, so the assignment below sets the variable. It is null
    // when the templates have no variable of that name, and that service is then skipped.
    std::string* tag = ct::template_variable(v, fmt::format("{}_tag", service.cloud_module));
    if (tag != nullptr) *tag = service.image_tag;
  }
  return v;
}

// Env templates the step fills, in listing order: regular files named *.env.
std::vector<fs::path> env_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list rather than an error, and a failure midway
  // ends the walk with what was found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A file called just ".env" is not listed, since std::filesystem gives such a name no
    // extension. The separate error code keeps one unreadable entry from ending the loop.
    if (it->path().extension() == ".env" && it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  return files;
}

// A compose or env file that was there before this run may be the hospital's own: it is
// never replaced without a copy beside it, and the log says where.
StepResult keep_before_replacing(const fs::path& file) {
  // There are two levels here: the outer result says whether the copying worked, the inner one
  // whether there was anything to keep. A failed copy ends the step before the caller writes, so
  // the existing file stays as it was.
  auto kept = ct::keep_previous_file(file);
  if (!kept) {
    return std::unexpected(
        fmt::format("Could not keep a copy of {} before replacing it: {}", file.string(), user_message(kept.error())));
  }
  if (*kept) logger()->warn("Setup: replacing {}; the previous file is kept as {}", file.string(), (*kept)->string());
  return {};
}

// `downloaded`: the templates this run fetched, which need no copy.
StepResult fill_env_files(const os::OpenFolder& dir, const ct::TemplateVariables& vars,
                          const std::vector<std::string>& downloaded) {
  std::vector<std::string> blank;
  for (const auto& file : env_files(dir.path())) {
    const std::string name = file.filename().string();
    auto text = dir.read_file(name);
    if (!text) return std::unexpected(fmt::format("Failed to fill env files: {}", user_message(text.error())));
    // A file with no placeholder is left untouched, neither copied nor rewritten, so values edited
    // by hand survive another run.
    if (text->find("{{") == std::string::npos) continue;
    std::vector<std::string> names;
    const std::string filled = ct::fill_env_template(*text, vars, names);
    for (const auto& n : names) blank.push_back(fmt::format("{} in {}", n, name));
    // Matched by bare file name. When the download failed the list is empty, so every file about
    // to be filled is copied first.
    if (std::find(downloaded.begin(), downloaded.end(), name) == downloaded.end()) {
      if (auto kept = keep_before_replacing(file); !kept) return kept;
    }
    // Readable by the owner only, because the variables include the database password.
    if (auto w = dir.write_file(name, filled, os::kOwnerOnly); !w) {
      return std::unexpected(fmt::format("Failed to fill env files: {}", user_message(w.error())));
    }
  }
  if (!blank.empty()) logger()->warn("Setup: no value for env placeholder(s), left blank: {}", fmt::join(blank, ", "));
  return {};
}

// Compose refuses to start when a listed env file is missing, so an empty one is made for each
// entry without a file. The text is scanned line by line, not parsed as YAML: only entries
// starting "- ./env/" are seen. It runs after the templates are filled, so those files already
// exist and are skipped.
StepResult create_listed_env_files(const os::OpenFolder& dir, std::string_view compose) {
  std::vector<std::string> created;
  std::size_t start = 0;
  while (start < compose.size()) {
    std::size_t end = compose.find('\n', start);
    // A last line without a newline ends at the text's size; `start` then becomes size + 1 and the
    // loop stops.
    if (end == std::string_view::npos) end = compose.size();
    std::string_view line = base::trim(compose.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with("- ./env/")) continue;
    // The prefix "- ./env/" is 8 characters long, so "- ./env/auth.env" leaves "auth.env".
    std::string_view name = base::trim(line.substr(8));
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    // Only a plain name is taken, so the file is created directly in the env folder and nowhere
    // else.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") continue;
    std::error_code ec;
    // Looks at the entry itself without following a link, so a link whose target is missing counts
    // as present and is left alone. A name listed twice is created once, since the second look
    // finds the file.
    if (fs::exists(fs::symlink_status(dir.path() / name, ec))) continue;
    if (auto w = dir.write_file(name, "", os::kOwnerOnly); !w) {
      return std::unexpected(fmt::format("Failed to create env files: {}", user_message(w.error())));
    }
    created.emplace_back(name);
  }
  if (!created.empty()) {
    logger()->warn("Setup: compose lists env file(s) with no template, created empty: {}", fmt::join(created, ", "));
  }
  return {};
}

}  // namespace

// Builds one entry under "services:", so the two-space indentation is part of the format.
// Configured values go through compose_quote, while the key and port come from the catalogue and
// are written bare.
std::string compose_service_block(std::string_view key, std::string_view image, std::string_view database, int port,
                                  const BlockContext& ctx) {
  std::string b;
  b += fmt::format("  {}:\n", key);
  b += fmt::format("    image: {}\n", compose_quote(fmt::format("{}/{}:latest", ctx.registry, image)));
  b += fmt::format("    container_name: {}\n", key);
  b += "    restart: unless-stopped\n";
  const catalog::Service& auth = catalog::row(catalog::kAuth);
  // Compose rejects a depends_on that names a service the file does not define, hence the check
  // that the auth module is enabled. Auth itself must not depend on itself.
  if (firestore::module_enabled(ctx.modules, auth.cloud_module) && key != auth.compose_key) {
    b += fmt::format("    depends_on:\n      - {}\n", auth.compose_key);
  }
  b += "    environment:\n";
  b += fmt::format("      SPRING_DATASOURCE_URL: {}\n",
                   compose_quote(fmt::format("jdbc:mysql://{}:{}/{}?useSSL=false&allowPublicKeyRetrieval=true",
                                             ctx.database_host, ctx.config.mysql_port, database)));
  b += fmt::format("      SPRING_DATASOURCE_USERNAME: {}\n", compose_quote(ctx.config.mysql_user));
  b += fmt::format("      SPRING_DATASOURCE_PASSWORD: {}\n", compose_quote(ctx.config.mysql_password));
  // Only services the catalogue marks as using the cloud token get the daemon's address and key; a
  // key the catalogue does not know gets neither.
  if (const catalog::Service* service = catalog::find_by_compose_key(key); service != nullptr && service->cloud_token()) {
    b += fmt::format("      {}: {}\n", config::kTokenEndpointVariable,
                     compose_quote(config::token_endpoint_url(ctx.daemon.port)));
    b += fmt::format("      {}: {}\n", config::kTokenKeyVariable, compose_quote(ctx.daemon.api_key));
  }
  b += "    ports:\n";
  b += fmt::format("      - \"{}:{}\"\n", port, port);
  b += "    network_mode: host\n";
  // Without a data folder the whole section is left out, as an empty "volumes:" would hold no
  // list. With "/srv/zelv" the entry reads "/srv/zelv:/data/zelv".
  if (!ctx.data_path.empty()) {
    b += "    volumes:\n";
    b += fmt::format("      - {}\n", compose_quote(ctx.data_path + ":/data/zelv"));
  }
  b += "\n";
  return b;
}

// Expects a context that has passed check_inline_settings, because the hospital code goes unquoted
// into a YAML comment, where a line break would start new YAML.
std::string inline_compose_text(const BlockContext& ctx, bool mysql_on_host) {
  std::string t = fmt::format(
      "version: \"3.8\"\n\n# Zelvco — Docker Compose\n# Generated by zelv-zentrix\n# Hospital: {}\n\nservices:\n",
      ctx.config.hospital_code);
  // The file brings its own MySQL only when the host has none. The configured port is the host
  // side of the mapping: 3307 gives "3307:3306". The data lives in a named volume, so it outlasts
  // the container.
  if (!mysql_on_host) {
    t += "  database:\n    image: mysql:8.0\n    container_name: zelvsql\n    restart: unless-stopped\n";
    t += "    environment:\n";
    t += fmt::format("      MYSQL_ROOT_PASSWORD: {}\n", compose_quote(ctx.config.mysql_password));
    t += fmt::format("    ports:\n      - \"{}:3306\"\n", ctx.config.mysql_port);
    t += "    volumes:\n      - mysql_data:/var/lib/mysql\n";
    t += "    command: --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci\n\n";
  }
  for (const auto i : catalog::kModuleOrder) {
    // kModuleOrder holds indexes into kServices, and it sets the order of the blocks in the file.
    const catalog::Service& row = catalog::kServices[i];
    if (row.runtime != catalog::Runtime::Jar || !firestore::module_enabled(ctx.modules, row.cloud_module)) continue;
    // Every Jar row in the catalogue must name a database, since it is dereferenced here.
    t += compose_service_block(row.compose_key, row.image, *row.database, row.http_port, ctx);
  }
  // The web app is written apart from the Jar services: it takes no database settings, and its
  // image carries the catalogue's tag instead of "latest".
  if (const catalog::Service& web = catalog::row(catalog::kWebApp); firestore::module_enabled(ctx.modules, web.cloud_module)) {
    t += fmt::format("  {}:\n", web.compose_key);
    t += fmt::format("    image: {}\n", compose_quote(fmt::format("{}/{}:{}", ctx.registry, web.image, web.image_tag)));
    t += fmt::format("    container_name: {}\n    restart: unless-stopped\n    ports:\n      - \"{}:{}\"\n\n",
                     web.compose_key, web.http_port, web.http_port);
  }
  // A named volume used by a service must also be declared at the top level, so this has to go
  // with the database block above, under the same condition.
  if (!mysql_on_host) t += "volumes:\n  mysql_data:\n";
  return t;
}

// Run on the filled context just before the inline text is built. The messages name the setting
// but do not repeat its value, so a password or key does not end up in an error text.
StepResult check_inline_settings(const BlockContext& ctx) {
  const std::pair<std::string_view, const std::string*> values[] = {
      {"hospital_code", &ctx.config.hospital_code}, {"mysql_host", &ctx.config.mysql_host},
      {"mysql_user", &ctx.config.mysql_user},       {"mysql_password", &ctx.config.mysql_password},
      {"daemon api_key", &ctx.daemon.api_key},      {"zelv_data_path", &ctx.data_path},
      {"image registry", &ctx.registry},
  };
  for (const auto& [name, value] : values) {
    if (ct::has_control_character(*value)) {
      return std::unexpected(fmt::format("{} must not contain a line break or other control character", name));
    }
  }
  if (!config::is_hospital_code_text(ctx.config.hospital_code)) {
    return std::unexpected("hospital_code may hold only letters, digits, '_' and '-'");
  }
  // A colon separates the parts of a volume entry: "/srv/a:b" would give "/srv/a:b:/data/zelv",
  // which reads as three parts instead of two.
  if (ctx.data_path.find(':') != std::string::npos) {
    return std::unexpected("zelv_data_path must not contain ':'");
  }
  return {};
}

// The order matters: the key is stored before the configuration is read, the folder is opened
// before anything is downloaded, and the compose file is written before the env files. A failure
// in the env part therefore leaves the new compose file in place.
StepResult setup_generate_config() {
  logger()->info("Setup: generating configuration files");
  // Done before the load below, so that `cfg` already carries a key made just now.
  auto made_key = config::ensure_stored_daemon_api_key();
  if (!made_key) return std::unexpected(user_message(made_key.error()));
  if (*made_key) logger()->info("Setup: generated a daemon API key");
  auto loaded = config::load_config();
  if (!loaded) return std::unexpected(user_message(loaded.error()));
  config::ZentrixConfig cfg = std::move(*loaded);

  // The file is written as root: where it goes is checked again now, since a folder on
  // the way may have become a link since the path was saved.
  if (auto problem = config::setting_problem("docker_compose_path", cfg.docker_compose_path)) {
    return std::unexpected(fmt::format("Refusing to write the compose file: docker_compose_path {}", *problem));
  }
  // Written relative to the folder opened now, never through a link found on the way later.
  const fs::path compose_path = ct::compose_file_path(cfg);
  auto folder = os::OpenFolder::open_trusted(compose_path.parent_path(), true);
  if (!folder) {
    return std::unexpected(fmt::format("Cannot create directory {}: {}", compose_path.parent_path().string(),
                                       folder.error().message));
  }

  // Only the modules are needed when fragments are used; the remaining fields are filled in the
  // inline branch.
  BlockContext ctx;
  ctx.modules = module_flags(cfg);
  bool mysql_on_host = false;
  // Stays false when the probe has no row named "MySQL", and the inline text then adds its own
  // database service.
  for (const auto& row : infra::probe_prerequisites()) {
    if (row.name == "MySQL") mysql_on_host = row.installed;
  }
  // Neither download is required: a failure is logged and the step goes on with what is on disk or
  // with the inline text.
  if (auto r = ct::download_compose_template(); !r) {
    logger()->warn("Setup: fragment download failed ({}); will try local fragments or inline fallback",
                   r.error().to_string());
  }
  std::vector<std::string> downloaded_env;
  if (auto r = ct::download_env_templates(); !r) {
    logger()->warn("Setup: env template download failed ({}); will rely on existing local env files",
                   r.error().to_string());
  } else {
    downloaded_env = std::move(r->files_downloaded);
  }
  const ct::TemplateVariables vars = step_variables(cfg);
  // Nothing is written while a value could still break a file out of its line.
  if (auto ok = ct::check_template_values(vars, cfg.daemon); !ok) return std::unexpected(user_message(ok.error()));

  std::string compose;
  if (auto assembled = ct::assemble_compose_file(ctx.modules)) {
    logger()->info("Setup: assembled docker-compose.yml from fragments");
    compose = ct::substitute_all_variables(*assembled, vars, config::daemon_in_use(cfg), ct::Target::Compose);
  } else {
    logger()->info("Setup: fragments not available, using inline template");
    ctx.database_host = mysql_on_host ? (cfg.mysql_host.empty() ? "127.0.0.1" : cfg.mysql_host) : "database";
    // The daemon that runs, with the key it accepts: a port or key saved since its start is
    // for its next one, which brings the file in line then.
    ctx.daemon = config::daemon_in_use(cfg);
    ctx.data_path = cfg.zelv_data_path.value_or("");
    // Backslashes become slashes before the check and the quoting, so both see the path as it will
    // be written.
    std::replace(ctx.data_path.begin(), ctx.data_path.end(), '\\', '/');
    // Asked for only here, so a registry that cannot be determined does not stop a run that uses
    // fragments.
    auto registry = updates::image_registry();
    if (!registry) return std::unexpected(user_message(registry.error()));
    ctx.registry = *registry;
    ctx.config = cfg;
    if (auto ok = check_inline_settings(ctx); !ok) return ok;
    compose = inline_compose_text(ctx, mysql_on_host);
  }

  // A file compose cannot read would stop every container at its next start.
  if (auto parses = ct::check_compose_text(compose); !parses) return std::unexpected(user_message(parses.error()));
  // Comes after the parse check, so a rejected text leaves the old file in place and makes no
  // needless copy.
  if (auto kept = keep_before_replacing(compose_path); !kept) return kept;
  // Readable by the owner only, since the text can hold the database password and the daemon's
  // key.
  if (auto w = folder->write_file(compose_path.filename().string(), compose, os::kOwnerOnly); !w) {
    return std::unexpected(fmt::format("Failed to write docker-compose.yml: {}", w.error().message));
  }
  logger()->info("Setup: wrote docker-compose.yml to {}", compose_path.string());

  auto env_dir = folder->folder("env", true);
  if (!env_dir) return std::unexpected(fmt::format("Failed to fill env files: {}", user_message(env_dir.error())));
  if (auto filled = fill_env_files(*env_dir, vars, downloaded_env); !filled) return filled;
  // Takes the final compose text, whichever way it was made, so the entries match the file just
  // written.
  return create_listed_env_files(*env_dir, compose);
}

}  // namespace zentrix::commands
