#pragma once

// Work handed to the window's thread (the GTK main loop) from any thread, run there in
// the order it was handed over: a command's events and its reply reach the page in the
// order the command sent them.

#include <functional>
#include <stop_token>

namespace zentrix::gui::gtk {

void post_to_main(std::function<void()> work);

// Runs `work` on the main thread and returns once it has run there (at once when called
// on the main thread), or when `stop` is requested: a thread that is being stopped while
// the main loop has ended must not wait for it for ever.
void run_on_main_and_wait(std::function<void()> work, std::stop_token stop = {});

}  // namespace zentrix::gui::gtk
