#pragma once

// Small .tar.gz and .zip archives written by the tests themselves.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentrix::test {

struct ArchiveMember {
  enum Type { File, Dir, Symlink, Hardlink, CharDevice };
  std::string name;
  std::string data;
  unsigned mode = 0644;
  Type type = File;
  std::string link;  // symlink or hard-link target
};

inline ArchiveMember file(std::string name, std::string data, unsigned mode = 0644) {
  return {std::move(name), std::move(data), mode, ArchiveMember::File, {}};
}
inline ArchiveMember dir(std::string name) { return {std::move(name), {}, 0755, ArchiveMember::Dir, {}}; }
inline ArchiveMember symlink(std::string name, std::string target) {
  return {std::move(name), {}, 0777, ArchiveMember::Symlink, std::move(target)};
}
inline ArchiveMember hardlink(std::string name, std::string target) {
  return {std::move(name), {}, 0644, ArchiveMember::Hardlink, std::move(target)};
}
inline ArchiveMember device(std::string name) { return {std::move(name), {}, 0666, ArchiveMember::CharDevice, {}}; }

enum class ArchiveKind { TarGz, Zip };

inline void write_archive(const std::filesystem::path& path, ArchiveKind kind,
                          const std::vector<ArchiveMember>& members) {
  struct archive* a = archive_write_new();
  if (kind == ArchiveKind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.mode);
    switch (m.type) {
      case ArchiveMember::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case ArchiveMember::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case ArchiveMember::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      case ArchiveMember::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        break;
      case ArchiveMember::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (m.type == ArchiveMember::File && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// An uncompressed tar whose one member declares `size` bytes (base-256 size field) and
// then ends: what a reader sees before any data arrives.
inline void write_tar_declaring(const std::filesystem::path& path, const std::string& name, std::uint64_t size) {
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  header.replace(100, 7, "0000644");
  header.replace(108, 7, "0000000");
  header.replace(116, 7, "0000000");
  header[124] = static_cast<char>(0x80);
  for (int i = 0; i < 8; ++i) header[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  header.replace(136, 11, "00000000000");
  header[156] = '0';
  header.replace(257, 6, std::string("ustar\0", 6));
  header.replace(263, 2, "00");
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", sum);
  header.replace(148, 6, digits, 6);
  header[154] = '\0';
  header[155] = ' ';
  std::ofstream out(path, std::ios::binary);
  out << header << std::string(1024, '\0');
}

// A runtime as an upstream build packs it: one top-level folder with bin/java, a
// small script that answers like a JVM.
inline std::vector<ArchiveMember> runtime_members(const std::string& top = "jdk-25.0.1+8-jre") {
  return {
      dir(top + "/"),
      dir(top + "/bin/"),
      file(top + "/bin/java", "#!/bin/sh\necho \"openjdk version 25-test\"\n", 0755),
      file(top + "/release", "JAVA_VERSION=\"25\"\n"),
  };
}

}  // namespace zentrix::test
