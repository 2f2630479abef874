#include "gui_commands/dispatcher.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/logger.h"
#include "os/thread_name.h"

namespace zentrix::gui_commands {

// Threads are started only when a call finds none idle, up to the limit; beyond it calls
// queue in arrival order. Threads stay once started: the page's polls come back every
// few seconds.
struct Dispatcher::Pool {
  explicit Pool(std::size_t limit) : limit(limit) {}

  ~Pool() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (auto& thread : threads) thread.join();
  }

  void submit(std::function<void()> job) {
    std::function<void()> run_here;
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(job));
      if (idle < queue.size() && threads.size() < limit) {
        try {
          threads.emplace_back([this] { work(); });
          // The new thread counts as idle until it takes a job, so that a burst of
          // calls starts one thread per call rather than one in total.
          ++idle;
        } catch (const std::exception& e) {
          // The call still gets its answer: a running thread takes it later, or, with
          // none yet, the caller runs it now.
          commands::logger()->error("No thread for a command: {}", e.what());
          if (threads.empty()) {
            run_here = std::move(queue.back());
            queue.pop_back();
          }
        }
      }
    }
    if (run_here) {
      run_here();
      return;
    }
    wake.notify_one();
  }

  void work() {
    os::name_this_thread("zx-gui-cmd");
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      // Calls already queued are answered before the pool ends.
      if (queue.empty()) return;
      auto job = std::move(queue.front());
      queue.pop_front();
      --idle;
      lock.unlock();
      job();
      lock.lock();
      ++idle;
    }
  }

  const std::size_t limit;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

// Runs one call on this thread and answers it.
void run_call(const CommandRow& row, const Json& args, const CommandContext& context, const Reply& reply) {
  Call call(row.name, args, context);
  CommandAnswer answer;
  try {
    answer = answer_of(row.handler(call));
  } catch (const InvalidArgs& invalid) {
    answer = error_answer(invalid_args_text(invalid.key, row.name, invalid.message));
  } catch (const std::exception& e) {
    commands::logger()->error("Command {} failed unexpectedly: {}", row.name, e.what());
    answer = error_answer(unexpected_error_text(e.what()));
  } catch (...) {
    commands::logger()->error("Command {} failed unexpectedly", row.name);
    answer = error_answer(unexpected_error_text("unknown exception"));
  }
  try {
    reply(std::move(answer));
  } catch (const std::exception& e) {
    commands::logger()->error("Command {}: its answer could not be delivered: {}", row.name, e.what());
  }
  for (auto& hook : call.take_after_reply_hooks()) {
    try {
      hook();
    } catch (const std::exception& e) {
      commands::logger()->error("Command {}: work after its answer failed: {}", row.name, e.what());
    }
  }
}

}  // namespace

// The rows of the calls not answered yet.
struct Dispatcher::Running {
  mutable std::mutex mutex;
  std::multiset<const CommandRow*> rows;
};

Dispatcher::Dispatcher(const CommandContext& context, std::span<const CommandRow> table, std::size_t max_threads)
    : context_(context),
      table_(table),
      running_(std::make_unique<Running>()),
      pool_(std::make_unique<Pool>(max_threads == 0 ? 1 : max_threads)) {}

Dispatcher::~Dispatcher() { pool_.reset(); }

std::vector<std::string> Dispatcher::unanswered(OnQuit which) const {
  std::vector<std::string> names;
  std::lock_guard lock(running_->mutex);
  for (const auto* row : running_->rows) {
    if (row->on_quit == which) names.emplace_back(row->name);
  }
  return names;
}

std::size_t Dispatcher::unanswered_count() const {
  std::lock_guard lock(running_->mutex);
  return running_->rows.size();
}

bool Dispatcher::dispatch(std::string_view name, Json args, Reply reply) {
  const CommandRow* row = nullptr;
  for (const auto& candidate : table_) {
    if (candidate.name == name) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) return false;
  {
    std::lock_guard lock(running_->mutex);
    running_->rows.insert(row);
  }
  auto run = [row, args = std::move(args), reply = std::move(reply), this] {
    run_call(*row, args, context_, reply);
    {
      std::lock_guard lock(running_->mutex);
      running_->rows.erase(running_->rows.find(row));
    }
    if (on_answered_) on_answered_();
  };
  if (row->run_on == RunOn::Inline) {
    run();
    return true;
  }
  pool_->submit(std::move(run));
  return true;
}

}  // namespace zentrix::gui_commands
