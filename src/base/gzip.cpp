/*
 * Packs and unpacks gzip data with zlib in blocks of 256 KiB. GzipWriter's write and finish both
 * go through Impl::pump, which hands the output to the sink, or returns the error kept from a
 * failed set-up. gzip_bytes gathers that output in a string, and gunzip_bytes unpacks member after
 * member until the input is used up.
 */
#include "base/gzip.h"

#include <algorithm>
#include <vector>

#include <zlib.h>

#include <fmt/format.h>

namespace zentrix::base {

namespace {

constexpr std::size_t kBlock = 1 << 18;

AppError zlib_error(const z_stream& z, int code) {
  return AppError::io(fmt::format("gzip: {}", z.msg ? z.msg : zError(code)));
}

}  // namespace

struct GzipWriter::Impl {
  Sink sink;
  z_stream z{};
  // zlib keeps a pointer to this until the header is written, so it has to live beside the stream.
  gz_header header{};
  bool ready = false;
  Status init_status;
  std::vector<char> out = std::vector<char>(kBlock);

  Status pump(std::string_view in, int flush) {
    if (!ready) return init_status;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // A full output block may mean that more is waiting, so deflate runs again until it leaves
    // room. By then the input is used up and, with Z_FINISH, the trailer is out.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      // Z_BUF_ERROR is no failure here: it comes when the round before filled the block exactly
      // and nothing is left to do.
      if (rc == Z_STREAM_ERROR) return fail(zlib_error(z, rc));
      const std::size_t have = out.size() - z.avail_out;
      if (have != 0) {
        if (auto w = sink(std::string_view(out.data(), have)); !w) return w;
      }
    } while (z.avail_out == 0);
    return {};
  }
};

GzipWriter::GzipWriter(Sink sink) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  auto& z = impl_->z;
  // 16 added to the window bits asks for a gzip header and trailer in place of zlib's own.
  if (int rc = deflateInit2(&z, 6, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    impl_->init_status = fail(zlib_error(z, rc));
    return;
  }
  impl_->ready = true;
  impl_->header.os = 255;
  if (int rc = deflateSetHeader(&z, &impl_->header); rc != Z_OK) impl_->init_status = fail(zlib_error(z, rc));
  if (!impl_->init_status) impl_->ready = false;
}

GzipWriter::~GzipWriter() {
  if (impl_->z.state != nullptr) deflateEnd(&impl_->z);
}

Status GzipWriter::write(std::string_view bytes) {
  // zlib counts input in 32-bit lengths.
  while (bytes.size() > kBlock) {
    if (auto s = impl_->pump(bytes.substr(0, kBlock), Z_NO_FLUSH); !s) return s;
    bytes.remove_prefix(kBlock);
  }
  return impl_->pump(bytes, Z_NO_FLUSH);
}

Status GzipWriter::finish() { return impl_->pump({}, Z_FINISH); }

Result<std::string> gzip_bytes(std::string_view bytes) {
  std::string out;
  GzipWriter writer([&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  if (auto s = writer.write(bytes); !s) return fail(s.error());
  if (auto s = writer.finish(); !s) return fail(s.error());
  return out;
}

Result<std::string> gunzip_bytes(std::string_view gzip) {
  std::string out;
  std::vector<char> block(kBlock);
  while (!gzip.empty()) {
    z_stream z{};
    if (int rc = inflateInit2(&z, MAX_WBITS + 16); rc != Z_OK) return fail(zlib_error(z, rc));
    int rc = Z_OK;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(gzip.size(), kBlock));
    // Counts the bytes handed to zlib, used or not. With a first member of 300 bytes in an input
    // of 500, fed is 500 and avail_in ends at 200, so 300 bytes are removed and the next member
    // comes first.
    std::size_t fed = z.avail_in;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0 && fed < gzip.size()) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data() + fed));
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(gzip.size() - fed, kBlock));
        fed += z.avail_in;
      }
      z.next_out = reinterpret_cast<Bytef*>(block.data());
      z.avail_out = static_cast<uInt>(block.size());
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(block.data(), block.size() - z.avail_out);
      // The input is used up but the member has not ended; without this test the loop would never
      // finish.
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == gzip.size()) {
        inflateEnd(&z);
        return fail(AppError::io("gzip: the stream ends early"));
      }
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        AppError error = zlib_error(z, rc);
        inflateEnd(&z);
        return fail(std::move(error));
      }
    }
    // A member's trailer read: what follows is the next member.
    gzip.remove_prefix(fed - z.avail_in);
    inflateEnd(&z);
  }
  return out;
}

}  // namespace zentrix::base
