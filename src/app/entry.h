#pragma once

// The process entry: parses the command line and hands control to the face it names.

namespace zentrix::app {

[[nodiscard]] int process_entry(int argc, char** argv);

}  // namespace zentrix::app
