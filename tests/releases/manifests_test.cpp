/*
 * Feeds JSON text to the manifest readers and checks the records, the lookups built on them and
 * the exact wording of refusals. The readers share one strictness: missing, repeated or wrongly
 * typed fields are errors that name the field and, for nested ones, its path, while optional parts
 * may be absent or null. Separate tables cover version comparison and image tags. The last test
 * replays stored inputs through the fuzz entry point. The platform lookups expect Linux on x64.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "releases/manifests.h"
#include "support/test_env.h"

// Declared here in the global namespace, since the definition lives outside this test; inside the
// namespaces below it would name a different function.
int fuzz_releases_manifests(const std::uint8_t* data, std::size_t size);

namespace zentrix::releases {
namespace {

// One size is a fraction and the other a whole number, so both ways of writing a JSON number are
// read.
constexpr std::string_view kRelease = R"({
  "version": "0.13.0",
  "release_date": "2026-11-02",
  "release_notes": "Fixes",
  "min_supported_version": "0.10.0",
  "platforms": {
    "windows": {"x64": {"msi": {"file": "zentrix-0.13.0.msi", "sha256": "AB", "size_mb": 40.5}}},
    "linux": {"x64": {"deb": {"file": "zentrix_0.13.0_amd64.deb", "sha256": "cd", "size_mb": 12}}}
  }
})";

TEST(ReleaseManifest, ReadsTheWholeRecordAndPicksThisPlatformsInstaller) {
  auto m = parse_zentrix_manifest(kRelease);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.13.0");
  EXPECT_EQ(m->release_notes, "Fixes");
  // Each level is optional, so the whole chain is tested before anything relies on it.
  ASSERT_TRUE(m->platforms.windows && m->platforms.windows->x64 && m->platforms.windows->x64->msi);
  EXPECT_FALSE(m->platforms.macos);
  auto installer = select_platform_installer(*m);
  ASSERT_TRUE(installer);
  EXPECT_EQ(installer->file, "zentrix_0.13.0_amd64.deb");
  EXPECT_EQ(installer->size_mb, 12.0);  // a JSON integer reads as a number
}

TEST(ReleaseManifest, InstallerChoiceStopsAtTheFirstArchitecturePresent) {
  struct Case {
    const char* platforms;
    const char* expected;  // nullptr: none
  };
  const std::string deb = R"({"deb": {"file": "F", "sha256": "s", "size_mb": 1}})";
  // The order is x64, amd64, universal. An architecture given as null counts as absent, so the
  // search moves on to `universal`; an object with no usable installer counts as present and ends
  // it. A package of another kind, such as an msi under linux, is not taken instead.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"windows": {"x64": {"msi": {"file": "w.msi", "sha256": "s", "size_mb": 1}}}})", nullptr},
      // x64 without a deb hides amd64's deb: the next architecture is not tried.
      {R"({"linux": {"x64": {"dmg": null}, "amd64": {"deb": {"file": "a.deb", "sha256": "s", "size_mb": 1}}}})",
       nullptr},
      {R"({"linux": {"amd64": {"deb": {"file": "a.deb", "sha256": "s", "size_mb": 1}}}})", "a.deb"},
      {R"({"linux": {"x64": null, "universal": {"deb": {"file": "u.deb", "sha256": "s", "size_mb": 1}}}})",
       "u.deb"},
      {R"({"linux": {"universal": {"msi": {"file": "u.msi", "sha256": "s", "size_mb": 1}}}})", nullptr},
  };
  for (const auto& c : cases) {
    // The other required fields are fixed, so a case differs only in its platforms and a parse
    // failure points there.
    std::string doc = std::string(R"({"version":"1","release_date":"d","release_notes":"n",)") +
                      R"("min_supported_version":"0","platforms":)" + c.platforms + "}";
    auto m = parse_zentrix_manifest(doc);
    ASSERT_TRUE(m) << c.platforms << ": " << m.error();
    auto installer = select_platform_installer(*m);
    if (c.expected == nullptr) {
      EXPECT_FALSE(installer) << c.platforms;
    } else {
      // ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(installer) << c.platforms;
      EXPECT_EQ(installer->file, c.expected);
    }
  }
}

TEST(ReleaseManifest, ReaderRefusesBrokenDocuments) {
  // Leaves out `version` and `release_notes`, which the cases supply, repeat or spoil themselves.
  const std::string base_fields = R"("release_date":"d","min_supported_version":"0","platforms":{})";
  struct Case {
    std::string doc;
    std::string error;
  };
  // An empty error means the document is accepted. White space after the document is allowed,
  // other text is not. A record may also be an array with its five values in field order:
  // `["1","d","n","0",{}]` is read, while three values give `invalid length 3`. `[]x` reports a
  // parse error and not a wrong length, so bad syntax wins over bad shape.
  const Case cases[] = {
      {R"({"version":"1","release_notes":"n",)" + base_fields + "}", ""},
      {R"({"version":"1",)" + base_fields + "}", "missing field `release_notes`"},
      {R"({"version":"1","version":"2","release_notes":"n",)" + base_fields + "}", "duplicate field `version`"},
      {R"({"version":1,"release_notes":"n",)" + base_fields + "}",
       "invalid type: integer `1`, expected a string (in `version`)"},
      {R"({"version":"1","release_notes":null,)" + base_fields + "}",
       "invalid type: null, expected a string (in `release_notes`)"},
      {R"({"version":"1","release_notes":"n",)" + base_fields + "} x", "parse error"},
      {R"({"version":"1","release_notes":"n",)" + base_fields + "}  \n", ""},
      {R"({"version":"1","release_notes":"n","release_date":"d","min_supported_version":"0",)"
       R"("platforms":{"linux":{"x64":{"deb":{"file":"f","sha256":"s","size_mb":"big"}}}}})",
       "invalid type: string \"big\", expected f64 (in `platforms.linux.x64.deb.size_mb`)"},
      {R"({"version":"1","release_notes":"n","release_date":"d","min_supported_version":"0",)"
       R"("platforms":{"linux":{"x64":{"deb":{"file":"f","size_mb":1}}}}})",
       "missing field `sha256` (in `platforms.linux.x64.deb`)"},
      {R"({"version":"1","release_notes":"n","release_date":"d","min_supported_version":"0","platforms":"x"})",
       "expected struct ZentrixPlatforms"},
      {R"(["1","d","n","0",{}])", ""},
      {R"(["1","d","n"])", "invalid length 3, expected struct ZentrixManifest with 5 elements"},
      {"[]x", "parse error"},
  };
  for (const auto& c : cases) {
    auto m = parse_zentrix_manifest(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.doc << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.doc;
      // Looks for a part of the message only, so a case can leave out surrounding details.
      EXPECT_NE(m.error().find(c.error), std::string::npos) << c.doc << " gave: " << m.error();
    }
  }
}

TEST(ServiceManifest, ReadsVersionsAndWritesTheSameKeysInOrder) {
  // `extra` is not a known key: it is ignored on reading and therefore absent when the record is
  // written again.
  const std::string doc = R"({"service":"zelv-core","latest_version":"2.1.0","versions":[
    {"version":"2.1.0","release_date":"2026-10-01","jar":"core-2.1.0.jar","sha256":"ab","size_mb":61,
     "docker_tag":"2.1.0","min_java":"25","changelog":"new","extra":true}]})";
  auto m = parse_service_manifest(doc);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->versions.size(), 1u);
  EXPECT_EQ(m->versions[0].jar, "core-2.1.0.jar");
  // Compared as text, so key order counts. The default nlohmann json type would sort the keys and
  // put `latest_version` before `service`; the writer has to keep insertion order. The size went
  // in as 61 and comes out as 61.0 because it is held as a floating-point number.
  EXPECT_EQ(service_manifest_to_json(*m).dump(),
            R"({"service":"zelv-core","latest_version":"2.1.0","versions":[{"version":"2.1.0",)"
            R"("release_date":"2026-10-01","jar":"core-2.1.0.jar","sha256":"ab","size_mb":61.0,)"
            R"("docker_tag":"2.1.0","min_java":"25","changelog":"new"}]})");

  // A service without versions is valid; the list must be there but may be empty.
  auto empty = parse_service_manifest(R"({"service":"s","latest_version":"1","versions":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->versions.empty());

  auto missing = parse_service_manifest(
      R"({"service":"s","latest_version":"1","versions":[{"version":"1","release_date":"d","jar":"j",)"
      R"("sha256":"s","size_mb":1,"docker_tag":"t","min_java":"25"}]})");
  ASSERT_FALSE(missing);
  // The path counts list entries from zero, so `versions.0` is the first version.
  EXPECT_EQ(missing.error(), "missing field `changelog` (in `versions.0`)");
}

TEST(JarBuildMeta, OptionalKeysTakeTheirDefaults) {
  // These five keys are the required ones; the last check below drops `short_sha` and is refused.
  auto meta = parse_jar_build_meta(
      R"({"service":"zelv-core","short_sha":"a1b2c3d","commit_sha":"a1b2c3d4","build_id":"77","built_at":"t"})");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->short_sha, "a1b2c3d");
  // Two kinds of optional key: these strings fall back to empty text, while `artifact` and `type`
  // stay unset, so a caller can tell them from an empty value.
  EXPECT_EQ(meta->jar_file, "");
  EXPECT_EQ(meta->java_version, "");
  EXPECT_FALSE(meta->artifact);
  EXPECT_FALSE(meta->type);

  // For the keys that may stay unset, null means the same as leaving the key out.
  auto with_nulls = parse_jar_build_meta(
      R"({"service":"s","short_sha":"x","commit_sha":"c","build_id":"b","built_at":"t","artifact":null,"type":"jar"})");
  ASSERT_TRUE(with_nulls);
  EXPECT_FALSE(with_nulls->artifact);
  EXPECT_EQ(with_nulls->type, "jar");

  // A key with a default must have its type when given.
  auto null_default = parse_jar_build_meta(
      R"({"service":"s","short_sha":"x","commit_sha":"c","build_id":"b","built_at":"t","jar_file":null})");
  EXPECT_FALSE(null_default);
  EXPECT_FALSE(parse_jar_build_meta(R"({"service":"s","commit_sha":"c","build_id":"b","built_at":"t"})"));
}

TEST(InfraManifest, LooksUpThisPlatformsFile) {
  // Three shapes of entry: complete, without `platforms`, and without `version`. All are accepted,
  // and missing parts become empty.
  auto m = parse_infra_manifest(R"({
    "nginx": {"version": "1.27.2", "platforms": {
      "windows-x64": {"file": "nginx-1.27.2.zip"},
      "linux-x64": {"file": "nginx-1.27.2-linux.tar.gz", "sha256": "00ff"}}},
    "mysql": {"version": "8.4"},
    "vcredist": {"platforms": {"windows-x64": {"file": "vc.exe", "sha256": null}}}
  })");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->at("mysql").platforms.empty());
  EXPECT_EQ(m->at("vcredist").version, "");

  auto nginx = find_infra_artifact(*m, "nginx");
  ASSERT_TRUE(nginx);
  // The fourth value is the object's name in the bucket, made from `infra/` and the file name.
  EXPECT_EQ(*nginx, (InfraArtifact{"nginx", "1.27.2", "nginx-1.27.2-linux.tar.gz", "infra/nginx-1.27.2-linux.tar.gz",
                                   "00ff"}));
  EXPECT_FALSE(find_infra_artifact(*m, "mysql"));     // no platforms at all
  EXPECT_FALSE(find_infra_artifact(*m, "vcredist"));  // only another platform
  EXPECT_FALSE(find_infra_artifact(*m, "Nginx"));     // names match with case

  EXPECT_FALSE(parse_infra_manifest("[]"));
  // A plain map would quietly keep one of the two entries, so the reader has to notice the repeat
  // itself.
  auto dup = parse_infra_manifest(R"({"nginx": {}, "nginx": {}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `nginx`"), std::string::npos);
  // `file` is required for each platform, whereas `sha256` may be missing or null.
  auto file_missing = parse_infra_manifest(R"({"nginx": {"platforms": {"linux-x64": {"sha256": "x"}}}})");
  ASSERT_FALSE(file_missing);
  EXPECT_NE(file_missing.error().find("missing field `file`"), std::string::npos);
}

TEST(VersionCompare, NumbersComparePartByPart) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Missing parts count as 0, so 1.0 equals 1.0.0, and so does a part that is not a plain number:
  // `1.0.1-beta` compares as 1.0.0 and `v2` as 0. A leading plus is accepted. In `1..2` the empty
  // part is 0, giving 1.0.2, which beats 1.0.1. The space in `1. 2` makes that part 0, below 1.1.
  // The two long numbers are 2^64, which no longer fits in 64 bits, and the largest value that
  // does.
  const Case cases[] = {
      {"0.12.11", "0.12.2", true},  {"1.10", "1.9", true},        {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},      {"1.0.1-beta", "1.0.0", false}, {"v2", "1", false},
      {"", "0", false},             {"0", "", false},              {"1.0.1", "1.0.0", true},
      {"+2", "1", true},            {"1..2", "1.0.1", true},       {"1.2.0.1", "1.2", true},
      {"18446744073709551616", "1", false},  // too large: counts as 0
      {"18446744073709551615", "1", true},   {"1. 2", "1.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(ImageTag, TagAfterTheLastColon) {
  struct Case {
    const char* image;
    const char* tag;
  };
  // `latest` and an empty tag name no particular version, so both give `unknown`, as does an image
  // without a tag. A last colon followed by a slash belongs to the registry's address: after it
  // comes `5000/zelv/core`, which is not a tag.
  const Case cases[] = {
      {"zelvhub/core:2.4.1", "2.4.1"},
      {"zelvhub/core:latest", "unknown"},
      {"zelvhub/core:", "unknown"},
      {"zelvhub/core", "unknown"},
      {"registry.local:5000/zelv/core:2.4.1", "2.4.1"},
      {"registry.local:5000/zelv/core", "unknown"},  // the colon is the registry's port
      {"registry.local:5000/zelv/core:latest", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_tag(c.image), c.tag) << c.image;
}

TEST(ReleasesFuzzCorpus, ReplaysEveryInput) {
  // The count must be above zero; otherwise an empty corpus folder would let this test pass
  // without running an input.
  EXPECT_GT(test::replay_corpus(test::source_dir() / "releases" / "corpus", fuzz_releases_manifests), 0u);
}

}  // namespace
}  // namespace zentrix::releases
