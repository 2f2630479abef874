#pragma once

// A Debian package of the tests' own, built by dpkg-deb, standing in for a release of the
// program: installing it writes one file, opt/zx-selftest/version, holding its version.

#include <filesystem>
#include <string>

namespace zentrix::test {

// Builds the package folder `pkg` (DEBIAN/control and the files) into `deb`; a failure is
// a test failure.
void dpkg_deb_build(const std::filesystem::path& pkg, const std::filesystem::path& deb);

// Builds zelv-zentrix_<version>_amd64.deb in `work`; a failure is a test failure.
std::filesystem::path build_test_deb(const std::filesystem::path& work, const std::string& version);

// An empty dpkg database under `root`, for a dpkg run with DPKG_ROOT=`root`.
void make_dpkg_root(const std::filesystem::path& root);

}  // namespace zentrix::test
