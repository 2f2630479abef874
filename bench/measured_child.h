#pragma once

// Running a program to its end and reading its time and peak memory (maxrss), for the
// benchmarks that compare a download of ours with curl's. Linux carries the peak memory
// of the process that execs over to the program it starts, and a benchmark process holds
// the fake's large object. So each measured program is started by a small fresh copy of
// the benchmark binary (its --measure mode), whose child then starts from that copy's few
// megabytes.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zentrix::bench {

struct Run {
  double seconds = 0;
  long maxrss_kb = 0;
  int status = -1;
};

// Runs argv to its end; the time and its peak memory.
inline Run spawn_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run run;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return run;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.maxrss_kb = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The --measure mode: runs argv and writes "status maxrss seconds" to `report`.
inline int measure(const char* report, const std::vector<std::string>& argv) {
  Run run = spawn_and_wait(argv);
  std::FILE* f = std::fopen(report, "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "%d %ld %.6f\n", run.status, run.maxrss_kb, run.seconds);
  std::fclose(f);
  return 0;
}

// The two modes a benchmark program runs in besides its own: `--child ARG` (the work alone,
// through `child`) and `--measure REPORT ARGV...`. Answers the exit status, or nothing when
// the program runs as the benchmark itself.
template <typename Child>
std::optional<int> run_as_helper(int argc, char** argv, Child child) {
  if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
  if (argc > 3 && std::string(argv[1]) == "--measure") {
    return measure(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  return std::nullopt;
}

// The object the download benchmarks fetch: `size_mb` MiB, a changing byte every 4 KiB.
inline std::string download_object(std::size_t size_mb) {
  std::string data(size_mb << 20, '\0');
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  return data;
}

// Runs argv under a fresh copy of `self` in its --measure mode.
inline Run measured(const std::string& self, const std::filesystem::path& report, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {self, "--measure", report.string()});
  Run run;
  if (spawn_and_wait(argv).status != 0) return run;
  std::FILE* f = std::fopen(report.c_str(), "r");
  if (f == nullptr) return run;
  if (std::fscanf(f, "%d %ld %lf", &run.status, &run.maxrss_kb, &run.seconds) != 3) run.status = -1;
  std::fclose(f);
  return run;
}

// One download of ours against curl's of the same object, best of `rounds` each, then
// the table; a failed or short download ends it with 1.
struct CurlComparison {
  std::string title;           // "attachment: 200 MB from the loopback fake"
  std::string ours_label;      // the function measured
  std::vector<std::string> ours_argv;  // run under --measure; writes `ours_file`
  std::filesystem::path ours_file;
  std::filesystem::path curl_file;
  std::string url;
  std::string token;
  std::size_t size_mb = 0;
  int rounds = 3;
};

inline int compare_with_curl(const CurlComparison& c, const std::string& self,
                             const std::filesystem::path& report) {
  const auto whole = [&](const Run& run, const std::filesystem::path& file) {
    std::error_code ec;
    return run.status == 0 && std::filesystem::file_size(file, ec) == (c.size_mb << 20) && !ec;
  };
  Run ours_best, curl_best;
  for (int i = 0; i < c.rounds; ++i) {
    Run ours = measured(self, report, c.ours_argv);
    if (!whole(ours, c.ours_file)) {
      std::fprintf(stderr, "%s failed (%d)\n", c.ours_label.c_str(), ours.status);
      return 1;
    }
    std::filesystem::remove(c.ours_file);
    Run curl = measured(self, report,
                        {"curl", "-sS", "-f", "-o", c.curl_file.string(), "-H", "Authorization: Bearer " + c.token, c.url});
    if (!whole(curl, c.curl_file)) {
      std::fprintf(stderr, "curl failed (%d)\n", curl.status);
      return 1;
    }
    std::filesystem::remove(c.curl_file);
    if (i == 0 || ours.seconds < ours_best.seconds) ours_best = ours;
    if (i == 0 || curl.seconds < curl_best.seconds) curl_best = curl;
  }
  const Run baseline = measured(self, report, {self, "--child", "-"});

  const double mb = static_cast<double>(c.size_mb);
  const double ours_rate = mb / ours_best.seconds;
  const double curl_rate = mb / curl_best.seconds;
  const int width = static_cast<int>(c.ours_label.size());
  std::printf("%s, best of %d\n", c.title.c_str(), c.rounds);
  std::printf("%-*s: %8.1f MB/s  peak RSS %7.1f MB (the process without a download: %.1f MB)\n", width,
              c.ours_label.c_str(), ours_rate, ours_best.maxrss_kb / 1024.0, baseline.maxrss_kb / 1024.0);
  std::printf("%-*s: %8.1f MB/s  peak RSS %7.1f MB\n", width, "curl", curl_rate, curl_best.maxrss_kb / 1024.0);
  std::printf("throughput ratio (ours / curl): %.2f\n", ours_rate / curl_rate);
  return 0;
}

}  // namespace zentrix::bench
