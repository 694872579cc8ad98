// A loopback HTTP/1.1 server of the tests' own on plain sockets, serving files with byte ranges
// and misbehaving on purpose by path prefix:
//     /ok/NAME       ranges answered 206 with exactly the asked bytes (keep-alive)
//     /norange/NAME  the whole file with 200, whatever the Range header says
//     /short/NAME    206 with a body of at most 10000 bytes, honestly sized
//     /loop/NAME     302 to itself, for ever
//     /drop/NAME     ranges not starting at byte 0 get their headers and half their body, then
//                    the connection closes
//     /shifted/NAME  ranges not starting at byte 0 get the bytes one earlier, of the asked
//                    length, with a Content-Range that says so
// Every request line is logged, with its Range header.
import net from 'node:net';

export class RangeServer {
  constructor(files) {
    this.files = files; // name -> Buffer
    this.log = [];
    this.sockets = new Set();
    this.server = net.createServer((socket) => this.accept(socket));
  }

  listen() {
    return new Promise((resolve) =>
      this.server.listen(0, '127.0.0.1', () => {
        this.port = this.server.address().port;
        this.base = `http://127.0.0.1:${this.port}`;
        resolve(this);
      }),
    );
  }

  close() {
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => this.server.close(resolve));
  }

  accept(socket) {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        const end = pending.indexOf('\r\n\r\n');
        if (end < 0) break;
        const head = pending.subarray(0, end).toString('latin1');
        pending = pending.subarray(end + 4);
        if (!this.answer(socket, head)) return;
      }
    });
  }

  // Answers one request; false when the connection was closed.
  answer(socket, head) {
    const [requestLine, ...lines] = head.split('\r\n');
    const headers = {};
    for (const l of lines) {
      const c = l.indexOf(':');
      if (c > 0) headers[l.slice(0, c).trim().toLowerCase()] = l.slice(c + 1).trim();
    }
    const [method, target] = requestLine.split(' ');
    this.log.push({ method, target, range: headers.range ?? null, userAgent: headers['user-agent'] });
    const path = target.startsWith('http://') ? new URL(target).pathname : target;
    const [, mode, name] = path.split('/');
    const file = this.files[name];
    const send = (status, extra, body = Buffer.alloc(0), length = body.length) => {
      const reason = { 200: 'OK', 206: 'Partial Content', 302: 'Found', 404: 'Not Found', 416: 'Range Not Satisfiable' }[status];
      const h = [`HTTP/1.1 ${status} ${reason}`, `Content-Length: ${length}`, ...extra, '', ''].join('\r\n');
      socket.write(Buffer.concat([Buffer.from(h, 'latin1'), body]));
    };
    if (mode === 'loop') {
      send(302, [`Location: ${path}`]);
      return true;
    }
    if (!file || method !== 'GET') {
      send(404, []);
      return true;
    }
    const m = /^bytes=(\d+)-(\d+)$/.exec(headers.range ?? '');
    if (mode === 'norange' || !m) {
      send(200, [], file);
      return true;
    }
    const first = Number(m[1]);
    if (first >= file.length) {
      send(416, [`Content-Range: bytes */${file.length}`]);
      return true;
    }
    if (mode === 'shifted' && first > 0) {
      const last = Math.min(Number(m[2]), file.length) - 1;
      send(206, [`Content-Range: bytes ${first - 1}-${last}/${file.length}`], file.subarray(first - 1, last + 1));
      return true;
    }
    const last = Math.min(Number(m[2]), file.length - 1);
    let body = file.subarray(first, last + 1);
    if (mode === 'short') body = body.subarray(0, 10000);
    const range = [`Content-Range: bytes ${first}-${first + body.length - 1}/${file.length}`];
    if (mode === 'drop' && first > 0) {
      send(206, range, body.subarray(0, body.length >> 1), body.length);
      socket.end();
      return false;
    }
    send(206, range, body);
    return true;
  }
}
