#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace zentrix {

// The one error type of the program. Each variant carries a message, except
// DockerNotRunning (none) and DiskSpaceLow (two numbers). The object payloads of
// Network, Io and Json are kept as the library's or the operating system's own text.
enum class ErrorKind {
  Validation,
  Network,
  GcsConnection,
  FirestoreConnection,
  FirestoreQuery,
  FirestoreAuth,
  PermissionDenied,
  NotFound,
  DockerNotRunning,
  Docker,
  MySqlConnection,
  DiskSpaceLow,
  InvalidConfig,
  Io,
  Json,
  Internal,
};

struct AppError {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  std::uint64_t available_gb = 0;
  std::uint64_t required_gb = 0;
  // The message is a whole sentence that already says what is wrong and what to do ("JRE 25
  // not found. Run ..."), shown as it stands, without the kind's prefix.
  bool whole_sentence = false;

  static AppError validation(std::string m) { return {ErrorKind::Validation, std::move(m)}; }
  static AppError network(std::string m) { return {ErrorKind::Network, std::move(m)}; }
  static AppError gcs_connection(std::string m) { return {ErrorKind::GcsConnection, std::move(m)}; }
  static AppError firestore_connection(std::string m) { return {ErrorKind::FirestoreConnection, std::move(m)}; }
  static AppError firestore_query(std::string m) { return {ErrorKind::FirestoreQuery, std::move(m)}; }
  static AppError firestore_auth(std::string m) { return {ErrorKind::FirestoreAuth, std::move(m)}; }
  static AppError permission_denied(std::string m) { return {ErrorKind::PermissionDenied, std::move(m)}; }
  // `what` names the missing thing: shown as "{what} not found".
  static AppError not_found(std::string what) { return {ErrorKind::NotFound, std::move(what)}; }
  static AppError not_found_sentence(std::string sentence) {
    AppError e{ErrorKind::NotFound, std::move(sentence)};
    e.whole_sentence = true;
    return e;
  }
  // `seen`: what was found instead of an engine ("no socket at …"); shown after the kind's text.
  static AppError docker_not_running(std::string seen = {}) { return {ErrorKind::DockerNotRunning, std::move(seen)}; }
  static AppError docker(std::string m) { return {ErrorKind::Docker, std::move(m)}; }
  static AppError mysql_connection(std::string m) { return {ErrorKind::MySqlConnection, std::move(m)}; }
  static AppError disk_space_low(std::uint64_t available, std::uint64_t required) {
    return {ErrorKind::DiskSpaceLow, {}, available, required};
  }
  static AppError invalid_config(std::string m) { return {ErrorKind::InvalidConfig, std::move(m)}; }
  static AppError io(std::string m) { return {ErrorKind::Io, std::move(m)}; }
  static AppError io(const std::error_code& ec);
  // The calling thread's errno as an Io error.
  static AppError io_errno();
  static AppError json(std::string m) { return {ErrorKind::Json, std::move(m)}; }
  static AppError internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }
  // An internal failure that says all there is to say: shown as it stands.
  static AppError internal_sentence(std::string sentence) {
    AppError e{ErrorKind::Internal, std::move(sentence)};
    e.whole_sentence = true;
    return e;
  }

  // Display text: the one used in logs and inside other messages.
  [[nodiscard]] std::string to_string() const;
  // Diagnostic form: the variant's name with its payload, e.g. NotFound("web").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const AppError&, const AppError&) = default;
};

// The short text a person sees for an error.
[[nodiscard]] std::string user_message(const AppError& error);

[[nodiscard]] const char* error_kind_name(ErrorKind kind);

// The error shapes, and when each is used:
// - Result<T> (Status when there is no value): every operation that a caller outside its
//   module sees. The error is the AppError variant the operation names, already worded.
// - base::ReadResult<T>: what the strict record reader gives, its text the reader's message
//   ("duplicate field `x`", "invalid type: ..., expected ...", with the position when known).
//   The caller puts it into the variant its operation names (InvalidConfig, Json,
//   FirestoreQuery, ...) or into an HTTP answer.
// - TextResult<T>: a step whose failure text different callers put into different variants
//   (the token source's text is FirestoreAuth for Firestore, GcsConnection for Cloud Storage),
//   or that is only ever a part of another message (the TOML writer).
// No other expected<> shapes, and no exceptions across a module boundary.
template <class T>
using Result = std::expected<T, AppError>;

// For operations that return nothing but may fail.
using Status = Result<void>;

template <class T>
using TextResult = std::expected<T, std::string>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace zentrix
