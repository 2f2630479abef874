#include "daemon/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/url_text.h"
#include "daemon/auth.h"
#include "daemon/request_memory.h"
#include "daemon/routes.h"
#include "daemon/shared_replies.h"
#include "os/socket.h"

namespace zentrix::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bounds of the server and of one connection, so that slow, many or huge requests cannot
// exhaust the daemon before any key is checked.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 2 * 1024 * 1024;
// What the parser must hold whole (start line and headers, a chunk's size line with its
// extensions, the trailer fields) has to fit in the read buffer; a body passes through it.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 4 * 1024;
constexpr std::size_t kChunkExtensionLimit = 1024;
// Waiting for a request, idle keep-alive included, and reading its headers: a client that
// holds a half-sent request holds a connection only this long.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Connections served at once (the GUI and a few callers on the LAN need a handful); one
// accepted beyond it is closed at once, so the descriptor table never fills.
constexpr std::size_t kMaxSessions = 256;
// Peers that are not loopback share what is left after this reserve, so that the GUI, the
// tray and the local services always find room however many connections the LAN holds;
// and one address holds at most kMaxSessionsPerPeer, so that one machine cannot take the
// share of the others.
constexpr std::size_t kLoopbackReserve = 64;
constexpr std::size_t kMaxRemoteSessions = kMaxSessions - kLoopbackReserve;
constexpr std::size_t kMaxSessionsPerPeer = 16;
// The body a request may send before it has shown the key (a preflight, an open route, a
// refusal): the routes that read a body all need the key, so a caller without it has
// nothing to send, and 256 connections cannot make the daemon buffer their bodies.
constexpr std::uint64_t kUnauthenticatedBodyLimit = 16 * 1024;

using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

struct Session {
  Session(tcp::socket socket, PeerAddress from)
      : stream(std::move(socket)), peer(std::move(from)), loopback(is_loopback(peer.ip)) {}
  beast::tcp_stream stream;
  PeerAddress peer;
  bool loopback;
  // A request is being handled: written on the session's strand, read by the admission too.
  std::atomic<bool> busy{false};
  // When it last began to wait for a request (steady clock, nanoseconds).
  std::atomic<std::int64_t> waiting_since{0};
  // Chosen to be closed to make room for a new connection of this machine: it ends as soon
  // as it is not handling a request.
  std::atomic<bool> closing{false};
};

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// HTTP/1.1 frames a body by Transfer-Encoding only when chunked is its last coding, and
// never by both headers at once; anything else would leave the body to be read as the
// next request.
bool body_framing_ok(const BeastRequest& req) {
  bool has_transfer_encoding = false;
  std::string_view last;
  for (const auto& field : req) {
    if (field.name() != http::field::transfer_encoding) continue;
    has_transfer_encoding = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) last = coding;
    }
  }
  if (!has_transfer_encoding) return true;
  return req.find(http::field::content_length) == req.end() && base::iequals(last, "chunked");
}

// The refusal of a request that could not be read, or 0 when the connection just ends
// (closed, timed out, nothing sent).
unsigned refusal_status(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return 400;  // malformed, a chunk extension or trailer beyond the buffer, ...
  }
  return 0;
}

// The request as the layers see it once its headers are in; the body follows later.
ApiRequest request_head(const BeastRequest& req, const PeerAddress& peer) {
  ApiRequest r;
  r.method = std::string(req.method_string());
  std::string_view target = req.target();
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  r.headers.reserve(8);
  for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.peer = peer;
  return r;
}

BeastResponse to_beast(ApiResponse&& res, unsigned version, bool keep_alive, bool head) {
  BeastResponse msg{static_cast<http::status>(res.status), version};
  if (!res.content_type.empty()) msg.set(http::field::content_type, res.content_type);
  for (auto& [name, value] : res.headers) msg.insert(name, value);
  msg.keep_alive(keep_alive);
  if (head) {
    // HEAD carries the GET reply's headers, its length included, and no body.
    msg.content_length(res.body.size());
  } else {
    msg.body() = std::move(res.body);
    msg.prepare_payload();
  }
  return msg;
}

// Whether the request may change something: its identity, when it has one, is remembered.
bool changes(const ApiRequest& request) { return request.method != "GET" && request.method != "HEAD"; }

ApiResponse call_handler(const std::function<ApiResponse()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return internal_error(e.what());
  }
}

// Runs `work` on `pool`; the session resumes on its own strand.
asio::awaitable<ApiResponse> on_pool(asio::thread_pool& pool, std::function<ApiResponse()> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ApiResponse)>(
      [&pool, work = std::move(work)](auto completion) mutable {
        asio::post(pool, [work = std::move(work), completion = std::move(completion)]() mutable {
          ApiResponse response = call_handler(work);
          auto resume_on = asio::get_associated_executor(completion);
          asio::post(resume_on, [completion = std::move(completion), response = std::move(response)]() mutable {
            std::move(completion)(std::move(response));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(Runtime& rt) : runtime(rt), accept_strand(asio::make_strand(rt.io())), acceptor(accept_strand) {}

  Runtime& runtime;
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  DaemonApiState state;
  RouteHandlers handlers;
  SharedReplies shared;
  std::optional<RequestMemory> memory;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable done;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  std::size_t remote_sessions = 0;                            // of `sessions`, those not from loopback
  std::size_t closing_sessions = 0;                           // of `sessions`, those asked to close
  std::unordered_map<std::string, std::size_t> per_peer;      // open sessions by remote address
  bool accepting = true;
  // A cap was reached and said so, once until the count has fallen well below it again.
  bool full_logged = false;
  bool remote_full_logged = false;
  std::unordered_set<std::string> peers_logged;

  // Of this machine's connections that wait for a request, the one waiting the longest is
  // asked to close (under `mutex`); false when every one of them is handling a request.
  bool close_longest_waiting_local() {
    std::shared_ptr<Session> oldest;
    for (const auto& other : sessions) {
      if (!other->loopback || other->busy || other->closing) continue;
      if (!oldest || other->waiting_since < oldest->waiting_since) oldest = other;
    }
    if (!oldest) return false;
    oldest->closing = true;
    ++closing_sessions;
    asio::post(oldest->stream.get_executor(), [oldest] {
      if (!oldest->busy) oldest->stream.cancel();
    });
    return true;
  }

  // Takes the session unless a cap is reached: all connections, those of other machines
  // together, or those of its address. Every local process shares the loopback address,
  // so a cap of its own would let one of them shut out the tray and the window: when all
  // connections are taken, a new one of this machine takes the place of this machine's
  // connection that has waited the longest for a request.
  bool admit(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mutex);
    s->waiting_since = steady_now();
    const std::size_t open = sessions.size() - closing_sessions;
    if (open < kMaxSessions / 2) full_logged = false;
    if (remote_sessions < kMaxRemoteSessions / 2) remote_full_logged = false;
    if (open >= kMaxSessions) {
      const bool room = s->loopback && closing_sessions < kLoopbackReserve && close_longest_waiting_local();
      if (!full_logged) {
        if (room) {
          log::get("daemon")->warn(
              "{} connections open: a new connection of this machine takes the place of its connection idle the "
              "longest",
              kMaxSessions);
        } else {
          log::get("daemon")->warn("{} connections open: new connections are closed until one ends", kMaxSessions);
        }
        full_logged = true;
      }
      if (!room) return false;
    }
    if (!s->loopback) {
      if (remote_sessions >= kMaxRemoteSessions) {
        if (!remote_full_logged) {
          log::get("daemon")->warn(
              "{} connections from other machines open: theirs are closed until one ends, this machine's are served",
              kMaxRemoteSessions);
          remote_full_logged = true;
        }
        return false;
      }
      std::size_t& mine = per_peer[s->peer.ip];
      if (mine >= kMaxSessionsPerPeer) {
        if (peers_logged.insert(s->peer.ip).second) {
          log::get("daemon")->warn("{} connections open from {}: its new connections are closed until one ends",
                                   kMaxSessionsPerPeer, s->peer.ip);
        }
        return false;
      }
      ++mine;
      ++remote_sessions;
    }
    sessions.insert(s);
    return true;
  }

  void begin_shutdown() {
    stopping = true;
    asio::post(accept_strand, [this] {
      beast::error_code ec;
      acceptor.close(ec);
    });
    std::lock_guard lock(mutex);
    done.notify_all();
    for (const auto& s : sessions) {
      asio::post(s->stream.get_executor(), [s] {
        if (!s->busy) s->stream.cancel();
      });
    }
  }

  void session_ended(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mutex);
    sessions.erase(s);
    if (s->closing) --closing_sessions;
    if (!s->loopback) {
      --remote_sessions;
      if (auto it = per_peer.find(s->peer.ip); it != per_peer.end() && --it->second == 0) {
        per_peer.erase(it);
        peers_logged.erase(s->peer.ip);
      }
    }
    if (!accepting && sessions.empty()) done.notify_all();
  }

  // `keep` holds this object until the coroutine frame is gone.
  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> keep) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(runtime.io())),
                                                         asio::as_tuple(asio::use_awaitable));
      if (stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (ec) {
        // Out of descriptors or a connection gone before it was taken: wait a moment, go on.
        asio::steady_timer pause(accept_strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      beast::error_code endpoint_ec;
      const auto endpoint = socket.remote_endpoint(endpoint_ec);
      if (endpoint_ec) continue;  // gone before it was taken; the socket closes with it
      auto session =
          std::make_shared<Session>(std::move(socket), PeerAddress{endpoint.address().to_string(), endpoint.port()});
      if (!admit(session)) {
        beast::error_code ignored;
        session->stream.socket().close(ignored);
        continue;
      }
      asio::co_spawn(session->stream.get_executor(), serve_session(session, keep), asio::detached);
    }
    std::lock_guard lock(mutex);
    accepting = false;
    if (sessions.empty()) done.notify_all();
  }

  asio::thread_pool& pool_of(Lane lane) {
    switch (lane) {
      case Lane::Long: return runtime.long_running();
      case Lane::Health: return runtime.health();
      case Lane::Cloud: return runtime.cloud();
      case Lane::Shell: return runtime.shell();
      case Lane::Short: break;
    }
    return runtime.blocking();
  }

  // Requests of the cloud and the shell lanes taken now, queued or running.
  std::atomic<unsigned> cloud_requests{0};
  std::atomic<unsigned> shell_requests{0};

  struct LaneTurn {
    std::atomic<unsigned>* count = nullptr;
    ~LaneTurn() {
      if (count != nullptr) --*count;
    }
  };

  // The count and cap of a lane whose requests are taken only up to a number.
  struct LaneCap {
    std::atomic<unsigned>* count;
    unsigned cap;
    std::string_view refusal;  // with the cap in it
  };
  std::optional<LaneCap> cap_of(Lane lane) {
    if (lane == Lane::Cloud) {
      return LaneCap{&cloud_requests, kMaxCloudRequests, "{} requests are waiting for the cloud already; try again shortly"};
    }
    if (lane == Lane::Shell) {
      return LaneCap{&shell_requests, kMaxShellRequests, "{} shell commands are running or waiting already; try again shortly"};
    }
    return std::nullopt;
  }

  // `before` runs on the handler's pool just before it.
  asio::awaitable<ApiResponse> run_handler(const ResolvedHandler& resolved, const ApiRequest& request,
                                           std::function<std::optional<ApiResponse>()> before = {}) {
    LaneTurn turn;
    if (const auto cap = cap_of(resolved.lane)) {
      if (++*cap->count > cap->cap) {
        --*cap->count;
        co_return text_reply(503, fmt::format(fmt::runtime(cap->refusal), cap->cap));
      }
      turn.count = cap->count;
    }
    asio::thread_pool& pool = pool_of(resolved.lane);
    Handler handler = resolved.handler;
    ApiResponse response = co_await on_pool(pool, [handler, &request, this, before = std::move(before)] {
      if (before) {
        if (auto instead = before()) return std::move(*instead);
      }
      return handler(request, state);
    });
    while (response.then) {
      asio::steady_timer pause(co_await asio::this_coro::executor, response.wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      response = co_await on_pool(pool, std::move(response.then));
    }
    co_return response;
  }

  // The reply of the run in progress for `key`, waited for without a thread; none when
  // there is no such run and this request is to make it.
  asio::awaitable<std::optional<ApiResponse>> join_run(const std::string& key) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<ApiResponse>)>(
        [this, &key](auto completion) {
          auto resume_on = asio::get_associated_executor(completion);
          auto waiting = std::make_shared<decltype(completion)>(std::move(completion));
          const bool leads = shared.join(key, [resume_on, waiting](const ApiResponse& reply) {
            asio::post(resume_on, [waiting, reply]() mutable { std::move(*waiting)(std::optional<ApiResponse>(reply)); });
          });
          if (leads) {
            asio::post(resume_on, [waiting]() mutable { std::move(*waiting)(std::optional<ApiResponse>()); });
          }
        },
        asio::use_awaitable);
  }

  asio::awaitable<ApiResponse> run_shared(const ResolvedHandler& resolved, const ApiRequest& request,
                                          std::string key) {
    if (auto joined = co_await join_run(key)) co_return std::move(*joined);
    // Those waiting on this run get an answer even when it never ends normally.
    struct Finish {
      SharedReplies& shared;
      const std::string& key;
      std::optional<ApiResponse> reply;
      ~Finish() { shared.finish(key, reply ? *reply : internal_error("the request was not finished")); }
    } finish{shared, key, std::nullopt};
    finish.reply = co_await run_handler(resolved, request);
    co_return *finish.reply;
  }

  // The reply of the remembered run of `id` (its own, or the one in progress, waited for
  // without a thread); none when this request is to make the run.
  asio::awaitable<std::optional<ApiResponse>> remembered_turn(const RequestIdentity& id, std::string_view route) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<ApiResponse>)>(
        [this, &id, route](auto completion) {
          auto resume_on = asio::get_associated_executor(completion);
          auto waiting = std::make_shared<decltype(completion)>(std::move(completion));
          auto turn = memory->begin(id, route, [resume_on, waiting](const ApiResponse& reply) {
            asio::post(resume_on, [waiting, reply]() mutable { std::move(*waiting)(std::optional<ApiResponse>(reply)); });
          });
          if (std::holds_alternative<RequestMemory::Waiting>(turn)) return;
          std::optional<ApiResponse> now;
          if (auto* known = std::get_if<RequestMemory::Known>(&turn)) now = std::move(known->reply);
          asio::post(resume_on, [waiting, now = std::move(now)]() mutable { std::move(*waiting)(std::move(now)); });
        },
        asio::use_awaitable);
  }

  // A change sent with an identity runs once: its repeats get the first run's reply.
  asio::awaitable<ApiResponse> run_remembered(const ResolvedHandler& resolved, const ApiRequest& request,
                                              const RequestIdentity& id, std::string_view route) {
    if (auto known = co_await remembered_turn(id, route)) co_return std::move(*known);
    // Repeats waiting on this run get an answer even when it never ends normally.
    struct Finish {
      RequestMemory& memory;
      const RequestIdentity& id;
      std::optional<ApiResponse> reply;
      bool not_run = false;
      ~Finish() {
        if (reply && not_run) {
          memory.forget(id, *reply);
        } else if (reply) {
          memory.finish(id, *reply);
        } else {
          memory.interrupt(id);
        }
      }
    } finish{*memory, id, std::nullopt};
    // The run is on record before it changes anything: a crash during it leaves it
    // known as interrupted, not as never asked. One that cannot be put on record is not run,
    // and not remembered either: its repeat, once there is room, runs. So is one its lane
    // turned away before it came to this (a lane at its cap).
    bool reached = false;
    finish.reply = co_await run_handler(resolved, request, [this, &finish, &reached]() -> std::optional<ApiResponse> {
      reached = true;
      if (memory->save()) return std::nullopt;
      finish.not_run = true;
      return memory->not_kept_reply();
    });
    if (!reached) finish.not_run = true;
    co_return *finish.reply;
  }

  // What the layers decide from the request's head alone, before any body is read: an
  // answer that runs no route (a preflight, a refusal for the Origin, the Host or the key)
  // and how large a body the request may send.
  struct Gate {
    RouteMatch match;
    std::optional<ApiResponse> answer;
    std::uint64_t body_limit = kBodyLimit;
  };

  Gate gate(const ApiRequest& request) const {
    Gate g{match_route(request.method, request.path), std::nullopt, kBodyLimit};
    if (!request_authenticated(state, request)) g.body_limit = kUnauthenticatedBodyLimit;
    const auto origin = request.header("origin");
    if (request.method == "OPTIONS") {
      g.answer = preflight_reply(origin, state);
      return g;
    }
    const KeyVerdict verdict = require_api_key(state, access_of(g.match), request);
    if (origin && !origin_allowed(*origin, state)) {
      g.answer = forbidden_reply("requests from this origin are not accepted");
    } else if (verdict == KeyVerdict::NeedsKey) {
      g.answer = empty_reply(401);
    } else if (verdict == KeyVerdict::Forbidden) {
      g.answer = forbidden_reply("without an API key only requests for Host 127.0.0.1 or localhost are served");
    }
    if (g.answer) add_cors_headers(*g.answer, origin, state);
    return g;
  }

  // Routing and the handler, for a request the layers let in.
  asio::awaitable<ApiResponse> dispatch(ApiRequest& request, RouteMatch& match) {
    ApiResponse response;
    if (std::holds_alternative<RouteNotFound>(match)) {
      response = empty_reply(404);
    } else if (auto* not_allowed = std::get_if<MethodNotAllowed>(&match)) {
      response = empty_reply(405);
      response.headers.emplace_back("allow", not_allowed->allow);
    } else {
      auto& found = std::get<RouteFound>(match);
      request.params = std::move(found.params);
      const Route* route = found.route;
      std::optional<ApiResponse> quick;
      if (route->quick != nullptr) quick = route->quick(request, state);
      if (quick) {
        response = std::move(*quick);
      } else if (auto resolved = resolve_handler(*route, handlers); !resolved) {
        response = route_without_handler(*route);
      } else if (auto id = changes(request) ? request_identity(request)
                                             : std::expected<std::optional<RequestIdentity>, ApiResponse>();
                 !id) {
        response = std::move(id.error());
      } else if (*id) {
        response = co_await run_remembered(*resolved, request, **id, route->name);
      } else if (resolved->answer == Answer::SharedWhileRunning) {
        std::string key = std::string(route->name) + '?' + request.query;
        response = co_await run_shared(*resolved, request, std::move(key));
      } else {
        response = co_await run_handler(*resolved, request);
      }
    }
    add_cors_headers(response, request.header("origin"), state);
    co_return response;
  }

  // The last reply of a connection: it closes after it.
  asio::awaitable<void> send_closing(Session& s, ApiResponse res, unsigned version, bool head) {
    BeastResponse msg = to_beast(std::move(res), version, false, head);
    s.stream.expires_after(kWriteTimeout);
    co_await http::async_write(s.stream, msg, asio::as_tuple(asio::use_awaitable));
  }

  // A reply for a request that could not be read, or 0 when the connection just ends.
  asio::awaitable<void> reject(Session& s, const beast::error_code& ec, const BeastRequest& partial) {
    const unsigned status = refusal_status(ec);
    if (status == 0) co_return;
    // Built before the co_await: g++ 12 destroys a temporary of a conditional operator
    // twice in a coroutine's co_await argument.
    ApiResponse res = empty_reply(status);
    if (status == 413) res = text_reply(status, std::string(kBodyTooLargeRejection));
    std::optional<std::string_view> origin;
    if (auto it = partial.find(http::field::origin); it != partial.end()) origin = it->value();
    add_cors_headers(res, origin, state);
    co_await send_closing(s, std::move(res), 11, false);
  }

  asio::awaitable<void> serve_session(std::shared_ptr<Session> s, [[maybe_unused]] std::shared_ptr<Impl> keep) {
    beast::error_code ec;
    (void)os::make_non_inheritable(s->stream.socket().native_handle());
    s->stream.socket().set_option(tcp::no_delay(true), ec);

    beast::flat_buffer buffer(kReadBufferLimit);
    auto refuse_long_extensions = [](std::uint64_t, beast::string_view extensions, beast::error_code& error) {
      if (extensions.size() > kChunkExtensionLimit) error = http::error::bad_chunk_extension;
    };
    while (!stopping) {
      s->busy = false;
      // Asked to close while it handled a request: it goes now that the answer is sent.
      if (s->closing) break;
      s->waiting_since = steady_now();
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      parser.on_chunk_header(refuse_long_extensions);

      s->stream.expires_after(kHeaderTimeout);
      auto [header_ec, header_bytes] =
          co_await http::async_read_header(s->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      beast::error_code read_ec = header_ec;
      if (!read_ec && !body_framing_ok(parser.get())) read_ec = http::error::bad_transfer_encoding;
      if (read_ec) {
        co_await reject(*s, read_ec, parser.get());
        break;
      }

      ApiRequest request = request_head(parser.get(), s->peer);
      Gate g = gate(request);
      const bool head = parser.get().method() == http::verb::head;
      const unsigned version = parser.get().version();
      if (const auto declared = parser.content_length(); declared && *declared > g.body_limit) {
        // Answered before a byte of the body is read; without reading it the connection
        // cannot go on, so it closes after the answer.
        ApiResponse refusal;
        if (g.answer) {
          refusal = std::move(*g.answer);
        } else {
          refusal = text_reply(413, std::string(kBodyTooLargeRejection));
          add_cors_headers(refusal, request.header("origin"), state);
        }
        co_await send_closing(*s, std::move(refusal), version, head);
        break;
      }
      // A chunked body is counted against the limit as it arrives.
      parser.body_limit(g.body_limit);
      if (!parser.is_done()) {
        s->stream.expires_after(kBodyTimeout);
        auto [body_ec, body_bytes] =
            co_await http::async_read(s->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (body_ec) {
          co_await reject(*s, body_ec, parser.get());
          break;
        }
      }

      s->busy = true;
      s->stream.expires_never();
      const bool keep_alive = parser.get().keep_alive();
      request.body = std::move(parser.get().body());
      ApiResponse response;
      if (g.answer) {
        response = std::move(*g.answer);
      } else {
        response = co_await dispatch(request, g.match);
      }
      BeastResponse msg = to_beast(std::move(response), version, keep_alive && !stopping, head);
      s->stream.expires_after(kWriteTimeout);
      auto [write_ec, written] = co_await http::async_write(s->stream, msg, asio::as_tuple(asio::use_awaitable));
      if (write_ec || !msg.keep_alive()) break;
    }
    s->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    s->stream.close();
    session_ended(s);
  }
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(Runtime& runtime, std::uint16_t port) {
  auto impl = std::make_shared<Impl>(runtime);
  beast::error_code ec;
  auto& acceptor = impl->acceptor;
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Status HttpServer::make_listener_non_inheritable() {
  return os::make_non_inheritable(impl_->acceptor.native_handle());
}

std::expected<void, std::string> HttpServer::serve(DaemonApiState state, RouteHandlers handlers,
                                                  std::filesystem::path requests_file) {
  Impl& impl = *impl_;
  impl.memory.emplace(std::move(requests_file));
  impl.state = std::move(state);
  impl.handlers = std::move(handlers);
  asio::co_spawn(impl.accept_strand, impl.accept_loop(impl_), asio::detached);
  std::unique_lock lock(impl.mutex);
  const auto ended = [&impl] { return !impl.accepting && impl.sessions.empty(); };
  impl.done.wait(lock, [&] { return impl.stopping || ended(); });
  // A request may wait on a peer for minutes (a database that does not answer): after a
  // stop it gets a few seconds, then it is abandoned so that the daemon ends.
  if (!impl.done.wait_for(lock, kStopGrace, ended)) {
    log::get("daemon")->warn("{} connection(s) still busy {} s after the stop: their requests are abandoned",
                             impl.sessions.size(), kStopGrace.count());
  }
  return {};
}

std::function<void()> HttpServer::stopper() const {
  return [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->begin_shutdown();
  };
}

}  // namespace zentrix::daemon
