/*
 * Gives tests their surroundings: temporary folders, scoped environment variables, paths within
 * the build, file helpers, memory figures and changes to the saved configuration. TempDir and
 * ScopedEnv undo their work in their destructors, so nested scopes unwind in reverse order. The
 * paths to the sources and the program start from build_dir, which searches upward from the
 * running executable once and remembers the result. The environment belongs to the whole process,
 * so a ScopedEnv is seen by all its threads.
 */
#include "support/test_env.h"

#include "config/store.h"
#include "os/self.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace zentrix::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zentrix-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
  // empty old_ means the variable was not set, and the destructor then removes it.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::optional<std::string> peer_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as missing.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

fs::path build_dir() {
  // If the search throws, the static stays uninitialized and the next call searches again.
  static const fs::path dir = [] {
    auto self = os::current_executable();
    if (!self) throw std::runtime_error("cannot find the running program: " + self.error().to_string());
    for (fs::path at = self->parent_path(); !at.empty(); at = at.parent_path()) {
      if (fs::exists(at / "CMakeCache.txt")) return at;
      // The parent of "/" is "/" itself, so without this stop the loop would never end.
      if (at == at.root_path()) break;
    }
    throw std::runtime_error("no build folder above " + self->string());
  }();
  return dir;
}

fs::path source_dir() { return (build_dir() / ZENTRIX_TEST_SOURCE_DIR).lexically_normal(); }

fs::path program_path() { return build_dir() / ZENTRIX_BINARY; }

std::size_t replay_corpus(const fs::path& dir, const std::function<int(const std::uint8_t*, std::size_t)>& body) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string data = read_text(entry.path());
    body(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ++count;
  }
  // An empty folder gives 0, so a caller should check the count to know that something ran. The
  // results of body are not used.
  return count;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs three times in "aaaa".
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

void write_text(const fs::path& path, const std::string& text) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string local_now_text(std::chrono::seconds from_now) {
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(from_now.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

long peak_resident_kib() {
  const std::string status = read_text("/proc/self/status");
  const auto at = status.find("VmHWM:");
  // Skips the six characters of "VmHWM:"; stol passes over the blanks and stops before the unit,
  // so "VmHWM:  5120 kB" gives 5120.
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Writing 5 to clear_refs sets the peak back to the current resident size.
void reset_peak_resident() { write_text("/proc/self/clear_refs", "5"); }

unsigned mode_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // The mask also keeps the set-user-ID, set-group-ID and sticky bits, and a symbolic link reports
  // its target's mode.
  return ec ? 0u : static_cast<unsigned>(status.permissions() & std::filesystem::perms::mask);
}

std::string config_file_text() { return read_text(config::config_path()); }

void hand_edit_config(const std::function<void(config::ZentrixConfig&)>& change) {
  auto config = config::load_config();
  // ASSERT_TRUE returns from this function only; the calling test goes on unless it checks for a
  // fatal failure.
  ASSERT_TRUE(config) << config.error().to_string();
  change(*config);
  auto text = config::config_to_toml(*config);
  ASSERT_TRUE(text) << text.error();
  std::filesystem::create_directories(config::config_path().parent_path());
  write_text(config::config_path(), *text);
}

void change_config(const std::function<void(config::ZentrixConfig&)>& change) {
  ASSERT_TRUE(config::update_config([&](config::ZentrixConfig& c) -> Status {
    change(c);
    return {};
  }));
}

}  // namespace zentrix::test
