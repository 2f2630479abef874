// A 200 MB object from the loopback cloud fake, fetched to a file once with
// download_object_to_file and once with the curl command line, each in a child process
// of its own so that its peak memory (maxrss) is its own. The time includes starting
// the process and, for the client, fetching its access token. Prints throughput, the ratio
// to curl and the peak memory of each, best of a few rounds.
//
//   build/bench/bench/bucket_download_bench [size_mb] [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/measured_child.h"
#include "cloud/storage_client.h"
#include "config/store.h"
#include "secret/credentials.h"
#include "support/cloud_fake.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrix;

constexpr const char* kBucket = "bench-bucket";
constexpr const char* kObject = "jres/bench object.tar.gz";

// The child: one client, one download, nothing else.
int child_download(const char* destination) {
  auto path = secret::require_credentials_path(config::load_config().value());
  if (!path) return 2;
  auto client = cloud::build_gcs_client(*path);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
    return 3;
  }
  if (std::string(destination) == "-") return 0;  // the baseline: a client, no download
  auto mb = cloud::download_object_to_file(*client, kBucket, kObject, destination);
  if (!mb) {
    std::fprintf(stderr, "%s\n", mb.error().to_string().c_str());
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

  auto path = secret::require_credentials_path(config::load_config().value());
  auto client = path ? cloud::build_gcs_client(*path) : std::unexpected(path.error());
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
    return 1;
  }
  auto token = (*client->token)();
  if (!token) return 1;
  const std::string url = fmt::format("{}/b/{}/o/{}?alt=media", client->read_base, kBucket, "jres%2Fbench%20object.tar.gz");
  const fs::path out = base.path() / "out.bin";
  const fs::path report = base.path() / "measure.txt";
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  return bench::compare_with_curl({.title = fmt::format("object: {} MB from the loopback fake", size_mb),
                                   .ours_label = "download_object_to_file",
                                   .ours_argv = {self, "--child", out.string()},
                                   .ours_file = out,
                                   .curl_file = out,
                                   .url = url,
                                   .token = *token,
                                   .size_mb = size_mb,
                                   .rounds = rounds},
                                  self, report);
}
