// Every document the release bucket and the jars directory hand to our readers.

#include <string_view>

#include "fuzz/fuzz_target.h"
#include "releases/manifests.h"
#include "services/jar_manifest.h"

ZENTRIX_FUZZ_TARGET(releases_manifests) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zentrix;
  if (auto m = releases::parse_zentrix_manifest(text)) (void)releases::select_platform_installer(*m);
  (void)releases::parse_service_manifest(text);
  (void)releases::parse_jar_build_meta(text);
  if (auto m = releases::parse_infra_manifest(text)) (void)releases::find_infra_artifact(*m, "nginx");
  if (auto m = services::jar_manifest_from_text(text)) {
    // What reads must write and read back to the same record.
    auto out = services::jar_manifest_to_text(*m);
    if (out) {
      auto again = services::jar_manifest_from_text(*out);
      if (!again || !(*again == *m)) __builtin_trap();
    }
  }
  (void)releases::is_newer_version(text, "1.2.3");
  (void)releases::image_tag(text);
  return 0;
}
