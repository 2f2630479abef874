// A stand-in for a hospital service's JVM: serves GET /actuator/health on 127.0.0.1 at the
// port given as the first argument, else the one HEALTH_PORTS gives for its ZELV_SERVICE
// ("zelv-auth:8080,zelv-pacs:8083"), else $SERVER_PORT, else any free one, and writes the
// port it got to the file given as the second argument, if any.
//
// With a fixed port it also serves its management port (port + 1000) as a service's
// actuator does, with /actuator/health and /actuator/health/readiness. Readiness answers
// "OUT_OF_SERVICE" (503) for HEALTH_READINESS_DELAY_MS after the start, then
// HEALTH_READINESS (default "UP"; 200 when UP, else 503).
import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpHandler;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;

public class Health {
  static void answer(HttpExchange exchange, int code, String status) throws IOException {
    byte[] body = ("{\"status\":\"" + status + "\"}").getBytes(StandardCharsets.UTF_8);
    if (!"GET".equals(exchange.getRequestMethod())) code = 405;
    exchange.getResponseHeaders().set("Content-Type", "application/json");
    exchange.sendResponseHeaders(code, code == 405 ? -1 : body.length);
    if (code != 405) exchange.getResponseBody().write(body);
    exchange.close();
  }

  static int portFor(String[] args) {
    if (args.length > 0) return Integer.parseInt(args[0]);
    String service = System.getenv("ZELV_SERVICE");
    String table = System.getenv("HEALTH_PORTS");
    if (service != null && table != null) {
      for (String pair : table.split(",")) {
        String[] parts = pair.split(":");
        if (parts.length == 2 && parts[0].trim().equals(service)) return Integer.parseInt(parts[1].trim());
      }
    }
    String env = System.getenv("SERVER_PORT");
    return env != null ? Integer.parseInt(env) : 0;
  }

  public static void main(String[] args) throws Exception {
    final long started = System.currentTimeMillis();
    int port = portFor(args);
    HttpHandler health = exchange -> answer(exchange, 200, "UP");
    HttpServer server = HttpServer.create(new InetSocketAddress("127.0.0.1", port), 0);
    server.createContext("/actuator/health", health);
    server.start();

    if (port > 0 && port + 1000 <= 65535) {
      String delay = System.getenv("HEALTH_READINESS_DELAY_MS");
      final long readyAfter = delay != null ? Long.parseLong(delay) : 0;
      String configured = System.getenv("HEALTH_READINESS");
      final String readiness = configured != null ? configured : "UP";
      HttpServer management = HttpServer.create(new InetSocketAddress("127.0.0.1", port + 1000), 0);
      management.createContext("/actuator/health", health);
      management.createContext("/actuator/health/readiness", exchange -> {
        boolean waiting = System.currentTimeMillis() - started < readyAfter;
        String status = waiting ? "OUT_OF_SERVICE" : readiness;
        answer(exchange, "UP".equals(status) ? 200 : 503, status);
      });
      management.start();
    }

    if (args.length > 1) {
      Path target = Path.of(args[1]);
      Path tmp = Path.of(args[1] + ".tmp");
      Files.writeString(tmp, Integer.toString(server.getAddress().getPort()));
      Files.move(tmp, target, StandardCopyOption.ATOMIC_MOVE);
    }
  }
}
