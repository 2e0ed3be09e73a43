#!/usr/bin/env python3
"""Checks by hand that storage trouble, stops and the panel's re-send never lose or double a tip.

Usage: tools/storage_fault_check.py CORE_TESTHOOKS_BINARY TAG SCENARIO...
  SCENARIO: full    50 alerts while the data folder (a 3 MiB tmpfs) is full; then the ballast goes
            lock    40 alerts while another connection holds BEGIN IMMEDIATE for 40 s
            qfull   20 alerts queued behind a held tips service, the disk fills, the service heals,
                    then the disk is freed
            resend  re-send of an alert waiting in the backlog; re-send during its delivery
            kill    an alert stored while it waits behind a held one, delivered while another connection
                    holds BEGIN IMMEDIATE; the core is killed, the lock released, the core started again
  Stops: each is an episode, a stop, the store freed, a start on the same data folder, then the feed
  sends a copy of every episode alert (as Tipply does on a repeat); reported: tips per alert id over
  both runs, the rows after the restart, the journal, the log's storage lines and the notifications.
            stop-lock-kill   a foreign lock, 4 alerts tipped, SIGKILL
            stop-lock-int    the same with Ctrl+C (SIGINT); also the time to the farewell and to the exit
            stop-full-kill   a full disk (ballast on the tmpfs), 4 alerts tipped, SIGKILL
            stop-drain-kill  a foreign lock, 300 alerts tipped, the lock released, SIGKILL ~30 ms into
                             the catch-up
            stop-drain-kill0 the same, killed as soon as the first row of the catch-up shows
            stop-held-kill   a foreign lock, a tip held at the tips service and 3 alerts queued, SIGKILL
            start-full       a kill with writes in the journal (3 tipped, 1 held), a start on the full
                             disk, 2 more alerts, the disk freed, then one more start
            start-nearfull   the same with 12 KiB left free for the start: the database opens, the
                             start's own transaction (the journal's writes and the marks) fails
            resend-lock      2 alerts failed by the tips service; under a lock one re-sent from the API,
                             one delivered from a feed copy; SIGKILL
            recovery-kill    10 000 old never-sent rows; killed at several delays into the start; restart
            start-big        start with 10 000 old + 10 000 young never-sent rows (and an empty store):
                             time until GET /api/get/status answers
            first-second     a foreign lock, 10 alerts 0.1 s apart, then SIGTERM 0.5/1.5/3 s or SIGKILL
                             1.5/3/4.5 s after the lock (one run each)
            journal-nul      12 alerts tipped under a lock, SIGKILL, a zero byte put inside the journal's
                             first record
            journal-glued    the same, with one claim record cut by 10 bytes (its newline among them)
            reserve-kill     400 alerts with long messages on a full disk (the reserve holds about half),
                             SIGKILL; reserve-int: the same with Ctrl+C
            second-core      a second core on the same data folder (another API port); then 3 alerts under
                             a foreign lock
            symlink          a symbolic link at the journal's path at start
            start-lock       a start while another connection holds BEGIN IMMEDIATE for 30 s; 3 alerts
            reserve-edge-kill  a full disk; alerts with long messages spend the journal's room until one
                             alert's message record fits and its claim does not; SIGKILL (-int: Ctrl+C;
                             -int-aside: the room counted less what each alert's first record sets aside)
            reserve-burst-int  the same down to room for about 2.5 ordinary alerts, then 5 alerts 10 ms
                             apart; Ctrl+C (-kill: SIGKILL; -int-aside: room counted as above)
            journal-cut      under a lock 3 alerts tipped, a 4th held at the tips service; SIGKILL; the
                             journal left ending in the first half of the 4th alert's message record
            journal-nul-text 12 alerts tipped under a lock, SIGKILL, a zero byte in the first message text
            journal-nul-spots  the same, a zero byte in 7 alerts' message records, each at another spot
                             (kind, id, at, nickname, message text, received_at, middle)
            folder-0300      a data folder of mode 0300 and a core run as user 65534 (setpriv); a second
                             core on it; one alert
            term-early       a foreign lock, 2 alerts 30 ms apart, SIGTERM 0.05/0.1/0.2/0.3 s in (3 runs each)
            journal-full     1.2 MB of journal records up to the file's last byte: the start, the file after
            journal-sparse   the journal of 12 tipped alerts made a 1 TiB sparse file: the same
            marks-lock       a tip held at a SIGKILL; two starts under a foreign lock, two without: the
                             reports of the interrupted mark in each
            start-join       starts with and without a foreign lock: seconds to the feed join
            term-replay-rows SIGTERM 0-200 ms after the banner into a start with 10 000 old never-sent rows;
                             term-replay-journal: into one with 1.2 MB of journal records

Runs the given core (a QUORVANE_TEST_HOOKS build) under `unshare -U -r` in /tmp/i15/run-SCENARIO-TAG
against the Socket.IO 2 feed peer and the HTTPS tips fake of tests/peers (npm ci there first), all on
127.0.0.1, with notifications on a private D-Bus session bus (read with dbus-monitor; nothing answers
them), and prints one JSON line per scenario. Needs root for the tmpfs mounts. Every wait is bounded.
"""
import datetime, json, os, re, shutil, signal, socket, sqlite3, subprocess, sys, time, uuid, threading
import http.client as httpc

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = REPO + '/tests/peers'
RECEIVER = '0f8fad5b-d9cb-469f-a165-70867728950e'
JOURNAL = 'delivery.sqlite3-pending'
FAREWELL = 'Dzięki za skorzystanie z programu'
UUID_RE = re.compile(r'[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}')

def http(port, method, path, body=None, timeout=30):
    c = httpc.HTTPConnection('127.0.0.1', port, timeout=timeout)
    data = json.dumps(body) if body is not None else ''
    c.request(method, path, body=data, headers={'Content-Type': 'application/json'})
    r = c.getresponse(); txt = r.read().decode(); c.close()
    return r.status, txt

def free_port():
    s = socket.socket(); s.bind(('127.0.0.1', 0)); p = s.getsockname()[1]; s.close()
    return p

def wait_for(cond, limit, step=0.05):
    end = time.time() + limit
    while time.time() < end:
        if cond(): return True
        time.sleep(step)
    return cond()

class Run:
    def __init__(self, binary, name, tmpfs=False, api_port=0, start=True, tmpfs_size='3m'):
        self.w = f'/tmp/i15/run-{name}'
        if os.path.exists(self.w):
            subprocess.run(['umount', self.w + '/xdg/quorvane'], stderr=subprocess.DEVNULL)
            shutil.rmtree(self.w)
        os.makedirs(self.w + '/xdg/quorvane'); os.makedirs(self.w + '/certs')
        self.tmpfs = tmpfs
        if tmpfs:
            # the journal reserves 1 MiB beside the database
            subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=' + tmpfs_size, 'tmpfs', self.w + '/xdg/quorvane'], check=True)
        shutil.copy(binary, self.w + '/core')
        self.api_port = api_port
        self.procs = []
        self.core = None
        self.bus = self.monitor = None
        self.out = []  # (time, line) of the core's output
        try:
            self.certs()
            self.start_bus()
            self.start_peers()
            if start: self.start_core()
        except BaseException:
            self.stop(); raise

    def certs(self):
        d = self.w + '/certs'
        open(d + '/leaf.ext', 'w').write('basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\nextendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n')
        ek = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes']
        run = lambda a: subprocess.run(['openssl'] + a, cwd=d, check=True, capture_output=True)
        run(['req', '-x509'] + ek + ['-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=T CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'])
        run(['req'] + ek + ['-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1'])
        run(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '2', '-days', '2', '-extfile', 'leaf.ext', '-out', 'leaf.pem'])

    def start_bus(self):
        # A private session bus; dbus-monitor records every Notify call (nothing answers them).
        self.bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address',
                                     '--address=unix:path=' + self.w + '/bus'], stdout=subprocess.PIPE, text=True)
        self.bus_address = self.bus.stdout.readline().strip()
        self.notices = []
        self.monitor = subprocess.Popen(['dbus-monitor', '--address', self.bus_address,
                                         "interface='org.freedesktop.Notifications',member='Notify'"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        def read():
            strings = None  # the string arguments of the Notify call being read
            for line in self.monitor.stdout:
                if line.startswith('method call') and 'member=Notify' in line:
                    strings = []
                elif strings is not None and line.strip().startswith('string "'):
                    strings.append(line.strip()[8:-1])
                    if len(strings) == 4:  # app name, icon, summary, body
                        self.notices.append(strings[2] + ': ' + strings[3]); strings = None
        threading.Thread(target=read, daemon=True).start()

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

    def start_core(self, wait=True, launcher=('/usr/bin/unshare', '-U', '-r'), notifications=True):
        """Starts the core on the data folder; waits (unless told not to) until it joined the feed."""
        cfg = ('[tipply]\nwebsocket_url = ws://127.0.0.1:%d/socket.io/\nreconnect_min_seconds = 0.2\nreconnect_max_seconds = 1\n'
               '[streamelements]\nfallback_email = a@example.com\ntimeout_seconds = 10\nretries = 3\n'
               '[application]\nnotifications = %s\napi = %s\n' % (self.feed, 'on' if notifications else 'off',
                                                                   'on' if self.api_port else 'off'))
        if self.api_port: cfg += '[api]\nport = %d\n' % self.api_port
        open(self.w + '/config.ini', 'w').write(cfg)
        env = {'PATH': '/usr/bin:/bin', 'HOME': self.w, 'XDG_DATA_HOME': self.w + '/xdg',
               'DBUS_SESSION_BUS_ADDRESS': self.bus_address,
               'QUORVANE_SE_CHANNEL_ID': 'chan', 'QUORVANE_SE_JWT_TOKEN': 'jwt', 'QUORVANE_RECEIVER_ID': RECEIVER,
               'QUORVANE_TEST_SE_URL': 'https://127.0.0.1:%d' % self.tips, 'QUORVANE_TEST_CA_FILE': self.w + '/certs/ca.pem'}
        self.joined = joined = self.log().count('Połączono; oczekiwanie na alerty')
        self.log_mark = len(self.log())
        self.started_at = time.time()
        self.core = subprocess.Popen(list(launcher) + [self.w + '/core'], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        core = self.core
        def read():
            for line in core.stdout: self.out.append((time.time(), line))
        threading.Thread(target=read, daemon=True).start()
        if wait: self.wait_log('Połączono; oczekiwanie na alerty', 60, joined + 1)

    def stop_core(self, sig):
        """Signals the core; seconds until it exited (None: killed after 60 s)."""
        t0 = time.time()
        self.core.send_signal(sig)
        try:
            self.core.wait(60)
        except subprocess.TimeoutExpired:
            self.core.kill(); self.core.wait(10); return None
        return round(time.time() - t0, 3)

    def log(self):
        out = ''
        d = self.w + '/logs'
        if os.path.isdir(d):
            for f in sorted(os.listdir(d)): out += open(d + '/' + f, errors='replace').read()
        return out

    def wait_log(self, text, limit, times=1):
        return wait_for(lambda: self.log().count(text) >= times, limit, 0.1)

    @property
    def db(self): return self.w + '/xdg/quorvane/delivery.sqlite3'

    def payload(self, aid):
        return {'receiver_id': RECEIVER, 'id': aid, 'amount': 500, 'nickname': 'Nick' + aid[:4],
                'message': 'alert ' + aid, 'test': False, 'resent': False}

    def emit(self, aid, amount=500, nick=None):
        payload = self.payload(aid)
        payload['amount'] = amount
        if nick: payload['nickname'] = nick
        return http(self.feed, 'POST', '/control/emit', {'event': 'alert', 'payload': payload})

    def faults(self, plan): return http(self.plain, 'POST', '/control/faults', plan)
    def release(self, aid): return http(self.plain, 'POST', '/control/release', {'id': aid})
    def accepted(self): return json.loads(http(self.plain, 'GET', '/control/accepted')[1])

    def tips_per_id(self, ids):
        got = [a['id'] for a in self.accepted()['accepted']]
        return {i: got.count(i) for i in ids}

    def rows(self):
        c = sqlite3.connect('file:%s?mode=ro' % self.db, uri=True, timeout=10)
        m = {r[0]: (r[1], r[2]) for r in c.execute('SELECT message_id, received_se, error FROM messages')}
        d = {r[0]: r[1] for r in c.execute('SELECT alert_id, state FROM delivered_alerts')}
        c.close()
        return m, d

    def row_summary(self, ids):
        m, d = self.rows()
        out = {'rows': 0, 'sent': 0, 'errors': {}, 'claims': {}}
        for i in ids:
            if i in m:
                out['rows'] += 1; out['sent'] += m[i][0] == 1
                if m[i][1] is not None: out['errors'][m[i][1]] = out['errors'].get(m[i][1], 0) + 1
            st = d.get(i, 'none'); out['claims'][st] = out['claims'].get(st, 0) + 1
        return out

    def journal(self):
        p = self.w + '/xdg/quorvane/' + JOURNAL
        if not os.path.exists(p): return {'exists': False, 'used': 0, 'kinds': {}, 'text': ''}
        b = open(p, 'rb').read()
        z = b.find(b'\0'); used = b[:z if z >= 0 else len(b)].decode(errors='replace')
        kinds = {}
        for line in used.splitlines():
            try: k = json.loads(line)['kind']
            except Exception: k = 'unreadable'
            kinds[k] = kinds.get(k, 0) + 1
        return {'exists': True, 'size': len(b), 'used': len(used), 'kinds': kinds, 'text': used}

    def storage_lines(self, since=0):
        """The log's WARN/ERROR lines and [Storage] lines, ids replaced by X, with their counts."""
        counts = {}
        for l in self.log()[since:].splitlines():
            if not (' WARN ' in l or ' ERROR ' in l or '[Storage]' in l): continue
            t = l[l.find(' ', l.find(' ') + 1) + 1:] if l[:2].isdigit() else l
            t = UUID_RE.sub('X', t); t = re.sub(r'\b[0-9a-f]{8}\b', 'x', t)
            counts[t] = counts.get(t, 0) + 1
        return [(k if v == 1 else '%dx %s' % (v, k))[:400] for k, v in counts.items()]

    def fill(self):
        # ballast until the filesystem is full
        fd = os.open(self.w + '/xdg/quorvane/ballast', os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True: os.write(fd, b'\0' * 4096)
        except OSError: pass
        os.close(fd)

    def unfill(self): os.remove(self.w + '/xdg/quorvane/ballast')

    def stop(self):
        if self.core and self.core.poll() is None:
            self.core.send_signal(signal.SIGINT)
            try: self.core.wait(60)
            except subprocess.TimeoutExpired: self.core.kill(); self.core.wait(10)
        others = [p for p in self.procs + [self.monitor, self.bus] if p]
        for p in others: p.terminate()
        for p in others:
            try: p.wait(10)
            except subprocess.TimeoutExpired: p.kill(); p.wait(10)
        if self.tmpfs: subprocess.run(['umount', '-l', self.w + '/xdg/quorvane'])

def foreign_lock(run):
    conn = sqlite3.connect(run.db, timeout=10, isolation_level=None)
    conn.execute('BEGIN IMMEDIATE')
    return conn

def unlock(conn):
    conn.execute('ROLLBACK'); conn.close()

def delivered(run, ids, limit=90, since=0):
    """Waits until every id's tip was logged as passed on."""
    return wait_for(lambda: all(run.log()[since:].count('Alert %s został przekazany' % i[:8]) >= 1 for i in ids), limit, 0.2)

def notices(run):
    """The notifications, donors' names replaced by X, with their counts."""
    counts = {}
    for n in run.notices:
        n = re.sub(r'od Nick\w{4}', 'od NickX', n); counts[n] = counts.get(n, 0) + 1
    return [(k if v == 1 else '%dx %s' % (v, k)) for k, v in sorted(counts.items())]

def after_restart(run, ids, stop_facts, copies=True):
    """The store is free and the core started again: the feed sends a copy of every id; the report."""
    mark = run.log_mark
    settled = lambda i: any(t % i[:8] in run.log()[mark:] for t in
                            ('Pominięto duplikat alertu %s', 'Alert %s został przekazany', 'Nie przekazano alertu %s'))
    if copies:
        for i in ids: run.emit(i); time.sleep(0.01)
        all_settled = wait_for(lambda: all(settled(i) for i in ids), 120, 0.2)
    else:
        all_settled = None
    wait_for(lambda: run.journal()['used'] == 0, 30, 0.2)
    time.sleep(1)
    tips = run.tips_per_id(ids)
    hist = {}
    for v in tips.values(): hist[v] = hist.get(v, 0) + 1
    out = dict(stop_facts)
    out.update({'alerts': len(ids), 'tips_per_id_histogram': hist,
                'copies_settled': all_settled,
                'rows_after_restart': run.row_summary(ids),
                'journal_after': {k: v for k, v in run.journal().items() if k != 'text'},
                'duplicates_after_restart': run.log()[mark:].count('Pominięto duplikat'),
                'log': run.storage_lines(), 'notifications': notices(run),
                'notification_count': len(run.notices)})
    return out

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
        journal = r.journal()['text']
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
                'journal_after': r.journal()['used'],
                'warn': [l[l.find('WARN'):] for l in log.splitlines() if 'Oznaczono jako' in l]}
    finally: r.stop()


# --- stops during storage trouble: the episode, the stop, the store freed, a start, the feed's copies ---

def stop_under(binary, tag, name, fault, sig, count=4):
    r = Run(binary, name + '-' + tag, tmpfs=(fault == 'full'))
    try:
        ids = [str(uuid.uuid4()) for _ in range(count)]
        conn = foreign_lock(r) if fault == 'lock' else None
        if fault == 'full': r.fill()
        for i in ids: r.emit(i); time.sleep(0.3)
        ok = delivered(r, ids)
        facts = {'tipped_before_stop': ok, 'journal_at_stop': {k: v for k, v in r.journal().items() if k != 'text'}}
        t_sig = time.time()
        facts['stop_seconds'] = r.stop_core(sig)
        if sig == signal.SIGINT:
            bye = [t for t, l in r.out if FAREWELL in l and t >= t_sig]
            facts['farewell_seconds'] = round(bye[0] - t_sig, 3) if bye else None
            facts['exit_code'] = r.core.returncode
        facts['journal_after_stop'] = {k: v for k, v in r.journal().items() if k != 'text'}
        if conn: unlock(conn)
        if fault == 'full': r.unfill()
        r.start_core()
        return after_restart(r, ids, facts)
    finally: r.stop()

def scenario_drain_kill(binary, tag, count=300, into_drain=0.03):
    r = Run(binary, 'stop-drain-kill%s-' % ('' if into_drain else '0') + tag)
    try:
        ids = [str(uuid.uuid4()) for _ in range(count)]
        conn = foreign_lock(r)
        for i in ids: r.emit(i); time.sleep(0.005)
        ok = delivered(r, ids, limit=180)
        facts = {'tipped_before_release': ok, 'journal_before_release': {k: v for k, v in r.journal().items() if k != 'text'}}
        unlock(conn)
        # The catch-up has begun once the database shows a row of the episode.
        ro = sqlite3.connect('file:%s?mode=ro' % r.db, uri=True, timeout=10)
        some = "SELECT count(*) FROM messages WHERE message_id IN (%s)" % ','.join("'%s'" % i for i in ids)
        t0 = time.time()
        began = wait_for(lambda: ro.execute(some).fetchone()[0] > 0, 10, 0.002)
        t_began = time.time()
        if into_drain: time.sleep(into_drain)
        facts['stop_seconds'] = r.stop_core(signal.SIGKILL)
        facts['drain_began_after_release_s'] = round(t_began - t0, 3) if began else None
        facts['rows_at_kill'] = ro.execute(some).fetchone()[0]; ro.close()
        facts['journal_at_kill'] = {k: v for k, v in r.journal().items() if k != 'text'}
        r.start_core()
        return after_restart(r, ids, facts)
    finally: r.stop()

def scenario_held_kill(binary, tag):
    r = Run(binary, 'stop-held-kill-' + tag)
    try:
        h = str(uuid.uuid4()); queued = [str(uuid.uuid4()) for _ in range(3)]
        r.faults({'hold_ids': [h]})
        conn = foreign_lock(r)
        r.emit(h)
        wait_for(lambda: r.accepted().get('held', 0) >= 1 or 'Nowy alert %s' % h[:8] in r.log(), 30, 0.1)
        for i in queued: r.emit(i); time.sleep(0.2)
        journaled = wait_for(lambda: all(r.journal()['text'].count('"kind":"message","id":"%s"' % i) == 1 for i in queued), 30, 0.1)
        time.sleep(0.5)
        facts = {'held_tip_waiting': r.accepted().get('held'), 'queued_journaled': journaled,
                 'journal_at_kill': {k: v for k, v in r.journal().items() if k != 'text'}}
        facts['stop_seconds'] = r.stop_core(signal.SIGKILL)
        unlock(conn)
        r.release(h)
        r.start_core()
        out = after_restart(r, [h] + queued, facts)
        out['held_tips'] = r.tips_per_id([h])[h]; out['queued_tips'] = r.tips_per_id(queued)
        m, d = r.rows(); out['held_row'] = {'row': m.get(h), 'claim': d.get(h)}
        return out
    finally: r.stop()

def scenario_start_full(binary, tag, free_kib=0):
    r = Run(binary, 'start-full%s-' % (free_kib or '') + tag, tmpfs=True)
    try:
        first = [str(uuid.uuid4()) for _ in range(3)]; h = str(uuid.uuid4())
        r.faults({'hold_ids': [h]})
        r.fill()
        for i in first: r.emit(i); time.sleep(0.3)
        delivered(r, first)
        r.emit(h)
        wait_for(lambda: 'Nowy alert %s' % h[:8] in r.log(), 30, 0.1); time.sleep(1)
        facts = {'journal_at_kill': {k: v for k, v in r.journal().items() if k != 'text'}}
        r.stop_core(signal.SIGKILL)
        r.release(h)
        # Start 2: the disk is still full, so the start's own transaction fails. With the disk quite
        # full the database cannot be opened (status 1); free_kib leaves room for the open's check.
        if free_kib:
            r.unfill(); r.fill()
            os.truncate(r.w + '/xdg/quorvane/ballast', os.path.getsize(r.w + '/xdg/quorvane/ballast') - free_kib * 1024)
        r.start_core()
        facts['start2_exit'] = r.core.poll()
        mark2 = r.log_mark
        second = [str(uuid.uuid4()) for _ in range(2)]
        for i in second: r.emit(i); time.sleep(0.3)
        delivered(r, second, since=mark2)
        r.unfill()
        caught = r.wait_log('Zapis bazy danych znów działa', 60)
        facts['start2_log'] = r.storage_lines(mark2)
        facts['start2_caught_up'] = caught
        facts['rows_after_drain'] = r.row_summary(first + [h] + second)
        facts['journal_after_drain'] = r.journal()['used']
        facts['stop2_seconds'] = r.stop_core(signal.SIGINT)
        # Start 3: what the next start reports.
        r.start_core()
        mark3 = r.log_mark
        out = after_restart(r, first + [h] + second, facts)
        out['start3_log'] = r.storage_lines(mark3)
        out['held_tips'] = r.tips_per_id([h])[h]
        return out
    finally: r.stop()

def scenario_resend_lock(binary, tag):
    port = free_port()
    r = Run(binary, 'resend-lock-' + tag, api_port=port)
    try:
        a, b = str(uuid.uuid4()), str(uuid.uuid4())
        r.faults({'unavailable_ratio': 1, 'seed': 1})
        r.emit(a); r.emit(b)
        failed = wait_for(lambda: all('Nie przekazano alertu %s' % i[:8] in r.log() for i in (a, b)), 90, 0.2)
        r.faults({'unavailable_ratio': 0})
        conn = foreign_lock(r)
        st, body = http(port, 'POST', '/api/post/resend', {'id': a}, timeout=40)
        r.emit(b)
        wait_for(lambda: r.log().count('Alert %s został przekazany' % b[:8]) >= 1, 60, 0.2)
        time.sleep(0.5)
        facts = {'failed_first': failed, 'resend_status': st, 'resend_body': body[:120],
                 'tips_before_kill': r.tips_per_id([a, b]),
                 'journal_at_kill': {k: v for k, v in r.journal().items() if k != 'text'}}
        facts['stop_seconds'] = r.stop_core(signal.SIGKILL)
        unlock(conn)
        r.start_core()
        out = after_restart(r, [a, b], facts)
        out['tips'] = {'resent': r.tips_per_id([a])[a], 'feed_copy': r.tips_per_id([b])[b]}
        m, d = r.rows(); out['row_rows'] = {'resent': (m.get(a), d.get(a)), 'feed_copy': (m.get(b), d.get(b))}
        return out
    finally: r.stop()

def seed_store(r, old, young):
    """The core made the schema and stored one alert; `old` rows 2 days old and `young` rows 10 minutes
    old are added, never sent, like it."""
    seed = str(uuid.uuid4())
    r.emit(seed); delivered(r, [seed]); r.stop_core(signal.SIGINT)
    c = sqlite3.connect(r.db, timeout=10)
    cols = [x[1] for x in c.execute('PRAGMA table_info(messages)')]
    row = dict(zip(cols, c.execute('SELECT * FROM messages WHERE message_id=?', (seed,)).fetchone()))
    stamp = row['received_at']
    def at(age):
        t = (datetime.datetime.utcnow() - age).strftime('%Y-%m-%dT%H:%M:%S')
        return t + stamp[19:]
    rows = []
    for n, age in [(old, datetime.timedelta(days=2)), (young, datetime.timedelta(minutes=10))]:
        when = at(age)
        for _ in range(n):
            i = str(uuid.uuid4()); x = dict(row)
            x.update(message_id=i, received_at=when, date_message=when, message='alert ' + i,
                     nickname='Nick' + i[:4], received_se=0, error=None)
            rows.append(tuple(x[k] for k in cols))
    c.executemany('INSERT INTO messages (%s) VALUES (%s)' % (','.join(cols), ','.join('?' * len(cols))), rows)
    c.commit(); c.execute('PRAGMA wal_checkpoint(TRUNCATE)'); c.close()
    return seed

def restore_store(r, d):
    """Puts the saved store back in place and drops the logs of the run before."""
    shutil.rmtree(d); shutil.copytree(r.w + '/store-copy', d)
    if os.path.isdir(r.w + '/logs'): shutil.rmtree(r.w + '/logs')

def scenario_recovery_kill(binary, tag, delays=(0.03, 0.06, 0.1, 0.15, 0.25, 0.5)):
    r = Run(binary, 'recovery-kill-' + tag)
    try:
        seed_store(r, 10000, 0)
        d = os.path.dirname(r.db)
        shutil.copytree(d, r.w + '/store-copy')
        out = {}
        for delay in delays:
            restore_store(r, d)
            r.start_core(wait=False)
            time.sleep(delay)
            r.stop_core(signal.SIGKILL)
            first = r.storage_lines()
            m, _ = r.rows()
            marked = sum(1 for v in m.values() if v[1] == 'interrupted')
            r.start_core()
            time.sleep(1)
            m, _ = r.rows()
            c = sqlite3.connect('file:%s?mode=ro' % r.db, uri=True); unrep = c.execute('SELECT count(*) FROM unreported_marks').fetchone()[0]; c.close()
            out['kill_%dms' % int(delay * 1000)] = {
                'killed_run_log': first, 'marked_at_kill': marked,
                'restart_log': r.storage_lines(r.log_mark),
                'marked_after_restart': sum(1 for v in m.values() if v[1] == 'interrupted'),
                'unreported_left': unrep, 'tips_so_far': r.accepted()['tips'] - 1,
                'reports_total': r.log().count('Oznaczono jako "interrupted"'),
                'notifications': [n for n in r.notices if 'Nieprzekazane' in n]}
            r.notices.clear()
            r.stop_core(signal.SIGINT)
        return out
    finally: r.stop()

def time_to_status(r, port, limit=60):
    """Starts the core; seconds until GET /api/get/status answers 200."""
    t0 = time.time()
    r.start_core(wait=False)
    def up():
        try: return http(port, 'GET', '/api/get/status', timeout=2)[0] == 200
        except Exception: return False
    ok = wait_for(up, limit, 0.005)
    return round(time.time() - t0, 3) if ok else None

def scenario_start_big(binary, tag, repeats=3):
    port = free_port()
    r = Run(binary, 'start-big-' + tag, api_port=port)
    try:
        out = {'empty_store_s': []}
        for _ in range(repeats):
            r.stop_core(signal.SIGINT)
            out['empty_store_s'].append(time_to_status(r, port))
        r.wait_log('Połączono; oczekiwanie na alerty', 60, r.joined + 1)
        seed_store(r, 10000, 10000)
        d = os.path.dirname(r.db)
        shutil.copytree(d, r.w + '/store-copy')
        out['10k_old_10k_young_s'] = []
        for n in range(repeats):
            if n: r.stop_core(signal.SIGINT)
            shutil.rmtree(d); shutil.copytree(r.w + '/store-copy', d)
            out['10k_old_10k_young_s'].append(time_to_status(r, port))
        out['log'] = r.storage_lines()
        return out
    finally: r.stop()

# --- this round: the journal's first seconds, damage, a spent reserve, one core per folder ---

def scenario_first_second(binary, tag):
    out = {}
    for sig, delay in [(signal.SIGTERM, 0.5), (signal.SIGTERM, 1.5), (signal.SIGTERM, 3.0),
                       (signal.SIGKILL, 1.5), (signal.SIGKILL, 3.0), (signal.SIGKILL, 4.5)]:
        name = '%s-%.1f' % ('term' if sig == signal.SIGTERM else 'kill', delay)
        r = Run(binary, 'first-second-%s-%s' % (name, tag))
        try:
            ids = [str(uuid.uuid4()) for _ in range(10)]
            conn = foreign_lock(r); t0 = time.time()
            sent = []
            def emitter():
                for i in ids: r.emit(i); sent.append(i); time.sleep(0.1)
            th = threading.Thread(target=emitter); th.start()
            while time.time() - t0 < delay: time.sleep(0.01)
            at_stop = list(sent)
            facts = {'emitted_before_stop': len(at_stop)}
            facts['stop_seconds'] = r.stop_core(sig); th.join(10)
            facts['exit_code'] = r.core.returncode
            facts['journal_after_stop'] = {k: v for k, v in r.journal().items() if k != 'text'}
            unlock(conn)
            r.start_core()
            # Before Tipply's copies (which would store them anew): what the restart knows of them.
            time.sleep(2)
            m, _ = r.rows(); tipped = set(a['id'] for a in r.accepted()['accepted'])
            facts['lost_before_copies'] = sum(1 for i in at_stop if i not in m and i not in tipped)
            facts['no_row_before_copies'] = sum(1 for i in at_stop if i not in m)
            out[name] = after_restart(r, ids, facts)
        finally: r.stop()
    return out

def tipped_under_lock_then_killed(r, count=12):
    ids = [str(uuid.uuid4()) for _ in range(count)]
    conn = foreign_lock(r)
    for i in ids: r.emit(i); time.sleep(0.05)
    delivered(r, ids)
    time.sleep(0.3)
    r.stop_core(signal.SIGKILL)
    unlock(conn)
    return ids

def scenario_journal_damage(binary, tag, how):
    r = Run(binary, 'journal-%s-%s' % (how, tag))
    try:
        ids = tipped_under_lock_then_killed(r)
        p = r.w + '/xdg/quorvane/' + JOURNAL
        b = bytearray(open(p, 'rb').read())
        first_end = b.index(b'\n')
        if how == 'nul':
            b[first_end // 2] = 0
        else:
            # the first claim record loses its last 10 bytes, its newline among them
            start = b.index(b'{"kind":"claim"')
            end = b.index(b'\n', start) + 1
            del b[end - 10:end]
            b += b'\0' * 10
        open(p, 'wb').write(bytes(b))
        r.start_core()
        out = after_restart(r, ids, {'damage': how})
        m, _ = r.rows(); out['rows_missing'] = sum(1 for i in ids if i not in m)
        return out
    finally: r.stop()

def scenario_reserve(binary, tag, sig):
    # room for the rows once the ballast goes: the journal's 1 MiB, the database and its log
    r = Run(binary, 'reserve-%s-%s' % ('kill' if sig == signal.SIGKILL else 'int', tag), tmpfs=True, tmpfs_size='8m')
    try:
        r.fill()
        ids = [str(uuid.uuid4()) for _ in range(400)]
        long = 'x' * 1500
        for i in ids:
            p = r.payload(i); p['message'] = 'alert ' + i + ' ' + long
            http(r.feed, 'POST', '/control/emit', {'event': 'alert', 'payload': p}); time.sleep(0.01)
        delivered(r, ids, limit=180)
        facts = {'journal_at_stop': {k: v for k, v in r.journal().items() if k != 'text'},
                 'journaled_messages': r.journal()['kinds'].get('message', 0),
                 'log_at_stop': r.storage_lines()}
        mark = len(r.log())
        facts['stop_seconds'] = r.stop_core(sig)
        facts['stop_lines'] = r.storage_lines(mark)[:6]
        facts['named_unrecorded'] = r.log()[mark:].count('Niezapisany alert')
        r.unfill()
        r.start_core()
        out = after_restart(r, ids, facts)
        m, d = r.rows()
        out['delivered_without_row'] = sum(1 for i in ids if d.get(i) == 'delivered' and i not in m)
        out['rows_missing'] = sum(1 for i in ids if i not in m)
        return out
    finally: r.stop()

def scenario_second_core(binary, tag):
    port = free_port()
    r = Run(binary, 'second-core-' + tag, api_port=port)
    try:
        first = r.core
        r.api_port = free_port()
        t0 = time.time()
        r.start_core(wait=False)
        second = r.core
        try: second.wait(30)
        except subprocess.TimeoutExpired: second.kill(); second.wait(10)
        facts = {'second_exit': second.returncode, 'second_seconds': round(time.time() - t0, 3),
                 'second_output': [l.strip() for t, l in r.out if 'Folder danych' in l][:2]}
        r.core = first
        conn = foreign_lock(r)
        ids = [str(uuid.uuid4()) for _ in range(3)]
        for i in ids: r.emit(i); time.sleep(0.3)
        delivered(r, ids); time.sleep(1)
        facts['tips_under_lock'] = r.tips_per_id(ids)
        unlock(conn)
        return facts
    finally: r.stop()

def scenario_symlink(binary, tag):
    r = Run(binary, 'symlink-' + tag, start=False)
    try:
        target = r.w + '/target'
        open(target, 'w').write('keep me\n')
        os.symlink(target, r.w + '/xdg/quorvane/' + JOURNAL)
        r.start_core()
        i = str(uuid.uuid4()); r.emit(i); delivered(r, [i])
        return {'target_untouched': open(target).read() == 'keep me\n', 'log': r.storage_lines(),
                'tips': r.tips_per_id([i])}
    finally: r.stop()

def scenario_start_lock(binary, tag):
    r = Run(binary, 'start-lock-' + tag)
    try:
        r.stop_core(signal.SIGINT)
        conn = foreign_lock(r); t0 = time.time()
        r.start_core(wait=False)
        joined = r.wait_log('Połączono; oczekiwanie na alerty', 60, r.joined + 1)
        facts = {'joined': joined, 'join_seconds': round(time.time() - t0, 3), 'exit': r.core.poll()}
        ids = [str(uuid.uuid4()) for _ in range(3)]
        for i in ids: r.emit(i); time.sleep(0.3)
        facts['tipped_under_lock'] = delivered(r, ids, limit=30)
        while time.time() - t0 < 30: time.sleep(0.2)
        m, _ = r.rows(); facts['rows_under_lock'] = sum(1 for i in ids if i in m)
        unlock(conn)
        r.wait_log('Zapis bazy danych znów działa', 30)
        facts['log'] = r.storage_lines()
        r.stop_core(signal.SIGINT)
        r.start_core()
        return after_restart(r, ids, facts)
    finally: r.stop()

# --- a spent reserve at an alert's edge, cut and damaged message lines, a folder that cannot be listed,
#     stops in a lock's first 0.3 s, journals to the last byte and sparse, marks under a lock, join times,
#     stops during the start's replay ---

REFUSED = 'Nie można zapisać oczekujących zapisów w pliku'
JOINED = 'Połączono; oczekiwanie na alerty'

WAITING = 'Alert %s czeka z wysyłką'

def settled_or_waiting(r, ids, limit, refused=False):
    """Waits until every id was tipped or said to wait for room for its claim (no tip comes then);
    with refused, also until the journal's refusal shows."""
    def done(i, log):
        return 'Alert %s został przekazany' % i[:8] in log or WAITING % i[:8] in log
    def cond():
        log = r.log()
        return (refused and REFUSED in log) or all(done(i, log) for i in ids)
    return wait_for(cond, limit, 0.2)

def live_records(r):
    """The journal's records after its last emptying line, as (kind, id, bytes with the newline); the
    offset after its last byte that is not zero; its size."""
    p = r.w + '/xdg/quorvane/' + JOURNAL
    b = open(p, 'rb').read()
    used = b.rstrip(b'\0')
    out = []
    for line in used.split(b'\n'):
        text = line.strip(b'\0')
        if not text: continue
        try: j = json.loads(text); k, i = j['kind'], j.get('id')
        except Exception: k, i = 'unreadable', None
        if k == 'emptied': out = []; continue
        out.append((k, i, len(line) + 1))
    return out, len(used), len(b)

def emit_text(r, aid, text):
    p = r.payload(aid); p['message'] = 'alert ' + aid + (' ' + text if text else '')
    return http(r.feed, 'POST', '/control/emit', {'event': 'alert', 'payload': p})

def kinds_of(r, ids):
    """Per id, the kinds of its live journal records, in order."""
    recs = live_records(r)[0]
    return {i[:8]: [k for k, x, _ in recs if x == i] for i in ids}

def journal_room(r, view):
    """The journal's free room: 'file' as its bytes show it (the emptying's own line kept free);
    'aside' less the room each alert's first record sets aside for its later ones (twice that record
    and 1 KiB, later records taken from it)."""
    recs, end, size = live_records(r)
    room = size - end - 32
    if view == 'aside':
        aside = {}
        for k, i, n in recs:
            if i not in aside: aside[i] = 2 * n + 1024
            else: aside[i] -= min(aside[i], n)
        room -= sum(aside.values())
    return room

def scenario_reserve_edge(binary, tag, how, sig, view='file'):
    """A full disk; alerts with long messages spend the journal's room (in the given view) down to a
    target; then 'edge': one alert whose message record fits in the room the file shows and whose claim
    does not (in the view); 'burst': 5 ordinary alerts 10 ms apart in room for about two and a half. Then the stop, the
    disk freed, the start, copies of every alert."""
    name = 'reserve-%s-%s%s' % (how, 'kill' if sig == signal.SIGKILL else 'int', '' if view == 'file' else '-' + view)
    r = Run(binary, '%s-%s' % (name, tag), tmpfs=True, tmpfs_size='8m')
    try:
        r.fill()
        fillers, fit, s, facts = [], [], 1900, {}
        while True:
            i = str(uuid.uuid4()); fillers.append(i)
            before = journal_room(r, view)
            emit_text(r, i, 'x' * s)
            settled_or_waiting(r, [i], limit=60, refused=True)
            wait_for(lambda: sum(1 for k, x, _ in live_records(r)[0] if x == i) >= 3 or REFUSED in r.log(), 10, 0.05)
            if REFUSED in r.log(): facts['filler_refused'] = len(fillers); break
            fit.append((s, before - journal_room(r, view)))
            if len(fit) == 1:
                recs = live_records(r)[0]
                msgbase = [n for k, x, n in recs if x == i and k == 'message'][0] - s - 1
                claim = [n for k, x, n in recs if x == i and k == 'claim'][0]
                s = 1000; continue
            (s1, d1), (s2, d2) = fit[0], fit[1]
            k = (d1 - d2) / (s1 - s2); a = d1 - k * (s1 + 1)  # the cost of an ordinary alert
            room = journal_room(r, view)
            target = msgbase + claim // 2 + 1000 if how == 'edge' else int(2.5 * a)
            s = min(1900, int((room - target - a) / k))
            if s < 0: break
        room = journal_room(r, view)
        facts.update({'fillers': len(fillers), 'room_left': room, 'file_room_left': journal_room(r, 'file'),
                      'aside_room_left': journal_room(r, 'aside'), 'ordinary_alert_cost': round(a)})
        if how == 'edge':
            # its message record takes the room (in the view) but for half a claim record
            c = str(uuid.uuid4()); ids = [c]
            s = journal_room(r, view) - claim // 2 - msgbase - 1
            facts['edge_message_record'] = msgbase + 1 + s; facts['claim_record'] = claim
            emit_text(r, c, 'y' * s)
        else:
            ids = [str(uuid.uuid4()) for _ in range(5)]
            for i in ids: r.emit(i); time.sleep(0.01)
        settled_or_waiting(r, ids, limit=30)
        facts['tipped_before_stop'] = delivered(r, ids, limit=0)
        facts['waiting_before_stop'] = [i[:8] for i in ids if WAITING % i[:8] in r.log()]
        time.sleep(0.5)
        facts['tips_before_stop'] = {i[:8]: n for i, n in r.tips_per_id(ids).items()}
        facts['journal_kinds_at_stop'] = kinds_of(r, ids)
        facts['log_at_stop'] = r.storage_lines()
        mark = len(r.log())
        facts['stop_seconds'] = r.stop_core(sig); facts['exit_code'] = r.core.returncode
        facts['stop_lines'] = r.storage_lines(mark)[:8]
        r.unfill()
        r.start_core()
        out = after_restart(r, fillers + ids, facts)
        out['tips_per_id'] = {i[:8]: n for i, n in r.tips_per_id(ids).items()}
        ft = r.tips_per_id(fillers)
        out['filler_tips_not_1'] = {i[:8]: n for i, n in ft.items() if n != 1}
        m, d = r.rows()
        out['rows'] = {i[:8]: (m.get(i), d.get(i)) for i in ids}
        return out
    finally: r.stop()

def scenario_journal_cut(binary, tag):
    """Under a lock 3 alerts tipped, then Z's tip held (its claim journaled), SIGKILL; the journal is
    left ending in the first half of Z's message record (a power loss during that append), zeros after."""
    r = Run(binary, 'journal-cut-' + tag)
    try:
        conn = foreign_lock(r)
        ids = [str(uuid.uuid4()) for _ in range(3)]; z = str(uuid.uuid4())
        for i in ids: r.emit(i); time.sleep(0.05)
        delivered(r, ids)
        r.faults({'hold_ids': [z]}); r.emit(z)
        wait_for(lambda: '"kind":"claim","id":"%s"' % z in r.journal()['text'], 30, 0.05); time.sleep(0.3)
        r.stop_core(signal.SIGKILL)
        unlock(conn)
        p = r.w + '/xdg/quorvane/' + JOURNAL
        b = open(p, 'rb').read()
        start = b.index(('{"kind":"message","id":"%s"' % z).encode())
        line = b[start:b.index(b'\n', start) + 1]
        cut = b[:start] + line[:len(line) // 2]
        open(p, 'wb').write(cut + b'\0' * (len(b) - len(cut)))
        facts = {'cut_line_kept': len(line) // 2, 'cut_line_of': len(line), 'z_tips_before': r.tips_per_id([z])[z]}
        r.faults({'hold_ids': []})
        r.start_core()
        out = after_restart(r, ids + [z], facts)
        m, d = r.rows()
        out['Z'] = {'tips': r.tips_per_id([z])[z], 'row': m.get(z), 'claim': d.get(z)}
        return out
    finally: r.stop()

def scenario_journal_nul_text(binary, tag):
    """12 alerts tipped under a lock, SIGKILL; a zero byte inside the first alert's message text in its
    message record (its claim and outcome intact)."""
    r = Run(binary, 'journal-nul-text-' + tag)
    try:
        ids = tipped_under_lock_then_killed(r)
        p = r.w + '/xdg/quorvane/' + JOURNAL
        b = bytearray(open(p, 'rb').read())
        first = b[:b.index(b'\n')]
        x = json.loads(bytes(first))['id']; records = kinds_of(r, [x])[x[:8]]
        at = first.index(b'"message":"alert ') + len('"message":"al')
        b[at] = 0
        open(p, 'wb').write(bytes(b))
        r.start_core()
        out = after_restart(r, ids, {'damaged_id': x[:8], 'its_records': records})
        m, d = r.rows()
        out['damaged'] = {'tips': r.tips_per_id([x])[x], 'row': m.get(x), 'claim': d.get(x)}
        return out
    finally: r.stop()

def scenario_journal_nul_spots(binary, tag):
    """12 alerts tipped under a lock, SIGKILL; in the message records of the first 7 alerts one zero byte
    each, at a different spot (its claim and outcome records intact); restart, copies of every alert."""
    r = Run(binary, 'journal-nul-spots-' + tag)
    try:
        ids = tipped_under_lock_then_killed(r)
        p = r.w + '/xdg/quorvane/' + JOURNAL
        b = bytearray(open(p, 'rb').read())
        spots = [('kind', b'"kind":"me'), ('id', b'"id":"'), ('at', b'"at":"20'), ('nickname', b'"nickname":"Ni'),
                 ('row_message', b'"message":"al'), ('row_received_at', b'"received_at":"20'), ('middle', None)]
        where = {}
        for (spot, key), i in zip(spots, ids):
            start = b.index(('{"kind":"message","id":"%s"' % i).encode())
            end = b.index(b'\n', start)
            at = start + b[start:end].index(key) + len(key) + 1 if key else (start + end) // 2
            b[at] = 0; where[spot] = i
        open(p, 'wb').write(bytes(b))
        r.start_core()
        out = after_restart(r, ids, {})
        m, d = r.rows(); tips = r.tips_per_id(ids)
        out['per_spot'] = {spot: {'tips': tips[i], 'row': m.get(i), 'claim': d.get(i)} for spot, i in where.items()}
        out.pop('notifications', None)
        return out
    finally: r.stop()

def scenario_folder_0300(binary, tag):
    """A data folder of mode 0300 owned by the user the core runs as (65534, through setpriv): the core
    starts, a second core is started on it, and one alert is sent."""
    port = free_port()
    r = Run(binary, 'folder-0300-' + tag, api_port=port, start=False)
    cores = []
    try:
        subprocess.run(['chown', '-R', '65534:65534', r.w], check=True)
        os.chmod(r.w + '/xdg/quorvane', 0o300)
        nobody = ('/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups')
        facts = {}
        for n in (1, 2):
            if n == 2: r.api_port = free_port()
            r.start_core(wait=False, launcher=nobody, notifications=False); cores.append(r.core)
            wait_for(lambda: r.core.poll() is not None or r.log().count(JOINED) >= r.joined + 1, 20, 0.05)
            time.sleep(0.5)
            facts['core%d' % n] = {'exit': r.core.poll(), 'joined': r.log().count(JOINED) >= r.joined + 1}
        i = str(uuid.uuid4()); r.emit(i); delivered(r, [i], limit=15); time.sleep(1)
        facts['tips_for_one_alert'] = r.tips_per_id([i])[i]
        facts['output'] = [l.strip()[:200] for t, l in r.out if 'Folder danych' in l or 'zablokować' in l or ' ERROR ' in l][:4]
        facts['folder'] = sorted(os.listdir(r.w + '/xdg/quorvane'))
        facts['mode'] = oct(os.stat(r.w + '/xdg/quorvane').st_mode & 0o777)
        facts['log'] = r.storage_lines()
        return facts
    finally:
        for c in cores:
            if c.poll() is None:
                c.send_signal(signal.SIGINT)
                try: c.wait(30)
                except subprocess.TimeoutExpired: c.kill(); c.wait(10)
        r.stop()

def scenario_term_early(binary, tag, delays=(0.05, 0.1, 0.2, 0.3), repeats=3):
    """A foreign lock; two alerts 30 ms apart from its first moment; SIGTERM `delay` s after the lock."""
    out = {}
    for delay in delays:
        for n in range(repeats):
            r = Run(binary, 'term-early-%d-%d-%s' % (int(delay * 1000), n, tag))
            try:
                ids = [str(uuid.uuid4()) for _ in range(2)]
                conn = foreign_lock(r); t0 = time.time()
                emitted = []
                def emitter():
                    for i in ids:
                        st, body = r.emit(i); emitted.append((round(time.time() - t0, 3), json.loads(body).get('sockets')))
                        time.sleep(0.03)
                th = threading.Thread(target=emitter); th.start()
                while time.time() - t0 < delay: time.sleep(0.002)
                mark = len(r.log())
                facts = {'stop_seconds': r.stop_core(signal.SIGTERM)}; th.join(10)
                facts['emit_answered_s_sockets'] = emitted
                facts['exit_code'] = r.core.returncode
                facts['tips_before_restart'] = {i[:8]: n for i, n in r.tips_per_id(ids).items()}
                facts['journal_kinds_after_stop'] = kinds_of(r, ids)
                facts['stop_lines'] = r.storage_lines(mark)
                unlock(conn)
                tipped = {i for i in ids if r.tips_per_id([i])[i] > 0}
                r.start_core(); time.sleep(2)
                m, _ = r.rows()
                marked = [i for i in ids if i in m and m[i][1] == 'interrupted']
                facts['restart_before_copies'] = {i[:8]: m.get(i) for i in ids}
                facts['marked_but_never_tipped'] = [i[:8] for i in marked if i not in tipped]
                res = after_restart(r, ids, facts)
                res['tips_per_id'] = {i[:8]: n for i, n in r.tips_per_id(ids).items()}
                for k in ('notifications', 'journal_after', 'rows_after_restart'): res.pop(k, None)
                out['term_%dms_%d' % (int(delay * 1000), n)] = res
            finally: r.stop()
    return out

def journal_of_records(r, min_bytes):
    """12 alerts tipped under a lock, SIGKILL; the journal is then rewritten as copies of their records
    with fresh alert ids, at least min_bytes of them, up to its last byte (no zero after). The new ids."""
    ids = tipped_under_lock_then_killed(r)
    recs = [l for l in open(r.w + '/xdg/quorvane/' + JOURNAL, 'rb').read().rstrip(b'\0').split(b'\n')
            if l.strip(b'\0') and b'"kind":"emptied"' not in l]
    body, made = [], []
    size = 0
    while size < min_bytes:
        new = {i: str(uuid.uuid4()) for i in ids}
        made += list(new.values())
        for l in recs:
            for a, b in new.items(): l = l.replace(a.encode(), b.encode())
            body.append(l + b'\n'); size += len(l) + 1
    open(r.w + '/xdg/quorvane/' + JOURNAL, 'wb').write(b''.join(body))
    return made

def log_stamp(line):
    t = datetime.datetime.strptime(line.split()[0][:26], '%Y-%m-%dT%H:%M:%S.%f')
    return t.replace(tzinfo=datetime.timezone.utc).timestamp()

def timed_start(r):
    """Starts the core; seconds from the spawn to: its banner on the console, the database's opening
    and the feed connect (its log lines), the join (its log line; the feed's count, polled)."""
    def joins():
        try: return sum(json.loads(http(r.feed, 'GET', '/control/state', timeout=2)[1])['joined'].values())
        except Exception: return -1
    before = joins()
    t0 = time.time()
    r.start_core(wait=False)
    ok = wait_for(lambda: joins() > before or r.core.poll() is not None, 60, 0.005)
    out = {'feed_join': round(time.time() - t0, 3) if ok and r.core.poll() is None else None}
    r.wait_log(JOINED, 10, r.joined + 1)
    bye = [t for t, l in r.out if t >= t0 and 'Started v1.0.0' in l]
    out['banner'] = round(bye[0] - t0, 3) if bye else None
    lines = r.log()[r.log_mark:].splitlines()
    for key, text in (('db_open', 'Inicjalizacja bazy danych'), ('connect', 'Łączenie z serwerem alertów'), ('log_join', JOINED)):
        at = [l for l in lines if text in l]
        out[key] = round(log_stamp(at[0]) - t0, 3) if at else None
    return out

def scenario_journal_file(binary, tag, how):
    """'full': 1.2 MB of records up to the journal's last byte; 'sparse': the journal of 12 tipped alerts
    made a 1 TiB sparse file. The start: join time, the log, the file after, the rows; then copies."""
    r = Run(binary, 'journal-%s-%s' % (how, tag))
    try:
        if how == 'full':
            ids = journal_of_records(r, 1200000)
        else:
            ids = tipped_under_lock_then_killed(r)
            os.truncate(r.w + '/xdg/quorvane/' + JOURNAL, 1 << 40)
        p = r.w + '/xdg/quorvane/' + JOURNAL
        facts = {'alerts_in_journal': len(ids), 'journal_bytes_before': os.path.getsize(p)}
        t0 = time.time()
        facts['start_s'] = timed_start(r)
        facts['exit'] = r.core.poll()
        # (a file still of its huge size is not read here)
        emptied = lambda: os.path.getsize(p) < 1 << 26 and r.journal()['used'] == 0
        wait_for(lambda: r.core.poll() is not None or emptied(), 60, 0.1)
        facts['journal_used_zero_s'] = round(time.time() - t0, 3) if emptied() else None
        facts['journal_size_after'] = os.path.getsize(p) if os.path.exists(p) else None
        if r.core.poll() is not None or os.path.getsize(p) >= 1 << 26:
            facts['exit'] = r.core.returncode
            facts['output'] = [l.strip()[:200] for t, l in r.out][-6:]
            facts['log'] = r.storage_lines()
            return facts
        sample = ids[:12]
        out = after_restart(r, sample, facts)
        m, d = r.rows()
        out['rows_of_all'] = sum(1 for i in ids if i in m)
        out['delivered_of_all'] = sum(1 for i in ids if d.get(i) == 'delivered')
        return out
    finally: r.stop()

def scenario_marks_lock(binary, tag):
    """H's tip held at the tips service, SIGKILL (its claim in the database); starts 2 and 3 under a
    foreign lock, 4 and 5 without: the WARN lines and notifications about the marks in each run."""
    r = Run(binary, 'marks-lock-' + tag)
    try:
        h = str(uuid.uuid4())
        r.faults({'hold_ids': [h]}); r.emit(h)
        wait_for(lambda: '"%s' % h in json.dumps(r.accepted()) or 'Nowy alert %s' % h[:8] in r.log(), 30, 0.1)
        time.sleep(1)
        r.stop_core(signal.SIGKILL)
        r.faults({'hold_ids': []})
        conn = foreign_lock(r)
        out = {}
        for n in (2, 3, 4, 5):
            if n == 4: unlock(conn); conn = None
            r.notices.clear()
            r.start_core(); time.sleep(2)
            log = r.log()[r.log_mark:]
            out['start%d%s' % (n, '_lock' if conn else '')] = {
                'warn_marks': log.count('Oznaczono jako'),
                'notifications': notices(r),
                'journal_kinds': kinds_of(r, [h])[h[:8]],
                'stop_seconds': r.stop_core(signal.SIGINT), 'exit': r.core.returncode}
        m, d = r.rows()
        c = sqlite3.connect('file:%s?mode=ro' % r.db, uri=True); unrep = c.execute('SELECT count(*) FROM unreported_marks').fetchone()[0]; c.close()
        out['end'] = {'row': m.get(h), 'claim': d.get(h), 'unreported_marks': unrep, 'tips_H': r.tips_per_id([h])[h]}
        return out
    finally: r.stop()

def scenario_start_join(binary, tag, repeats=5):
    """Starts under a foreign lock and without one: seconds to the feed join (the feed's count, the
    core's log line)."""
    r = Run(binary, 'start-join-' + tag)
    try:
        out = {'free': [], 'lock': []}
        for kind in ('free', 'lock', 'free', 'lock'):
            for _ in range(repeats // 2 + 1 if kind == 'free' else repeats):
                r.stop_core(signal.SIGINT)
                conn = foreign_lock(r) if kind == 'lock' else None
                out[kind].append(timed_start(r))
                if conn: unlock(conn)
        out['log'] = r.storage_lines()
        return out
    finally: r.stop()

def scenario_term_replay(binary, tag, how, delays=(0.0, 0.01, 0.03, 0.06, 0.1, 0.2)):
    """SIGTERM `delay` s after the core's banner on the console (stop signals are taken from just after
    it) into a start with much to settle ('rows': 10 000 old never-sent rows; 'journal': 1.2 MB of journal
    records): the exit status, the journal after, the restart."""
    r = Run(binary, 'term-replay-%s-%s' % (how, tag))
    try:
        if how == 'rows':
            seed_store(r, 10000, 0); ids = []
        else:
            ids = journal_of_records(r, 1200000)
        d = os.path.dirname(r.db)
        shutil.copytree(d, r.w + '/store-copy')
        out = {}
        for delay in delays:
            restore_store(r, d)
            tips0 = r.accepted()['tips']
            t0 = time.time(); seen = len(r.out)
            r.start_core(wait=False)
            wait_for(lambda: any('Started v1.0.0' in l for t, l in r.out[seen:]) or r.core.poll() is not None, 10, 0.001)
            time.sleep(delay)
            t_sig = time.time()
            res = {'signal_after_spawn_s': round(t_sig - t0, 3), 'stop_seconds': r.stop_core(signal.SIGTERM),
                   'exit': r.core.returncode, 'farewell': any(FAREWELL in l for t, l in r.out[seen:] if t >= t_sig)}
            log = r.log()
            res['stopped_at'] = [m for m in ('Inicjalizacja bazy', 'Odzyskiwanie po', JOINED) if m in log]
            recs, end, size = live_records(r)
            kinds = {}
            for k, _, _ in recs: kinds[k] = kinds.get(k, 0) + 1
            res['journal_after_stop'] = {'kinds': kinds, 'size': size}
            m, _ = r.rows()
            res['after_stop'] = {'rows_of_journal_alerts': sum(1 for i in ids if i in m),
                                 'interrupted_rows': sum(1 for v in m.values() if v[1] == 'interrupted')}
            res['log'] = r.storage_lines()[:6]
            r.start_core(); time.sleep(2)
            wait_for(lambda: r.journal()['used'] == 0, 30, 0.1)
            m, dd = r.rows()
            res['restart'] = {'journal_used': r.journal()['used'],
                              'rows_of_journal_alerts': sum(1 for i in ids if i in m),
                              'delivered_of_journal_alerts': sum(1 for i in ids if dd.get(i) == 'delivered'),
                              'interrupted_rows': sum(1 for v in m.values() if v[1] == 'interrupted'),
                              'tips_since_start': r.accepted()['tips'] - tips0,
                              'reports_total': r.log().count('Oznaczono jako'),
                              'log': r.storage_lines(r.log_mark)[:6]}
            out['term_%dms' % int(delay * 1000)] = res
            r.stop_core(signal.SIGINT)
        return out
    finally: r.stop()

SCENARIOS = {
    'reserve-edge-kill': lambda b, t: scenario_reserve_edge(b, t, 'edge', signal.SIGKILL),
    'reserve-edge-int': lambda b, t: scenario_reserve_edge(b, t, 'edge', signal.SIGINT),
    'reserve-burst-int': lambda b, t: scenario_reserve_edge(b, t, 'burst', signal.SIGINT),
    'reserve-burst-kill': lambda b, t: scenario_reserve_edge(b, t, 'burst', signal.SIGKILL),
    'reserve-burst-int-aside': lambda b, t: scenario_reserve_edge(b, t, 'burst', signal.SIGINT, 'aside'),
    'reserve-edge-int-aside': lambda b, t: scenario_reserve_edge(b, t, 'edge', signal.SIGINT, 'aside'),
    'journal-cut': scenario_journal_cut,
    'journal-nul-text': scenario_journal_nul_text,
    'journal-nul-spots': scenario_journal_nul_spots,
    'folder-0300': scenario_folder_0300,
    'term-early': scenario_term_early,
    'journal-full': lambda b, t: scenario_journal_file(b, t, 'full'),
    'journal-sparse': lambda b, t: scenario_journal_file(b, t, 'sparse'),
    'marks-lock': scenario_marks_lock,
    'start-join': scenario_start_join,
    'term-replay-rows': lambda b, t: scenario_term_replay(b, t, 'rows'),
    'term-replay-journal': lambda b, t: scenario_term_replay(b, t, 'journal'),
    'first-second': scenario_first_second,
    'journal-nul': lambda b, t: scenario_journal_damage(b, t, 'nul'),
    'journal-glued': lambda b, t: scenario_journal_damage(b, t, 'glued'),
    'reserve-kill': lambda b, t: scenario_reserve(b, t, signal.SIGKILL),
    'reserve-int': lambda b, t: scenario_reserve(b, t, signal.SIGINT),
    'second-core': scenario_second_core,
    'symlink': scenario_symlink,
    'start-lock': scenario_start_lock,
    'stop-lock-kill': lambda b, t: stop_under(b, t, 'stop-lock-kill', 'lock', signal.SIGKILL),
    'stop-lock-int': lambda b, t: stop_under(b, t, 'stop-lock-int', 'lock', signal.SIGINT),
    'stop-full-kill': lambda b, t: stop_under(b, t, 'stop-full-kill', 'full', signal.SIGKILL),
    'stop-drain-kill': scenario_drain_kill,
    'stop-drain-kill0': lambda b, t: scenario_drain_kill(b, t, into_drain=0.0),
    'stop-held-kill': scenario_held_kill,
    'start-full': scenario_start_full,
    'start-nearfull': lambda b, t: scenario_start_full(b, t, free_kib=12),
    'resend-lock': scenario_resend_lock,
    'recovery-kill': scenario_recovery_kill,
    'start-big': scenario_start_big,
}

if __name__ == '__main__':
    binary, tag, which = sys.argv[1], sys.argv[2], sys.argv[3:]
    out = {}
    for w in which:
        if w == 'full': out[w] = scenario_full(binary, tag)
        if w == 'lock': out[w] = scenario_lock(binary, tag)
        if w == 'qfull': out[w] = scenario_queued_full(binary, tag)
        if w == 'kill': out[w] = scenario_kill(binary, tag)
        if w == 'resend': out[w] = scenario_resend(binary, tag, 18000 + os.getpid() % 1000)
        if w in SCENARIOS: out[w] = SCENARIOS[w](binary, tag)
        print(w, json.dumps(out.get(w), ensure_ascii=False), flush=True)
