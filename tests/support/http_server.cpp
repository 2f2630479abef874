/*
 * Serves HTTP from blocking threads: one accepts connections, and each connection gets a worker
 * that reads requests, calls the handler and writes the reply until either side ends the
 * connection. Handlers can therefore run in parallel and must guard what they share. One mutex
 * covers the stop flag, the closers and the worker list. Stopping sets the flag, shuts the open
 * sockets down, wakes and joins the accept thread and then joins the workers, in that order, so
 * that no worker can be added after the list is taken.
 */
#include "support/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <list>
#include <thread>

#include "base/url_text.h"

namespace zentrix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string HttpExchange::path() const {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

// A parameter without "=" yields an empty string: for "/a?x=1&y&x=a+b", x gives "1" and "a b", and
// y gives "".
std::vector<std::string> HttpExchange::query_all(std::string_view name) const {
  std::vector<std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = base::percent_decode(pair.substr(0, eq), true);
    if (key != name) continue;
    out.push_back(eq == std::string_view::npos ? std::string() : base::percent_decode(pair.substr(eq + 1), true));
  }
  return out;
}

std::optional<std::string> HttpExchange::query(std::string_view name) const {
  auto all = query_all(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

HttpReply HttpReply::json(int status, std::string body) {
  return HttpReply{status, {{"Content-Type", "application/json; charset=UTF-8"}}, std::move(body)};
}

HttpReply HttpReply::text(int status, std::string body) {
  return HttpReply{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

struct LoopbackHttpServer::Impl {
  Handler handler;
  asio::io_context io;
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<local::acceptor> unix_acceptor;
  std::filesystem::path socket_path;
  std::uint16_t port = 0;
  std::thread accept_thread;

  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  // Open connections (a closer each) and their threads, so that stop can end them.
  std::list<std::function<void()>> closers;
  std::vector<std::thread> workers;

  template <class Socket>
  void serve(Socket& socket) {
    // Lives across requests, because a read may already take in bytes of the next request on the
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u * 1024 * 1024);
      beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      // Also the normal way out: the client closed the connection, or stop shut the socket down.
      if (ec) break;
      auto& req = parser.get();
      HttpExchange ex;
      ex.method = std::string(req.method_string());
      ex.target = std::string(req.target());
      for (const auto& field : req) ex.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      ex.body = std::move(req.body());
      HttpReply reply;
      try {
        reply = handler(ex);
      } catch (const std::exception& e) {
        reply = HttpReply::text(500, std::string("test handler threw: ") + e.what());
      }
      {
        std::lock_guard lock(mutex);
        // A handler that returns after the stop began has its reply dropped.
        if (stopping) break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      // HTTP allows no body with 1xx, 204 and 304, nor in the answer to HEAD; a client would take
      // such bytes for the start of the next response.
      const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
      if (ex.method != "HEAD" && !bodiless) res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      // prepare_payload has already set the length from the whole body: with 1000 bytes and
      // cut_after 400 the client is told 1000, gets 400 and then sees the connection end. A value
      // above the body size sends the whole body.
      if (reply.cut_after) {
        http::response_serializer<http::string_body> head{res};
        http::write_header(socket, head, ec);
        const std::size_t sent = std::min(*reply.cut_after, res.body().size());
        if (!ec) asio::write(socket, asio::buffer(res.body().data(), sent), ec);
        break;
      }
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
  }

  template <class Acceptor>
  void accept_loop(Acceptor& acceptor) {
    for (;;) {
      typename Acceptor::protocol_type::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // Held from the check of the flag to the registration, so a connection is either known to
      // stop when it runs the closers or refused here.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      auto shared = std::make_shared<typename Acceptor::protocol_type::socket>(std::move(socket));
      // Shuts down instead of closing: that ends a blocked read while the worker still uses the
      // socket, and the shared pointer keeps the socket valid after the worker has finished.
      closers.emplace_back([shared] {
        beast::error_code ignored;
        shared->shutdown(Acceptor::protocol_type::socket::shutdown_both, ignored);
      });
      workers.emplace_back([this, shared] { serve(*shared); });
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      for (auto& close : closers) close();
    }
    stopped_cv.notify_all();
    beast::error_code ignored;
    // Wake the blocking accept with a connection of our own, then close.
    if (tcp_acceptor) {
      tcp::socket poke(io);
      poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ignored);
    } else if (unix_acceptor) {
      local::socket poke(io);
      poke.connect(local::endpoint(socket_path.string()), ignored);
    }
    if (accept_thread.joinable()) accept_thread.join();
    if (tcp_acceptor) tcp_acceptor->close(ignored);
    if (unix_acceptor) unix_acceptor->close(ignored);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads.swap(workers);
    }
    // Joined outside the lock, since a worker takes the mutex after its handler and would
    // otherwise wait for good.
    for (auto& t : threads) t.join();
    if (!socket_path.empty()) std::filesystem::remove(socket_path, ignored);
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : LoopbackHttpServer(std::move(handler), std::uint16_t{0}) {}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tcp_acceptor.emplace(impl_->io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // With port 0 the system picks the port, so the real one is read back before the thread starts.
  impl_->port = impl_->tcp_acceptor->local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(*impl_->tcp_acceptor); });
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::filesystem::path socket_path)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->socket_path = std::move(socket_path);
  std::error_code ec;
  // Binding fails on a path that exists, such as a socket file left behind by an earlier run.
  std::filesystem::remove(impl_->socket_path, ec);
  impl_->unix_acceptor.emplace(impl_->io, local::endpoint(impl_->socket_path.string()));
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(*impl_->unix_acceptor); });
}

LoopbackHttpServer::~LoopbackHttpServer() { impl_->stop(); }

std::uint16_t LoopbackHttpServer::port() const { return impl_->port; }

std::string LoopbackHttpServer::base_url() const { return "http://" + host_port(); }

std::string LoopbackHttpServer::host_port() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// Waits on the stop flag, so the joins in stop are not held up for the rest of d. A handler that
// sleeps in another way delays the destructor.
void LoopbackHttpServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(impl_->mutex);
  impl_->stopped_cv.wait_for(lock, d, [this] { return impl_->stopping; });
}

}  // namespace zentrix::test
