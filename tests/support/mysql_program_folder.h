#pragma once

// A MySQL program folder as a server archive unpacks it (bin/, sbin/, share/mysql/), whose
// programs hand over to Debian's MariaDB: for tests of the server set-up that must not
// touch the host's own server. Each program is a small script, so the folder can also be
// packed into an archive; mariadb-install-db leaves "install-db-ran" in the folder when it
// runs.

#include <filesystem>
#include <string>

namespace zentrix::test {

// Empty when MariaDB's programs are missing here, else the reason.
std::string mariadb_programs_missing();

void build_mysql_program_folder(const std::filesystem::path& folder);

// `folder` packed as a .tar.gz under the top folder `top`.
void pack_tar_gz(const std::filesystem::path& folder, const std::string& top, const std::filesystem::path& archive);

}  // namespace zentrix::test
