#pragma once

// Following a log live: one task per stream sends batches of new lines (and at last the
// reason it ended) to a sink, which the GUI turns into its "log-tail-<id>" events. The
// registry holds the running tasks so that the stop command can end one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.h"

namespace zentrix::clients {
class DockerClient;
}

namespace zentrix::logs {

struct LogTailEvent {
  std::string stream_id;
  std::vector<std::string> lines;
  std::optional<std::string> ended;  // none while the stream runs (the JSON leaves the key out)
};

// Where a tail's events go; it must not block for long and may be called from the
// task's thread.
using TailSink = std::function<void(const LogTailEvent&)>;

inline constexpr std::uint32_t kFirstTailLines = 200;

[[nodiscard]] nlohmann::ordered_json log_tail_event_to_json(const LogTailEvent& event);
// "log-tail-<id>"
[[nodiscard]] std::string tail_event_name(const std::string& stream_id);

// An empty batch sends nothing.
void emit_tail_lines(const TailSink& sink, const std::string& stream_id, std::vector<std::string> lines);
void emit_tail_end(const TailSink& sink, const std::string& stream_id, std::string reason);

// Sends the last lines of the file, then what is appended, once a second, until the
// file goes away or `stop` is requested. A file that shrinks is read again from its start.
void run_file_tail(const TailSink& sink, const std::string& stream_id, const std::filesystem::path& path,
                   std::stop_token stop);

// Sends the container's last lines and then its output as it comes (standard output and
// error, with time stamps) until the engine ends the stream or `stop` is requested.
void run_container_tail(const TailSink& sink, const std::string& stream_id, const clients::DockerClient& docker,
                        const std::string& container, std::stop_token stop);

// The process-wide table of running tails. A stream that ended by itself stays until it
// is removed; removing one stops its task and waits for it.
class TailStreams {
 public:
  void insert(const std::string& stream_id, std::jthread task);
  // False when no such stream is registered.
  bool remove(const std::string& stream_id);
  [[nodiscard]] bool contains(const std::string& stream_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::jthread> tasks_;
};

[[nodiscard]] TailStreams& tail_streams();

// "s1", "s2", ...: one counter for the whole process, so an id is never given out twice,
// whether or not its stream started.
[[nodiscard]] std::string next_stream_id();

// A registered tail whose task sends nothing until `release` is called: whoever hands the
// id to the page releases it afterwards, so no batch arrives before the id it belongs to.
struct StartedTail {
  std::string stream_id;
  std::function<void()> release;
};

// Starts and registers a live tail of `path`: "container:<name>" follows that container's
// output, anything else must pass validate_log_path. The id is taken first; a refused path
// or name, or an engine that cannot be reached, starts and registers nothing.
[[nodiscard]] Result<StartedTail> start_log_tail(std::string_view path, TailSink sink);

}  // namespace zentrix::logs
