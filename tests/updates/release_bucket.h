#pragma once

namespace zentrix::updates {

// The release bucket that the cloud fake serves to the update tests.
inline constexpr const char* kBucket = "zelv-releases-test";

}  // namespace zentrix::updates
