#include "daemon/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "os/scheduling.h"
#include "os/stop_signals.h"
#include "os/thread_name.h"

namespace zentrix::daemon {

namespace asio = boost::asio;

namespace {

// Backups, restores, downloads and probes: each mostly waits on a peer or the disk, and
// more of them at once only shares the same disk and link.
constexpr unsigned kLongRunningThreads = 4;
// Health waits on the engine's ping at most; its requests share a ping in progress, so
// one thread would do but for a ping that hangs until its timeout.
constexpr unsigned kHealthThreads = 2;

}  // namespace

namespace {

class SystemJobClock final : public JobClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_until(Instant until, const std::stop_token& stop) const override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

const JobClock& system_job_clock() {
  static const SystemJobClock clock;
  return clock;
}

bool JobContext::sleep_for(std::chrono::steady_clock::duration duration) const {
  return sleep_until(clock_->now() + duration);
}

namespace {

enum class Priority { Normal, Background };

// A pool whose threads are started here rather than by Asio, so that they carry a name in
// process listings and, for background work, a lower priority.
class Pool {
 public:
  Pool(std::string_view name, unsigned threads, Priority priority) : pool_(0) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this, name = std::string(name), priority] {
        os::name_this_thread(name);
        if (priority == Priority::Background) os::lower_this_thread_priority();
        pool_.attach();
      });
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    stop();
    join();
  }

  asio::thread_pool& get() { return pool_; }

  // Work not yet started is dropped; join() waits for the work in progress.
  void stop() { pool_.stop(); }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  Pool blocking{"zx-blocking", kBlockingThreads, Priority::Normal};
  // Backups and restores (and the mysqldump and mysql they start, which inherit it) give
  // way to the requests, so health and the listings stay quick while one runs.
  Pool long_running{"zx-long", kLongRunningThreads, Priority::Background};
  Pool health{"zx-health", kHealthThreads, Priority::Normal};
  Pool cloud{"zx-cloud", kCloudThreads, Priority::Normal};
  Pool shell{"zx-shell", kShellThreads, Priority::Normal};
  std::vector<std::thread> io_threads;
  std::mutex jobs_mutex;
  std::vector<std::jthread> jobs;
  bool jobs_stopping = false;
  bool stopped = false;
  asio::signal_set signals{io};
};

Runtime::Runtime(unsigned io_threads) : impl_(std::make_unique<Impl>()) {
  // More I/O threads than the CPUs the process may run on only take turns on them.
  const unsigned n = io_threads != 0 ? io_threads : os::usable_cpu_count();
  for (unsigned i = 0; i < n; ++i) {
    impl_->io_threads.emplace_back([io = &impl_->io] {
      os::name_this_thread("zx-io");
      io->run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return impl_->io; }

asio::thread_pool& Runtime::blocking() { return impl_->blocking.get(); }

asio::thread_pool& Runtime::long_running() { return impl_->long_running.get(); }

asio::thread_pool& Runtime::health() { return impl_->health.get(); }

asio::thread_pool& Runtime::cloud() { return impl_->cloud.get(); }

asio::thread_pool& Runtime::shell() { return impl_->shell.get(); }

void Runtime::spawn(std::string name, Job job) {
  std::lock_guard lock(impl_->jobs_mutex);
  if (impl_->stopped || impl_->jobs_stopping) return;
  impl_->jobs.emplace_back([name = std::move(name), job = std::move(job)](std::stop_token stop) {
    try {
      job(JobContext(std::move(stop)));
    } catch (const std::exception& e) {
      log::get("daemon")->error("Job {} ended with an unexpected error: {}", name, e.what());
    }
  });
}

bool Runtime::catch_stop_signals() {
  boost::system::error_code ec;
  for (const auto& s : os::stop_signals()) {
    impl_->signals.add(s.number, ec);
    if (ec) return false;
  }
  return true;
}

void Runtime::on_stop_signal(std::function<void()> on_stop) {
  impl_->signals.async_wait([this, on_stop = std::move(on_stop)](const boost::system::error_code& ec, int number) {
    if (ec) return;  // the runtime is shutting down
    const os::StopSignal* s = os::find_stop_signal(number);
    if (s != nullptr && s->from_terminal) {
      log::get("daemon")->info("Received Ctrl-C, shutting down...");
    } else {
      log::get("daemon")->info("Received {}, shutting down...", s != nullptr ? s->name : "a stop signal");
    }
    // The jobs first: nothing is started or restarted once the stop has come.
    stop_jobs();
    on_stop();
  });
}

void Runtime::stop_jobs() {
  std::lock_guard lock(impl_->jobs_mutex);
  impl_->jobs_stopping = true;
  for (auto& job : impl_->jobs) job.request_stop();
}

bool Runtime::shutdown_within(std::chrono::steady_clock::duration grace) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([this, done] {
    shutdown();
    done->set_value();
  }).detach();
  return finished.wait_for(grace) == std::future_status::ready;
}

void Runtime::shutdown() {
  std::vector<std::jthread> jobs;
  {
    std::lock_guard lock(impl_->jobs_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    jobs = std::move(impl_->jobs);
  }
  for (auto& job : jobs) job.request_stop();
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->blocking.stop();
  impl_->long_running.stop();
  impl_->health.stop();
  impl_->cloud.stop();
  impl_->shell.stop();
  impl_->blocking.join();
  impl_->long_running.join();
  impl_->health.join();
  impl_->cloud.join();
  impl_->shell.join();
  jobs.clear();  // joins: work a job has in progress is waited for
}

}  // namespace zentrix::daemon
