// A message attachment of 200 MB from the loopback cloud fake: fetched once by
// download_attachment (the operation behind the page's command of that name) and once by
// the curl command line from the same fake, each in a child process of its own so that
// its peak memory (maxrss) is its own. Our time includes starting the process,
// reading the key and fetching its token. Prints throughput, the ratio to curl and the
// peak memory of each, best of a few rounds.
//
//   build/bench/bench/attachment_download_bench [size_mb] [rounds]

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "bench/measured_child.h"
#include "cloud/storage_client.h"
#include "config/store.h"
#include "messaging/attachment.h"
#include "support/cloud_fake.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrix;

constexpr const char* kBucket = "hospital-files";
constexpr const char* kObject = "inbox/m1/scan archive.zip";
constexpr const char* kMessage = "m1";

// The child: one download, nothing else; "-" only loads the configuration, for the
// baseline of the process itself.
int child_download(const char* what) {
  if (std::string(what) == "-") return config::load_config() ? 0 : 2;
  auto result = messaging::download_attachment(kMessage, 0, fmt::format("gs://{}/{}", kBucket, kObject));
  if (!result || !result->success) {
    std::fprintf(stderr, "%s\n", result ? result->error.value_or("").c_str() : result.error().to_string().c_str());
    return 4;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = bench::run_as_helper(argc, argv, child_download)) return *status;
  const std::size_t size_mb = argc > 1 ? std::stoul(argv[1]) : 200;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;

  test::TempBaseDir base;
  test::CloudFake cloud;
  auto endpoints = cloud.endpoints();
  if (!cloud.install_key()) return 1;
  cloud.put_object(kBucket, kObject, bench::download_object(size_mb));

  // curl gets a token of the same fake, fetched here once.
  auto client = cloud::build_gcs_client(config::load_config().value());
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
    return 1;
  }
  auto token = (*client->token)();
  if (!token) return 1;
  const std::string url =
      fmt::format("{}/b/{}/o/{}?alt=media", client->read_base, kBucket, "inbox%2Fm1%2Fscan%20archive.zip");
  const fs::path ours_file = base.path() / "downloads" / kMessage / "scan archive.zip";
  const fs::path curl_file = base.path() / "curl.bin";
  const fs::path report = base.path() / "measure.txt";
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  return bench::compare_with_curl({.title = fmt::format("attachment: {} MB from the loopback fake", size_mb),
                                   .ours_label = "download_attachment",
                                   .ours_argv = {self, "--child", "download"},
                                   .ours_file = ours_file,
                                   .curl_file = curl_file,
                                   .url = url,
                                   .token = *token,
                                   .size_mb = size_mb,
                                   .rounds = rounds},
                                  self, report);
}
