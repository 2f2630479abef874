// A stand-in for a hospital service's JVM: serves GET /actuator/health on 127.0.0.1 at the
// port given as the first argument, else the one HEALTH_PORTS gives for its ZELV_SERVICE
// ("zelv-auth:8080,zelv-pacs:8083"), else $SERVER_PORT, else any free one, and writes the
// port it got to the file given as the second argument, if any.
//
// With a fixed port it also serves its management port (port + 1000) as a service's
// actuator does, with /actuator/health and /actuator/health/readiness. Readiness answers
// "OUT_OF_SERVICE" (503) for HEALTH_READINESS_DELAY_MS after the start, then
// HEALTH_READINESS (default "UP"; 200 when UP, else 503).
//
// HEALTH_EXIT_AFTER ("part:ms[,part:ms]") makes a JAR whose file name contains `part` exit
// (status 3, saying so on standard error) `ms` milliseconds after its start: a build that
// dies a while after it came up.
// HEALTH_SILENT ("part[,part]") makes such a JAR serve nothing: a build that never binds.
// HEALTH_EXIT_AFTER_ANSWER and HEALTH_MUTE_AFTER_ANSWER ("part:ms[,part:ms]") make such a
// JAR exit (status 3), or stop serving while it keeps running, `ms` milliseconds after its
// first health answer: a service that comes up and then falls over.
import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpHandler;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.concurrent.atomic.AtomicBoolean;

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

  static void exitLaterIfAsked() throws Exception {
    long after = millisFor("HEALTH_EXIT_AFTER");
    if (after >= 0) later(after, () -> exit("HEALTH_EXIT_AFTER"));
  }

  static void exit(String asked) {
    System.err.println("Health: exiting with status 3, as " + asked + " asks");
    System.err.flush();
    Runtime.getRuntime().halt(3);
  }

  // The milliseconds `variable` gives this JAR ("part:ms[,part:ms]"); -1: none.
  static long millisFor(String variable) throws Exception {
    String table = System.getenv(variable);
    if (table == null) return -1;
    String jar = jarName();
    for (String pair : table.split(",")) {
      String[] parts = pair.split(":");
      if (parts.length == 2 && !parts[0].trim().isEmpty() && jar.contains(parts[0].trim())) {
        return Long.parseLong(parts[1].trim());
      }
    }
    return -1;
  }

  static void later(long after, Runnable then) {
    Thread thread = new Thread(() -> {
      try {
        Thread.sleep(after);
      } catch (InterruptedException e) {
        return;
      }
      then.run();
    });
    thread.setDaemon(true);
    thread.start();
  }

  static String jarName() throws Exception {
    return Path.of(Health.class.getProtectionDomain().getCodeSource().getLocation().toURI()).getFileName().toString();
  }

  static boolean silent() throws Exception {
    String parts = System.getenv("HEALTH_SILENT");
    if (parts == null) return false;
    for (String part : parts.split(",")) {
      if (!part.trim().isEmpty() && jarName().contains(part.trim())) return true;
    }
    return false;
  }

  public static void main(String[] args) throws Exception {
    final long started = System.currentTimeMillis();
    exitLaterIfAsked();
    if (silent()) {
      Thread.sleep(Long.MAX_VALUE);
      return;
    }
    int port = portFor(args);
    final long exitAfterAnswer = millisFor("HEALTH_EXIT_AFTER_ANSWER");
    final long muteAfterAnswer = millisFor("HEALTH_MUTE_AFTER_ANSWER");
    final AtomicBoolean answered = new AtomicBoolean(false);
    final HttpServer[] servers = new HttpServer[2];
    // Its first answer, on either port, starts what HEALTH_*_AFTER_ANSWER asks for.
    final Runnable answeredOnce = () -> {
      if (answered.getAndSet(true)) return;
      if (exitAfterAnswer >= 0) {
        later(exitAfterAnswer, () -> exit("HEALTH_EXIT_AFTER_ANSWER"));
      }
      if (muteAfterAnswer >= 0) {
        later(muteAfterAnswer, () -> {
          System.err.println("Health: no longer answering, as HEALTH_MUTE_AFTER_ANSWER asks");
          System.err.flush();
          // Kept running once its servers' threads are gone (a thread made here would be a
          // daemon thread like this one unless told).
          Thread keep = new Thread(() -> {
            try {
              Thread.sleep(Long.MAX_VALUE);
            } catch (InterruptedException e) {
              return;
            }
          });
          keep.setDaemon(false);
          keep.start();
          for (HttpServer one : servers) {
            if (one != null) one.stop(0);
          }
        });
      }
    };
    HttpHandler health = exchange -> {
      answer(exchange, 200, "UP");
      answeredOnce.run();
    };
    HttpServer server = HttpServer.create(new InetSocketAddress("127.0.0.1", port), 0);
    servers[0] = server;
    server.createContext("/actuator/health", health);
    server.start();

    if (port > 0 && port + 1000 <= 65535) {
      String delay = System.getenv("HEALTH_READINESS_DELAY_MS");
      final long readyAfter = delay != null ? Long.parseLong(delay) : 0;
      String configured = System.getenv("HEALTH_READINESS");
      final String readiness = configured != null ? configured : "UP";
      HttpServer management = HttpServer.create(new InetSocketAddress("127.0.0.1", port + 1000), 0);
      servers[1] = management;
      management.createContext("/actuator/health", health);
      management.createContext("/actuator/health/readiness", exchange -> {
        boolean waiting = System.currentTimeMillis() - started < readyAfter;
        String status = waiting ? "OUT_OF_SERVICE" : readiness;
        answer(exchange, "UP".equals(status) ? 200 : 503, status);
        if ("UP".equals(status)) answeredOnce.run();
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
