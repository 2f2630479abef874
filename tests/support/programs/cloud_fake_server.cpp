// The loopback cloud fake (support/cloud_fake.h) as a process of its own, for tests that
// drive the built program from outside a test binary (the page's end-to-end test):
//   cloud_fake_server HOSPITAL_CODE [MODULE...]
// With ZENTRIX_BASE_DIR set it stores the fake's key for that base directory and records
// the hospital code in its zentrix.toml. It seeds the hospital's record with the named
// modules switched on and the others off, prints its port on a line of its own, and then
// answers each line read on standard input with one line:
//   requests METHOD   a JSON array of the requests of that method: {method, target, body}
//   document PATH     the fields of the document at PATH ("hospital/H1") as JSON, or null
// It ends at the end of its input. Setup errors exit 1, usage errors 2.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "firestore/hospital.h"
#include "os/environment.h"
#include "support/cloud_fake.h"

namespace {

using Json = nlohmann::ordered_json;

// {"auth": true, ...} as a Firestore map of booleans.
Json modules_record(const nlohmann::json& flags) {
  Json fields = Json::object();
  for (const auto& [name, on] : flags.items()) fields[name] = {{"booleanValue", on.get<bool>()}};
  return {{"modules", {{"mapValue", {{"fields", fields}}}}}};
}

void answer(const zentrix::test::CloudFake& cloud, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
  Json out;
  if (verb == "requests") {
    out = Json::array();
    for (const auto& ex : cloud.requests_with_method(arg)) {
      out.push_back({{"method", ex.method}, {"target", ex.target}, {"body", ex.body}});
    }
  } else if (verb == "document") {
    const auto fields = cloud.document_fields(arg);
    out = fields ? *fields : Json(nullptr);
  } else {
    out = {{"error", "unknown request: " + verb}};
  }
  std::printf("%s\n", out.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cloud_fake_server HOSPITAL_CODE [MODULE...]\n");
    return 2;
  }
  const std::string code = argv[1];
  nlohmann::json flags = zentrix::firestore::service_modules_to_json(zentrix::firestore::all_service_modules(false));
  for (int i = 2; i < argc; ++i) {
    if (!flags.contains(argv[i])) {
      std::fprintf(stderr, "cloud_fake_server: no module named %s\n", argv[i]);
      return 2;
    }
    flags[argv[i]] = true;
  }

  zentrix::test::CloudFake cloud;
  if (zentrix::os::env_value("ZENTRIX_BASE_DIR") && !cloud.install_key(code)) return 1;
  cloud.put_document("hospital/" + code, modules_record(flags));
  std::printf("%u\n", static_cast<unsigned>(cloud.port()));
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) answer(cloud, line);
  return 0;
}
