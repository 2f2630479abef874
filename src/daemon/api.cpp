/*
 * Turns the raw parts of an HTTP request into documents and numbers, and results into replies. A
 * query string and a JSON body both become a SourceDoc, but query values stay text until the
 * number readers convert them. Bad numbers are reported by throwing, while a refused body comes
 * back as a finished reply in the error side of the result. The functions keep no state between
 * calls.
 */
#include "daemon/api.h"

#include <cctype>
#include <charconv>

#include "base/url_text.h"
#include "base/text.h"

namespace zentrix::daemon {

namespace {

// A query is one flat level of keys: its messages are the number reader's alone, as
// clients of the API match them, without the key's position.
[[noreturn]] void query_failure(std::string message) { throw base::ReadFailure{"", std::move(message)}; }

template <class T>
T query_number(const base::Node& node) {
  if (!node.json().is_string()) node.type_error("a decimal number");
  std::string_view text = node.json().get_ref<const std::string&>();
  if (text.empty()) query_failure("cannot parse integer from empty string");
  // Noted before parsing because it only picks the range message. For an unsigned T, "-1" never
  // gets that far: from_chars takes no minus there, so it ends as an invalid digit.
  const bool negative = text.front() == '-';
  // One leading plus is a sign like the minus; from_chars takes neither for unsigned
  // types and no plus at all, so it is dropped here.
  if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
  // from_chars skips no spaces and stops at the first character that is not a digit, so success
  // alone does not mean the whole text was a number. For "12x" it yields 12 with `end` at the x,
  // which the last check refuses.
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    query_failure(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (ec != std::errc{} || end != text.data() + text.size()) query_failure("invalid digit found in string");
  return value;
}

}  // namespace

std::uint64_t query_u64(const base::Node& node) { return query_number<std::uint64_t>(node); }
std::int64_t query_i64(const base::Node& node) { return query_number<std::int64_t>(node); }

std::optional<std::string_view> ApiRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Names match exactly, unlike header names. An absent parameter and an empty one both give an
// empty view.
std::string_view ApiRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

ApiResponse empty_reply(unsigned status) {
  ApiResponse reply;
  reply.status = status;
  return reply;
}

namespace {

ApiResponse body_reply(unsigned status, std::string_view type, std::string body) {
  ApiResponse reply;
  reply.status = status;
  reply.content_type = std::string(type);
  reply.body = std::move(body);
  return reply;
}

}  // namespace

ApiResponse text_reply(unsigned status, std::string text) {
  return body_reply(status, kTextType, std::move(text));
}

// dump throws on text that is not valid UTF-8; that becomes a plain-text 500, so callers need no
// handler for it.
ApiResponse json_reply(const base::Json& value) {
  try {
    return body_reply(200, kJsonType, value.dump());
  } catch (const base::Json::exception& e) {
    return internal_error(e.what());
  }
}

ApiResponse json_error(unsigned status, std::string text) {
  ApiResponse reply = json_reply(base::Json{{"error", std::move(text)}});
  // Replaces whatever status json_reply set, its 200 included.
  reply.status = status;
  return reply;
}

ApiResponse internal_error(std::string text) { return text_reply(500, std::move(text)); }

ApiResponse app_error_reply(const AppError& error) { return internal_error(user_message(error)); }

ApiResponse json_ok_result(const std::expected<void, std::string>& result) {
  if (!result) return internal_error(result.error());
  return json_reply(base::Json{{"ok", true}});
}

ApiResponse json_string_result(const std::expected<std::string, std::string>& result) {
  if (!result) return internal_error(result.error());
  // Parentheses, since braces would make an array holding the string.
  return json_reply(base::Json(*result));
}

bool has_json_content_type(const ApiRequest& request) {
  auto value = request.header("content-type");
  if (!value) return false;
  // Parameters are cut off and case is folded first: "Application/Problem+JSON; charset=utf-8"
  // passes as application/problem+json, while text/json does not.
  std::string mime = base::lower(base::trim(value->substr(0, value->find(';'))));
  auto slash = mime.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(mime).substr(0, slash);
  std::string_view subtype = std::string_view(mime).substr(slash + 1);
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

Extracted<base::SourceDoc> json_body_doc(const ApiRequest& request) {
  if (!has_json_content_type(request)) return std::unexpected(text_reply(415, std::string(kJsonContentTypeRejection)));
  auto doc = base::parse_json_doc(request.body);
  if (!doc) return std::unexpected(text_reply(400, std::string(kJsonSyntaxRejection) + doc.error()));
  return std::move(*doc);
}

base::SourceDoc query_doc(std::string_view query) {
  base::SourceDoc doc;
  doc.root = base::Json::object();
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without the npos case, npos + 1 wraps to 0 and the last pair would be read forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoded only after the split, so an encoded & or = stays part of its key or value. The first
    // = divides: "a=b=c" gives a the value "b=c", and a bare "a" gives an empty text.
    std::string key = base::percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : base::percent_decode(pair.substr(eq + 1), true);
    // The first value wins and the repeat is recorded: "a=1&a=2" keeps "1" and lists a in
    // `duplicates`. Keys are compared decoded, so "%61" repeats "a".
    if (doc.root.contains(key)) {
      doc.duplicates.insert(base::pointer_append("", key));
      continue;
    }
    doc.root[key] = std::move(value);
  }
  return doc;
}

}  // namespace zentrix::daemon
