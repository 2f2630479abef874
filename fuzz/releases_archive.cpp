// The archives the release bucket ships, unpacked member by member: whatever the bytes,
// nothing may appear outside the target folder.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "fuzz/fuzz_target.h"
#include "releases/archive.h"

namespace {

namespace fs = std::filesystem;

// One private folder for the whole run: the archive, a file beside the target that no
// member may reach, and the target itself.
struct Sandbox {
  fs::path root;
  fs::path archive;
  fs::path target;
  fs::path neighbour;

  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "zx-fuzz-archive-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    root = pattern;
    archive = root / "in.archive";
    target = root / "target";
    neighbour = root / "neighbour";
    std::ofstream(neighbour) << "unchanged";
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

bool sandbox_intact(const Sandbox& box) {
  std::error_code ec;
  std::set<fs::path> seen;
  for (const auto& entry : fs::directory_iterator(box.root, ec)) seen.insert(entry.path());
  if (ec || seen != std::set<fs::path>{box.archive, box.target, box.neighbour}) return false;
  if (fs::is_symlink(box.neighbour) || fs::is_symlink(box.target)) return false;
  std::ifstream in(box.neighbour);
  std::string text;
  std::getline(in, text);
  return text == "unchanged";
}

}  // namespace

ZENTRIX_FUZZ_TARGET(releases_archive) {
  static Sandbox box;
  std::error_code ec;
  fs::remove_all(box.target, ec);
  fs::create_directory(box.target, ec);
  if (ec) __builtin_trap();
  {
    std::ofstream out(box.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)zentrix::releases::extract_archive(box.archive, box.target);
  if (!sandbox_intact(box)) __builtin_trap();
  return 0;
}
