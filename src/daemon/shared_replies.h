#pragma once

// The runs of a route's handler in progress, for routes whose requests share one run:
// the first request for a key makes the reply, requests for that key that come before
// it is made wait for it, and the next request after it starts a new run (nothing is
// kept once a run has ended).

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/api.h"

namespace zentrix::daemon {

class SharedReplies {
 public:
  // Called once with the reply of the run it waited for, on the thread that ends the run.
  using Deliver = std::function<void(const ApiResponse&)>;

  // True when no run for `key` is in progress: the caller makes the reply and hands it
  // to finish(), and `deliver` is not kept. False when one is: `deliver` gets its reply.
  [[nodiscard]] bool join(const std::string& key, Deliver deliver);
  // Ends the run for `key`: every request that joined it gets `reply`.
  void finish(const std::string& key, const ApiResponse& reply);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<Deliver>> running_;
};

}  // namespace zentrix::daemon
