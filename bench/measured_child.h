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

}  // namespace zentrix::bench
