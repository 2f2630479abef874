/*
 * Streams data through zlib in fixed-size blocks, in both directions. The path functions open the
 * files and the stream functions do the work. Compression counts and writes each piece as the
 * writer emits it, then syncs the target; decompression holds a running total against a size
 * budget before each write. Either way the first error ends the run.
 */
#include "backup/gzip_file.h"

#include <vector>

#include <zlib.h>

#include <fmt/format.h>

#include "base/gzip.h"
#include "os/file.h"

namespace zentrix::backup {

namespace {

constexpr std::size_t kBlock = 1 << 18;

struct Files {
  os::StreamFile in;
  os::StreamFile out;
};

Result<Files> open_pair(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto in = os::StreamFile::open_read(source);
  if (!in) return fail(in.error());
  auto out = os::StreamFile::create_private(target);
  if (!out) return fail(out.error());
  return Files{std::move(*in), std::move(*out)};
}

AppError zlib_error(const z_stream& z, int code) {
  return AppError::io(fmt::format("gzip: {}", z.msg ? z.msg : zError(code)));
}

}  // namespace

Result<std::uint64_t> gzip_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto files = open_pair(source, target);
  if (!files) return fail(files.error());
  return gzip_stream(files->in, files->out);
}

Result<std::uint64_t> gzip_stream(os::StreamFile& source, os::StreamFile& target) {
  std::uint64_t written = 0;
  // Counts compressed bytes, since the writer calls this with its output and not with what was
  // read.
  base::GzipWriter writer([&](std::string_view piece) -> Status {
    written += piece.size();
    return target.write_all(piece);
  });
  std::vector<char> in(kBlock);
  for (;;) {
    auto n = source.read_some(in.data(), in.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = writer.write(std::string_view(in.data(), *n)); !w) return fail(w.error());
  }
  // Must come before the sync: finish passes the end of the stream to the same callback, so those
  // bytes are counted and flushed too.
  if (auto w = writer.finish(); !w) return fail(w.error());
  if (auto synced = target.sync(); !synced) return fail(synced.error());
  return written;
}

Status gunzip_file(const std::filesystem::path& source, const std::filesystem::path& target,
                   const releases::UnpackLimits& limits) {
  auto in = os::StreamFile::open_read(source);
  if (!in) return fail(in.error());
  return gunzip_stream(*in, source.filename().string(), target, limits);
}

Status gunzip_stream(os::StreamFile& source, std::string_view name, const std::filesystem::path& target,
                     const releases::UnpackLimits& limits) {
  auto budget = releases::UnpackBudget::for_target(
      target.has_parent_path() ? target.parent_path() : std::filesystem::path("."), limits);
  if (!budget) return fail(budget.error());
  auto unpacked = os::StreamFile::create_private(target);
  if (!unpacked) return fail(unpacked.error());
  std::uint64_t written = 0;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check the CRC and
  // length.
  if (int rc = inflateInit2(&z, MAX_WBITS + 16); rc != Z_OK) return fail(zlib_error(z, rc));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::vector<char> in(kBlock), out(kBlock);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    auto n = source.read_some(in.data(), in.size());
    if (!n) return fail(n.error());
    // The input ended before Z_STREAM_END, so the trailer was never completed. An empty source
    // ends here too.
    if (*n == 0) return fail(AppError::io(fmt::format("{}: gzip stream cut short", name)));
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(*n);
    // A full output block may leave more output inside zlib, so the loop runs again even with no
    // input left. If nothing was pending, inflate answers Z_BUF_ERROR and the next block is read.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR) break;  // wants more input
      if (rc != Z_OK && rc != Z_STREAM_END) {
        return fail(AppError::io(fmt::format("{}: {}", name, z.msg ? z.msg : zError(rc))));
      }
      const std::size_t n = out.size() - z.avail_out;
      written += n;
      // The new block is counted before it is written, so the bytes that break the budget never
      // reach the target.
      if (!budget->fits(written)) return fail(budget->refusal(name));
      if (auto w = unpacked->write_all(std::string_view(out.data(), n)); !w) return fail(w.error());
    } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  }
  return {};
}

}  // namespace zentrix::backup
