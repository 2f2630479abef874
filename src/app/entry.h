#pragma once

// The process entry: parses the command line and hands control to the face it names.

namespace zentrix::app {

[[nodiscard]] int process_entry(int argc, char** argv);

// From here on an exception that nothing caught, on any thread, ends the process with the
// fatal status and its message (std::bad_alloc when memory runs out) instead of the
// runtime's bare abort. process_entry installs it first.
void install_fatal_terminate();

}  // namespace zentrix::app
