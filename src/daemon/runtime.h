#pragma once

// The daemon's runtime: one Asio io_context (HTTP server, timers, signals) driven by a
// thread per logical processor, a blocking pool for handlers and other blocking work,
// a thread for each long-running job, and the process's stop signals (SIGINT, SIGTERM).
// Shutting it down stops the io_context, asks the jobs to stop at their next wait, and
// waits for work already running.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace zentrix::daemon {

// The time a job reads and waits on. The daemon uses the machine's clocks; tests give a
// clock whose waits return at once, so a job's minutes of waiting pass in no time.
class JobClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~JobClock() = default;
  [[nodiscard]] virtual Instant now() const = 0;
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Waits until `until` (at once when it has passed); false when `stop` was requested.
  virtual bool sleep_until(Instant until, const std::stop_token& stop) const = 0;
};

// The steady and system clocks of the machine.
[[nodiscard]] const JobClock& system_job_clock();

// What a job sees of the runtime: its stop request, its clock and an interruptible wait.
class JobContext {
 public:
  explicit JobContext(std::stop_token stop, const JobClock& clock = system_job_clock())
      : stop_(std::move(stop)), clock_(&clock) {}
  // Waits for `duration`; false when the runtime is shutting down (the job returns then).
  bool sleep_for(std::chrono::steady_clock::duration duration) const;
  bool sleep_until(JobClock::Instant until) const { return clock_->sleep_until(until, stop_); }
  [[nodiscard]] bool stop_requested() const { return stop_.stop_requested(); }
  [[nodiscard]] const std::stop_token& stop_token() const { return stop_; }
  [[nodiscard]] const JobClock& clock() const { return *clock_; }

 private:
  std::stop_token stop_;
  const JobClock* clock_;
};

// The longest period a job's timer takes. The settings allow intervals of up to 2^32 - 1
// hours or minutes, far past what the steady clock's nanoseconds hold; such an interval
// waits this long instead, which no machine stays up for.
inline constexpr std::chrono::hours kLongestJobPeriod{24 * 365 * 100};

// A job's period from its configured count of `unit`s, worked out in seconds (which hold
// every count a setting can give) and clamped to kLongestJobPeriod.
[[nodiscard]] constexpr std::chrono::steady_clock::duration job_period(std::uint64_t count, std::chrono::seconds unit) {
  const auto longest = static_cast<std::uint64_t>(std::chrono::seconds(kLongestJobPeriod).count());
  const auto unit_seconds = static_cast<std::uint64_t>(unit.count());
  if (unit.count() <= 0) return {};
  const std::uint64_t seconds = count > longest / unit_seconds ? longest : count * unit_seconds;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// A repeating timer for a periodic job. Its first tick is due at once and is consumed
// on construction, so the first cycle runs one period after the job starts. Ticks are
// due at fixed steps from the start; when a cycle overruns, the ticks it missed are
// skipped: the next tick is the first step not yet past, so a stalled cycle is followed
// by one cycle at the next step, not by a burst of them.
class PeriodicTimer {
 public:
  PeriodicTimer(const JobContext& ctx, std::chrono::steady_clock::duration period)
      : ctx_(&ctx), period_(period), last_(ctx.clock().now()) {}
  // Waits for the next tick; false when the runtime is shutting down.
  bool tick() {
    last_ += period_;
    const auto now = ctx_->clock().now();
    if (last_ < now && period_.count() > 0) {
      const auto missed = (now - last_ + period_ - std::chrono::steady_clock::duration(1)) / period_;
      last_ += missed * period_;
    }
    return ctx_->sleep_until(last_);
  }

 private:
  const JobContext* ctx_;
  std::chrono::steady_clock::duration period_;
  JobClock::Instant last_;
};

using Job = std::function<void(const JobContext&)>;

// How long requests in progress, and then the daemon's other work in progress, are
// waited for after a stop.
inline constexpr std::chrono::seconds kStopGrace{3};

// The blocking pool's threads: handlers of the short routes may still wait on a peer for
// a while, so there are enough that a few such requests do not hold up the others.
inline constexpr unsigned kBlockingThreads = 16;

// The threads of the requests that wait on the cloud (the alerts, the settings pull), and
// how many such requests are taken at once, queued ones included: a cloud that answers
// slowly or not at all holds these and never a thread of the local routes; a request
// beyond them is answered 503 at once rather than queued behind requests that may each
// wait out their time-out.
inline constexpr unsigned kCloudThreads = 4;
inline constexpr unsigned kMaxCloudRequests = 16;

// The same for shell commands (POST /api/exec): a command may run until its own time-out,
// and a burst of them holds these threads, never those of the other routes.
inline constexpr unsigned kShellThreads = 4;
inline constexpr unsigned kMaxShellRequests = 16;

class Runtime {
 public:
  // `io_threads` 0: one per logical processor the process may run on.
  explicit Runtime(unsigned io_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  boost::asio::thread_pool& blocking();
  // A few threads for handlers that may run for minutes; further ones wait their turn.
  boost::asio::thread_pool& long_running();
  // The liveness route's own threads: it answers however busy the other pools are.
  boost::asio::thread_pool& health();
  // The threads of the requests that wait on the cloud (kCloudThreads).
  boost::asio::thread_pool& cloud();
  // The threads of the shell commands (kShellThreads).
  boost::asio::thread_pool& shell();

  // Starts `job` on a thread of its own; it runs until it returns or the runtime stops.
  void spawn(std::string name, Job job);

  // Catches SIGINT and SIGTERM from now on: a stop asked for while the daemon is still
  // starting is kept until on_stop_signal is given. False when they cannot be caught.
  [[nodiscard]] bool catch_stop_signals();
  // Logs the stop, asks the jobs to stop, and then calls `on_stop` on the event loop when
  // the first caught stop signal arrives (at once when one came before this call).
  void on_stop_signal(std::function<void()> on_stop);

  // Asks every job to stop at its next wait, without waiting for them; no job is
  // started after it.
  void stop_jobs();

  // Idempotent; also run by the destructor.
  void shutdown();
  // The same, waiting at most `grace` for work in progress. False when some is still
  // running then: the runtime must not be destroyed, and the process ends without it.
  [[nodiscard]] bool shutdown_within(std::chrono::steady_clock::duration grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrix::daemon
