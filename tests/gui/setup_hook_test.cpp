#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/restore_mark.h"
#include "gui/setup_hook.h"
#include "support/test_env.h"

namespace zentrix::gui {
namespace {

// Records the start's steps in order; the boot task and elevation answer as told.
struct Recorder {
  std::vector<std::string> calls;
  bool task_exists = false;
  bool elevated = false;

  SetupSteps steps() {
    return SetupSteps{
        .delete_legacy_tasks = [this] { calls.push_back("legacy"); },
        .install_gui_logon_task = [this] { calls.push_back("logon"); },
        .write_emergency_stop_script = [this](const config::ZentrixConfig&) { calls.push_back("stop-script"); },
        .boot_task_exists = [this] { calls.push_back("task?"); return task_exists; },
        .process_is_elevated = [this] { calls.push_back("elevated?"); return elevated; },
        .start_self_heal = [this] { calls.push_back("self-heal"); },
    };
  }
};

TEST(GuiSetup, SelfHealOnlyWhileEachCheckHolds) {
  using Calls = std::vector<std::string>;
  struct Case {
    const char* config;  // nullptr: no configuration file
    bool task_exists, elevated;
    Calls calls;
  };
  const Case cases[] = {
      // No file is the default configuration: setup not completed, so no boot-task check.
      {nullptr, false, true, {"legacy", "logon", "stop-script"}},
      // A configuration that does not load: no stop script, no check, no child process.
      {"setup_completed = [\n", false, true, {"legacy", "logon"}},
      {"setup_completed = false\n", false, true, {"legacy", "logon", "stop-script"}},
      {"setup_completed = true\n", true, true, {"legacy", "logon", "stop-script", "task?"}},
      {"setup_completed = true\n", false, false, {"legacy", "logon", "stop-script", "task?", "elevated?"}},
      {"setup_completed = true\n", false, true, {"legacy", "logon", "stop-script", "task?", "elevated?", "self-heal"}},
  };
  for (const auto& c : cases) {
    test::TempBaseDir base;
    if (c.config != nullptr) test::write_text(base.path() / "zentrix.toml", c.config);
    Recorder recorder;
    recorder.task_exists = c.task_exists;
    recorder.elevated = c.elevated;
    run_setup_steps(recorder.steps());
    EXPECT_EQ(recorder.calls, c.calls) << (c.config ? c.config : "no config");
  }
}

// A restore that did not complete is shown when the window starts, until one completes.
TEST(GuiSetup, AnInterruptedRestoreIsShownAtTheStart) {
  test::TempBaseDir base;
  std::vector<std::string> shown;
  Recorder recorder;
  const auto start = [&] {
    shown.clear();
    auto steps = recorder.steps();
    steps.interrupted_restore = platform_setup_steps().interrupted_restore;
    steps.show_warning = [&](const std::string& text) { shown.push_back(text); };
    run_setup_steps(steps);
  };
  start();
  EXPECT_TRUE(shown.empty());
  {
    // A restore that began to write and did not complete.
    backup::RestoreMark mark;
    ASSERT_TRUE(mark.write("H1-ZELV-01-02-2026-10-00-AM"));
    // Running still: nothing is said.
    start();
    EXPECT_TRUE(shown.empty());
  }
  start();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("restore of H1-ZELV-01-02-2026-10-00-AM was interrupted at ")) << shown[0];
  EXPECT_TRUE(shown[0].ends_with(" UTC: the databases may be partly restored; run it again")) << shown[0];
  {
    backup::RestoreMark mark;
    ASSERT_TRUE(mark.write("H1-ZELV-01-02-2026-11-00-AM"));
    mark.complete();
  }
  start();
  EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace zentrix::gui
