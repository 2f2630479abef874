// Exits 0 when a coroutine that is resumed on another thread reads that thread's copy of a
// thread-local variable, as it must; 1 when the compiled code still reads the copy of the
// thread it ran on before (clang 16 at -O2 keeps the variable's address in the coroutine's
// frame across the suspension).
//
// The daemon's request loop is such a coroutine: each read of a request may resume it on
// another I/O thread, and Asio keeps its per-thread memory caches and call stacks in
// thread-local variables. A loop that kept the first thread's caches took memory from them
// on two threads at once, and two clients crashed the daemon within seconds.

#include <coroutine>
#include <cstdio>
#include <thread>

namespace {

thread_local int thread_number = -1;

struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};

std::coroutine_handle<> suspended;

// Suspends; main() resumes the coroutine on a new thread.
struct Hop {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { suspended = h; }
  void await_resume() const noexcept {}
};

constexpr int kRounds = 3;
int seen[kRounds];

[[gnu::noinline]] Task loop() {
  for (int i = 0; i < kRounds; ++i) {
    co_await Hop{};
    seen[i] = thread_number;
  }
}

}  // namespace

int main() {
  thread_number = 100;  // the thread that starts the coroutine
  loop();
  for (int i = 0; i < kRounds; ++i) {
    std::thread([i] {
      thread_number = i;
      suspended.resume();
    }).join();
  }
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (seen[i] != i) {
      std::printf("resumed on thread %d, the coroutine read the variable of thread %d\n", i, seen[i]);
      ++wrong;
    }
  }
  return wrong == 0 ? 0 : 1;
}
