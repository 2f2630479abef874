// The compose text, the tag and registry rules and the update history, without Docker.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "support/test_env.h"
#include "updates/docker_update.h"
#include "updates/update_history.h"

namespace zentrix::updates {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Checks three groups of functions against text held in strings and files in temporary folders.
// The compose functions read an image line's tag, rewrite it and name the services it serves; the
// update and rollback calls are driven only as far as their refusals, so no container is touched.
// History tests append, replace and reload records in the file below the test's base folder, and
// the rollback tests read that same file to choose an earlier image. Cases that touch disk or
// environment create their temporary base folder first, because the configuration, the history
// path and the calls under test all resolve through it.
constexpr std::string_view kRegistry = "registry.test:5000/zelv";

// Each text goes through both the reader and the rewriter, so the two must agree on which lines
// belong to the service. A line that the rewriter cannot change also gives no tag, and the reader
// then answers "latest", just as it does for an image without a tag.
TEST(ComposeText, TagsAndRewrites) {
  struct Case {
    const char* what;
    std::string text;
    std::string old_tag;
    std::optional<std::string> rewritten;  // with tag 2.4; none: no line the update can rewrite
  };
  // The rewritten texts are compared whole, so indentation, quotes, comments, anchors and line
  // ends must survive and only the tag may differ. The later cases are valid or near-valid YAML
  // that is left alone on purpose. In double quotes, for instance, YAML reads \x33 as the
  // character 3, so that value means tag 2.3, yet the line counts as one that cannot be rewritten.
  // A "#" directly after 2.3 would make the tag "2.3#x", which is no tag.
  const Case cases[] = {
      {"indented, tagged",
       "services:\n  pacs:\n    image: registry.test:5000/zelv/zelv-pacs:2.3\n    container_name: pacs\n", "2.3",
       "services:\n  pacs:\n    image: registry.test:5000/zelv/zelv-pacs:2.4\n    container_name: pacs\n"},
      {"no tag", "  image: registry.test:5000/zelv/zelv-pacs\n", "latest",
       "  image: registry.test:5000/zelv/zelv-pacs:2.4\n"},
      {"CRLF, blanks after the value and the last line end kept",
       "a: 1\r\n\timage: registry.test:5000/zelv/zelv-pacs:2.3  \r\nb: 2\r\n", "2.3",
       "a: 1\r\n\timage: registry.test:5000/zelv/zelv-pacs:2.4  \r\nb: 2\r\n"},
      {"no line end after the last line", "x:\n  image: registry.test:5000/zelv/zelv-pacs:2.3", "2.3",
       "x:\n  image: registry.test:5000/zelv/zelv-pacs:2.4"},
      {"two matching lines: both rewritten, the first gives the tag",
       "x:\n  image: registry.test:5000/zelv/zelv-pacs:2.3\ny:\n  image: registry.test:5000/zelv/zelv-pacs:1.0\n", "2.3",
       "x:\n  image: registry.test:5000/zelv/zelv-pacs:2.4\ny:\n  image: registry.test:5000/zelv/zelv-pacs:2.4\n"},
      {"another image whose name starts the same is not the service's",
       "  image: registry.test:5000/zelv/zelv-pacs-x:9.9\n  image: registry.test:5000/zelv/zelv-pacs:2.3", "2.3",
       "  image: registry.test:5000/zelv/zelv-pacs-x:9.9\n  image: registry.test:5000/zelv/zelv-pacs:2.4"},
      {"an empty tag", "  image: registry.test:5000/zelv/zelv-pacs:\n", "latest",
       "  image: registry.test:5000/zelv/zelv-pacs:2.4\n"},
      {"double quotes kept", "    image: \"registry.test:5000/zelv/zelv-pacs:2.3\"\n", "2.3",
       "    image: \"registry.test:5000/zelv/zelv-pacs:2.4\"\n"},
      {"single quotes and a quoted key kept", "    \"image\" :  'registry.test:5000/zelv/zelv-pacs:2.3'\n", "2.3",
       "    \"image\" :  'registry.test:5000/zelv/zelv-pacs:2.4'\n"},
      {"a comment is no part of the tag", "    image: registry.test:5000/zelv/zelv-pacs:2.3   # pinned: ticket 4711\n",
       "2.3", "    image: registry.test:5000/zelv/zelv-pacs:2.4   # pinned: ticket 4711\n"},
      {"an anchor, quotes and a comment; the alias follows the anchor",
       "a:\n  image: &pacs \"registry.test:5000/zelv/zelv-pacs:2.3\" #c\nb:\n  image: *pacs\n", "2.3",
       "a:\n  image: &pacs \"registry.test:5000/zelv/zelv-pacs:2.4\" #c\nb:\n  image: *pacs\n"},
      {"a YAML tag before the value", "  image: !!str registry.test:5000/zelv/zelv-pacs:2.3\n", "2.3",
       "  image: !!str registry.test:5000/zelv/zelv-pacs:2.4\n"},
      {"another registry", "  image: other.test/zelv/zelv-pacs:2.3\n", "latest", std::nullopt},
      {"a commented-out line", "  # image: registry.test:5000/zelv/zelv-pacs:2.3\n", "latest", std::nullopt},
      {"the value on the next line", "  image:\n    registry.test:5000/zelv/zelv-pacs:2.3\n", "latest", std::nullopt},
      {"a digest", "  image: registry.test:5000/zelv/zelv-pacs:2.3@sha256:abcd\n", "latest", std::nullopt},
      {"a \"#\" without a blank before it is part of the value",
       "  image: registry.test:5000/zelv/zelv-pacs:2.3#x\n", "latest", std::nullopt},
      {"an unclosed quote", "  image: \"registry.test:5000/zelv/zelv-pacs:2.3\n", "latest", std::nullopt},
      {"an escape in double quotes", "  image: \"registry.test:5000/zelv/zelv-pacs:2.\\x33\"\n", "latest", std::nullopt},
      {"more after the quotes", "  image: \"registry.test:5000/zelv/zelv-pacs:2.3\" x\n", "latest", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For the two matching lines with 2.3 and 1.0 this gives 2.3, although the rewrite below
    // changes both of them.
    EXPECT_EQ(compose_image_tag(c.text, kRegistry, "zelv-pacs"), c.old_tag);
    // No value means that nothing was rewritten, which a caller can tell apart from a text that
    // comes back unchanged.
    EXPECT_EQ(rewrite_compose_image(c.text, kRegistry, "zelv-pacs", "2.4"), c.rewritten);
  }
  // The registry's port is never taken for a tag.
  EXPECT_EQ(compose_image_tag("image: registry.test:5000/zelv/zelv-pacs\n", "registry.test:5000/zelv", "zelv-pacs"),
            "latest");
}

// An update has to know which containers an image line affects, so each matching line must be
// traced to a service key. The answer is either the list of keys or an error for the first line
// that cannot be traced; a file without a matching line is no error and gives an empty list.
TEST(ComposeText, TheServicesTheImageLinesServe) {
  const std::string img = std::string(kRegistry) + "/zelv-pacs:2.3";
  struct Case {
    const char* what;
    std::string text;
    // Holds either the expected keys or the whole expected error text, so one table covers both
    // outcomes.
    std::expected<std::vector<std::string>, std::string> services;
  };
  using Keys = std::vector<std::string>;
  const Case cases[] = {
      {"one service", "services:\n  pacs:\n    image: " + img + "\n    container_name: pacs\n", Keys{"pacs"}},
      {"two services name the image, comments and blank lines between",
       "version: \"3\"\nservices:\n  pacs:\n    # the archive\n\n    image: " + img +
           "\n  other:\n    image: x/y:1\n  \"pacs_viewer\":   # viewer\n    environment:\n      A: b\n    image: " +
           img + "\n",
       Keys{"pacs", "pacs_viewer"}},
      {"an alias of the anchored line",
       "services:\n  pacs:\n    image: &img " + img + "\n  viewer:\n    image: *img   # same\n  other:\n    image: *nope\n",
       Keys{"pacs", "viewer"}},
      {"no line of the service", "services:\n  other:\n    image: x/y:1\n", Keys{}},
      {"a line in an extension block", "x-pacs: &x\n  image: " + img + "\nservices:\n  pacs:\n    <<: *x\n",
       std::unexpected("the image line 2 (image: " + img + ") does not stand directly in a service under \"services:\"")},
      {"a line deeper in a service",
       "services:\n  pacs:\n    build:\n      image: " + img + "\n",
       std::unexpected("the image line 4 (image: " + img + ") does not stand directly in a service under \"services:\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto services = compose_services_of_image(c.text, kRegistry, "zelv-pacs");
    // Success is asserted before the list is read, since dereferencing an expected that holds an
    // error is undefined behaviour.
    if (c.services) {
      ASSERT_TRUE(services) << services.error();
      EXPECT_EQ(*services, *c.services) << "in file order";
    } else {
      ASSERT_FALSE(services);
      EXPECT_EQ(services.error(), c.services.error());
    }
  }
}

// Both checks guard text that ends up inside a compose file, so they refuse anything that could
// end the value or start a new YAML line.
TEST(ComposeText, TagAndRegistryRules) {
  for (std::string_view good : {"2.4", "latest", "_x", "v1.2.3-rc_1", "A"}) EXPECT_TRUE(is_image_tag(good)) << good;
  // The second entry would add an image line of its own if it were pasted into the file. A slash
  // or a colon would shift the border between name and tag, a dot or dash may not come first, and
  // the last entry is a letter outside ASCII.
  for (std::string_view bad : {"", "2.4\nimage: evil", "a/b", ".x", "-x", "a b", "a:b", "ä"}) {
    EXPECT_FALSE(is_image_tag(bad)) << bad;
  }
  // The longest tag allowed has 128 characters; one more is refused.
  EXPECT_TRUE(is_image_tag(std::string(128, 'a')));
  EXPECT_FALSE(is_image_tag(std::string(129, 'a')));

  for (std::string_view good : {"registry.test/zelv", "127.0.0.1:5000/a/b", "reg-1.example/zelv_images"}) {
    EXPECT_TRUE(is_registry_path(good)) << good;
  }
  // A registry needs a host and at least one path part after it. Refused here are a missing or
  // empty part, capitals in the host, a port that is not a number or has six digits, a line break,
  // and a slash at the end.
  for (std::string_view bad : {"registry.test", "registry.test/", "/zelv", "Reg.test/zelv", "reg:port/zelv",
                               "reg.test/zelv\nx", "reg.test//zelv", "reg.test/zelv/", "reg.test:123456/z"}) {
    EXPECT_FALSE(is_registry_path(bad)) << bad;
  }
  // The variable goes through the same rule as above, and a bad value is reported as an error
  // instead of being replaced by a default.
  test::ScopedEnv bad("ZENTRIX_IMAGE_REGISTRY", "reg.test/zelv image: x");
  EXPECT_EQ(image_registry().error().kind, ErrorKind::InvalidConfig);
  // Declared after the bad value, so this one is in force for the check below and is undone first
  // when the test ends.
  test::ScopedEnv good("ZENTRIX_IMAGE_REGISTRY", "127.0.0.1:5000/zelv");
  EXPECT_EQ(image_registry().value(), "127.0.0.1:5000/zelv");
}

// Every refusal must come before the first side effect. The test proves it by comparing the
// compose file's text afterwards, by looking for a backup, and by matching error kinds and
// messages that a failed docker call would not give.
TEST(DockerUpdate, RefusedNamesAndTagsCallNoDocker) {
  test::TempBaseDir base;
  test::TempDir empty_path;
  test::ScopedEnv no_docker("PATH", empty_path.path().string());  // a docker call would fail differently
  const fs::path compose = base.path() / "deploy" / "docker-compose.yml";
  const std::string text = "services:\n  pacs:\n    image: registry.zelv.health/zelv/zelv-pacs:2.3\n";
  write_text(compose, text);
  config::ZentrixConfig cfg;
  cfg.docker_compose_path = compose.string();
  // The update finds the compose file through this stored setting, so it has to be written before
  // the first call.
  ASSERT_TRUE(config::write_config(cfg));

  auto unknown = update_docker_service_image("zelv-auth", "2.4");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "Validation failed: Unknown service 'zelv-auth'. Valid services: zelv-pelvan, zelv-orv, zelv-pacs, "
            "zelv-jomble, zelv-comm, zelv-realtime, zelv-tarvik, zelv-bridge, zelv-integration, zelv-ostrel");
  // Only the bare message is compared here, without the kind in front that to_string() adds above.
  // The rollback's message also leaves out the list of valid services.
  EXPECT_EQ(rollback_docker_service_image("zelv-auth").error().message, "Unknown service 'zelv-auth'");
  // The first tag would add a "privileged" key to the service if it reached the file. The empty
  // tag is refused too and does not fall back to "latest".
  for (std::string_view tag : {"2.4\n    privileged: true", "../2.4", "a/b", ""}) {
    auto refused = update_docker_service_image("zelv-pacs", tag);
    ASSERT_FALSE(refused) << tag;
    EXPECT_EQ(refused.error().kind, ErrorKind::Validation) << refused.error().to_string();
  }
  // An unchanged file and no ".bak" beside it show that the refusals came before the backup step
  // as well.
  EXPECT_EQ(read_text(compose), text);
  EXPECT_FALSE(fs::exists(compose.string() + ".bak"));

  // Image lines whose containers the update cannot tell are refused before anything is done.
  const std::string extension = "x-pacs: &x\n  image: registry.zelv.health/zelv/zelv-pacs:2.3\nservices:\n  pacs:\n    <<: *x\n";
  // The service and the tag are both valid this time, so only the place of the image line can
  // cause the refusal.
  write_text(compose, extension);
  auto untold = update_docker_service_image("zelv-pacs", "2.4");
  ASSERT_FALSE(untold);
  EXPECT_EQ(untold.error().kind, ErrorKind::InvalidConfig);
  EXPECT_EQ(untold.error().message,
            compose.string() +
                ": the image line 2 (image: registry.zelv.health/zelv/zelv-pacs:2.3) does not stand directly in a "
                "service under \"services:\"; the update cannot tell which containers it changes");
  EXPECT_EQ(read_text(compose), extension);

  // With the file gone, a valid request must name the path it looked for.
  fs::remove(compose);
  auto missing = update_docker_service_image("zelv-pacs", "2.4");
  EXPECT_EQ(missing.error().to_string(), "docker-compose.yml at " + compose.string() + " not found");
}

// A container counts as up when its status is Running and its health is anything but Unhealthy; no
// health check at all is fine. Health values go through the alias H because both enums have a
// Starting, and importing both sets of names into one scope would clash.
TEST(ContainerWait, RunningAndNotUnhealthyIsUp) {
  auto row = [](std::string name, services::ServiceStatus s, std::optional<services::ServiceHealth> h) {
    services::ServiceInfo r;
    r.container_name = std::move(name);
    r.status = s;
    r.health = h;
    return r;
  };
  using enum services::ServiceStatus;
  using H = services::ServiceHealth;
  EXPECT_TRUE(container_is_up({row("pacs", Running, std::nullopt)}, "pacs"));
  EXPECT_TRUE(container_is_up({row("pacs", Running, H::Healthy)}, "pacs"));
  // A health check that is still starting does not hold the wait up, whereas a container whose own
  // status is Starting is not up yet.
  EXPECT_TRUE(container_is_up({row("pacs", Running, H::Starting)}, "pacs"));
  EXPECT_FALSE(container_is_up({row("pacs", Running, H::Unhealthy)}, "pacs"));
  EXPECT_FALSE(container_is_up({row("pacs", Starting, std::nullopt)}, "pacs"));
  EXPECT_FALSE(container_is_up({row("pacs", Stopped, std::nullopt), row("pacs", Running, std::nullopt)}, "pacs"))
      << "the first row decides";
  // The name must match in full; a shared beginning is not enough.
  EXPECT_FALSE(container_is_up({row("pacs-2", Running, std::nullopt)}, "pacs"));
}

// Builds a record whose rolled_back flag is the opposite of success. The time must be valid RFC
// 3339, because the parse result is dereferenced unchecked.
UpdateRecord record(std::string service, std::string time, bool success = true) {
  return UpdateRecord{std::move(service), "r/s:1", "r/s:2", success, !success, *base::parse_rfc3339(time), 3, "m"};
}

TEST(UpdateHistoryFile, RoundTripOrderAndDamagedFiles) {
  test::TempBaseDir base;
  EXPECT_TRUE(get_update_history().value().empty()) << "no file: an empty history";

  // Half a second later than the other two, which makes it the newest.
  const auto a = record("zelv-pacs", "2026-03-01T10:00:00.5Z");
  const auto b = record("zelv-orv", "2026-03-01T12:00:00+02:00", false);  // the same moment as c
  auto c = record("zelv-comm", "2026-03-01T10:00:00Z");
  // The optional time is set on this record alone, so the file must cope with records that have it
  // and records that lack it.
  c.trial_until = base::parse_rfc3339("2026-03-01T10:10:00.25Z");
  for (const auto& r : {a, b, c}) ASSERT_TRUE(append_update_record(r));
  // Loading keeps the order of the file; sorting belongs to get_update_history().
  EXPECT_EQ(load_update_history().value().records, (std::vector<UpdateRecord>{a, b, c}));
  EXPECT_NE(read_text(update_history_path()).find("\ntrial_until = \"2026-03-01T10:10:00.250Z\"\n"), std::string::npos);
  // Records b and c name the same instant, 12:00 at +02:00 being 10:00 UTC, so their order has to
  // come from the file. Simply reversing the file would give c, b, a and fail.
  EXPECT_EQ(get_update_history().value(), (std::vector<UpdateRecord>{a, b, c})) << "newest first, ties in file order";
  const std::string text = read_text(update_history_path());
  // A blank line separates the records, so the text before the first one is record a alone. It has
  // no trial_until line because that field is unset.
  EXPECT_EQ(text.substr(0, text.find("\n\n")),
            "[[records]]\nservice = \"zelv-pacs\"\nprevious_image = \"r/s:1\"\nnew_image = \"r/s:2\"\nsuccess = true\n"
            "rolled_back = false\ntimestamp = \"2026-03-01T10:00:00.500Z\"\nduration_seconds = 3\nmessage = \"m\"");
  // Record c has a trial_until, but the JSON leaves it out: that time is kept in the file and not
  // shown to readers of the history.
  EXPECT_EQ(update_record_to_json(c).dump(),
            R"({"service":"zelv-comm","previous_image":"r/s:1","new_image":"r/s:2","success":true,"rolled_back":false,)"
            R"("timestamp":"2026-03-01T10:00:00Z","duration_seconds":3,"message":"m"})");

  struct Damaged {
    const char* what;
    std::string text;
    std::string message_start;
  };
  // An empty file counts as damaged, unlike a missing file, which is an empty history.
  for (const auto& d : {Damaged{"empty", "", "Failed to parse update history: "},
                        Damaged{"a record lacks a key", "[[records]]\nservice = \"x\"\n", "Failed to parse update history: "},
                        Damaged{"not TOML", "records = [", "Failed to parse update history: "}}) {
    SCOPED_TRACE(d.what);
    // Clears what the case before left, above all its file set aside, which would otherwise be
    // counted again below.
    for (const auto& e : fs::directory_iterator(base.path())) fs::remove(e.path());
    write_text(update_history_path(), d.text);
    auto read = get_update_history();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::InvalidConfig);
    EXPECT_TRUE(read.error().message.starts_with(d.message_start)) << read.error().message;
    // The rollback must report the unreadable history and not claim that no earlier update exists.
    EXPECT_EQ(rollback_docker_service_image("zelv-pacs").error().kind, ErrorKind::InvalidConfig);

    // An append keeps the damaged file aside and starts anew.
    ASSERT_TRUE(append_update_record(a));
    EXPECT_EQ(get_update_history().value(), std::vector<UpdateRecord>{a});
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(base.path())) {
      if (e.path().filename().string().starts_with("update_history.toml.corrupt-")) aside.push_back(read_text(e.path()));
    }
    // Exactly one file was set aside, and it holds the damaged text unchanged.
    EXPECT_EQ(aside, std::vector<std::string>{d.text});
  }
}

// A record is found by its whole content, not by service or position.
TEST(UpdateHistoryFile, ARecordIsReplacedOrRemovedInPlace) {
  test::TempBaseDir base;
  const auto a = record("zelv-pacs", "2026-03-01T10:00:00Z");
  const auto b = record("zelv-orv", "2026-03-01T11:00:00Z", false);
  const auto c = record("zelv-comm", "2026-03-01T12:00:00Z");
  const auto b2 = record("zelv-orv", "2026-03-01T13:00:00Z");
  for (const auto& r : {a, b, c}) ASSERT_TRUE(append_update_record(r));
  // The replacement has the latest time of all, 13:00, yet stays in second place, so the file is
  // not sorted again when it is written.
  ASSERT_TRUE(replace_update_record(b, b2));
  EXPECT_EQ(load_update_history().value().records, (std::vector<UpdateRecord>{a, b2, c}));
  // No replacement means that the record is removed.
  ASSERT_TRUE(replace_update_record(b2, std::nullopt));
  EXPECT_EQ(load_update_history().value().records, (std::vector<UpdateRecord>{a, c}));
  ASSERT_TRUE(replace_update_record(b, b2)) << "gone meanwhile: the replacement is added";
  EXPECT_EQ(load_update_history().value().records, (std::vector<UpdateRecord>{a, c, b2}));
}

// A rollback takes the previous image of the latest successful update and needs a definite tag in
// it. "latest" can name a different image tomorrow, so it is refused.
TEST(UpdateHistoryFile, RollbackNeedsAUsablePreviousTag) {
  test::TempBaseDir base;
  EXPECT_EQ(rollback_docker_service_image("zelv-pacs").error().to_string(),
            "No previous successful update found for 'zelv-pacs'. Cannot rollback.");
  auto from_latest = record("zelv-pacs", "2026-03-01T10:00:00Z");
  from_latest.previous_image = "registry.zelv.health/zelv/zelv-pacs:latest";
  // Newer than the successful record but failed, so it must be passed over. The error below shows
  // this by quoting the other record's previous image and not this one's "r/s:1".
  auto failed = record("zelv-pacs", "2026-03-02T10:00:00Z", false);
  ASSERT_TRUE(append_update_record(from_latest));
  ASSERT_TRUE(append_update_record(failed));
  EXPECT_EQ(rollback_docker_service_image("zelv-pacs").error().to_string(),
            "Validation failed: Cannot determine previous version for 'zelv-pacs'. Previous image: "
            "registry.zelv.health/zelv/zelv-pacs:latest");
}

}  // namespace
}  // namespace zentrix::updates
