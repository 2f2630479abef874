#include "support/flow_driver.h"

namespace zentrix::test {

std::string flow_driver_path() { return ZENTRIX_FLOW_DRIVER; }

}  // namespace zentrix::test
