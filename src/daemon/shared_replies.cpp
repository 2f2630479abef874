/*
 * Lets the first caller for a key make the reply and parks later ones until finish(), with the map
 * guarded by one mutex.
 */
#include "daemon/shared_replies.h"

#include <utility>

namespace zentrix::daemon {

bool SharedReplies::join(const std::string& key, Deliver deliver) {
  std::lock_guard lock(mutex_);
  auto [it, first] = running_.try_emplace(key);
  if (!first) it->second.push_back(std::move(deliver));
  return first;
}

void SharedReplies::finish(const std::string& key, const ApiResponse& reply) {
  std::vector<Deliver> waiting;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(key);
    if (it == running_.end()) return;
    waiting = std::move(it->second);
    running_.erase(it);
  }
  // Runs after the lock is released, so a callback may call join() again.
  for (const auto& deliver : waiting) deliver(reply);
}

}  // namespace zentrix::daemon
