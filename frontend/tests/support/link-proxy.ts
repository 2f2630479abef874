// A link between the page and the daemon that the test can cut: a loopback TCP relay to
// the daemon's port. Cut after a request, it forwards that request, then drops the page's
// connection and refuses every new one, while the daemon's side stays open: the daemon
// does the work and its answer is lost, as on a ward LAN whose link drops mid-request.
// Told to lose answers instead, it closes the page's connection right after forwarding a
// matching request, and carries every other connection: as a proxy that drops an idle
// keep-alive connection during a long request, after which the browser sends the request
// again on a new connection.
import { connect, createServer, type Socket } from 'node:net';

export interface LinkProxy {
  port: number;
  // Resolves once a request whose first line matches has been forwarded and the link cut.
  cutAfter(requestLine: RegExp): Promise<void>;
  // Carries connections again.
  restore(): void;
  // Closes the page's connection after each of the next `times` requests whose first line
  // matches, before any answer; the link stays up.
  loseAnswers(requestLine: RegExp, times: number): void;
  // The first lines and the Idempotency-Key of the requests forwarded so far that match.
  forwarded(requestLine: RegExp): { line: string; key: string }[];
  close(): Promise<void>;
}

export async function linkProxy(targetPort: number): Promise<LinkProxy> {
  let down = false;
  let cut: { line: RegExp; done: () => void } | null = null;
  let lose: { line: RegExp; times: number } | null = null;
  const seen: { line: string; key: string }[] = [];
  const sockets = new Set<Socket>();
  const track = (socket: Socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => socket.destroy());
  };
  const server = createServer((client) => {
    track(client);
    if (down) {
      client.destroy();
      return;
    }
    const daemon = connect(targetPort, '127.0.0.1');
    track(daemon);
    daemon.on('data', (chunk) => {
      if (!client.destroyed) client.write(chunk);
    });
    daemon.on('end', () => client.end());
    let losing = false; // this connection's answer is to be lost
    client.on('data', (chunk) => {
      daemon.write(chunk);
      const text = chunk.toString('latin1');
      const line = /^[A-Z]+ \S+ HTTP\/1\.1/.exec(text)?.[0];
      if (line) seen.push({ line, key: /\r\nIdempotency-Key: *([^\r\n]*)/i.exec(text)?.[1] ?? '' });
      if (line && lose && lose.line.test(line) && lose.times > 0) {
        lose.times -= 1;
        losing = true;
        // The daemon's side stays open: the request runs, its answer goes nowhere.
        client.destroy();
        return;
      }
      const wanted = cut;
      if (wanted && wanted.line.test(chunk.toString('latin1'))) {
        cut = null;
        down = true;
        for (const other of sockets) if (other !== daemon) other.destroy();
        wanted.done();
      }
    });
    // The daemon's side outlives a cut page connection, or one whose answer is lost: its
    // work goes on.
    client.on('close', () => {
      if (!down && !losing) daemon.destroy();
    });
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const address = server.address();
  return {
    port: typeof address === 'object' && address ? address.port : 0,
    cutAfter: (line) => new Promise<void>((done) => (cut = { line, done })),
    restore: () => {
      down = false;
    },
    loseAnswers: (line, times) => {
      lose = { line, times };
    },
    forwarded: (line) => seen.filter((r) => line.test(r.line)),
    close: async () => {
      for (const socket of sockets) socket.destroy();
      await new Promise<void>((ok) => server.close(() => ok()));
    },
  };
}
