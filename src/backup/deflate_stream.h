#pragma once

// Raw Deflate streams, as ZIP entries hold them, through ISA-L: at its level 1 it deflates
// the backup's SQL about five times faster than zlib's level 1 into a slightly smaller
// stream, and inflates about four times faster. Each keeps the CRC-32 of the plain bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace zentrix::backup {

class DeflateStream {
 public:
  DeflateStream();
  ~DeflateStream();
  DeflateStream(DeflateStream&&) noexcept;
  DeflateStream& operator=(DeflateStream&&) noexcept;

  // Deflates `plain`, appending what comes out to `out`; `last` ends the stream (`plain`
  // may then be empty). After the end, the next call begins a new stream.
  [[nodiscard]] Status feed(std::string_view plain, bool last, std::string& out);

  [[nodiscard]] std::uint32_t crc() const;
  [[nodiscard]] std::uint64_t plain_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class InflateStream {
 public:
  InflateStream();
  ~InflateStream();
  InflateStream(InflateStream&&) noexcept;
  InflateStream& operator=(InflateStream&&) noexcept;

  // Inflates from `*compressed` (advancing it past what was taken) into `out`, up to its
  // size; returns how many bytes were written. Damaged data is an Io error.
  [[nodiscard]] Result<std::size_t> inflate(std::string_view* compressed, char* out, std::size_t size);
  // The stream's end has been read, and every byte before it handed out.
  [[nodiscard]] bool finished() const;
  [[nodiscard]] std::uint32_t crc() const;
  [[nodiscard]] std::uint64_t plain_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrix::backup
