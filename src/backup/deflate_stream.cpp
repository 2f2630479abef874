/*
 * Wraps ISA-L's raw Deflate calls as streams that take input in pieces of any size and keep a
 * CRC-32 and a count of the plain bytes. DeflateStream::feed runs its input through a staging
 * buffer onto the caller's string and starts afresh on the call after a finished stream.
 * InflateStream::inflate fills the caller's buffer and moves the caller's view past the bytes it
 * used, so it is called again with more input or room until finished() is true.
 */
#include "backup/deflate_stream.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

namespace zentrix::backup {

namespace {

// ISA-L counts in 32 bits: a longer piece is handed over in parts of this size.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;
constexpr std::size_t kOutStep = 256 << 10;

}  // namespace

struct DeflateStream::Impl {
  isal_zstream z{};
  // ISA-L works in this buffer through the raw pointer set in start(), so it must live as long as
  // `z`. Moving a DeflateStream moves just the pointer to Impl, and the address holds.
  std::vector<std::uint8_t> level_buf = std::vector<std::uint8_t>(ISAL_DEF_LVL1_DEFAULT);
  std::array<char, kOutStep> staging{};
  bool ended = false;
  std::uint32_t crc = 0;
  std::uint64_t plain = 0;

  Impl() { start(); }
  void start() {
    // Must come first: it resets the stream's fields, including the level and buffer set below.
    isal_deflate_init(&z);
    z.level = 1;
    z.level_buf = level_buf.data();
    z.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
    z.gzip_flag = IGZIP_DEFLATE;
    ended = false;
    crc = 0;
    plain = 0;
  }
  // One call of isal_deflate whose output goes to `out`.
  Status step(std::string& out) {
    z.next_out = reinterpret_cast<std::uint8_t*>(staging.data());
    z.avail_out = static_cast<std::uint32_t>(staging.size());
    if (const int rc = isal_deflate(&z); rc != COMP_OK) {
      return fail(AppError::internal(fmt::format("deflate failed (ISA-L error {})", rc)));
    }
    // avail_out is what was left unused, so the difference is what this call produced, possibly
    // nothing.
    out.append(staging.data(), staging.size() - z.avail_out);
    return {};
  }
};

DeflateStream::DeflateStream() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
DeflateStream::~DeflateStream() = default;
DeflateStream::DeflateStream(DeflateStream&&) noexcept = default;
DeflateStream& DeflateStream::operator=(DeflateStream&&) noexcept = default;

Status DeflateStream::feed(std::string_view plain, bool last, std::string& out) {
  Impl& s = *impl_;
  // The restart waits until now so that crc() and plain_bytes() can still be read after the stream
  // has ended.
  if (s.ended) s.start();
  s.crc = crc32_gzip_refl(s.crc, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  s.plain += plain.size();
  // Runs at least once, so an empty last piece still sets end_of_stream. 2.5 GiB goes in as 1, 1
  // and 0.5 GiB.
  do {
    const std::size_t take = std::min(plain.size(), kMaxStep);
    s.z.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(plain.data()));
    s.z.avail_in = static_cast<std::uint32_t>(take);
    // Set on the final part alone; `plain` still includes that part here, so equal sizes mean
    // nothing follows it.
    s.z.end_of_stream = last && take == plain.size() ? 1 : 0;
    plain.remove_prefix(take);
    while (s.z.avail_in > 0) {
      if (auto ran = s.step(out); !ran) return ran;
    }
  } while (!plain.empty());
  if (last) {
    // With all input taken, ISA-L may still hold output; stepping to ZSTATE_END writes it out
    // along with the stream's end.
    while (s.z.internal_state.state != ZSTATE_END) {
      if (auto ran = s.step(out); !ran) return ran;
    }
    s.ended = true;
  }
  return {};
}

std::uint32_t DeflateStream::crc() const { return impl_->crc; }
std::uint64_t DeflateStream::plain_bytes() const { return impl_->plain; }

struct InflateStream::Impl {
  inflate_state s{};
  std::uint64_t plain = 0;
  Impl() {
    isal_inflate_init(&s);
    // Raw Deflate, with the CRC-32 of what comes out kept in s.crc.
    s.crc_flag = ISAL_GZIP_NO_HDR;
  }
};

InflateStream::InflateStream() : impl_(std::make_unique<Impl>()) {}
InflateStream::~InflateStream() = default;
InflateStream::InflateStream(InflateStream&&) noexcept = default;
InflateStream& InflateStream::operator=(InflateStream&&) noexcept = default;

Result<std::size_t> InflateStream::inflate(std::string_view* compressed, char* out, std::size_t size) {
  inflate_state& s = impl_->s;
  std::size_t written = 0;
  while (written < size && !finished()) {
    const std::size_t in = std::min(compressed->size(), kMaxStep);
    const std::size_t room = std::min(size - written, kMaxStep);
    s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(compressed->data()));
    s.avail_in = static_cast<std::uint32_t>(in);
    s.next_out = reinterpret_cast<std::uint8_t*>(out + written);
    s.avail_out = static_cast<std::uint32_t>(room);
    const int rc = isal_inflate(&s);
    // avail_in now holds what was not used: of 100 bytes with 30 left, 70 are removed. This comes
    // before the error check, so the view advances on failure too.
    compressed->remove_prefix(in - s.avail_in);
    const std::size_t produced = room - s.avail_out;
    written += produced;
    // Only negative codes are errors; positive ones report states such as input running out.
    if (rc < 0) return fail(AppError::io(fmt::format("damaged compressed data (ISA-L error {})", rc)));
    // Nothing more comes of what was given: the caller brings more input.
    if (produced == 0 && (s.avail_in == 0 || s.avail_in == in)) break;
  }
  impl_->plain += written;
  return written;
}

bool InflateStream::finished() const { return impl_->s.block_state == ISAL_BLOCK_FINISH; }
std::uint32_t InflateStream::crc() const { return impl_->s.crc; }
std::uint64_t InflateStream::plain_bytes() const { return impl_->plain; }

}  // namespace zentrix::backup
