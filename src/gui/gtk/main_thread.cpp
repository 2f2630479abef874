/*
 * Passes work from any thread through one locked queue to an idle callback on the default main
 * loop. post_to_main appends and schedules drain if none is pending; drain runs items until the
 * queue is empty. run_on_main_and_wait posts the same way and sleeps until its item is done.
 */
#include "gui/gtk/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace zentrix::gui::gtk {

namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  bool scheduled = false;
};

Queue& queue() {
  static Queue* q = new Queue;  // outlives every thread that may still post at exit
  return *q;
}

gboolean drain(gpointer) {
  for (;;) {
    std::function<void()> item;
    {
      std::lock_guard lock(queue().mutex);
      if (queue().work.empty()) {
        // Cleared under the lock that saw the queue empty, so a post arriving now schedules a new
        // drain.
        queue().scheduled = false;
        return G_SOURCE_REMOVE;
      }
      item = std::move(queue().work.front());
      queue().work.pop_front();
    }
    // Runs unlocked, so the work may post more work itself.
    item();
  }
}

}  // namespace

void post_to_main(std::function<void()> work) {
  std::lock_guard lock(queue().mutex);
  queue().work.push_back(std::move(work));
  if (!queue().scheduled) {
    queue().scheduled = true;
    // Always queued, even from the main thread: the caller may hold locks of its own.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

void run_on_main_and_wait(std::function<void()> work, std::stop_token stop) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
  };
  // Shared, because a stopped waiter may leave before the work runs.
  auto state = std::make_shared<Done>();
  post_to_main([state, work = std::move(work)] {
    work();
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, stop, [&] { return state->done; });
}

}  // namespace zentrix::gui::gtk
