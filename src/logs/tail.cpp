#include "logs/tail.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "clients/docker_client.h"
#include "logs/log_lines.h"
#include "logs/logs.h"
#include "services/listing.h"

namespace zentrix::logs {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kPollInterval{1};
constexpr std::size_t kReadBlock = 1 << 20;

// Waits one poll interval; false when the tail is to stop.
bool wait_tick(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, stop, kPollInterval, [] { return false; }) && !stop.stop_requested();
}

std::vector<std::string> valid_lines(std::vector<std::string> lines) {
  for (auto& line : lines) {
    if (!base::is_valid_utf8(line)) line = base::to_valid_utf8(line);
  }
  return lines;
}

// Reads what lies between `from` and `to` and hands out the complete lines; the file
// may have grown past `to` meanwhile, which the next poll reads.
void read_new_bytes(const TailSink& sink, const std::string& id, os::StreamFile& in, std::uint64_t from,
                    std::uint64_t to, LineAssembler& assembler) {
  std::string block;
  while (from < to) {
    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, to - from)));
    auto got = in.read_at(from, block.data(), block.size());
    if (!got || *got == 0) break;
    from += *got;
    emit_tail_lines(sink, id, valid_lines(assembler.feed(std::string_view(block.data(), *got))));
  }
}

// The file as it is at its checked path now, opened without following a link (one swapped
// in is not read), and its size.
struct OpenedLog {
  os::StreamFile file;
  std::uint64_t size;
};
Result<OpenedLog> open_log_now(const fs::path& path) {
  auto file = open_checked_log(path);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  return OpenedLog{std::move(*file), *size};
}

// Holds a new tail's task back until its id has been handed out.
class StartGate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when the tail was stopped before the gate opened.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return cv_.wait(lock, stop, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

constexpr std::string_view kContainerPrefix = "container:";

}  // namespace

nlohmann::ordered_json log_tail_event_to_json(const LogTailEvent& event) {
  // "ended" only on the stream's last event: the page takes its presence as the end.
  nlohmann::ordered_json json{{"stream_id", event.stream_id}, {"lines", event.lines}};
  if (event.ended) json["ended"] = *event.ended;
  return json;
}

std::string tail_event_name(const std::string& stream_id) { return fmt::format("log-tail-{}", stream_id); }

void emit_tail_lines(const TailSink& sink, const std::string& stream_id, std::vector<std::string> lines) {
  if (lines.empty() || !sink) return;
  sink(LogTailEvent{stream_id, std::move(lines), std::nullopt});
}

void emit_tail_end(const TailSink& sink, const std::string& stream_id, std::string reason) {
  if (!sink) return;
  sink(LogTailEvent{stream_id, {}, std::move(reason)});
}

void run_file_tail(const TailSink& sink, const std::string& stream_id, const fs::path& path, std::stop_token stop) {
  std::error_code ec;
  (void)fs::file_size(path, ec);
  if (ec) {
    emit_tail_end(sink, stream_id, fmt::format("open failed: {}", ec.message()));
    return;
  }
  auto opened = open_log_now(path);
  if (!opened) {
    emit_tail_end(sink, stream_id, fmt::format("open failed: {}", opened.error().message));
    return;
  }
  std::uint64_t position = opened->size;
  // The first batch comes from the end of what was there, so a huge log costs no more
  // than a small one.
  if (auto first = read_last_lines(opened->file, path, kFirstTailLines, position)) {
    emit_tail_lines(sink, stream_id, valid_lines(std::move(*first)));
  }
  LineAssembler assembler;
  do {
    if (stop.stop_requested()) return;
    // Opened again at each poll, so that a log that was rotated is followed under its name.
    auto now = open_log_now(path);
    if (!now) {
      emit_tail_end(sink, stream_id, "file removed");
      return;
    }
    const std::uint64_t length = now->size;
    if (length < position) {
      position = 0;
      assembler.reset();
    }
    if (length == position) continue;
    read_new_bytes(sink, stream_id, now->file, position, length, assembler);
    position = length;
  } while (wait_tick(stop));
}

void run_container_tail(const TailSink& sink, const std::string& stream_id, const clients::DockerClient& docker,
                        const std::string& container, std::stop_token stop) {
  clients::DockerLogOptions options;
  options.tail = kFirstTailLines;
  options.timestamps = true;
  options.follow = true;
  LineAssembler assembler;
  auto streamed = docker.stream_container_logs(
      container, options,
      [&](const clients::DockerLogFrame& frame) {
        emit_tail_lines(sink, stream_id, valid_lines(assembler.feed(frame.data)));
        return true;
      },
      stop);
  if (stop.stop_requested()) return;
  if (!streamed) {
    emit_tail_end(sink, stream_id, fmt::format("docker error: {}", streamed.error().message));
    return;
  }
  emit_tail_end(sink, stream_id, "container stream ended");
}

void TailStreams::insert(const std::string& stream_id, std::jthread task) {
  std::jthread replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = tasks_[stream_id];
    replaced = std::move(slot);
    slot = std::move(task);
  }
}

bool TailStreams::remove(const std::string& stream_id) {
  std::jthread task;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(stream_id);
    if (it == tasks_.end()) return false;
    task = std::move(it->second);
    tasks_.erase(it);
  }
  // Stopped and joined outside the lock: the other streams stay usable meanwhile.
  task.request_stop();
  return true;
}

bool TailStreams::contains(const std::string& stream_id) const {
  std::lock_guard lock(mutex_);
  return tasks_.contains(stream_id);
}

TailStreams& tail_streams() {
  static TailStreams streams;
  return streams;
}

std::string next_stream_id() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("s{}", counter.fetch_add(1) + 1);
}

Result<StartedTail> start_log_tail(std::string_view path, TailSink sink) {
  std::string stream_id = next_stream_id();
  auto gate = std::make_shared<StartGate>();
  std::jthread task;
  if (path.starts_with(kContainerPrefix)) {
    // The name becomes part of an engine URL: only a plain container name may.
    const std::string name(path.substr(kContainerPrefix.size()));
    if (!clients::valid_container_name(name)) {
      return fail(AppError::validation(fmt::format("invalid container name '{}'", name)));
    }
    auto docker = services::connect_docker();
    if (!docker) return fail(AppError::docker(fmt::format("docker connect: {}", docker.error().to_string())));
    task = std::jthread([gate, sink = std::move(sink), stream_id, docker = std::move(*docker), name](std::stop_token stop) {
      if (gate->wait(stop)) run_container_tail(sink, stream_id, docker, name, stop);
    });
  } else {
    auto canonical = validate_log_path(path);
    if (!canonical) return fail(canonical.error());
    task = std::jthread([gate, sink = std::move(sink), stream_id, file = std::move(*canonical)](std::stop_token stop) {
      if (gate->wait(stop)) run_file_tail(sink, stream_id, file, stop);
    });
  }
  tail_streams().insert(stream_id, std::move(task));
  return StartedTail{std::move(stream_id), [gate] { gate->open(); }};
}

}  // namespace zentrix::logs
