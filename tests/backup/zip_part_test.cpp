/*
 * Writes a zip part with ZipPartWriter and reads it back in two independent ways, through libzip
 * and through InflateStream, so that a fault shared by the writer and its own inflater still
 * shows. The writer takes one entry at a time: begin, any number of writes, then end to record it
 * or abandon to drop it, and close once all entries are done. read_part opens the finished file
 * and gathers both readings per entry name, and the test compares them with the bytes it wrote.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <zip.h>

#include "backup/deflate_stream.h"
#include "backup/zip_part.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

namespace fs = std::filesystem;

// Text with runs that compress and bytes that do not, as table files hold both.
std::string mixed_bytes(std::size_t size) {
  // The fixed seed makes each call with the same size return the same bytes, so a failure can be
  // repeated.
  std::mt19937 random(7);
  std::string out;
  while (out.size() < size) {
    out += "INSERT INTO `t` VALUES (1,'ward 4','2026-12-15 10:00:00'),\n";
    for (int i = 0; i < 40; ++i) out += static_cast<char>(random() & 0xFF);
  }
  // The loop appends whole rounds and can overshoot, so the text is cut to the exact size; size 0
  // gives an empty string.
  out.resize(size);
  return out;
}

struct Read {
  std::string plain;      // as libzip inflates it (checking the CRC)
  std::string inflated;   // as InflateStream inflates the stored bytes
  std::uint32_t crc = 0;  // InflateStream's
  std::uint32_t declared_crc = 0;
  std::uint32_t attributes = 0;
};

std::map<std::string, Read> read_part(const fs::path& path) {
  std::map<std::string, Read> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void; the next line
  // leaves by hand.
  EXPECT_NE(z, nullptr) << "libzip error " << err;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(z, index, 0, &st), 0);
    // Keyed by name, so two entries with one name would fall into one Read and their text would be
    // joined.
    Read& r = out[st.name];
    r.declared_crc = st.crc;
    zip_uint8_t system = 0;
    zip_file_get_external_attributes(z, index, 0, &system, &r.attributes);
    std::vector<char> buf(100000);
    if (zip_file_t* f = zip_fopen_index(z, index, 0)) {
      for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;) r.plain.append(buf.data(), n);
      // The loop above ends both at the end of the data and on an error; a further read must give
      // 0, which an error such as a CRC mismatch would not.
      EXPECT_EQ(zip_fread(f, buf.data(), buf.size()), 0) << st.name;
      zip_fclose(f);
    }
    std::string compressed;
    if (zip_file_t* f = zip_fopen_index(z, index, ZIP_FL_COMPRESSED)) {
      for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;) compressed.append(buf.data(), n);
      zip_fclose(f);
    }
    // Small output pieces, so the stream stops and resumes many times.
    InflateStream inflate;
    std::string_view rest = compressed;
    char piece[1000];
    while (!inflate.finished()) {
      auto n = inflate.inflate(&rest, piece, sizeof piece);
      EXPECT_TRUE(n) << st.name << ": " << n.error().message;
      // Leaves on an error, and also when no output comes and no input is left; otherwise a stream
      // cut short would loop forever.
      if (!n || (*n == 0 && rest.empty())) break;
      r.inflated.append(piece, *n);
    }
    r.crc = inflate.crc();
  }
  zip_close(z);
  return out;
}

TEST(ZipPart, EntriesReadBackByLibzipAndByTheInflater) {
  const std::string big = mixed_bytes(3'000'017);
  // The whole sequence runs with the largest 32-bit value as the zip64 threshold and again with 0.
  for (const std::uint64_t zip64_from : {std::uint64_t{0xFFFFFFFF}, std::uint64_t{0}}) {
    SCOPED_TRACE(zip64_from);
    test::TempDir dir;
    const fs::path path = dir / "part.zip";
    auto part = ZipPartWriter::create(path, zip64_from);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->begin("db/tables/a.sql"));
    // Pieces grow as 1, 4, 13, 40 bytes and so on, up to about a megabyte before wrapping, so
    // writes fall at uneven places. substr shortens the last piece to what is left.
    for (std::size_t at = 0, step = 1; at < big.size(); at += step, step = step * 3 % 1'048'573 + 1) {
      ASSERT_TRUE(part->write(std::string_view(big).substr(at, step)));
    }
    ASSERT_TRUE(part->end());
    // A table that failed half way: its bytes stay, no record names them.
    ASSERT_TRUE(part->begin("db/tables/gone.sql"));
    ASSERT_TRUE(part->write(mixed_bytes(500'000)));
    part->abandon();
    ASSERT_TRUE(part->begin("db/tables/empty.sql"));
    ASSERT_TRUE(part->end());
    ASSERT_TRUE(part->begin("db/tables/stationär.sql"));
    ASSERT_TRUE(part->write("SELECT 1;\n"));
    ASSERT_TRUE(part->end());
    EXPECT_EQ(part->entries(), 3u);
    // The 10 is the length of "SELECT 1;\n"; the 500,000 bytes of the abandoned entry are not
    // counted.
    EXPECT_EQ(part->plain_bytes(), big.size() + 10);
    ASSERT_TRUE(part->close());

    const auto read = read_part(path);
    ASSERT_EQ(read.size(), 3u);
    const std::map<std::string, std::string> expected{
        {"db/tables/a.sql", big}, {"db/tables/empty.sql", ""}, {"db/tables/stationär.sql", "SELECT 1;\n"}};
    for (const auto& [name, plain] : expected) {
      ASSERT_TRUE(read.contains(name)) << name;
      const Read& r = read.at(name);
      EXPECT_TRUE(r.plain == plain) << name << ": libzip read " << r.plain.size() << " bytes";
      EXPECT_TRUE(r.inflated == plain) << name << ": inflated " << r.inflated.size() << " bytes";
      EXPECT_EQ(r.crc, r.declared_crc) << name;
      // The upper 16 bits of the external attributes hold the Unix mode: a regular file that only
      // its owner can read and write.
      EXPECT_EQ(r.attributes >> 16, static_cast<std::uint32_t>(S_IFREG | 0600)) << name;
    }
  }
}

}  // namespace
}  // namespace zentrix::backup
