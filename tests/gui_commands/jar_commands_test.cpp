// The JAR, release and self-update commands that need no running service, through the
// real dispatcher against the cloud fake: manifests, staged builds, holders, pulls,
// update checks, released versions, the update history, the manager's own update, and
// the one lock per JAR service that GUI, daemon and command line share.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/daemon_handoff.h"
#include "config/store.h"
#include "os/file.h"
#include "os/paths.h"
#include "support/child_process.h"
#include "support/debian_package.h"
#include "support/program_run.h"
#include "updates/jar_lock.h"
#include "updates/self_update.h"
#include "updates/update_history.h"
#include "gui_commands/jar_fixture.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::by_name;
using test::command_answer;
using test::error_of;
using test::kPacs;
using test::kReleaseBucket;

// The names stand in the exact order and with the separators of the refusal text, since
// unknown_service pastes this list into an answer that is compared whole. A service added or moved
// in the program has to be changed here too, or the tests for unknown names fail.
constexpr std::string_view kModules =
    "zelv-pelvan, zelv-orv, zelv-pacs, zelv-auth, zelv-tarvik, zelv-jomble, zelv-comm, zelv-realtime, zelv-bridge, "
    "zelv-vendral, zelv-counter, zelv-integration";

// Gives the complete answer, prefix and quoting included by way of error_of, so that tests can
// compare with EXPECT_EQ. The refused name comes back as it was sent: "ZELV-PACS" is quoted in
// capitals, not folded to the valid name.
std::string unknown_service(std::string_view name) {
  return error_of(fmt::format("Validation failed: Unknown service: '{}'. Valid services: {}", name, kModules));
}


using JarCommands = test::JarCloud;

TEST_F(JarCommands, ManifestStagedBuildAndDiscard) {
  // Never pulled: the empty view, and no file made for it.
  auto view = ordered_json::parse(command_answer("get_jar_manifest", by_name(kPacs)).substr(3));
  // The substr(3) above cuts off the "ok " in front of the JSON. Had the command answered with an
  // error, the rest would not parse and the exception would fail the test there.
  EXPECT_EQ(view["service"], "zelv-pacs");
  EXPECT_TRUE(view["active"].is_null() && view["pending"].is_null());
  EXPECT_EQ(view["history"], ordered_json::array());
  EXPECT_FALSE(view["updated_at"].get<std::string>().empty());
  EXPECT_FALSE(fs::exists(services::jar_manifest_path(jars(), kPacs)));
  EXPECT_EQ(command_answer("get_jar_manifest", "{}"),
            test::invalid_args_answer("serviceName", "get_jar_manifest", "missing field `serviceName`"));

  // A manifest that is not JSON reads as the empty one.
  test::write_text(services::jar_manifest_path(jars(), kPacs), "{ not json");
  view = ordered_json::parse(command_answer("get_jar_manifest", by_name(kPacs)).substr(3));
  EXPECT_TRUE(view["active"].is_null());

  // Names that are no native service name no file: refused, and no staged build.
  for (const std::string bad : {"../x", "ZELV-PACS", "zelv-pacs/../../etc"}) {
    // The three names fail in different ways: one climbs out of the folder, one differs in case
    // alone, and one begins with a valid name, which a prefix comparison would let through. These
    // commands name the bad service in an error; get_staged_update below treats the same names as
    // having no build.
    for (const char* command : {"get_jar_manifest", "discard_service_update", "list_locking_processes"}) {
      EXPECT_EQ(command_answer(command, by_name(bad)), unknown_service(bad)) << command;
    }
    EXPECT_EQ(command_answer("get_staged_update", by_name(bad)), "ok null");
  }

  // This one manifest object is built up through the rest of the test: first an active build
  // alone, then a pending one beside it, and the same two again for the broken configuration.
  auto m = services::JarManifest::empty(std::string(kPacs));
  m.active = test::jar_entry("zelv-pacs_a.jar", "aaaaaaa");
  ASSERT_TRUE(services::save_jar_manifest(jars(), m));
  // The text of the file is kept, not the parsed manifest, so that a rewrite with the same builds
  // but, say, another updated_at would show up as well.
  const std::string before = test::read_text(services::jar_manifest_path(jars(), kPacs));
  EXPECT_EQ(command_answer("get_staged_update", by_name(kPacs)), "ok null");
  EXPECT_EQ(command_answer("discard_service_update", by_name(kPacs)), "ok null");
  EXPECT_EQ(test::read_text(services::jar_manifest_path(jars(), kPacs)), before) << "nothing pending: no write";

  // A staged build leaves three traces: the pending entry in the manifest, the JAR, and the
  // .meta.json beside it. The test lays down the three so that the discard can be checked against
  // what is left of them.
  m.pending = test::jar_entry("zelv-pacs_p.jar", "ppppppp");
  ASSERT_TRUE(services::save_jar_manifest(jars(), m));
  test::write_text(jars() / "zelv-pacs_p.jar", "staged");
  test::write_text(jars() / "zelv-pacs_p.jar.meta.json", "{}");
  // The answer is compared as text, so the order of the keys counts; ordered_json keeps them as
  // written here, where plain json would sort them. The time and the 0.5 MB are not passed above:
  // they come from jar_entry.
  EXPECT_EQ(command_answer("get_staged_update", by_name(kPacs)),
            "ok " + (ordered_json{{"service", "zelv-pacs"}, {"short_sha", "ppppppp"}, {"built_at", "2026-01-01T00:00:00Z"},
                                  {"size_mb", 0.5}, {"staged_path", (jars() / "zelv-pacs_p.jar").string()}})
                        .dump());
  // The staged JAR deleted by hand: the discard still clears the rest.
  fs::remove(jars() / "zelv-pacs_p.jar");
  EXPECT_EQ(command_answer("discard_service_update", by_name(kPacs)), "ok null");
  EXPECT_FALSE(fs::exists(jars() / "zelv-pacs_p.jar.meta.json"));
  EXPECT_FALSE(manifest().pending);
  // Discarding clears the pending slot alone. The active entry has to survive it, because it names
  // the JAR the service runs from.
  EXPECT_EQ(manifest().active->file, "zelv-pacs_a.jar");
  EXPECT_EQ(command_answer("get_staged_update", by_name(kPacs)), "ok null");

  // A configuration that does not parse: no staged build rather than an error.
  m.pending = test::jar_entry("zelv-pacs_p.jar", "ppppppp");
  // The pending build is saved again before the configuration is broken. Otherwise the "ok null"
  // below would prove nothing, as the discard had already emptied the slot.
  ASSERT_TRUE(services::save_jar_manifest(jars(), m));
  // The unclosed bracket makes the configuration unreadable for the rest of this test, so this
  // step comes last. The two commands part ways on it: get_staged_update answers null, while
  // get_jar_manifest passes the load error on.
  test::write_text(config::config_path(), "deployment_mode = [");
  EXPECT_EQ(command_answer("get_staged_update", by_name(kPacs)), "ok null");
  EXPECT_TRUE(command_answer("get_jar_manifest", by_name(kPacs)).starts_with("error \"")) << "the load's display text";
}

// Builds up the conditions for a listed holder one by one: an active entry, then its file, then a
// process with the file open, then a second process. The empty answers along the way thus have
// different causes, and the last step shows that the list can be filled at all.
TEST_F(JarCommands, HoldersOfTheActiveJarAndTheDeploymentMode) {
  EXPECT_EQ(command_answer("get_deployment_mode"), "ok \"Docker\"");
  set_mode(config::DeploymentMode::Native);
  EXPECT_EQ(command_answer("get_deployment_mode"), "ok \"Native\"");

  EXPECT_EQ(command_answer("list_locking_processes", by_name(kPacs)), "ok []") << "no active JAR";
  auto m = services::JarManifest::empty(std::string(kPacs));
  m.active = test::jar_entry("zelv-pacs_a.jar", "aaaaaaa");
  ASSERT_TRUE(services::save_jar_manifest(jars(), m));
  EXPECT_EQ(command_answer("list_locking_processes", by_name(kPacs)), "ok []") << "no file on disk";
  test::write_text(jars() / "zelv-pacs_a.jar", "jar");
  // This process alone holds it: not listed.
  const int own = ::open((jars() / "zelv-pacs_a.jar").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  EXPECT_EQ(command_answer("list_locking_processes", by_name(kPacs)), "ok []");
  {
    // The path is handed over as the argument after the script, which sh sees as $0, so no
    // character in it needs quoting inside the script. Because of exec, sleep takes the place of
    // the shell and keeps its pid: holder.pid() is the process that has the JAR as standard input,
    // and its name is "sleep".
    test::RunningProcess holder("/bin/sh", {"-c", "exec sleep 60 < \"$0\"", (jars() / "zelv-pacs_a.jar").string()});
    ASSERT_GT(holder.pid(), 0) << holder.error();
    std::string answer;
    // The child needs a moment to start and open the file, so the command is repeated until it
    // lists something. The last answer is kept for the exact comparison below.
    ASSERT_TRUE(test::wait_until([&] {
      answer = command_answer("list_locking_processes", by_name(kPacs));
      return answer != "ok []";
    }));
    // The test's own descriptor is still open here, so one row, not two, shows that the calling
    // process is left out while another holder of the same file is reported.
    EXPECT_EQ(answer, "ok " + ordered_json::array({{{"pid", holder.pid()}, {"name", "sleep"}}}).dump());
  }
  ::close(own);
}

TEST_F(JarCommands, PullsAndUpdateChecks) {
  // A module name in capitals: refused before any configuration or request.
  cloud_->clear_requests();
  EXPECT_EQ(command_answer("pull_single_jar", by_name("ZELV-PACS")), unknown_service("ZELV-PACS"));
  EXPECT_TRUE(cloud_->requests().empty());
  EXPECT_EQ(command_answer("pull_jars", R"({"services":[]})"), R"(ok {"results":[],"total_size_mb":0.0})");

  // The size is chosen for the total checked further down: 300000 / 1048576 is about 0.286 MB,
  // just above the bound of 0.28.
  publish_pacs(std::string(300000, 'j'));
  auto pulled = ordered_json::parse(command_answer("pull_single_jar", by_name(kPacs)).substr(3));
  EXPECT_EQ(pulled["success"], true);
  EXPECT_EQ(pulled["short_sha"], "n3w0001");
  EXPECT_EQ(pulled["message"], "zelv-pacs build n3w0001 downloaded");
  const std::string file = fs::path(pulled["local_path"].get<std::string>()).filename().string();
  EXPECT_TRUE(file.starts_with("zelv-pacs_")) << file;
  // The pull chooses the file name, so the test takes it from local_path. The manifest must name
  // the same file, or a later apply would look for a JAR that is not there.
  EXPECT_EQ(manifest().pending->file, file);

  // Bytes that are not the build: refused before they are staged.
  const std::string staged_manifest = test::read_text(services::jar_manifest_path(jars(), kPacs));
  // The fake answers with status 200 and a wrong body, so nothing about the transfer looks amiss
  // and the digest alone can tell. The fault is cleared before the next pull, which needs the real
  // bytes.
  cloud_->inject(test::CloudFault{"GET", "zelv-pacs.jar?alt=media", 200, "not the build", {}, -1});
  const auto tampered = command_answer("pull_single_jar", by_name(kPacs));
  EXPECT_TRUE(tampered.starts_with("error \"Validation failed: sha256 mismatch for zelv-pacs.jar")) << tampered;
  // The build staged by the first pull is still pending, and a rejected download must not disturb
  // it.
  EXPECT_EQ(test::read_text(services::jar_manifest_path(jars(), kPacs)), staged_manifest);
  cloud_->clear_faults();

  // A failure is a row of its own.
  const auto rows = ordered_json::parse(command_answer("pull_jars", R"({"services":["bogus","zelv-pacs"]})").substr(3));
  // The rows follow the order of the request, the unknown name first. Its failure neither fails
  // the command nor keeps the service after it from being pulled.
  ASSERT_EQ(rows["results"].size(), 2u);
  EXPECT_EQ(rows["results"][0]["success"], false);
  EXPECT_EQ(rows["results"][1]["success"], true);
  EXPECT_GT(rows["total_size_mb"].get<double>(), 0.28);

  // Checks: the active build is compared, and nothing is active yet.
  EXPECT_EQ(command_answer("check_service_update", by_name(kPacs)),
            "ok " + (ordered_json{{"service", "zelv-pacs"}, {"current_sha", ""}, {"latest_sha", "n3w0001"},
                                  {"latest_built_at", "2026-06-01T00:00:00Z"}, {"update_available", true}, {"error", nullptr}})
                        .dump());
  // The two checks treat an unknown name differently: the one for a single service answers with an
  // error, the one for a list leaves the row out and still answers ok.
  EXPECT_EQ(command_answer("check_service_update", by_name("bogus")), error_of("Could not check for updates for 'bogus'."));
  EXPECT_EQ(command_answer("check_jar_updates", R"({"services":["bogus"]})"), "ok []");

  // Without credentials both fail before any request.
  test::change_config([](config::ZentrixConfig& c) { c.gcs_credentials_path.reset(); });
  // Cleared after the credentials are gone and before both checks, so the empty list at the end
  // speaks for the two of them.
  cloud_->clear_requests();
  const std::string no_credentials =
      error_of("Failed to connect to GCS: No GCS credentials configured. Set credentials in Settings.");
  // Even an empty list of services gets the error, which shows that the credentials are looked at
  // before the list is.
  EXPECT_EQ(command_answer("check_jar_updates", R"({"services":[]})"), no_credentials);
  EXPECT_EQ(command_answer("check_service_update", by_name(kPacs)), no_credentials);
  EXPECT_TRUE(cloud_->requests().empty());
}

// Fixture for tests that need released versions in the bucket. It uploads a version list with
// digests that match the JAR and keeps that list, so a test can compare an answer with exactly
// what was published.
class ReleaseCommands : public test::JarCloud {
 protected:
  // services/zelv-pacs/latest.json listing 1.2.0 (this JAR, of `bytes`) and 1.1.0.
  void publish_versions(const std::string& bytes) {
    // The digest is taken from the same bytes that are uploaded below, by way of a temporary file
    // because the function reads from a path. A test that wants a mismatch therefore has to change
    // the download, not the list.
    const auto sha = releases::file_sha256_hex(write_temp(bytes)).value();
    auto version = [&](const std::string& v) {
      return ordered_json{{"version", v},         {"release_date", "2026-05-01"}, {"jar", "zelv-pacs-" + v + ".jar"},
                          {"sha256", sha},        {"size_mb", 2.5},               {"docker_tag", v},
                          {"min_java", "25"},     {"changelog", "Fixes"}};
    };
    // Both versions are listed, but the JAR of 1.2.0 alone is uploaded. The inner braces around
    // the two versions become a JSON array, since objects are not the key and value pairs that
    // would make an object of them.
    versions_ = {{"service", "zelv-pacs"}, {"latest_version", "1.2.0"}, {"versions", {version("1.2.0"), version("1.1.0")}}};
    cloud_->put_object(kReleaseBucket, "services/zelv-pacs/latest.json", versions_.dump());
    cloud_->put_object(kReleaseBucket, "services/zelv-pacs/zelv-pacs-1.2.0.jar", bytes);
  }
  // The arguments go through dump(), so versions with a backslash or a zero byte arrive as proper
  // JSON escapes and reach the command's own check instead of failing as malformed input.
  std::string download(std::string_view version) {
    return command_answer("download_service_jar", ordered_json{{"serviceName", kPacs}, {"version", version}}.dump());
  }
  // What publish_versions uploaded last; empty until it is called.
  ordered_json versions_;
};

TEST_F(ReleaseCommands, ServiceVersionsAndOneVersionsJar) {
  // 2621440 bytes are 2.5 * 1048576, which agrees with the size_mb of 2.5 in the published list
  // and in the expected answer.
  const std::string bytes(2621440, 'v');
  publish_versions(bytes);
  EXPECT_EQ(command_answer("list_service_versions", by_name(kPacs)), "ok " + versions_.dump());
  // Each module service is asked for by its own object; the two bundles are refused.
  for (const auto& name : {"zelv-pelvan", "zelv-orv", "zelv-auth", "zelv-tarvik", "zelv-jomble", "zelv-comm",
                           "zelv-realtime", "zelv-bridge", "zelv-vendral", "zelv-counter", "zelv-integration"}) {
    // Emptied for each name, so that the count of one below belongs to this service alone. None of
    // these objects was published, which is why the expected answer is the one for a missing file.
    cloud_->clear_requests();
    const auto answer = command_answer("list_service_versions", by_name(name));
    EXPECT_TRUE(answer.starts_with(fmt::format("error \"The file 'services/{}/latest.json' is not in cloud storage", name)))
        << name << answer;
    // The slashes of the object name are percent-encoded in the request, hence %2F here and plain
    // slashes in the error text.
    EXPECT_EQ(cloud_->requests_to(fmt::format("services%2F{}%2Flatest.json", name)).size(), 1u) << name;
  }
  cloud_->clear_requests();
  for (const std::string name : {"zelv-ostrel", "brindle", "ZELV-PACS"}) {
    EXPECT_EQ(command_answer("list_service_versions", by_name(name)), unknown_service(name));
    EXPECT_EQ(command_answer("download_service_jar", ordered_json{{"serviceName", name}, {"version", "1.2.0"}}.dump()),
              unknown_service(name));
  }
  EXPECT_TRUE(cloud_->requests().empty());

  const fs::path target = config::base_dir() / "downloads/zelv-pacs/zelv-pacs-1.2.0.jar";
  const std::string expected = "ok " + ordered_json{{"success", true}, {"file_path", target.string()}, {"size_mb", 2.5}}.dump();
  EXPECT_EQ(download("1.2.0"), expected);
  EXPECT_EQ(test::read_text(target), bytes);
  EXPECT_EQ(download("1.2.0"), expected) << "a second download replaces the first";
  EXPECT_EQ(fs::directory_iterator(target.parent_path())->path(), target) << "no work files left";

  // The version is missing from the published list, so the refusal comes from the list and not
  // from a failed download, and no file may appear under the name it would have had.
  EXPECT_EQ(download("1.3.0"), error_of("Version '1.3.0' not found for service 'zelv-pacs'"));
  EXPECT_FALSE(fs::exists(target.parent_path() / "zelv-pacs-1.3.0.jar"));
  // A version that is no plain name never becomes part of a path.
  cloud_->clear_requests();
  // The length of 2 keeps the zero byte in the last string; built from the literal alone it would
  // end at "1" and be a plain name. "1.2.0/.." begins with a published version, so a check of the
  // beginning would not be enough. No request may go out, so the name is refused before the
  // version list is fetched.
  for (const std::string& bad : std::vector<std::string>{"../../../etc/x", "1.2.0/..", "a\\b", std::string("1\0", 2)}) {
    EXPECT_EQ(download(bad), error_of(fmt::format("Validation failed: Invalid version '{}': a version is a plain name", bad)));
  }
  EXPECT_TRUE(cloud_->requests().empty());

  // Tampered bytes: refused and deleted; the earlier, checked file stays.
  cloud_->inject(test::CloudFault{"GET", "zelv-pacs-1.2.0.jar?alt=media", 200, "not the release", {}, -1});
  const auto tampered = download("1.2.0");
  EXPECT_TRUE(tampered.starts_with("error \"Validation failed: sha256 mismatch for zelv-pacs-1.2.0.jar")) << tampered;
  EXPECT_EQ(test::read_text(target), bytes);
  // Counts the entries of the folder: one, the JAR from the earlier download. The rejected bytes
  // were written under no name that remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  test::change_config([](config::ZentrixConfig& c) { c.gcs_credentials_path.reset(); });
  cloud_->clear_requests();
  EXPECT_EQ(command_answer("list_service_versions", by_name(kPacs)),
            error_of("Failed to connect to GCS: No GCS credentials configured. Set credentials in Settings."));
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(ReleaseCommands, ManagerReleaseAndUpdateHistory) {
  const auto publish = [&](const std::string& version) {
    // The release sits three levels down, under system, architecture and package kind. The named
    // z.deb is not uploaded, as the check needs no more than this description.
    cloud_->put_object(kReleaseBucket, "zentrix/stable/latest.json",
                       ordered_json{{"version", version}, {"release_date", "2026-12-01"}, {"release_notes", "Fixes"},
                                    {"min_supported_version", "0.1.0"},
                                    {"platforms", {{"linux", {{"x64", {{"deb", {{"file", "z.deb"}, {"sha256", "ab"}, {"size_mb", 3.5}}}}}}}}}}
                           .dump());
  };
  // Numbers, not texts: 0.12.2 is older than the running 0.12.11; a tie is no update.
  for (const std::string& version : std::vector<std::string>{"0.12.2", std::string(updates::kOwnVersion)}) {
    // Compared as text, "0.12.2" would come after "0.12.11", because '2' is greater than '1' at
    // the first difference; as numbers the last part is 2 against 11. The download size is null in
    // both rounds although 3.5 is published: it is given when there is an update, as 0.13.0 shows
    // below.
    publish(version);
    EXPECT_EQ(command_answer("check_zentrix_update"),
              "ok " + (ordered_json{{"update_available", false}, {"current_version", updates::kOwnVersion},
                                    {"latest_version", version}, {"release_date", "2026-12-01"},
                                    {"release_notes", "Fixes"}, {"download_size_mb", nullptr}})
                          .dump());
  }
  publish("0.13.0");
  EXPECT_EQ(ordered_json::parse(command_answer("check_zentrix_update").substr(3))["download_size_mb"], 3.5);

  EXPECT_EQ(command_answer("get_update_history"), "ok []");
  // Only the distance between the times matters to the test, so a record is described by a few
  // seconds on top of a fixed base.
  const auto record = [](std::string service, int seconds) {
    updates::UpdateRecord r;
    r.service = std::move(service);
    r.success = true;
    r.timestamp = base::SysTime{} + std::chrono::seconds(1'780'000'000 + seconds);
    return r;
  };
  // Appended out of order on purpose. Newest first gives 30, 30, 20, 10, and the two records of
  // second 30 keep the order they were appended in: c, tie, b, a. Simply reversing the file would
  // give tie, c, a, b.
  for (const auto& r : {record("b", 20), record("a", 10), record("c", 30), record("tie", 30)}) {
    ASSERT_TRUE(updates::append_update_record(r));
  }
  std::vector<std::string> order;
  for (const auto& row : ordered_json::parse(command_answer("get_update_history").substr(3))) order.push_back(row["service"]);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "tie", "b", "a"}));
}

// Fixture that publishes a real Debian package as the manager's next release, with a digest that
// is right unless the test passes another.
class SelfUpdateCommands : public test::JarCloud {
 protected:
  // A sha256 passed in replaces the real digest in latest.json while the package itself stays
  // intact, which is how the mismatch is produced. A second call overwrites both objects.
  void publish_deb(const fs::path& deb, std::optional<std::string> sha256 = std::nullopt) {
    cloud_->put_object(kReleaseBucket, "zentrix/stable/zelv-zentrix_0.13.0_amd64.deb", test::read_text(deb));
    const auto digest = releases::file_sha256_hex(deb).value();
    cloud_->put_object(kReleaseBucket, "zentrix/stable/latest.json",
                       ordered_json{{"version", "0.13.0"}, {"release_date", "2026-12-01"}, {"release_notes", ""},
                                    {"min_supported_version", "0.1.0"},
                                    {"platforms", {{"linux", {{"x64", {{"deb", {{"file", "zelv-zentrix_0.13.0_amd64.deb"},
                                                                                {"sha256", sha256.value_or(digest)},
                                                                                {"size_mb", 0.1}}}}}}}}}}
                           .dump());
  }
};

TEST_F(SelfUpdateCommands, DownloadOnlyAndOneAtATime) {
  const fs::path deb = test::build_test_deb(work_.path(), "0.13.0");
  publish_deb(deb);
  const auto got = ordered_json::parse(command_answer("download_zentrix_update").substr(3));
  EXPECT_EQ(got["success"], true);
  EXPECT_EQ(got["file_path"], (config::base_dir() / "downloads/zelv-zentrix_0.13.0_amd64.deb").string());
  EXPECT_EQ(test::read_text(got["file_path"].get<std::string>()), test::read_text(deb));

  // Another download or installation holds the lock: refused at once, nothing fetched.
  auto held = updates::lock_self_update();
  // Getting the lock here also shows that the finished download gave it back. The variable keeps
  // it until the test ends, so both commands below run into it.
  ASSERT_TRUE(held);
  cloud_->clear_requests();
  const std::string busy = error_of(
      "Validation failed: Another download or installation of a Zentrix update is in progress; try again when it has "
      "finished.");
  EXPECT_EQ(command_answer("download_zentrix_update"), busy);
  EXPECT_EQ(command_answer("download_and_install_zentrix_update"), busy);
  EXPECT_TRUE(cloud_->requests().empty());
}

// The real dpkg aimed at a root of the test's own; the window's exit is asked only after
// the package is in, two seconds after the answer.
TEST_F(SelfUpdateCommands, InstallThenTheExitIsAsked) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root (dpkg -i)");
  const fs::path root = work_ / "root";
  test::make_dpkg_root(root);
  // dpkg reads .dpkg.cfg from the home folder, and the environment below points HOME at this one.
  // Together with DPKG_ROOT it keeps the log as well as the installed files within the test's own
  // folder.
  test::write_text(work_ / "home" / ".dpkg.cfg", "log " + (work_ / "dpkg.log").string() + "\n");
  const test::EnvList env = {{"DPKG_ROOT", root.string()}, {"HOME", (work_ / "home").string()}};
  const fs::path deb = test::build_test_deb(work_.path(), "0.13.0");

  // 64 characters are the right length for a SHA-256 in hex, so the value passes as a digest and
  // fails on comparison with the downloaded bytes.
  publish_deb(deb, std::string(64, 'a'));
  // Runs in a process of its own, because the command needs this environment and its request to
  // exit has to be seen from outside.
  auto mismatch = test::run_command_driver({"download_and_install_zentrix_update"}, env);
  EXPECT_EQ(mismatch.exit_code, 1);
  // A download that does not check out is refused like every other: no internal error.
  EXPECT_TRUE(mismatch.out.starts_with("error \"Validation failed: Downloaded zelv-zentrix_0.13.0_amd64.deb does not match "
                                       "its SHA-256 (expected " + std::string(64, 'a') + ", got "))
      << mismatch.out;
  EXPECT_EQ(mismatch.out.find("exit requested"), std::string::npos) << "the window stays open";
  EXPECT_FALSE(fs::exists(root / "opt/zx-selftest/version"));

  publish_deb(deb);
  const auto started = std::chrono::steady_clock::now();
  auto run = test::run_command_driver({"download_and_install_zentrix_update"}, env);
  // A lower bound alone, since the time for download and dpkg comes on top. The steady clock is
  // used so that a change of the system time cannot upset it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // No boot task in the test's base folder: nothing restarted the daemon, and the answer says so.
  EXPECT_EQ(run.out, "ok \"No boot task of the daemon is installed, so nothing restarted it: install it on the new "
                     "version with `sudo zelv-zentrix service install`. Update installed. Application will close — "
                     "please reopen.\"\nexit requested 0\n");
  // The file comes out of the package, so its content proves that dpkg unpacked this version into
  // the test's root.
  EXPECT_EQ(test::read_text(root / "opt/zx-selftest/version"), "0.13.0\n");
}

using JarLockCommands = test::JarCloud;

// A pull of zelv-pacs whose JAR download the fake holds: every other operation on the
// service is refused at once from the window (the command line: below), and
// reads, stops and writes nothing.
TEST_F(JarLockCommands, AHeldDownloadRefusesEveryOtherOperationAtOnce) {
  set_mode(config::DeploymentMode::Native);
  auto m = services::JarManifest::empty(std::string(kPacs));
  // Active, history and pending are all filled, with their files on disk, so that rollback, apply
  // and discard have something to work on. A refusal below then cannot come from there being
  // nothing to do.
  m.active = test::jar_entry("zelv-pacs_a.jar", "aaaaaaa");
  m.history = {test::jar_entry("zelv-pacs_b.jar", "bbbbbbb")};
  m.pending = test::jar_entry("zelv-pacs_p.jar", "ppppppp");
  for (const char* file : {"zelv-pacs_a.jar", "zelv-pacs_b.jar", "zelv-pacs_p.jar"}) test::write_text(jars() / file, "jar");
  ASSERT_TRUE(services::save_jar_manifest(jars(), m));
  publish_pacs(std::string(100000, 'j'));
  // Set before the pull starts, or the download could slip through and the lock would be free
  // again.
  cloud_->inject(test::CloudFault::held("GET", "zelv-pacs.jar?alt=media"));

  // The call does not return until the fake lets the download go, so it needs its own thread.
  // Without std::launch::async the library could put it off until get(), and the wait below would
  // see no request.
  auto first = std::async(std::launch::async, [] { return command_answer("pull_single_jar", by_name(kPacs)); });
  // Once the fake holds the request, the pull is in the middle of its download and has the
  // service's lock. The commands below would otherwise race with its start.
  ASSERT_TRUE(test::wait_until([&] { return cloud_->held_requests() == 1; }));
  const std::string before = test::read_text(services::jar_manifest_path(jars(), kPacs));

  const std::string text = updates::jar_service_busy_text(kPacs);
  const std::string busy = error_of("Validation failed: " + text);
  EXPECT_EQ(text,
            "zelv-pacs: another pull, update or rollback of this service is in progress; try again when it has finished.");
  // The apply and the forced restart would start the service: without a daemon they are
  // refused for that before they come to the lock.
  const std::string no_daemon = commands::daemon_needed_text(kPacs);
  // The refusal is the bare text, without prefix or quoting: error_of wraps it for the answer,
  // while progress events carry it as it is.
  struct Case {
    const char* command;
    std::string refusal;
  };
  for (const auto& [command, refusal] : std::initializer_list<Case>{{"pull_single_jar", "Validation failed: " + text},
                                                                    {"update_native_service", "Validation failed: " + text},
                                                                    {"download_service_update", "Validation failed: " + text},
                                                                    {"apply_service_update", no_daemon},
                                                                    {"rollback_native_service", "Validation failed: " + text},
                                                                    {"discard_service_update", "Validation failed: " + text},
                                                                    {"force_free_and_restart", no_daemon}}) {
    // The held download does not end by itself during the loop, so a command that waited for the
    // lock would overrun the five seconds.
    const auto started = std::chrono::steady_clock::now();
    const auto run = test::run_command(command, by_name(kPacs));
    EXPECT_EQ((run.answer.ok ? "ok " : "error ") + run.answer.json, error_of(refusal)) << command;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << command << " waited";
    // A command with progress sends its one "error" event.
    for (const auto& e : test::progress_events(run)) {
      if (e["phase"] == "error") EXPECT_EQ(e["message"], refusal) << command;
    }
  }
  EXPECT_EQ(command_answer("rollback_native_service_to", R"({"serviceName":"zelv-pacs","file":"zelv-pacs_b.jar"})"), busy);
  // For a list, the busy service becomes a failed row and the command itself still answers ok.
  const auto rows = ordered_json::parse(command_answer("pull_jars", R"({"services":["zelv-pacs"]})").substr(3));
  EXPECT_EQ(rows["results"][0]["success"], false);
  EXPECT_NE(rows["results"][0]["message"].get<std::string>().find("another pull"), std::string::npos) << rows;
  // The one download is the held pull's own: none of the refused commands got as far as asking for
  // the JAR.
  EXPECT_EQ(jar_downloads(), 1u);
  EXPECT_EQ(test::read_text(services::jar_manifest_path(jars(), kPacs)), before);
  for (const char* file : {"zelv-pacs_a.jar", "zelv-pacs_b.jar", "zelv-pacs_p.jar"}) EXPECT_TRUE(fs::exists(jars() / file));

  // Released after the checks above, as the pull goes on to change the manifest that they compare.
  // get() then waits for it to finish.
  cloud_->release();
  const auto pulled = first.get();
  EXPECT_TRUE(pulled.starts_with("ok ")) << pulled;
  EXPECT_TRUE(manifest().pending->file.starts_with("zelv-pacs_2")) << "the held pull staged its build";
}

// The lock is an flock, whoever holds it: a holder that died has released it.
TEST_F(JarLockCommands, ADeadHolderFreesTheService) {
  set_mode(config::DeploymentMode::Native);
  const std::string lock_file = (jars() / "zelv-pacs.lock").string();
  // No pull has run in this test, so the folder may not exist yet, and flock creates the lock file
  // but not the folder around it.
  fs::create_directories(jars());
  const std::string nothing_to_discard = "ok null";
  {
    test::RunningProcess holder("/usr/bin/flock", {lock_file, "sleep", "60"});
    ASSERT_GT(holder.pid(), 0) << holder.error();
    // The discard serves as a probe: with nothing pending it changes nothing and answers "ok null"
    // while the lock is free. It is repeated until the other process has taken the lock.
    ASSERT_TRUE(test::wait_until([&] { return command_answer("discard_service_update", by_name(kPacs)) != nothing_to_discard; }));
    EXPECT_EQ(command_answer("discard_service_update", by_name(kPacs)),
              error_of("Validation failed: " + updates::jar_service_busy_text(kPacs)));
    // The command line's update and clean-up meet the same lock. (Not under the held
    // download: the client gives up on a download that stalls for 30 seconds.)
    const std::string text = updates::jar_service_busy_text(kPacs);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "zelv-pacs"},
                                                 std::vector<std::string>{"jars", "gc", "zelv-pacs"}}) {
      const auto cli = test::run_zentrix(args);
      EXPECT_NE(cli.exit_code, 0) << args[0];
      // The two streams are joined, so the test asks that the user is told why, not on which
      // stream.
      EXPECT_NE((cli.out + cli.err).find(text), std::string::npos) << cli.out << cli.err;
    }
  }
  // The first try has to succeed, with no waiting. The lock file is still on disk, but its
  // presence does not count, just the lock held on it.
  EXPECT_EQ(command_answer("discard_service_update", by_name(kPacs)), nothing_to_discard);
}

}  // namespace
}  // namespace zentrix
