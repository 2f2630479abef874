// A link between the page and the daemon that the test can cut: a loopback TCP relay to
// the daemon's port. Cut after a request, it forwards that request, then drops the page's
// connection and refuses every new one, while the daemon's side stays open: the daemon
// does the work and its answer is lost, as on a ward LAN whose link drops mid-request.
import { connect, createServer, type Socket } from 'node:net';

export interface LinkProxy {
  port: number;
  // Resolves once a request whose first line matches has been forwarded and the link cut.
  cutAfter(requestLine: RegExp): Promise<void>;
  // Carries connections again.
  restore(): void;
  close(): Promise<void>;
}

export async function linkProxy(targetPort: number): Promise<LinkProxy> {
  let down = false;
  let cut: { line: RegExp; done: () => void } | null = null;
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
    client.on('data', (chunk) => {
      daemon.write(chunk);
      const wanted = cut;
      if (wanted && wanted.line.test(chunk.toString('latin1'))) {
        cut = null;
        down = true;
        for (const other of sockets) if (other !== daemon) other.destroy();
        wanted.done();
      }
    });
    // The daemon's side outlives a cut page connection: its work goes on.
    client.on('close', () => {
      if (!down) daemon.destroy();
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
    close: async () => {
      for (const socket of sockets) socket.destroy();
      await new Promise<void>((ok) => server.close(() => ok()));
    },
  };
}
