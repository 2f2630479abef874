/*
 * Fills the window's fixed configuration; the caller's asset table must outlive it.
 */
#include "gui/context.h"

namespace zentrix::gui {

AppContext build_app_context(const AssetTable& assets) {
  AppContext context;
  context.version = ZENTRIX_VERSION;
  context.assets = &assets;
  return context;
}

}  // namespace zentrix::gui
