// Stands in for a manager process: starts the managed nginx of the base directory that
// ZENTRIX_BASE_DIR names, reports the outcome in REPORT ("started yes" or "error <text>",
// written whole) and waits to be killed.
//
//   nginx_manager_helper REPORT

#include <unistd.h>

#include <string>

#include "config/config.h"
#include "os/file.h"
#include "webserver/nginx.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto started = zentrix::webserver::ensure_nginx(zentrix::config::ZentrixConfig{});
  const std::string report = started ? "started yes\n" : "error " + started.error().to_string() + "\n";
  if (!zentrix::os::write_file_atomic(argv[1], report, 0644)) return 1;
  for (;;) pause();
}
