#pragma once

// The built driver of the wizard's connect and adopt flows; see programs/flow_driver.cpp.

#include <string>

namespace zentrix::test {

std::string flow_driver_path();

}  // namespace zentrix::test
