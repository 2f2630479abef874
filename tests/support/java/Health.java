// A stand-in for a hospital service's JVM: serves GET /actuator/health on 127.0.0.1 at the
// port given as the first argument, else $SERVER_PORT, else any free one, and writes the
// port it got to the file given as the second argument, if any.
import com.sun.net.httpserver.HttpServer;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;

public class Health {
  public static void main(String[] args) throws Exception {
    String env = System.getenv("SERVER_PORT");
    int port = args.length > 0 ? Integer.parseInt(args[0]) : env != null ? Integer.parseInt(env) : 0;
    HttpServer server = HttpServer.create(new InetSocketAddress("127.0.0.1", port), 0);
    server.createContext("/actuator/health", exchange -> {
      byte[] body = "{\"status\":\"UP\"}".getBytes(StandardCharsets.UTF_8);
      int code = "GET".equals(exchange.getRequestMethod()) ? 200 : 405;
      exchange.getResponseHeaders().set("Content-Type", "application/json");
      exchange.sendResponseHeaders(code, code == 200 ? body.length : -1);
      if (code == 200) exchange.getResponseBody().write(body);
      exchange.close();
    });
    server.start();
    if (args.length > 1) {
      Path target = Path.of(args[1]);
      Path tmp = Path.of(args[1] + ".tmp");
      Files.writeString(tmp, Integer.toString(server.getAddress().getPort()));
      Files.move(tmp, target, StandardCopyOption.ATOMIC_MOVE);
    }
  }
}
