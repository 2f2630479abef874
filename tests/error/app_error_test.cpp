/*
 * Pins the wording of AppError in its three forms: the display text, the text shown to users and
 * the diagnostic form. A table runs errors from the factory functions through to_string and
 * user_message, and two smaller tests cover debug and the io factory that takes an error code. A
 * changed message therefore needs its row changed as well.
 */
#include <gtest/gtest.h>

#include "error/app_error.h"

namespace zentrix {
namespace {

struct Row {
  AppError error;
  const char* display;
  const char* user;
};

TEST(AppError, DisplayAndUserTexts) {
  // Some user texts replace the detail with advice: network("timeout") displays "timeout", but the
  // user reads about the connection. Others, such as validation, keep it. not_found appends " not
  // found" to its argument, so an empty name leaves a leading space, while not_found_sentence uses
  // its text unchanged.
  const Row rows[] = {
      {AppError::validation("bad port"), "Validation failed: bad port", "Validation failed: bad port"},
      {AppError::network("timeout"), "Network error: timeout", "Network connection failed. Check your internet."},
      {AppError::gcs_connection("x"), "Failed to connect to GCS: x", "Cannot connect to cloud storage. Check credentials."},
      {AppError::firestore_connection("x"), "Failed to connect to Firestore: x",
       "Cannot connect to Firestore. Check internet and credentials."},
      {AppError::firestore_query("x"), "Firestore query error: x", "Failed to read data from cloud. Try again."},
      {AppError::firestore_auth("no token"), "Firestore auth error: no token",
       "Cloud authentication failed. Check credentials in Settings."},
      {AppError::permission_denied("x"), "Permission denied: x", "Permission denied: x"},
      {AppError::not_found("zelv-web"), "zelv-web not found", "zelv-web not found"},
      {AppError::not_found(""), " not found", " not found"},
      {AppError::not_found_sentence("JRE 25 not found. Run `zelv-zentrix pull-jars` first."),
       "JRE 25 not found. Run `zelv-zentrix pull-jars` first.", "JRE 25 not found. Run `zelv-zentrix pull-jars` first."},
      {AppError::docker_not_running(), "Docker not running", "Docker is not running. Please start Docker."},
      {AppError::docker("x"), "Docker error: x", "Docker error: x"},
      {AppError::mysql_connection("x"), "MySQL connection failed: x", "Cannot connect to MySQL. Check database settings."},
      {AppError::disk_space_low(3, 10), "Disk space low: 3GB available, 10GB required",
       "Disk space low: 3GB available, 10GB required."},
      {AppError::invalid_config("x"), "Invalid configuration: x", "Invalid configuration: x"},
      {AppError::io("denied"), "File operation failed: denied", "File operation failed: denied"},
      {AppError::json("eof"), "JSON error: eof", "JSON error: eof"},
      {AppError::internal("x"), "Unexpected error: x", "Unexpected error: x"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.to_string(), r.display);
    // The display text is printed on failure to tell which row broke.
    EXPECT_EQ(user_message(r.error), r.user) << r.display;
  }
}

TEST(AppError, DiagnosticForm) {
  // Three shapes are covered: a bare name without data, a quoted value in parentheses, and named
  // fields in braces.
  EXPECT_EQ(AppError::docker_not_running().debug(), "DockerNotRunning");
  EXPECT_EQ(AppError::not_found("web").debug(), "NotFound(\"web\")");
  EXPECT_EQ(AppError::disk_space_low(3, 10).debug(), "DiskSpaceLow { available_gb: 3, required_gb: 10 }");
}

TEST(AppError, IoCarriesTheOperatingSystemText) {
  // ENOENT is 2 on Linux, and that number ends up in the "(os error 2)" suffix. An io error built
  // from a plain string, as in the table above, gets no suffix.
  auto e = AppError::io(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(e.kind, ErrorKind::Io);
  EXPECT_EQ(e.to_string(), "File operation failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zentrix
