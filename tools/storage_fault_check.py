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

    def start_core(self, wait=True):
        """Starts the core on the data folder; waits (unless told not to) until it joined the feed."""
        cfg = ('[tipply]\nwebsocket_url = ws://127.0.0.1:%d/socket.io/\nreconnect_min_seconds = 0.2\nreconnect_max_seconds = 1\n'
               '[streamelements]\nfallback_email = a@example.com\ntimeout_seconds = 10\nretries = 3\n'
               '[application]\nnotifications = on\napi = %s\n' % (self.feed, 'on' if self.api_port else 'off'))
        if self.api_port: cfg += '[api]\nport = %d\n' % self.api_port
        open(self.w + '/config.ini', 'w').write(cfg)
        env = {'PATH': '/usr/bin:/bin', 'HOME': self.w, 'XDG_DATA_HOME': self.w + '/xdg',
               'DBUS_SESSION_BUS_ADDRESS': self.bus_address,
               'QUORVANE_SE_CHANNEL_ID': 'chan', 'QUORVANE_SE_JWT_TOKEN': 'jwt', 'QUORVANE_RECEIVER_ID': RECEIVER,
               'QUORVANE_TEST_SE_URL': 'https://127.0.0.1:%d' % self.tips, 'QUORVANE_TEST_CA_FILE': self.w + '/certs/ca.pem'}
        self.joined = joined = self.log().count('Połączono; oczekiwanie na alerty')
        self.log_mark = len(self.log())
        self.started_at = time.time()
        self.core = subprocess.Popen(['/usr/bin/unshare', '-U', '-r', self.w + '/core'], stdout=subprocess.PIPE,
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

def scenario_recovery_kill(binary, tag, delays=(0.03, 0.06, 0.1, 0.15, 0.25, 0.5)):
    r = Run(binary, 'recovery-kill-' + tag)
    try:
        seed_store(r, 10000, 0)
        d = os.path.dirname(r.db)
        shutil.copytree(d, r.w + '/store-copy')
        out = {}
        for delay in delays:
            shutil.rmtree(d); shutil.copytree(r.w + '/store-copy', d)
            if os.path.isdir(r.w + '/logs'): shutil.rmtree(r.w + '/logs')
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

SCENARIOS = {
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
