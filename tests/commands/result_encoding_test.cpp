/*
 * Pins the exact JSON text that encode_result produces for memory plans, update results, seed
 * reports and file actions. The tests build a result value, encode it and compare the whole
 * string, so a renamed key, a changed key order or a dropped empty field shows up as a failure.
 * encode_result returns an expected holding either the body or an error text, which is why success
 * is asserted before the body is dereferenced. The last test takes the error side, with bytes that
 * are not UTF-8.
 */
#include "commands/result_encoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zentrix::commands {
namespace {

// The figures are typed in by hand but agree with each other: the reserves 2048 + 400 + 1024 + 600
// give 4072, 4096 - 4072 leaves a budget of 24, and 24 - 640 gives the headroom of -616. Change
// one and the others, the warning text and the golden text have to follow.
services::MemoryPlan over_budget_plan() {
  services::MemoryPlan plan;
  plan.total_ram_mb = 4096;
  plan.reserves = {.os_mb = 2048, .zentrix_mb = 400, .mysql_mb = 1024, .other_mb = 600};
  plan.reserved_total_mb = 4072;
  plan.jvm_budget_mb = 24;
  plan.allocated_mb = 640;
  plan.headroom_mb = -616;
  plan.auto_tune = true;
  plan.enabled = true;
  services::ServicePlan measured;
  measured.service = "zelv-auth";
  measured.tier = "heavy";
  measured.installed = true;
  measured.memory = {.min_mb = 128, .max_mb = 512, .metaspace_mb = 256, .direct_mb = 64,
                     .gc = config::GcKind::G1, .extra_flags = {"-Xss512k"}};
  measured.estimated_rss_mb = 900;
  measured.measured_rss_mb = 812;
  measured.jvm_args = {"-Xms128m", "-Xmx512m"};
  // Left at its defaults on purpose for the golden text: installed, estimated_rss_mb,
  // measured_rss_mb and jvm_args are not assigned, and come out as false, 0, null and [].
  services::ServicePlan unmeasured;
  unmeasured.service = "zelv-mail";
  unmeasured.tier = "small";
  unmeasured.memory = {.min_mb = 64, .max_mb = 128, .metaspace_mb = 96, .direct_mb = std::nullopt,
                       .gc = config::GcKind::Serial, .extra_flags = {}};
  // The order matters twice: the golden text lists zelv-auth first, and the UTF-8 test reaches
  // zelv-mail as services[1].
  plan.services = {measured, unmeasured};
  plan.warnings = {"The JVM budget is short by 616 MB."};
  return plan;
}

TEST(ResultEncoding, MemoryPlanKeepsKeyOrderNegativeHeadroomAndNulls) {
  const auto body = encode_result(over_budget_plan());
  ASSERT_TRUE(body) << body.error();
  // "fits" and "exit_on_oom" are expected although over_budget_plan assigns neither. Absent
  // optionals appear as null rather than losing their key, and the collector kinds are written in
  // lower case, "g1" and "serial".
  EXPECT_EQ(*body,
            R"({"total_ram_mb":4096,"reserves":{"os_mb":2048,"zentrix_mb":400,"mysql_mb":1024,"other_mb":600},)"
            R"("reserved_total_mb":4072,"jvm_budget_mb":24,"allocated_mb":640,"headroom_mb":-616,"fits":false,)"
            R"("auto_tune":true,"enabled":true,"exit_on_oom":false,"services":[)"
            R"({"service":"zelv-auth","tier":"heavy","installed":true,"memory":{"min_mb":128,"max_mb":512,)"
            R"("metaspace_mb":256,"direct_mb":64,"gc":"g1","extra_flags":["-Xss512k"]},"estimated_rss_mb":900,)"
            R"("measured_rss_mb":812,"jvm_args":["-Xms128m","-Xmx512m"]},)"
            R"({"service":"zelv-mail","tier":"small","installed":false,"memory":{"min_mb":64,"max_mb":128,)"
            R"("metaspace_mb":96,"direct_mb":null,"gc":"serial","extra_flags":[]},"estimated_rss_mb":0,)"
            R"("measured_rss_mb":null,"jvm_args":[]}],"warnings":["The JVM budget is short by 616 MB."]})");
}

// A default plan is not all zeros. Its reserves start at 2048, 400, 2048 and 600, which add up to
// 5096, yet reserved_total_mb is expected as 0: encoding writes the stored total and does not add
// anything up. "fits" is false here too, with a headroom of 0.
TEST(ResultEncoding, EmptyMemoryPlanStillWritesEveryKey) {
  const auto body = encode_result(services::MemoryPlan{});
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body,
            R"({"total_ram_mb":0,"reserves":{"os_mb":2048,"zentrix_mb":400,"mysql_mb":2048,"other_mb":600},)"
            R"("reserved_total_mb":0,"jvm_budget_mb":0,"allocated_mb":0,"headroom_mb":0,"fits":false,)"
            R"("auto_tune":false,"enabled":false,"exit_on_oom":false,"services":[],"warnings":[]})");
}

// The smaller results: golden texts, once filled in and once at their empty values so a
// key that is empty, false or zero is still present.
TEST(ResultEncoding, SharedResultsHaveTheirFixedText) {
  struct Case {
    const char* name;
    // The results have different types, so each case wraps its own encode_result call in a
    // callable with a common return type. That lets one table and one loop serve them all.
    std::function<std::expected<std::string, std::string>()> encode;
    const char* expected;
  };
  const Case cases[] = {
      {"docker update",
       [] {
         return encode_result(updates::DockerUpdateResult{.service = "zelv-web",
                                                          .previous_image = "reg/zelv-web:1.2",
                                                          .new_image = "reg/zelv-web:1.3",
                                                          .success = false,
                                                          .rolled_back = true,
                                                          .message = "Health check failed",
                                                          .duration_seconds = 42});
       },
       R"({"service":"zelv-web","previous_image":"reg/zelv-web:1.2","new_image":"reg/zelv-web:1.3",)"
       R"("success":false,"rolled_back":true,"message":"Health check failed","duration_seconds":42})"},
      {"docker update, empty",
       [] { return encode_result(updates::DockerUpdateResult{}); },
       R"({"service":"","previous_image":"","new_image":"","success":false,"rolled_back":false,"message":"",)"
       R"("duration_seconds":0})"},
      {"seed report",
       [] {
         seed::SeedReport report;
         report.sections = {{.name = "departments", .created = 3, .skipped = 1, .errors = {}},
                            {.name = "templates", .created = 0, .skipped = 0, .errors = {"a.jrxml: denied"}}};
         return encode_result(std::move(report));
       },
       R"({"sections":[{"name":"departments","created":3,"skipped":1,"errors":[]},)"
       R"({"name":"templates","created":0,"skipped":0,"errors":["a.jrxml: denied"]}]})"},
      {"seed report without sections", [] { return encode_result(seed::SeedReport{}); }, R"({"sections":[]})"},
      {"jar pull",
       [] {
         // 61.5 here and 12.25 in the download case are exact in binary floating point, so their
         // text has no rounding tail. A zero size is still expected as 0.0, not 0.
         return encode_result(updates::JarPullResult{.service = "zelv-auth",
                                                     .success = true,
                                                     .local_path = "/opt/zentrix/jars/zelv-auth.jar",
                                                     .short_sha = "ab12cd3",
                                                     .size_mb = 61.5,
                                                     .message = "OK"});
       },
       R"({"service":"zelv-auth","success":true,"local_path":"/opt/zentrix/jars/zelv-auth.jar",)"
       R"("short_sha":"ab12cd3","size_mb":61.5,"message":"OK"})"},
      {"jar pull, empty",
       [] { return encode_result(updates::JarPullResult{}); },
       R"({"service":"","success":false,"local_path":"","short_sha":"","size_mb":0.0,"message":""})"},
      {"download",
       [] {
         return encode_result(
             updates::DownloadResult{.success = true, .file_path = "/tmp/zentrix-2.1.0.deb", .size_mb = 12.25});
       },
       R"({"success":true,"file_path":"/tmp/zentrix-2.1.0.deb","size_mb":12.25})"},
      {"download, empty",
       [] { return encode_result(updates::DownloadResult{.success = false, .file_path = "", .size_mb = 0}); },
       R"({"success":false,"file_path":"","size_mb":0.0})"},
      {"file action",
       [] { return encode_result(messaging::FileActionResult{.success = true, .message = "Certificate installed"}); },
       R"({"success":true,"message":"Certificate installed"})"},
      {"file action, empty",
       [] { return encode_result(messaging::FileActionResult{}); },
       R"({"success":false,"message":""})"},
  };
  for (const auto& c : cases) {
    const auto body = c.encode();
    // ASSERT leaves the test at the first case that does not encode, since there is no body to
    // compare. A mere text mismatch below is an EXPECT, so the remaining cases still run.
    ASSERT_TRUE(body) << c.name << ": " << body.error();
    EXPECT_EQ(*body, c.expected) << c.name;
  }
}

// A text that is not UTF-8 fails the command with the writer's message instead of reaching
// the page replaced or cut short.
TEST(ResultEncoding, TextThatIsNotUtf8FailsTheCommand) {
  // In UTF-8 the byte e9 opens a three-byte sequence, but the "j" after it is no continuation
  // byte, so the text is already invalid there.
  const std::string latin1 = "Fichier d\xe9j\xe0 pr\xe9sent";
  const auto file_action = encode_result(messaging::FileActionResult{.success = true, .message = latin1});
  ASSERT_FALSE(file_action);
  EXPECT_NE(file_action.error().find("invalid UTF-8"), std::string::npos) << file_action.error();

  auto plan = over_budget_plan();
  // The byte ff cannot occur in UTF-8 at all. It sits in a list inside the second service, behind
  // a lot of valid text, so an error met late and deep in the value must also fail the whole
  // encoding.
  plan.services[1].jvm_args.push_back("-Dname=\xff");
  const auto plan_body = encode_result(std::move(plan));
  ASSERT_FALSE(plan_body);
  EXPECT_NE(plan_body.error().find("invalid UTF-8"), std::string::npos) << plan_body.error();
}

}  // namespace
}  // namespace zentrix::commands
