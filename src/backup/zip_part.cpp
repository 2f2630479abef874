/*
 * Writes a ZIP file front to back, without ever seeking. begin puts a local header into out_,
 * write adds deflated bytes, end closes the stream and puts CRC and sizes behind the data, and
 * close lists the finished entries in the central directory. The bytes gather in out_ and reach
 * the file in blocks, so offset_ + out_.size() is the current file position, from which offsets
 * and compressed sizes are taken. One entry is open at a time, and close comes last.
 */
#include "backup/zip_part.h"

#include <fmt/format.h>

namespace zentrix::backup {

namespace {

constexpr std::size_t kPartWriteBytes = 1 << 20;
// Bit 2: deflated fast; bit 3: sizes and CRC follow the data; bit 11: the name is UTF-8.
constexpr std::uint16_t kFlags = (1u << 2) | (1u << 3) | (1u << 11);
// A regular file the owner may read and write (Unix mode in the upper half).
constexpr std::uint32_t kOwnerFile = 0100600u << 16;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFF;
// A local header before its name: the entry's data follows the name (no extra field).
constexpr std::uint64_t kLocalHeaderBytes = 30;

// Low byte first, as ZIP stores its numbers: the signature 0x04034b50 comes out as 50 4B 03 04.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & kMax32));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

Result<ZipPartWriter> ZipPartWriter::create(const std::filesystem::path& path, std::uint64_t zip64_from) {
  auto file = os::StreamFile::create_private(path);
  if (!file) return fail(file.error());
  // Capped at 0xFFFFFFFF, which in a 32-bit field means that the real value is in the ZIP64 extra.
  // That value itself must therefore go to ZIP64 too, hence the >= in the tests against
  // zip64_from_.
  return ZipPartWriter(*std::move(file), std::min<std::uint64_t>(zip64_from, kMax32));
}

Status ZipPartWriter::begin(std::string_view name) {
  if (open_) abandon();
  // The header has 16 bits for the name's length. An entry left open is already dropped here, even
  // when the new name is refused.
  if (name.size() > kMax16) return fail(AppError::validation(fmt::format("entry name too long: {}", name)));
  // The position counts bytes still waiting: with 1,000 bytes written and 200 in out_, the header
  // starts at 1,200.
  current_ = Record{std::string(name), 0, 0, 0, offset_ + out_.size()};
  put32(out_, 0x04034b50);
  put16(out_, 20);  // version needed: 2.0 (Deflate)
  put16(out_, kFlags);
  put16(out_, kDeflate);
  put16(out_, kEntryDosTime);
  put16(out_, kEntryDosDate);
  put32(out_, 0);  // CRC and sizes: in the data descriptor
  put32(out_, 0);
  put32(out_, 0);
  put16(out_, static_cast<std::uint16_t>(name.size()));
  put16(out_, 0);
  out_ += name;
  open_ = true;
  return {};
}

Status ZipPartWriter::write(std::string_view plain) {
  if (!open_) return fail(AppError::internal("no entry is open"));
  if (auto fed = deflate_.feed(plain, false, out_); !fed) return fed;
  return flush_if_full();
}

Status ZipPartWriter::end() {
  if (!open_) return fail(AppError::internal("no entry is open"));
  if (auto fed = deflate_.feed({}, true, out_); !fed) return fed;
  current_.crc = deflate_.crc();
  current_.plain = deflate_.plain_bytes();
  // Taken before the descriptor is added, so that only deflated bytes count. An entry at 1,200
  // with a 10-byte name has its data at 1,240; with the position now at 1,740 it deflated to 500
  // bytes.
  current_.compressed = offset_ + out_.size() - (current_.offset + kLocalHeaderBytes + current_.name.size());
  put32(out_, 0x08074b50);
  put32(out_, current_.crc);
  // Both sizes widen to 64 bits together here, while the central directory widens field by field.
  if (current_.plain >= zip64_from_ || current_.compressed >= zip64_from_) {
    put64(out_, current_.compressed);
    put64(out_, current_.plain);
  } else {
    put32(out_, static_cast<std::uint32_t>(current_.compressed));
    put32(out_, static_cast<std::uint32_t>(current_.plain));
  }
  plain_total_ += current_.plain;
  records_.push_back(std::move(current_));
  open_ = false;
  return flush_if_full();
}

// Later entries are still found, since begin records where each one really starts.
void ZipPartWriter::abandon() {
  if (!open_) return;
  // What was deflated so far stays behind as unnamed bytes; the next entry's stream
  // starts afresh.
  std::string ignored;
  (void)deflate_.feed({}, true, ignored);
  open_ = false;
}

Status ZipPartWriter::close() {
  if (open_) abandon();
  const std::uint64_t directory_at = offset_ + out_.size();
  for (const Record& r : records_) {
    const bool big_plain = r.plain >= zip64_from_;
    const bool big_compressed = r.compressed >= zip64_from_;
    const bool far = r.offset >= zip64_from_;
    // The extra holds just the values that do not fit, in this fixed order. A reader tells which
    // ones are there by the fields set to 0xFFFFFFFF below.
    std::string extra;
    if (big_plain) put64(extra, r.plain);
    if (big_compressed) put64(extra, r.compressed);
    if (far) put64(extra, r.offset);
    const bool zip64 = !extra.empty();
    put32(out_, 0x02014b50);
    put16(out_, (3 << 8) | 45);  // made by: Unix, 4.5
    put16(out_, zip64 ? 45 : 20);
    put16(out_, kFlags);
    put16(out_, kDeflate);
    put16(out_, kEntryDosTime);
    put16(out_, kEntryDosDate);
    put32(out_, r.crc);
    put32(out_, big_compressed ? kMax32 : static_cast<std::uint32_t>(r.compressed));
    put32(out_, big_plain ? kMax32 : static_cast<std::uint32_t>(r.plain));
    put16(out_, static_cast<std::uint16_t>(r.name.size()));
    // The 4 covers the extra's own id and length: a far offset alone makes 8 + 4 = 12 bytes.
    put16(out_, zip64 ? static_cast<std::uint16_t>(4 + extra.size()) : 0);
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk
    put16(out_, 0);  // internal attributes
    put32(out_, kOwnerFile);
    put32(out_, far ? kMax32 : static_cast<std::uint32_t>(r.offset));
    out_ += r.name;
    if (zip64) {
      put16(out_, 0x0001);
      put16(out_, static_cast<std::uint16_t>(extra.size()));
      out_ += extra;
    }
    if (auto flushed = flush_if_full(); !flushed) return flushed;
  }
  const std::uint64_t directory_end = offset_ + out_.size();
  const std::uint64_t directory_size = directory_end - directory_at;
  const std::uint64_t count = records_.size();
  // 65,535 entries already need ZIP64, because 0xFFFF in the 16-bit count is the marker for it.
  const bool zip64_end = count >= kMax16 || directory_at >= zip64_from_ || directory_size >= zip64_from_;
  if (zip64_end) {
    put32(out_, 0x06064b50);
    put64(out_, 44);  // the record's size after this field
    put16(out_, (3 << 8) | 45);
    put16(out_, 45);
    put32(out_, 0);
    put32(out_, 0);
    put64(out_, count);
    put64(out_, count);
    put64(out_, directory_size);
    put64(out_, directory_at);
    put32(out_, 0x07064b50);  // its locator
    put32(out_, 0);
    // The ZIP64 end record directly follows the directory, so directory_end is where it begins.
    put64(out_, directory_end);
    put32(out_, 1);
  }
  put32(out_, 0x06054b50);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, zip64_end ? kMax16 : static_cast<std::uint16_t>(count));
  put16(out_, zip64_end ? kMax16 : static_cast<std::uint16_t>(count));
  put32(out_, zip64_end ? kMax32 : static_cast<std::uint32_t>(directory_size));
  put32(out_, zip64_end ? kMax32 : static_cast<std::uint32_t>(directory_at));
  put16(out_, 0);
  return flush();
}

Status ZipPartWriter::flush_if_full() {
  if (out_.size() < kPartWriteBytes) return {};
  return flush();
}

Status ZipPartWriter::flush() {
  if (auto written = file_.write_all(out_); !written) return written;
  offset_ += out_.size();
  out_.clear();
  return {};
}

}  // namespace zentrix::backup
