#!/usr/bin/env python3
"""Checks by hand that storage trouble and the panel's re-send never lose or double a tip.

Usage: tools/storage_fault_check.py CORE_TESTHOOKS_BINARY TAG SCENARIO...
  SCENARIO: full    50 alerts while the data folder (a 2 MB tmpfs) is full; then the ballast goes
            lock    40 alerts while another connection holds BEGIN IMMEDIATE for 40 s
            qfull   20 alerts queued behind a held tips service, the disk fills, the service heals,
                    then the disk is freed
            resend  re-send of an alert waiting in the backlog; re-send during its delivery
            kill    an alert stored while it waits behind a held one, delivered while another connection
                    holds BEGIN IMMEDIATE; the core is killed, the lock released, the core started again

Runs the given core (a QUORVANE_TEST_HOOKS build) under `unshare -U -r` in /tmp/i15/run-SCENARIO-TAG
against the Socket.IO 2 feed peer and the HTTPS tips fake of tests/peers (npm ci there first), all on
127.0.0.1, and prints one JSON line per scenario: tips taken, doubles, rows, sent rows, delivered
claims, arrival order, log line counts. Needs root for the tmpfs mounts. Every wait is bounded.
"""
import json, os, shutil, signal, sqlite3, subprocess, sys, time, uuid, threading
import http.client as httpc

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = REPO + '/tests/peers'
RECEIVER = '0f8fad5b-d9cb-469f-a165-70867728950e'

def http(port, method, path, body=None, timeout=30):
    c = httpc.HTTPConnection('127.0.0.1', port, timeout=timeout)
    data = json.dumps(body) if body is not None else ''
    c.request(method, path, body=data, headers={'Content-Type': 'application/json'})
    r = c.getresponse(); txt = r.read().decode(); c.close()
    return r.status, txt

class Run:
    def __init__(self, binary, name, tmpfs=False, api_port=0):
        self.w = f'/tmp/i15/run-{name}'
        if os.path.exists(self.w):
            subprocess.run(['umount', self.w + '/xdg/quorvane'], stderr=subprocess.DEVNULL)
            shutil.rmtree(self.w)
        os.makedirs(self.w + '/xdg/quorvane'); os.makedirs(self.w + '/certs')
        self.tmpfs = tmpfs
        if tmpfs:
            subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', self.w + '/xdg/quorvane'], check=True)
        shutil.copy(binary, self.w + '/core')
        self.api_port = api_port
        self.procs = []
        self.certs()
        self.start_peers()
        self.start_core()

    def certs(self):
        d = self.w + '/certs'
        open(d + '/leaf.ext', 'w').write('basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\nextendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n')
        ek = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes']
        run = lambda a: subprocess.run(['openssl'] + a, cwd=d, check=True, capture_output=True)
        run(['req', '-x509'] + ek + ['-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=T CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'])
        run(['req'] + ek + ['-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1'])
        run(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '2', '-days', '2', '-extfile', 'leaf.ext', '-out', 'leaf.pem'])

    def spawn(self, args, wait_prefix, env=None):
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.procs.append(p)
        lines = {}
        deadline = time.time() + 30
        while time.time() < deadline:
            line = p.stdout.readline()
            if not line: break
            parts = line.split()
            if parts: lines[parts[0]] = parts[-1]
            if all(k in lines for k in wait_prefix): break
        threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
        return lines

    def start_peers(self):
        c = self.w + '/certs'
        l = self.spawn(['node', PEERS + '/e2e_tips_server.js', c + '/leaf.pem', c + '/leaf.key'], ['TIPS', 'PLAIN'])
        self.tips, self.plain = int(l['TIPS']), int(l['PLAIN'])
        l = self.spawn(['node', PEERS + '/e2e_feed_server.js', '0', RECEIVER, '500', '5000'], ['LISTENING'])
        self.feed = int(l['LISTENING'])

    def start_core(self):
        cfg = ('[tipply]\nwebsocket_url = ws://127.0.0.1:%d/socket.io/\nreconnect_min_seconds = 0.2\nreconnect_max_seconds = 1\n'
               '[streamelements]\nfallback_email = a@example.com\ntimeout_seconds = 10\nretries = 3\n'
               '[application]\nnotifications = off\napi = %s\n' % (self.feed, 'on' if self.api_port else 'off'))
        if self.api_port: cfg += '[api]\nport = %d\n' % self.api_port
        open(self.w + '/config.ini', 'w').write(cfg)
        env = {'PATH': '/usr/bin:/bin', 'HOME': self.w, 'XDG_DATA_HOME': self.w + '/xdg',
               'QUORVANE_SE_CHANNEL_ID': 'chan', 'QUORVANE_SE_JWT_TOKEN': 'jwt', 'QUORVANE_RECEIVER_ID': RECEIVER,
               'QUORVANE_TEST_SE_URL': 'https://127.0.0.1:%d' % self.tips, 'QUORVANE_TEST_CA_FILE': self.w + '/certs/ca.pem'}
        self.core = subprocess.Popen(['/usr/bin/unshare', '-U', '-r', self.w + '/core'], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        threading.Thread(target=lambda: [None for _ in self.core.stdout], daemon=True).start()
        self.wait_log('Połączono; oczekiwanie na alerty', 60)

    def log(self):
        out = ''
        d = self.w + '/logs'
        if os.path.isdir(d):
            for f in sorted(os.listdir(d)): out += open(d + '/' + f, errors='replace').read()
        return out

    def wait_log(self, text, limit, times=1):
        end = time.time() + limit
        while time.time() < end:
            if self.log().count(text) >= times: return True
            time.sleep(0.2)
        return False

    @property
    def db(self): return self.w + '/xdg/quorvane/delivery.sqlite3'

    def emit(self, aid, amount=500, nick=None):
        payload = {'receiver_id': RECEIVER, 'id': aid, 'amount': amount, 'nickname': nick or 'Nick' + aid[:4],
                   'message': 'alert ' + aid, 'test': False, 'resent': False}
        return http(self.feed, 'POST', '/control/emit', {'event': 'alert', 'payload': payload})

    def faults(self, plan): return http(self.plain, 'POST', '/control/faults', plan)
    def release(self, aid): return http(self.plain, 'POST', '/control/release', {'id': aid})
    def accepted(self): return json.loads(http(self.plain, 'GET', '/control/accepted')[1])

    def rows(self):
        c = sqlite3.connect('file:%s?mode=ro' % self.db, uri=True, timeout=10)
        m = {r[0]: (r[1], r[2]) for r in c.execute('SELECT message_id, received_se, error FROM messages')}
        d = {r[0]: r[1] for r in c.execute('SELECT alert_id, state FROM delivered_alerts')}
        c.close()
        return m, d

    def fill(self):
        # ballast until the filesystem is full
        fd = os.open(self.w + '/xdg/quorvane/ballast', os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True: os.write(fd, b'\0' * 4096)
        except OSError: pass
        os.close(fd)

    def unfill(self): os.remove(self.w + '/xdg/quorvane/ballast')

    def stop(self):
        self.core.send_signal(signal.SIGINT)
        try: self.core.wait(60)
        except subprocess.TimeoutExpired: self.core.kill()
        for p in self.procs: p.terminate()
        for p in self.procs:
            try: p.wait(10)
            except subprocess.TimeoutExpired: p.kill()
        if self.tmpfs: subprocess.run(['umount', '-l', self.w + '/xdg/quorvane'])

def summary(run, ids):
    acc = run.accepted()['accepted']
    got = [a['id'] for a in acc]
    m, d = run.rows()
    return {'tips_total': len(got), 'distinct_ids_tipped': len(set(got) & set(ids)),
            'doubles': sum(1 for i in set(got) if got.count(i) > 1),
            'rows': sum(1 for i in ids if i in m), 'rows_sent': sum(1 for i in ids if i in m and m[i][0] == 1),
            'claims_delivered': sum(1 for i in ids if d.get(i) == 'delivered'),
            'in_order': [i for i in got if i in ids] == [i for i in ids if i in got]}

def scenario_full(binary, tag):
    r = Run(binary, 'full-' + tag, tmpfs=True)
    try:
        r.fill()
        ids = [str(uuid.uuid4()) for _ in range(50)]
        for i in ids: r.emit(i); time.sleep(0.1)
        time.sleep(15)
        before = summary(r, ids) if os.path.exists(r.db) else None
        r.unfill(); time.sleep(12)
        after = summary(r, ids)
        log = r.log()
        return {'while_full': before, 'after_ballast_removed': after,
                'dup_lines': log.count('Pominięto duplikat'), 'warn_episode': log.count('Nie można zapisać bazy danych'),
                'caught_up_line': [l for l in log.splitlines() if 'znów działa' in l]}
    finally: r.stop()

def scenario_lock(binary, tag):
    r = Run(binary, 'lock-' + tag)
    try:
        ids = [str(uuid.uuid4()) for _ in range(40)]
        conn = sqlite3.connect(r.db, timeout=10, isolation_level=None)
        conn.execute('BEGIN IMMEDIATE')
        t0 = time.time()
        for i in ids: r.emit(i); time.sleep(0.9)
        while time.time() - t0 < 40: time.sleep(0.2)
        conn.execute('ROLLBACK'); conn.close()
        time.sleep(15)
        s = summary(r, ids); log = r.log()
        s['dup_lines'] = log.count('Pominięto duplikat'); s['warn_episode'] = log.count('Nie można zapisać bazy danych')
        return s
    finally: r.stop()

def scenario_queued_full(binary, tag):
    r = Run(binary, 'qfull-' + tag, tmpfs=True)
    try:
        ids = [str(uuid.uuid4()) for _ in range(20)]
        r.faults({'hold': True})
        for i in ids: r.emit(i); time.sleep(0.05)
        time.sleep(3)
        m, _ = r.rows(); stored = sum(1 for i in ids if i in m)
        r.fill(); r.faults({'hold': False}); time.sleep(8)
        mid = summary(r, ids)
        r.unfill(); time.sleep(30)
        s = summary(r, ids); s['stored_before_fill'] = stored; s['tips_while_full'] = mid['distinct_ids_tipped']
        return s
    finally: r.stop()

def scenario_resend(binary, tag, port):
    r = Run(binary, 'resend-' + tag, api_port=port)
    try:
        z, e, f = str(uuid.uuid4()), str(uuid.uuid4()), str(uuid.uuid4())
        r.faults({'hold_ids': [z, f]})
        r.emit(z); time.sleep(1); r.emit(e); time.sleep(1)
        st, body = http(port, 'POST', '/api/post/resend', {'id': e}, timeout=40)
        r.release(z); time.sleep(4)
        acc = [a['id'] for a in r.accepted()['accepted']]
        queued = {'resend_status': st, 'tips_for_E': acc.count(e)}
        # re-send during delivery: F is held at the tips service
        r.emit(f); time.sleep(2)
        res = {}
        def go(): res['r'] = http(port, 'POST', '/api/post/resend', {'id': f}, timeout=40)
        t = threading.Thread(target=go); t.start(); time.sleep(2)
        r.release(f); t.join(45); time.sleep(1)
        if 'r' not in res: r.release(f); t.join(10)
        r.release(f); time.sleep(2)
        acc = [a['id'] for a in r.accepted()['accepted']]
        during = {'resend_status': res.get('r', (None, ''))[0], 'body': res.get('r', (None, ''))[1][:80], 'tips_for_F': acc.count(f)}
        return {'queued': queued, 'during': during}
    finally: r.stop()

def scenario_kill(binary, tag):
    r = Run(binary, 'kill-' + tag)
    try:
        h, x = str(uuid.uuid4()), str(uuid.uuid4())
        r.faults({'hold_ids': [h]})
        r.emit(h); time.sleep(1); r.emit(x); time.sleep(2)
        m, d = r.rows(); stored = {'row_X': x in m, 'claim_X': d.get(x)}
        conn = sqlite3.connect(r.db, timeout=10, isolation_level=None)
        conn.execute('BEGIN IMMEDIATE')
        r.release(h); time.sleep(12)  # past the busy timeout: X is claimed from reads and tipped
        journal = open(r.db + '-claims').read().split() if os.path.exists(r.db + '-claims') else []
        tipped = [a['id'] for a in r.accepted()['accepted']]
        r.core.kill(); r.core.wait(10)
        conn.execute('ROLLBACK'); conn.close()
        r.start_core(); time.sleep(5)
        acc = [a['id'] for a in r.accepted()['accepted']]
        m, d = r.rows(); log = r.log()
        return {'before_lock': stored, 'tips_before_kill': {'H': tipped.count(h), 'X': tipped.count(x)},
                'journal_before_kill': {'H': h in journal, 'X': x in journal},
                'tips_after_restart': {'H': acc.count(h), 'X': acc.count(x)},
                'rows_after': {'H': m.get(h), 'X': m.get(x)}, 'claims_after': {'H': d.get(h), 'X': d.get(x)},
                'journal_after': os.path.exists(r.db + '-claims'),
                'warn': [l[l.find('WARN'):] for l in log.splitlines() if 'Oznaczono jako' in l]}
    finally: r.stop()

if __name__ == '__main__':
    binary, tag, which = sys.argv[1], sys.argv[2], sys.argv[3:]
    out = {}
    for w in which:
        if w == 'full': out[w] = scenario_full(binary, tag)
        if w == 'lock': out[w] = scenario_lock(binary, tag)
        if w == 'qfull': out[w] = scenario_queued_full(binary, tag)
        if w == 'kill': out[w] = scenario_kill(binary, tag)
        if w == 'resend': out[w] = scenario_resend(binary, tag, 18000 + os.getpid() % 1000)
        print(w, json.dumps(out[w], ensure_ascii=False), flush=True)
