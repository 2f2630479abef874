#pragma once

// Gzip streams of whole files, read and written a block at a time so that a binary log of
// any size never sits in memory. The writer makes the same bytes on every machine: no file
// name, modification time 0, operating system 255, deflate level 6.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error/app_error.h"
#include "os/file.h"
#include "releases/archive.h"

namespace zentrix::backup {

// Compresses `source` into `target` (created owner-only, or truncated) and returns the
// compressed length. The target is flushed to disk before this returns.
[[nodiscard]] Result<std::uint64_t> gzip_file(const std::filesystem::path& source, const std::filesystem::path& target);
// The same between files already open (one opened in a folder reached with no link followed).
[[nodiscard]] Result<std::uint64_t> gzip_stream(os::StreamFile& source, os::StreamFile& target);

// Decompresses `source` into `target` (created owner-only, or truncated). A damaged stream
// (bad data, CRC or length, cut short) is an Io error. A few kilobytes of gzip can stand for
// gigabytes: more than the limit, or than the target's disk has free, is refused
// (Validation) before it fills the disk.
[[nodiscard]] Status gunzip_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                 const releases::UnpackLimits& limits = {});
// The same from a file already open; `name` names it in the errors.
[[nodiscard]] Status gunzip_stream(os::StreamFile& source, std::string_view name, const std::filesystem::path& target,
                                   const releases::UnpackLimits& limits = {});

}  // namespace zentrix::backup
