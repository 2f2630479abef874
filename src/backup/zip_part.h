#pragma once

// A ZIP file that a backup worker fills with table files as it dumps them: each entry is
// deflated as its bytes come (DeflateStream), so no plain copy of a table ever lands on the
// disk. The archive later copies these entries as they are. Only libzip reads these files:
// sizes and CRCs follow each entry's data (a data descriptor) and sit in the central
// directory, with ZIP64 fields where a size or an offset needs them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/deflate_stream.h"
#include "error/app_error.h"
#include "os/file.h"

namespace zentrix::backup {

// 1980-01-01 00:00:00 in MS-DOS form, the time stamp of every entry of a backup archive:
// the same bytes whatever the local time zone.
constexpr std::uint16_t kEntryDosTime = 0;
constexpr std::uint16_t kEntryDosDate = (0 << 9) | (1 << 5) | 1;

class ZipPartWriter {
 public:
  // `zip64_from`: sizes and offsets from this on get ZIP64 fields (tests lower it).
  [[nodiscard]] static Result<ZipPartWriter> create(const std::filesystem::path& path,
                                                    std::uint64_t zip64_from = 0xFFFFFFFFu);

  [[nodiscard]] Status begin(std::string_view name);
  [[nodiscard]] Status write(std::string_view plain);
  [[nodiscard]] Status end();
  // Drops the open entry: its bytes stay in the file, but no directory record names them.
  void abandon();
  // Writes the central directory. The file is complete once this has succeeded.
  [[nodiscard]] Status close();

  [[nodiscard]] std::size_t entries() const { return records_.size(); }
  [[nodiscard]] std::uint64_t plain_bytes() const { return plain_total_; }

 private:
  struct Record {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t plain = 0;
    std::uint64_t offset = 0;
  };
  ZipPartWriter(os::StreamFile file, std::uint64_t zip64_from) : file_(std::move(file)), zip64_from_(zip64_from) {}
  Status flush_if_full();
  Status flush();

  os::StreamFile file_;
  std::uint64_t zip64_from_;
  DeflateStream deflate_;
  std::string out_;
  std::uint64_t offset_ = 0;  // of out_'s first byte in the file
  bool open_ = false;
  Record current_;
  std::vector<Record> records_;
  std::uint64_t plain_total_ = 0;
};

}  // namespace zentrix::backup
