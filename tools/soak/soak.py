#!/usr/bin/env python3
"""Long soak of the core: the dev host against a simulated radio, with RSS sampled to a CSV.

    tools/soak/soak.py [--duration MIN] [--sample SECS] [--csv FILE] [--nodes N]
                       [--traffic-ms MS] [--cuts N] [--cut-secs SECS] [--wrap CMD]
                       [--devhost PATH] [--radiosim PATH]

Runs build/vantrel-devhost and build/radiosim (200 nodes, mesh traffic every second by
default) and drives the core through the dev host's bridge as the page does: it connects to
the radio, keeps the logbook on, runs a script that answers every greeting in its log, runs a
wardrive survey fed one computer position a second, and reads every event the core sends.
The radio is stopped and started again on the same port `--cuts` times, spread over the run,
each cut `--cut-secs` long (75 s by default, past the core's retry window, so the soak also
connects again as a person would). Every `--sample` seconds it writes one CSV row: elapsed
seconds, VmRSS and VmHWM in KiB, threads, open descriptors, events and fromRadio packets
read so far, and the link's phase.

`--traffic-ms 50` speeds the mesh up twentyfold, so growth shows in minutes. `--wrap` runs
the dev host under another program, for a heap profile:

    tools/soak/soak.py --duration 10 --traffic-ms 50 --wrap 'heaptrack -o /tmp/devhost'
    heaptrack_print /tmp/devhost.*.zst | less     # "PEAK MEMORY CONSUMERS", "MOST TEMPORARY"

(heaptrack is the Debian package of that name; it is a tool for a person, not a test need.)

What it found (200 nodes, traffic every second, three 75 s cuts, pinned to CPUs 2-7; RSS in MiB
at 0/5/10/15/25/44 minutes; threads 11 and descriptors 18 throughout):
    before: 25.3, 35.0, 38.3, 40.1, 41.2, 41.2 (at traffic every 20 ms: +18 MiB in 12 minutes).
      Every worker thread that had saved the history kept its own sealing buffer the size of
      the history (8 threads: 32 MiB for a 4 MiB history), and the dev host's shell kept 4096
      parsed events (about 8 MiB) that it never read.
    after: 23.8, 28.7, 28.7, 29.3, 28.8, 29.0, and 29.0 at 49 (at traffic every 20 ms: +7.5 MiB
      in 12 minutes, the history's own growth at fifty times the traffic).
What still grows is the history itself: the SQLite image of the messages, positions and
telemetry heard (about 175 bytes a packet) and its one sealing buffer, until the retention
setting purges them. MALLOC_ARENA_MAX=2 lowered the level by about 2 MiB and not the slope,
so glibc's arenas are left as they are.
"""

import argparse
import base64
import csv
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))


class Bridge:
    """A minimal WebSocket client for the dev host's bridge (text frames, no extensions)."""

    def __init__(self, host, port, path, origin):
        self.sock = socket.create_connection((host, port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f'GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n'
                   f'Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n'
                   f'Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n')
        self.sock.sendall(request.encode())
        head = b''
        while b'\r\n\r\n' not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError('the dev host closed the bridge during the handshake')
            head += chunk
        status = head.split(b'\r\n', 1)[0]
        if b' 101 ' not in status:
            raise RuntimeError(f'the bridge refused the handshake: {status!r}')
        self.buffer = head.split(b'\r\n\r\n', 1)[1]
        self.sock.settimeout(None)
        self.lock = threading.Lock()

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        """The next whole text message (fragments joined); pings are answered."""
        parts = []
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack('>H', self._read(2))[0]
            elif n == 127:
                n = struct.unpack('>Q', self._read(8))[0]
            data = self._read(n)
            op = b0 & 0x0F
            if op == 8:
                raise EOFError
            if op == 9:
                self._send(0xA, data)
                continue
            if op == 0xA:
                continue
            parts.append(data)
            if b0 & 0x80:
                return b''.join(parts).decode()

    def _send(self, op, data):
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x80 | op])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack('>H', n)
        else:
            head += bytes([0x80 | 127]) + struct.pack('>Q', n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        with self.lock:
            self.sock.sendall(head + mask + body)

    def send_text(self, text):
        self._send(1, text.encode())


class Core:
    """Commands and events over one bridge; a reader thread drains every frame."""

    def __init__(self, url):
        m = re.match(r'http://([\d.]+):(\d+)/\?token=(\w+)', url)
        host, port, token = m.group(1), int(m.group(2)), m.group(3)
        self.bridge = Bridge(host, port, f'/bridge?token={token}', f'http://{host}:{port}')
        self.next_id = 1
        self.answers = {}
        self.cond = threading.Condition()
        self.events = 0
        self.packets = 0
        self.phase = 'disconnected'
        self.detail = None
        threading.Thread(target=self._reader, daemon=True).start()

    def _reader(self):
        try:
            while True:
                frame = json.loads(self.bridge.receive())
                for m in frame if isinstance(frame, list) else [frame]:
                    with self.cond:
                        if 'event' in m:
                            self.events += 1
                            p = m.get('payload') or {}
                            if m['event'] == 'radio' and isinstance(p, dict):
                                if p.get('type') == 'status':
                                    self.phase, self.detail = p.get('phase'), p.get('detail')
                                elif p.get('type') == 'fromRadio':
                                    self.packets += 1
                        elif isinstance(m.get('id'), int):
                            self.answers[m['id']] = m
                        self.cond.notify_all()
        except (EOFError, OSError):
            with self.cond:
                self.phase = 'bridge closed'
                self.cond.notify_all()

    def call(self, cmd, args=None, timeout=60):
        with self.cond:
            i = self.next_id
            self.next_id += 1
        self.bridge.send_text(json.dumps({'id': i, 'cmd': cmd, 'args': args or {}}))
        with self.cond:
            if not self.cond.wait_for(lambda: i in self.answers, timeout):
                raise RuntimeError(f'{cmd} had no answer in {timeout} s')
            answer = self.answers.pop(i)
        if not answer.get('ok'):
            raise RuntimeError(f'{cmd} answered {answer.get("error")}')
        return answer.get('value')

    def wait_phase(self, phase, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: self.phase == phase, timeout)


def start(cmd, pattern):
    """Starts a program and returns it with the first stdout line matching `pattern`."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for line in p.stdout:
        m = re.search(pattern, line)
        if m:
            threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
            return p, m
    raise RuntimeError(f'{cmd[0]} ended before it was ready')


def find_devhost(pid):
    """The dev host's own process: `pid` itself or, under --wrap, the descendant running it."""
    seen = [pid]
    while seen:
        p = seen.pop()
        try:
            if os.readlink(f'/proc/{p}/exe').endswith('vantrel-devhost'):
                return p
            for t in os.listdir(f'/proc/{p}/task'):
                with open(f'/proc/{p}/task/{t}/children') as f:
                    seen += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return None


def sample(pid):
    fields = {}
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            k, _, v = line.partition(':')
            fields[k] = v.split()[0] if v.split() else ''
    fds = len(os.listdir(f'/proc/{pid}/fd'))
    return int(fields['VmRSS']), int(fields['VmHWM']), int(fields['Threads']), fds


SCRIPT = ('when message on channel 0 contains "Hello"\n'
          '  log greeted by {sender}\n')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--duration', type=float, default=60, help='minutes (default 60)')
    ap.add_argument('--sample', type=float, default=10, help='seconds between rows (default 10)')
    ap.add_argument('--csv', default='soak-rss.csv',
                    help='the file the rows go to (default soak-rss.csv)')
    ap.add_argument('--nodes', type=int, default=200,
                    help="the simulated radio's other nodes (default 200)")
    ap.add_argument('--traffic-ms', type=int, default=1000,
                    help='milliseconds between mesh packets (default 1000)')
    ap.add_argument('--cuts', type=int, default=3,
                    help='how often the radio is stopped and started again (default 3)')
    ap.add_argument('--cut-secs', type=float, default=75,
                    help='seconds each cut lasts (default 75)')
    ap.add_argument('--wrap', default='', help='a command line to run the dev host under')
    ap.add_argument('--devhost', default=os.path.join(ROOT, 'build', 'vantrel-devhost'),
                    help='the dev host program (default build/vantrel-devhost)')
    ap.add_argument('--radiosim', default=os.path.join(ROOT, 'build', 'radiosim'),
                    help='the simulated radio program (default build/radiosim)')
    o = ap.parse_args()

    data = tempfile.mkdtemp(prefix='vantrel-soak-')
    sim_args = ['--nodes', str(o.nodes), '--traffic-ms', str(o.traffic_ms), '--seed', '7']
    sim, m = start([o.radiosim, '--tcp', '0', *sim_args], r'listening on 127\.0\.0\.1:(\d+)')
    sim_port = int(m.group(1))
    host_cmd = shlex.split(o.wrap) + [o.devhost, '--data-dir', data, '--until-stdin-closes', '1']
    host, m = start(host_cmd, r'^(http:\S+)')
    sims = [sim]
    try:
        pid = find_devhost(host.pid)
        core = Core(m.group(1))
        target = {'kind': 'tcp', 'host': '127.0.0.1', 'port': sim_port}

        def connect():
            core.call('connect', {'target': target})
            if not core.wait_phase('ready', 120):
                raise RuntimeError(f'the radio did not become ready: {core.phase} {core.detail}')

        connect()
        core.call('logbook_set', {'enabled': True})
        saved = core.call('script_save', {'script': {'id': '', 'name': 'Soak', 'source': SCRIPT}})
        script_id = (json.loads(saved) if isinstance(saved, str) else saved)['id']
        core.call('script_start', {'id': script_id, 'enabled': True, 'background': None})
        core.call('position_set', {'source': 'computer', 'on': True, 'port': None, 'baud': None})
        core.call('survey_start', {'kind': 'wardrive', 'name': 'Soak', 'pingSecs': None})

        duration = o.duration * 60
        cut_at = [duration * (k + 1) / (o.cuts + 1) for k in range(o.cuts)]
        t0 = time.monotonic()
        next_sample = 0.0
        back_at = None  # when the radio cut off comes back
        settle_by = None  # when the core should be connected again after a cut
        lat, lon = 60.17, 24.94
        rng = random.Random(7)
        with open(o.csv, 'w', newline='') as f:
            out = csv.writer(f)
            out.writerow(['secs', 'rss_kib', 'hwm_kib', 'threads', 'fds', 'events', 'packets', 'phase'])
            while (now := time.monotonic() - t0) < duration:
                if now >= next_sample:
                    rss, hwm, threads, fds = sample(pid)
                    out.writerow([round(now), rss, hwm, threads, fds, core.events, core.packets, core.phase])
                    f.flush()
                    print(f'{now / 60:6.1f} min  RSS {rss / 1024:6.1f} MiB  threads {threads}  '
                          f'fds {fds}  packets {core.packets}  {core.phase}', flush=True)
                    next_sample += o.sample
                if cut_at and now >= cut_at[0]:
                    cut_at.pop(0)
                    sim.send_signal(signal.SIGTERM)
                    sim.wait()
                    back_at = now + o.cut_secs
                if back_at is not None and now >= back_at:
                    back_at = None
                    sim, _ = start([o.radiosim, '--tcp', str(sim_port), *sim_args], r'listening on')
                    sims.append(sim)
                    settle_by = now + 30
                # Within the retry window the core connects again by itself; past it, as a person.
                if settle_by is not None and (core.phase == 'ready' or now >= settle_by):
                    settle_by = None
                    if core.phase != 'ready':
                        connect()
                lat += rng.uniform(-1e-4, 1e-4)
                lon += rng.uniform(-1e-4, 1e-4)
                core.call('position_push', {'fix': {'source': 'computer', 'time': int(time.time() * 1000),
                                                    'lat': lat, 'lon': lon, 'alt': None, 'accuracy': 10}})
                time.sleep(1)
        host.stdin.close()  # --until-stdin-closes: the dev host quits cleanly (heaptrack then writes)
        host.wait(timeout=120)
    finally:
        for p in [host, *sims]:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait()
    shutil.rmtree(data, ignore_errors=True)
    print(f'wrote {o.csv}')


if __name__ == '__main__':
    sys.exit(main())
