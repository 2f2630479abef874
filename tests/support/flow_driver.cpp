/*
 * Builds the flow driver's path from the build folder and ZENTRIX_FLOW_DRIVER.
 */
#include "support/flow_driver.h"

#include "support/test_env.h"

namespace zentrix::test {

std::string flow_driver_path() { return (build_dir() / ZENTRIX_FLOW_DRIVER).string(); }

}  // namespace zentrix::test
