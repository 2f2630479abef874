/*
 * Writes small package trees and has dpkg-deb pack them, and lays out an empty dpkg database.
 */
#include "support/debian_package.h"

#include <gtest/gtest.h>

#include "os/subprocess.h"
#include "support/test_env.h"

namespace zentrix::test {

namespace fs = std::filesystem;

void dpkg_deb_build(const fs::path& pkg, const fs::path& deb) {
  os::Command build;
  build.description = "dpkg-deb";
  // Entries are recorded as owned by root, so the build needs no root rights.
  build.argv = {"dpkg-deb", "--root-owner-group", "--build", pkg.string(), deb.string()};
  auto out = os::run_command(build);
  // Tells a command that could not be run, which has an error message, from one that ran and
  // failed, which has stderr text.
  EXPECT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().message);
}

fs::path build_test_deb(const fs::path& work, const std::string& version) {
  const fs::path pkg = work / ("pkg-" + version);
  write_text(pkg / "DEBIAN" / "control", "Package: zx-selftest\nVersion: " + version +
                                             "\nArchitecture: all\nMaintainer: t <t@example.invalid>\nDescription: t\n");
  write_text(pkg / "opt" / "zx-selftest" / "version", version + "\n");
  // Version 1.2 gives pkg-1.2 and zelv-zentrix_1.2_amd64.deb, though the control file inside names
  // zx-selftest.
  const fs::path deb = work / ("zelv-zentrix_" + version + "_amd64.deb");
  dpkg_deb_build(pkg, deb);
  return deb;
}

void make_dpkg_root(const fs::path& root) {
  for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) fs::create_directories(root / dir);
  write_text(root / "var/lib/dpkg/status", "");
}

}  // namespace zentrix::test
