/*
 * Turns AppError values into text for three uses: to_string for logs and for embedding in other
 * messages, debug for diagnostics, and user_message for what a person sees. The kind selects the
 * wording, and whole_sentence overrides it in to_string and user_message but not in debug.
 * Operating system failures enter through io and io_errno, which fix their text when the error is
 * created, so the numeric code survives only inside the message.
 */
#include "error/app_error.h"

#include <cerrno>
#include <fmt/format.h>

namespace zentrix {

namespace {

// The operating system's text with its code, the way the I/O layer reports it.
std::string os_error_text(const std::error_code& ec) {
  // Only in these two categories is the value an operating system error number, so only there is
  // it appended, as in "No such file or directory (os error 2)". Codes of other categories give
  // their message alone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

// Escapes the quote, the backslash and three control characters so that a payload stays on one
// line with clear ends; other bytes pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

AppError AppError::io(const std::error_code& ec) { return {ErrorKind::Io, os_error_text(ec)}; }

// Must be called directly after the failing call, since any library call in between may overwrite
// errno. The value is captured in the error_code before any text is built.
AppError AppError::io_errno() { return io(std::error_code(errno, std::system_category())); }

// The switch has no default, which lets a compiler warn when a new kind lacks a name. The return
// after it covers a value outside the enumeration.
const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Validation: return "Validation";
    case ErrorKind::Network: return "Network";
    case ErrorKind::GcsConnection: return "GcsConnection";
    case ErrorKind::FirestoreConnection: return "FirestoreConnection";
    case ErrorKind::FirestoreQuery: return "FirestoreQuery";
    case ErrorKind::FirestoreAuth: return "FirestoreAuth";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::DockerNotRunning: return "DockerNotRunning";
    case ErrorKind::Docker: return "Docker";
    case ErrorKind::MySqlConnection: return "MySqlConnection";
    case ErrorKind::DiskSpaceLow: return "DiskSpaceLow";
    case ErrorKind::InvalidConfig: return "InvalidConfig";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Json: return "Json";
    case ErrorKind::Internal: return "Internal";
  }
  return "Internal";
}

// A whole sentence is returned before the kind is looked at. Otherwise the kind adds its wording
// around the message: NotFound with "web" gives "web not found", Docker with "x" gives "Docker
// error: x".
std::string AppError::to_string() const {
  if (whole_sentence) return message;
  switch (kind) {
    case ErrorKind::Validation: return "Validation failed: " + message;
    case ErrorKind::Network: return "Network error: " + message;
    case ErrorKind::GcsConnection: return "Failed to connect to GCS: " + message;
    case ErrorKind::FirestoreConnection: return "Failed to connect to Firestore: " + message;
    case ErrorKind::FirestoreQuery: return "Firestore query error: " + message;
    case ErrorKind::FirestoreAuth: return "Firestore auth error: " + message;
    case ErrorKind::PermissionDenied: return "Permission denied: " + message;
    case ErrorKind::NotFound: return whole_sentence ? message : message + " not found";
    case ErrorKind::DockerNotRunning: return message.empty() ? "Docker not running" : "Docker not running: " + message;
    case ErrorKind::Docker: return "Docker error: " + message;
    case ErrorKind::MySqlConnection: return "MySQL connection failed: " + message;
    // This kind carries its facts in the two numbers, so the message is not used: 3 and 10 give
    // "Disk space low: 3GB available, 10GB required".
    case ErrorKind::DiskSpaceLow:
      return fmt::format("Disk space low: {}GB available, {}GB required", available_gb, required_gb);
    case ErrorKind::InvalidConfig: return "Invalid configuration: " + message;
    case ErrorKind::Io: return "File operation failed: " + message;
    case ErrorKind::Json: return "JSON error: " + message;
    case ErrorKind::Internal: return "Unexpected error: " + message;
  }
  return "Unexpected error: " + message;
}

// Ignores whole_sentence, so a sentence still shows its kind, as in NotFound("JRE 25 not found.").
// DockerNotRunning prints its name alone, even when a message is present.
std::string AppError::debug() const {
  switch (kind) {
    case ErrorKind::DockerNotRunning: return "DockerNotRunning";
    case ErrorKind::DiskSpaceLow:
      return fmt::format("DiskSpaceLow {{ available_gb: {}, required_gb: {} }}", available_gb, required_gb);
    default: return fmt::format("{}({})", error_kind_name(kind), quoted(message));
  }
}

std::string user_message(const AppError& error) {
  // A sentence that says what was seen stands as it is, whatever its kind.
  if (error.whole_sentence) return error.message;
  // The kinds with a fixed text here drop the error's own message, so its detail is found only
  // through to_string or debug. Kinds that reach the default show their to_string text.
  switch (error.kind) {
    case ErrorKind::Network: return "Network connection failed. Check your internet.";
    case ErrorKind::GcsConnection: return "Cannot connect to cloud storage. Check credentials.";
    case ErrorKind::FirestoreConnection: return "Cannot connect to Firestore. Check internet and credentials.";
    case ErrorKind::FirestoreQuery: return "Failed to read data from cloud. Try again.";
    case ErrorKind::FirestoreAuth: return "Cloud authentication failed. Check credentials in Settings.";
    case ErrorKind::DockerNotRunning: return "Docker is not running. Please start Docker.";
    case ErrorKind::MySqlConnection: return "Cannot connect to MySQL. Check database settings.";
    case ErrorKind::DiskSpaceLow: return error.to_string() + ".";
    default: return error.to_string();
  }
}

}  // namespace zentrix
