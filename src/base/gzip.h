#pragma once

// Gzip streams that are the same bytes on every machine: deflate level 6, no file name,
// modification time 0, operating system 255 (header 1F 8B 08 00 00 00 00 00 00 FF).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace zentrix::base {

// Compresses a stream a block at a time; each piece of output goes to the sink, whose
// failure ends the stream with that error.
class GzipWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit GzipWriter(Sink sink);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(std::string_view bytes);
  // Writes the rest and the trailer; nothing may be written after it.
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole gzip stream of `bytes`.
[[nodiscard]] Result<std::string> gzip_bytes(std::string_view bytes);

// The bytes of a whole gzip file (every member, as gzip -d gives them); Io when it is not
// one or ends early.
[[nodiscard]] Result<std::string> gunzip_bytes(std::string_view gzip);

}  // namespace zentrix::base
