/*
 * Checks how a hospital code turns into local names, how those names are looked up in and added to
 * a hosts file, and how the setup call joins that with the mDNS advertisement. A code is trimmed,
 * lowered and checked as one DNS label before any name is built from it, and a refused code stops
 * the work before the hosts file is written. Tests that write use a hosts file in a temporary
 * directory, selected through an environment variable. The mount and setup tests need root and
 * state this as a requirement on the host.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.h"
#include "config/store.h"
#include "mdns/local_domain.h"
#include "mdns/local_names.h"
#include "support/test_env.h"

namespace zentrix::mdns {
namespace {

namespace fs = std::filesystem;

// The order of the members matters: path is built from dir and env from path, and on the way out
// the variables are restored before the directory goes. The site name override is cleared so the
// default zelv.local applies. The hosts file itself is not created, so each test decides whether
// it exists.
struct HostsFile {
  test::TempDir dir;
  fs::path path = dir / "hosts";
  test::ScopedEnv env{"ZENTRIX_HOSTS_FILE", path.string()};
  test::ScopedEnv site{"ZENTRIX_SITE_LOCAL_NAME", std::nullopt};
};

// What code h1 adds to a file that has none of its names, in this order: site name, mDNS name,
// router name. The trailing comment marks the lines as the program's own.
constexpr const char* kAdded = "127.0.0.1  zelv.local  # zelv-zentrix\n"
                               "127.0.0.1  h1.zelv.local  # zelv-zentrix\n"
                               "127.0.0.1  h1.zelv  # zelv-zentrix\n";

TEST(LocalNames, CodesBecomeNamesOnlyAsOneDnsLabel) {
  struct Case {
    std::string code;
    std::optional<std::string> label;
  };
  // The limits sit at 63 characters, which pass, and 64, which do not. Blanks around a code are
  // trimmed, but a blank or line feed inside refuses it; a line feed let through would start a
  // hosts line of its own.
  const Case cases[] = {
      {"  H1 ", "h1"},        {"a-b9", "a-b9"},      {std::string(63, 'x'), std::string(63, 'x')},
      {"", std::nullopt},     {"   ", std::nullopt}, {"h 1", std::nullopt},
      {"h1\n10.0.0.1 evil", std::nullopt},             {"../x", std::nullopt},
      {"-h1", std::nullopt},  {"h1-", std::nullopt}, {std::string(64, 'x'), std::nullopt},
      {"h_1", std::nullopt},  {"h\xc3\xa9", std::nullopt}, {"h1.zelv", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(host_label(c.code), c.label);
    const auto names = local_names(c.code);
    // Names exist exactly when the label does, so a caller that has names can rely on a usable
    // label behind them.
    ASSERT_EQ(names.has_value(), c.label.has_value());
    if (names) {
      EXPECT_EQ(local_names_to_json(*names).dump(),
                R"({"code":")" + *c.label + R"(","mdns_name":")" + *c.label + R"(.zelv.local","router_name":")" +
                    *c.label + R"(.zelv"})");
    }
  }
}

TEST(LocalNames, FindsEntriesTheWayTheResolverReadsThem) {
  struct Case {
    const char* text;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"10.0.0.5 h1.zelv.local\n", "10.0.0.5"},
      {"10.0.0.5\tother  H1.ZELV.Local  # a comment\n", "10.0.0.5"},
      {"# 10.0.0.5 h1.zelv.local\n", std::nullopt},
      {"   #10.0.0.5 h1.zelv.local", std::nullopt},
      {"10.0.0.5 other # h1.zelv.local\n", std::nullopt},
      {"h1.zelv.local 10.0.0.5\n", std::nullopt},  // the first word is the address
      {"10.0.0.5 h1.zelv.localx\n", std::nullopt},
      {"1.1.1.1 a\r\n\n  10.0.0.7   h1.zelv.local", "10.0.0.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_hosts_entry(c.text, "h1.zelv.local"), c.address);
  }
}

TEST(HostsFile, AddsMarkedLinesForMissingNamesAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string before;
    const char* code;
    std::string after;
    std::size_t added;
  };
  const std::string base = "127.0.0.1 localhost\n# 127.0.0.1 zelv.local\n";
  // The count is that of the missing names. In the fourth row ZELV.local and h1.zelv are there
  // under other addresses, so of the three names only h1.zelv.local is added and the count is 1.
  // Where the last line has no line feed, one is put in first, so the new line does not run into
  // the old one.
  const Case cases[] = {
      {"empty file", "", "h1", kAdded, 3},
      {"comment line does not count", base, "H1 ", base + kAdded, 3},
      {"no final line feed", "127.0.0.1 localhost", "h1", std::string("127.0.0.1 localhost\n") + kAdded, 3},
      {"marker-less entries of any case and address stay",
       "10.9.9.9 ZELV.local\n10.9.9.8 h1.zelv # mine\n", "h1",
       "10.9.9.9 ZELV.local\n10.9.9.8 h1.zelv # mine\n127.0.0.1  h1.zelv.local  # zelv-zentrix\n", 1},
      {"empty code: only the site name", "::1 localhost\r\n", "", "::1 localhost\r\n127.0.0.1  zelv.local  # zelv-zentrix\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostsFile hosts;
    test::write_text(hosts.path, c.before);
    ::chmod(hosts.path.c_str(), 0640);
    // Changing the owner works for root alone, so both sides must agree. Under root the file now
    // belongs to ids other than the process's own, which makes the owner comparison below
    // meaningful.
    ASSERT_EQ(::chown(hosts.path.c_str(), 4321, 4322) == 0, ::geteuid() == 0);
    struct stat before {};
    ::stat(hosts.path.c_str(), &before);

    auto added = write_hosts_entries(c.code);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(test::read_text(hosts.path), c.after);
    EXPECT_EQ(*added, c.added);
    struct stat after {};
    ::stat(hosts.path.c_str(), &after);
    // The file is replaced and not edited in place, so mode and owner have to be carried over to
    // the new one; otherwise it would take those of the writing process.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // Configured means that every name is present, not that it points to this machine: in the
    // fourth row two of them keep foreign addresses.
    EXPECT_TRUE(live_at_status(c.code).hosts_configured);

    // A second call finds every name and leaves the file alone.
    ::chmod(hosts.dir.path().c_str(), 0555);  // a rewrite would fail now
    auto again = write_hosts_entries(c.code);
    ::chmod(hosts.dir.path().c_str(), 0755);
    ASSERT_TRUE(again) << again.error();
    // Zero lines added also shows that the lines of the first call are recognised, so repeated
    // calls do not make the file grow.
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(test::read_text(hosts.path), c.after);
  }
}

TEST(HostsFile, RefusedInputsLeaveTheFileByteIdentical) {
  struct Case {
    std::string before;
    std::string code;
    std::string error;  // after the path
  };
  const Case cases[] = {
      {"127.0.0.1 localhost\n", "h 1", "hospital code is not usable as a host name: 'h 1'"},
      {"127.0.0.1 localhost\n", "h1\n10.0.0.1 evil", "hospital code is not usable as a host name: 'h1\n10.0.0.1 evil'"},
      {"127.0.0.1 localhost\n", "../x", "hospital code is not usable as a host name: '../x'"},
      {"127.0.0.1 caf\xe9\n", "h1", "read @: stream did not contain valid UTF-8 (at byte 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    HostsFile hosts;
    test::write_text(hosts.path, c.before);
    auto added = write_hosts_entries(c.code);
    ASSERT_FALSE(added);
    std::string want = c.error;
    // The @ stands for the path of the temporary hosts file, known only at run time; messages
    // without one are compared as they are.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, hosts.path.string());
    EXPECT_EQ(added.error(), want);
    EXPECT_EQ(test::read_text(hosts.path), c.before);
    // The hosts file is the only entry in the directory, so a refused write leaves no temporary or
    // lock file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(hosts.dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(HostsFile, MissingFileAndLinkedFile) {
  HostsFile hosts;
  auto missing = write_hosts_entries("h1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read " + hosts.path.string() + ": No such file or directory")) << missing.error();
  // The status call has no error to return; a file that cannot be read counts as having none of
  // the names.
  EXPECT_FALSE(live_at_status("h1").hosts_configured);

  // A hosts file that is a link stays one; its target gets the lines.
  test::write_text(hosts.dir / "real-hosts", "127.0.0.1 localhost\n");
  // The link target is relative, so it must be resolved from the link's directory and not from the
  // working directory of the test.
  fs::create_symlink("real-hosts", hosts.path);
  ASSERT_TRUE(write_hosts_entries("h1"));
  EXPECT_TRUE(fs::is_symlink(hosts.path));
  EXPECT_EQ(test::read_text(hosts.dir / "real-hosts"), std::string("127.0.0.1 localhost\n") + kAdded);
}

TEST(HostsFile, ABindMountedFileIsRefusedUntouched) {
  HostsFile hosts;
  // The two files differ in content, so a later read tells which of them is visible at the path.
  test::write_text(hosts.path, "127.0.0.1 localhost\n");
  test::write_text(hosts.dir / "source", "10.0.0.1 container\n");
  // In a mount namespace of our own, as a container runtime binds /etc/hosts.
  const bool private_mounts = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              ::mount((hosts.dir / "source").c_str(), hosts.path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  ZENTRIX_REQUIRE_HOST(private_mounts, "needs a private mount namespace (root)");
  auto added = write_hosts_entries("h1");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "write " + hosts.path.string() +
                               ": it is a bind mount (as in a container) and cannot be replaced safely, so it was left "
                               "unchanged");
  // This read goes through the mount, so it shows that the bound source file was not changed.
  EXPECT_EQ(test::read_text(hosts.path), "10.0.0.1 container\n");
  ::umount(hosts.path.c_str());
}

TEST(HostsFile, SiteNameOverrideMustBeAHostName) {
  HostsFile hosts;
  {
    // Overrides the cleared variable of the fixture until the end of the block, which puts the
    // earlier state back.
    test::ScopedEnv site("ZENTRIX_SITE_LOCAL_NAME", "Clinic.Local");
    EXPECT_EQ(site_local_name(), "clinic.local");
  }
  // A blank, a line feed, a leading hyphen and an empty label each make the override unusable. The
  // result is the default name and not an error, so callers always get a host name here.
  for (const char* bad : {"a b.local", "x\n1.2.3.4 evil", "-x.local", "a..local"}) {
    test::ScopedEnv site("ZENTRIX_SITE_LOCAL_NAME", bad);
    EXPECT_EQ(site_local_name(), "zelv.local") << bad;
  }
}

TEST(LiveAtStatus, ReportsNamesAndHostsStateInKeyOrder) {
  HostsFile hosts;
  // One probe is no address and the other leads to loopback, so lan_ip is null whatever network
  // the test machine has.
  test::ScopedEnv probe1("ZENTRIX_LAN_PROBE_1", "not-an-address");
  test::ScopedEnv probe2("ZENTRIX_LAN_PROBE_2", "127.0.0.1");
  test::write_text(hosts.path, "127.0.0.1 zelv.local h1.zelv.local\n");
  // The file holds the site name and the mDNS name but not h1.zelv, and one missing name is enough
  // for hosts_configured to be false.
  const auto partial = live_at_status("h1");
  EXPECT_EQ(live_at_status_to_json(partial).dump(),
            R"({"names":{"code":"h1","mdns_name":"h1.zelv.local","router_name":"h1.zelv"},"site_name":"zelv.local",)"
            R"("lan_ip":null,)"
            R"("hosts_configured":false,"hosts_path":")" + hosts.path.string() + R"("})");
  const auto empty_code = live_at_status("");
  // An empty code has no names of its own, so the site name alone decides whether the hosts file
  // is configured.
  EXPECT_EQ(empty_code.names, std::nullopt);
  EXPECT_TRUE(empty_code.hosts_configured);
  test::write_text(hosts.path, "\xff\n");
  EXPECT_FALSE(live_at_status("").hosts_configured);  // unreadable counts as empty
}

// Everything the setup call reads comes from here: settings, hosts file and LAN probes. The probes
// yield no address, so a start for a valid code ends at the address check.
struct LocalDomain {
  test::TempBaseDir base;
  HostsFile hosts;
  test::ScopedEnv probe1{"ZENTRIX_LAN_PROBE_1", "not-an-address"};
  test::ScopedEnv probe2{"ZENTRIX_LAN_PROBE_2", "127.0.0.1"};
  // Codes the settings refuse are written as a hand edit would.
  void set_code(const std::string& code) {
    test::hand_edit_config([&](config::ZentrixConfig& c) { c.hospital_code = code; });
  }
};

TEST(SetupLocalDomain, EmptyCodeWritesTheSiteNameAndReportsMdnsNotStarted) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "needs root");
  LocalDomain f;
  f.set_code("");
  test::write_text(f.hosts.path, "127.0.0.1 localhost\n");
  MdnsHandle handle;
  auto answer = setup_local_domain(handle);
  ASSERT_TRUE(answer) << answer.error();
  // A missing code is no failure of the whole call: the site name is written and the reason mDNS
  // did not start travels inside the answer.
  EXPECT_EQ(answer->dump(), R"({"hosts_lines_written":1,"hosts":{"names":null,"site_name":"zelv.local","lan_ip":null,)"
                            R"("hosts_configured":true,)"
                            R"("hosts_path":")" + f.hosts.path.string() +
                                R"("},"mdns_started":false,"mdns_error":"Hospital code not set — mDNS not started.",)"
                                R"("mdns":{"running":false,"hostname":null,"advertised_ip":null}})");
  EXPECT_EQ(test::read_text(f.hosts.path), "127.0.0.1 localhost\n127.0.0.1  zelv.local  # zelv-zentrix\n");
  auto again = setup_local_domain(handle);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["hosts_lines_written"], 0);
}

TEST(SetupLocalDomain, FailuresBeforeTheAdvertisement) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "needs root");
  LocalDomain f;
  MdnsHandle handle;
  // No LAN address: the hosts lines stay written, the answer carries the mDNS failure.
  f.set_code("H1");
  test::write_text(f.hosts.path, "");
  auto answer = setup_local_domain(handle);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["hosts_lines_written"], 3);
  EXPECT_EQ((*answer)["mdns_started"], false);
  EXPECT_EQ((*answer)["mdns_error"], "Could not determine the server's LAN IP.");

  // A code that is no host name, and an unreadable hosts file: nothing written.
  f.set_code("h1 evil");
  test::write_text(f.hosts.path, "");
  auto bad_code = setup_local_domain(handle);
  ASSERT_FALSE(bad_code);
  EXPECT_EQ(bad_code.error(), "hospital code is not usable as a host name: 'h1 evil'");
  // The code is checked before the file is opened for writing, so not even the site name, which
  // does not depend on the code, is added.
  EXPECT_EQ(test::read_text(f.hosts.path), "");
  f.set_code("h1");
  fs::remove(f.hosts.path);
  auto no_file = setup_local_domain(handle);
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(no_file.error().starts_with("hosts file: read " + f.hosts.path.string())) << no_file.error();

  // Without root nothing happens at all.
  test::write_text(f.hosts.path, "");
  // The root rights are dropped in a child process, because the parent needs its own for the rest
  // of the run.
  const pid_t child = ::fork();
  if (child == 0) {
    // Real, effective and saved ids all change, so the child cannot get root back. Status 2 means
    // the drop failed and 1 a wrong answer. Leaving through _exit keeps the child from running the
    // parent's exit handlers and the destructors that remove the temporary directories.
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    MdnsHandle unprivileged;
    auto result = setup_local_domain(unprivileged);
    ::_exit(!result && result.error() == "ELEVATION_REQUIRED" ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_EQ(test::read_text(f.hosts.path), "");
}

}  // namespace
}  // namespace zentrix::mdns
