#!/usr/bin/env python3
"""Checks by hand that floods of local clients cannot lock a keyed client out of the HTTP API.

Usage: tools/api_flood_check.py CORE_TESTHOOKS_BINARY [SCENARIO...] [--seconds=N] [--workers=N]
  SCENARIO: keyless  520 clients without the key, each sending GET /api/get/messages/latest?wait=1 on
                     its kept-alive connection again as soon as its reply arrives (a new connection when
                     the server closes it), for N seconds (default 60) or until the keyed client
                     below is done, whichever is later
            status   600 clients with the key doing the same with GET /api/get/status
            polls    600 long polls with the key (wait=1&timeout=120), each sent once and held: those
                     answered early show as 204, those held until the alert as 200
            burst    2000 connections at once, each one GET /api/get/status with Connection: close

Runs the given core (a QUORVANE_TEST_HOOKS build) under `unshare -U -r` in /tmp/qv-flood/SCENARIO with
an API key, the Socket.IO 2 feed peer and the HTTPS tips fake of tests/peers (npm ci there first), all
on 127.0.0.1. The flood runs in N worker processes (default 1, as one local program would; more of them
can open connections faster than the core accepts them, and the kernel then drops connection attempts at
the full listen queue). While the flood runs, a keyed client in this process times five GET
/api/get/status probes on new connections, then opens a long poll, emits an alert through the feed a
second later and times the poll's reply from the emit. Prints one JSON line per scenario: probe statuses
and times, the poll's status and time, and what the flooding clients got (replies per client, statuses,
connections opened). Every wait is bounded.
"""
import errno, json, multiprocessing, os, resource, selectors, shutil, signal, socket, statistics, subprocess, sys
import threading, time, uuid
import http.client as httpc

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = REPO + '/tests/peers'
RECEIVER = '0f8fad5b-d9cb-469f-a165-70867728950e'
KEY = 'flood-key-1'
HOST = '127.0.0.1'
PROBE_LIMIT = 15.0   # seconds a probe may take before it counts as unanswered
POLL_LIMIT = 30.0    # seconds the keyed long poll may wait for its reply after the emit
WORKERS = 1  # flood worker processes (--workers)


def request(path, key, close=False):
    head = f'GET {path} HTTP/1.1\r\nHost: {HOST}\r\n'
    if key: head += f'X-API-Key: {key}\r\n'
    if close: head += 'Connection: close\r\n'
    return (head + '\r\n').encode()


# ---------------------------------------------------------------- flooding clients (worker processes)

class Client:
    def __init__(self, data):
        self.data, self.sock, self.inbox, self.sending = data, None, b'', False
        self.replies, self.connections, self.done = 0, 0, False


def take_reply(client, statuses):
    """Consumes one whole reply from the client's inbox; (complete, server closes)."""
    end = client.inbox.find(b'\r\n\r\n')
    if end < 0: return False, False
    head = client.inbox[:end].decode('latin-1').lower()
    length = 0
    for line in head.split('\r\n')[1:]:
        name, _, value = line.partition(':')
        if name == 'content-length': length = int(value)
    if len(client.inbox) < end + 4 + length: return False, False
    client.inbox = client.inbox[end + 4 + length:]
    status = head[9:12]
    statuses[status] = statuses.get(status, 0) + 1
    client.replies += 1
    return True, 'connection: close' in head


def flood_worker(port, data, count, stop, repeat, out):
    sel = selectors.DefaultSelector()
    clients = [Client(data) for _ in range(count)]
    statuses, refused = {}, 0

    def connect(client):
        nonlocal refused
        if client.sock:
            sel.unregister(client.sock)
            client.sock.close()
            client.sock = None
        if client.done: return
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        err = sock.connect_ex((HOST, port))
        if err not in (0, errno.EINPROGRESS):
            refused += 1
            sock.close()
            client.done = True
            return
        client.sock, client.inbox, client.sending = sock, b'', True
        client.connections += 1
        sel.register(sock, selectors.EVENT_WRITE, client)

    for client in clients: connect(client)
    deadline = time.monotonic() + 600  # a bound in case the driver is gone
    while not stop.is_set() and time.monotonic() < deadline and not all(c.done for c in clients):
        for key, events in sel.select(timeout=0.1):
            client = key.data
            if client.sending:
                try:
                    client.sock.send(client.data)
                except OSError:
                    connect(client)
                    continue
                client.sending = False
                sel.modify(client.sock, selectors.EVENT_READ, client)
                continue
            try:
                chunk = client.sock.recv(65536)
            except OSError:
                chunk = b''
            if not chunk:
                connect(client)
                continue
            client.inbox += chunk
            complete, closes = take_reply(client, statuses)
            if not complete: continue
            if not repeat:
                client.done = True
                connect(client)
            elif closes:
                connect(client)
            else:
                client.sending = True
                sel.modify(client.sock, selectors.EVENT_WRITE, client)
    for client in clients:
        client.done = True
        connect(client)
    out.send({'replies': [c.replies for c in clients], 'connections': sum(c.connections for c in clients),
              'statuses': statuses, 'refused': refused})
    out.close()


def start_flood(port, data, count, repeat):
    """Starts the flood in worker processes; it runs until finish_flood."""
    ctx = multiprocessing.get_context('fork')
    stop = ctx.Event()
    parts = []
    for i in range(WORKERS):
        share = count // WORKERS + (1 if i < count % WORKERS else 0)
        mine, theirs = ctx.Pipe(duplex=False)
        proc = ctx.Process(target=flood_worker, args=(port, data, share, stop, repeat, theirs))
        proc.start()
        theirs.close()
        parts.append((proc, mine))
    return stop, parts


def finish_flood(flood, limit):
    """Stops the flood (once `limit` seconds passed for floods whose clients end by themselves)."""
    stop, parts = flood
    end = time.monotonic() + limit
    for _, pipe in parts: pipe.poll(max(0.0, end - time.monotonic()))
    stop.set()
    replies, connections, statuses, refused = [], 0, {}, 0
    for proc, pipe in parts:
        if pipe.poll(30):
            got = pipe.recv()
            replies += got['replies']; connections += got['connections']; refused += got['refused']
            for status, n in got['statuses'].items(): statuses[status] = statuses.get(status, 0) + n
        proc.join(5)
        if proc.is_alive(): proc.kill()
    if not replies: return {}
    return {'clients': len(replies), 'replies_per_client_min': min(replies),
            'replies_per_client_median': statistics.median(replies), 'replies_total': sum(replies),
            'clients_without_reply': sum(1 for r in replies if r == 0), 'connections_opened': connections,
            'statuses': statuses, 'connect_failures': refused}


# ---------------------------------------------------------------- the keyed client

def timed_request(port, path, limit):
    """One keyed GET on a new connection: (status or 0, milliseconds, body)."""
    started = time.monotonic()
    try:
        sock = socket.create_connection((HOST, port), timeout=limit)
        sock.settimeout(max(0.1, limit - (time.monotonic() - started)))
        sock.sendall(request(path, KEY, close=True))
        received = b''
        while True:
            chunk = sock.recv(65536)
            if not chunk: break
            received += chunk
        sock.close()
    except OSError:
        return 0, (time.monotonic() - started) * 1000, ''
    ms = (time.monotonic() - started) * 1000
    if not received.startswith(b'HTTP/1.1 '): return 0, ms, ''
    return int(received[9:12]), ms, received.split(b'\r\n\r\n', 1)[-1].decode(errors='replace')


def probes(port):
    out = []
    for _ in range(5):
        status, ms, _ = timed_request(port, '/api/get/status', PROBE_LIMIT)
        out.append((status, round(ms)))
        time.sleep(0.2)
    return {'probe_statuses': [s for s, _ in out], 'probe_ms': [m for _, m in out],
            'probes_within_1s': sum(1 for s, m in out if s == 200 and m <= 1000)}


def keyed_poll(run, port):
    """Opens a long poll, emits an alert a second later; the poll's reply timed from the emit."""
    result = {}

    def poll():
        result['reply'] = timed_request(port, '/api/get/messages/latest?wait=1&timeout=60', 1.0 + POLL_LIMIT + 2)
        result['at'] = time.monotonic()
    thread = threading.Thread(target=poll)
    thread.start()
    time.sleep(1.0)
    alert = str(uuid.uuid4())
    run.emit(alert)
    emitted = time.monotonic()
    thread.join(POLL_LIMIT + 5)
    if 'reply' not in result: return {'poll': 'no reply'}
    status, _, body = result['reply']
    return {'poll_status': status, 'poll_got_the_alert': alert in body,
            'poll_ms_after_emit': round((result['at'] - emitted) * 1000)}


# ---------------------------------------------------------------- the core and its peers

def http(port, method, path, body=None, timeout=30):
    c = httpc.HTTPConnection(HOST, port, timeout=timeout)
    c.request(method, path, body=json.dumps(body) if body is not None else '',
              headers={'Content-Type': 'application/json'})
    r = c.getresponse(); txt = r.read().decode(); c.close()
    return r.status, txt


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Run:
    def __init__(self, binary, name):
        self.w = f'/tmp/qv-flood/{name}'
        shutil.rmtree(self.w, ignore_errors=True)
        os.makedirs(self.w + '/xdg/quorvane'); os.makedirs(self.w + '/certs')
        shutil.copy(binary, self.w + '/core')
        self.procs = []
        self.certs()
        lines = self.spawn(['node', PEERS + '/e2e_tips_server.js', self.w + '/certs/leaf.pem', self.w + '/certs/leaf.key'],
                           ['TIPS', 'PLAIN'])
        self.tips = int(lines['TIPS'])
        self.feed = int(self.spawn(['node', PEERS + '/e2e_feed_server.js', '0', RECEIVER, '25000', '60000'],
                                   ['LISTENING'])['LISTENING'])
        self.port = free_port()
        open(self.w + '/config.ini', 'w').write(
            f'[tipply]\nwebsocket_url = ws://127.0.0.1:{self.feed}/socket.io/\n'
            '[streamelements]\nfallback_email = a@example.com\n'
            '[application]\nnotifications = off\napi = on\n'
            f'[api]\nport = {self.port}\napi_key = {KEY}\n')
        env = {'PATH': '/usr/bin:/bin', 'HOME': self.w, 'XDG_DATA_HOME': self.w + '/xdg',
               'QUORVANE_SE_CHANNEL_ID': 'chan', 'QUORVANE_SE_JWT_TOKEN': 'jwt', 'QUORVANE_RECEIVER_ID': RECEIVER,
               'QUORVANE_TEST_SE_URL': f'https://127.0.0.1:{self.tips}', 'QUORVANE_TEST_CA_FILE': self.w + '/certs/ca.pem'}
        self.core = subprocess.Popen(['/usr/bin/unshare', '-U', '-r', self.w + '/core'], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env, cwd=self.w)
        end = time.time() + 60
        while time.time() < end and 'oczekiwanie na alerty' not in self.log():
            time.sleep(0.2)

    def certs(self):
        d = self.w + '/certs'
        open(d + '/leaf.ext', 'w').write('basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n'
                                         'extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1\n')
        ek = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes']
        run = lambda a: subprocess.run(['openssl'] + a, cwd=d, check=True, capture_output=True)
        run(['req', '-x509'] + ek + ['-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=T CA',
             '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'])
        run(['req'] + ek + ['-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1'])
        run(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '2', '-days', '2',
             '-extfile', 'leaf.ext', '-out', 'leaf.pem'])

    def spawn(self, args, wanted):
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(p)
        lines, end = {}, time.time() + 30
        while time.time() < end and not all(k in lines for k in wanted):
            parts = p.stdout.readline().split()
            if not parts: break
            lines[parts[0]] = parts[-1]
        threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
        return lines

    def log(self):
        d, out = self.w + '/logs', ''
        if os.path.isdir(d):
            for f in sorted(os.listdir(d)): out += open(d + '/' + f, errors='replace').read()
        return out

    def emit(self, aid):
        payload = {'receiver_id': RECEIVER, 'id': aid, 'amount': 500, 'nickname': 'Flood' + aid[:4],
                   'message': 'alert ' + aid, 'test': False, 'resent': False}
        return http(self.feed, 'POST', '/control/emit', {'event': 'alert', 'payload': payload})

    def stop(self):
        self.core.send_signal(signal.SIGINT)
        try: self.core.wait(30)
        except subprocess.TimeoutExpired: self.core.kill(); self.core.wait(10)
        for p in self.procs: p.terminate()
        for p in self.procs:
            try: p.wait(10)
            except subprocess.TimeoutExpired: p.kill()


# ---------------------------------------------------------------- scenarios

def scenario(binary, name, seconds):
    run = Run(binary, name)
    port = run.port
    try:
        out = {}
        if name in ('keyless', 'status'):
            data = request('/api/get/messages/latest?wait=1', None) if name == 'keyless' \
                else request('/api/get/status', KEY)
            count = 520 if name == 'keyless' else 600
            flood = start_flood(port, data, count, repeat=True)
            started = time.monotonic()
            time.sleep(5)
            out.update(probes(port))
            out.update(keyed_poll(run, port))
            time.sleep(max(0.0, seconds - (time.monotonic() - started)))
            out['flood'] = finish_flood(flood, 0)
        elif name == 'polls':
            data = request('/api/get/messages/latest?wait=1&timeout=120', KEY)
            flood = start_flood(port, data, 600, repeat=False)
            time.sleep(5)
            out.update(probes(port))
            out.update(keyed_poll(run, port))
            time.sleep(2)  # every poll still held has its reply (the alert) by now
            out['flood'] = finish_flood(flood, 0)
        elif name == 'burst':
            flood = start_flood(port, request('/api/get/status', KEY, close=True), 2000, repeat=False)
            time.sleep(0.05)
            out.update(probes(port))
            out['flood'] = finish_flood(flood, 90)
        return out
    finally:
        run.stop()


def option(name, default):
    return next((type(default)(a.split('=', 1)[1]) for a in sys.argv[1:] if a.startswith(f'--{name}=')), default)


if __name__ == '__main__':
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    seconds = option('seconds', 60.0)
    WORKERS = option('workers', 1)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the core and the flood inherit it
    binary, names = args[0], args[1:] or ['keyless', 'status', 'polls', 'burst']
    for name in names:
        print(name, json.dumps(scenario(binary, name, seconds)), flush=True)
