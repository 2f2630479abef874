#pragma once

// Small .tar.gz and .zip archives written by the tests themselves.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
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
