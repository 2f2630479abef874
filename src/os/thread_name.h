#pragma once

// Names the calling thread, so that long-lived helper threads are told apart in process
// listings and debuggers. Linux keeps at most 15 bytes; longer names are cut.

#include <string_view>

namespace zentrix::os {

void name_this_thread(std::string_view name);

}  // namespace zentrix::os
