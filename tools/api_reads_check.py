#!/usr/bin/env python3
"""Times by hand the local API's reads beside storage trouble and beside heavy page loads.

Usage: tools/api_reads_check.py CORE_TESTHOOKS_BINARY TAG SCENARIO...
  SCENARIO: lock     alerts at 10/s while another connection holds BEGIN IMMEDIATE for 60 s
            full     alerts at 10/s while the data folder (a 2 MB tmpfs) is full for 30 s
            loaders  50, then 100 clients loading GET /api/get/messages?limit=10000 at once, again and
                     again for 20 s (10 000 stored messages, written into the database before the start)

Runs the given core (a QUORVANE_TEST_HOOKS build) with its API on 127.0.0.1 through the harness of
tools/storage_fault_check.py (the Socket.IO 2 feed and the HTTPS tips fake of tests/peers; npm ci
there first; root for the tmpfs of `full`). During an episode it times, each every 0.5 s and side by
side, GET /api/get/status, a page of 100 messages, the newest message, a long poll that answers at
once and the panel; beside the loaders (curl in shell loops) it times GET /api/get/status every
50 ms (a failed one counts as infinite). Prints one JSON line per scenario with the count, median,
99th percentile and maximum of each route's times in seconds. Every wait is bounded.
"""
import json, os, sqlite3, statistics, subprocess, sys, threading, time, uuid

from storage_fault_check import Run, http, summary

PAGE_ROWS = 10000


def timed(port, path, limit=30):
    started = time.monotonic()
    try:
        status, body = http(port, 'GET', path, timeout=limit)
    except Exception as e:  # a timeout, a reset, a broken reply
        status, body = 0, str(e)
    return status, body, time.monotonic() - started


def figures(times):
    if not times: return {'n': 0}
    ordered = sorted(times)
    return {'n': len(times), 'p50': round(statistics.median(ordered), 4),
            'p99': round(ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))], 4),
            'max': round(ordered[-1], 4), 'over_0.5s': sum(1 for t in times if t > 0.5)}


class FilledRun(Run):
    """A run whose database holds PAGE_ROWS delivered messages before the core first starts."""

    def start_core(self):
        if not os.path.exists(self.db): fill_messages(self.db, PAGE_ROWS)
        super().start_core()


def fill_messages(db, count):
    fd = os.open(db, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.close(fd)
    c = sqlite3.connect(db, isolation_level=None)
    c.execute('PRAGMA journal_mode=WAL')
    c.execute('CREATE TABLE IF NOT EXISTS messages (message_id TEXT PRIMARY KEY, received_at TEXT NOT NULL, '
              'date_message TEXT, nickname TEXT NOT NULL, email TEXT, message TEXT, amount TEXT, goal_title TEXT, '
              'goal_id TEXT, user_tag TEXT, is_test INTEGER NOT NULL DEFAULT 0, resent INTEGER NOT NULL DEFAULT 0, '
              'source TEXT, received_se INTEGER NOT NULL DEFAULT 0, error TEXT)')
    c.execute('BEGIN')
    for i in range(count):
        stamp = '2024-01-%02dT%02d:%02d:%02d+00:00' % (1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60, i % 60)
        c.execute('INSERT INTO messages VALUES (?,?,?,?,?,?,?,NULL,NULL,NULL,0,0,?,1,NULL)',
                  (str(uuid.uuid4()), stamp, stamp, 'Darczyńca %d' % i, 'donor%d@example.com' % i,
                   ('Wiadomość numer %d. ' % i) * 10, '%d.%02d' % (i % 500, i % 100), 'tipply'))
    c.execute('COMMIT')
    c.close()


def api_ready(port, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if timed(port, '/api/get/status', 5)[0] == 200: return True
        time.sleep(0.2)
    return False


def sample_episode(port, seconds):
    """Each route timed every 0.5 s for `seconds`, the routes side by side (a thread each)."""
    routes = {'status': '/api/get/status', 'messages': '/api/get/messages?limit=100',
              'latest': '/api/get/messages/latest', 'long_poll': '/api/get/messages/latest?wait=1&since=none',
              'panel': '/'}
    times = {name: [] for name in routes}
    failures = []
    end = time.monotonic() + seconds

    def sample(name, path):
        while time.monotonic() < end:
            status, body, took = timed(port, path)
            times[name].append(took)
            if status != 200: failures.append((name, status, body[:80]))
            time.sleep(0.5)

    samplers = [threading.Thread(target=sample, args=item) for item in routes.items()]
    for t in samplers: t.start()
    for t in samplers: t.join(seconds + 60)
    return {name: figures(t) for name, t in times.items()}, failures[:5]


def alerts_at(run, per_second, stop, ids):
    while not stop.is_set():
        aid = str(uuid.uuid4()); ids.append(aid); run.emit(aid)
        time.sleep(1 / per_second)


def scenario_episode(binary, tag, kind, port):
    run = Run(binary, kind + '-' + tag, tmpfs=(kind == 'full'), api_port=port)
    stop, ids = threading.Event(), []
    try:
        if not api_ready(port): return {'error': 'API did not answer'}
        emitter = threading.Thread(target=alerts_at, args=(run, 10, stop, ids)); emitter.start()
        time.sleep(2)
        if kind == 'lock':
            conn = sqlite3.connect(run.db, timeout=10, isolation_level=None)
            conn.execute('BEGIN IMMEDIATE')
            routes, failures = sample_episode(port, 60)
            conn.execute('ROLLBACK'); conn.close()
        else:
            run.fill()
            routes, failures = sample_episode(port, 30)
            run.unfill()
        time.sleep(2); stop.set(); emitter.join(10)
        time.sleep(15)
        return {'routes': routes, 'failures': failures, 'alerts': summary(run, ids)}
    finally:
        stop.set(); run.stop()


def load_pages(port, clients, seconds=20):
    """`clients` loops of curl loading the 10 000-row page for `seconds` (each loop starts its next
    load once one is done, so that `clients` loads run at any moment), while the status is timed
    every 50 ms."""
    url = 'http://127.0.0.1:%d/api/get/messages?limit=%d' % (port, PAGE_ROWS)
    loop = ('end=$((SECONDS+%d)); while [ $SECONDS -lt $end ]; do curl -s -o /dev/null --max-time 300 '
            '-w "%%{http_code} %%{size_download} %%{time_total}\\n" "%s"; done' % (seconds, url))
    loaders = [subprocess.Popen(['bash', '-c', loop], stdout=subprocess.PIPE, text=True) for _ in range(clients)]
    status_times = []
    end = time.monotonic() + seconds + 300
    while any(p.poll() is None for p in loaders) and time.monotonic() < end:
        status, _, took = timed(port, '/api/get/status')
        status_times.append(took if status == 200 else float('inf'))
        time.sleep(0.05)
    for p in loaders:
        if p.poll() is None: p.kill()
    results = [line.split() for p in loaders for line in p.communicate()[0].splitlines()]
    totals = sorted(float(r[2]) for r in results)
    return {'clients': clients, 'loads': len(results), 'codes': sorted({r[0] for r in results}),
            'bytes': sorted({int(r[1]) for r in results})[:2], 'load_p50_s': round(statistics.median(totals), 3),
            'load_max_s': round(totals[-1], 3), 'status': figures(status_times)}


def scenario_loaders(binary, tag, port):
    run = FilledRun(binary, 'loaders-' + tag, api_port=port)
    try:
        if not api_ready(port): return {'error': 'API did not answer'}
        load_pages(port, 1, 1)  # the file in the system's cache
        return [load_pages(port, n) for n in (50, 100)]
    finally:
        run.stop()


if __name__ == '__main__':
    binary, tag, which = sys.argv[1], sys.argv[2], sys.argv[3:]
    port = 19000 + os.getpid() % 1000
    for w in which:
        if w in ('lock', 'full'): out = scenario_episode(binary, tag, w, port)
        elif w == 'loaders': out = scenario_loaders(binary, tag, port)
        else: continue
        print(w, json.dumps(out, ensure_ascii=False), flush=True)
