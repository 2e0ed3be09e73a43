// What the bench measures: the test-hooks core (Quorvane-core-testhooks) and the
// floor program (bench-floor). Both are socket.io@2 clients of the bench's feed,
// each in a namespace of its own, take their alerts from the feed's emit and
// deliver their tips to the tips fake; failure() tells why one cannot go on.
//
// Each core run gets its own directory: a copy of the executable (its logs and
// config.ini live beside it), `xdg/` as its data directory, a private kernel
// keyring (`unshare -U -r`, so the user's real keyring is never read) and a clean
// environment holding the credentials.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const procs = require('./procs');
const { receiverId, alertId } = require('./ids');

const CHANNEL_ID = 'channel-bench';
const JWT = 'jwt-bench';
const CORE_NAME = 'Quorvane-core-testhooks';
const STOP_LIMIT_MS = 60000;

// The alert the feed sends for `sequence`; every sequence gives a distinct id,
// amount and message, so neither the claim nor the duplicate lock holds it back.
function alertPayload(sequence, receiver) {
  return {
    id: alertId(sequence),
    receiver_id: receiver,
    nickname: 'Bench',
    message: `bench ${sequence}`,
    amount: 100 + sequence,
    commission: null,
    test: false,
    resent: false,
    source: 'tipply',
    created_at: '2024-05-01T12:00:00Z',
  };
}

function commonSections({ feedUrl, apiPort }) {
  return (
    '[tipply]\n' +
    `websocket_url = ${feedUrl}\n` +
    'reconnect_min_seconds = 0.2\n' +
    'reconnect_max_seconds = 1\n' +
    '[streamelements]\n' +
    `channel_id = ${CHANNEL_ID}\n` +
    'fallback_email = alerts@example.com\n' +
    'timeout_seconds = 10\n' +
    'retries = 3\n'
  ) + (apiPort ? `[api]\nhost = 127.0.0.1\nport = ${apiPort}\n` : '');
}

// config.ini with one receiver (single-user mode).
function singleUserConfig(options) {
  return '[application]\nnotifications = off\n' + `api = ${options.apiPort ? 'on' : 'off'}\n` + commonSections(options);
}

// config.ini with `count` user sections, receivers receiverId(0 .. count-1).
function multiUserConfig(count, options) {
  let text = '[application]\nmulti_user = on\nnotifications = off\n' + `api = ${options.apiPort ? 'on' : 'off'}\n` +
    commonSections(options);
  for (let i = 0; i < count; i++) {
    text += `[r${i}_user]\ntipply_receiver_id = ${receiverId(i)}\nse_jwt_token = ${JWT}-${i}\n`;
  }
  return text;
}

class Core {
  // dir: the run's directory; binary: the built executable; config: config.ini
  // text; tips: the tips fake; trustTestCa: QUORVANE_TEST_CA_FILE set to the
  // bench CA (without it the built-in roots are loaded, as in production).
  constructor({ dir, binary, config, tips, caFile, trustTestCa }) {
    this.dir = dir;
    fs.mkdirSync(path.join(dir, 'xdg'), { recursive: true });
    fs.copyFileSync(binary, path.join(dir, CORE_NAME));
    fs.chmodSync(path.join(dir, CORE_NAME), 0o755);
    fs.writeFileSync(path.join(dir, 'config.ini'), config, { mode: 0o600 });
    this.env = {
      PATH: '/usr/bin:/bin',
      HOME: dir,
      XDG_DATA_HOME: path.join(dir, 'xdg'),
      QUORVANE_SE_CHANNEL_ID: CHANNEL_ID,
      QUORVANE_SE_JWT_TOKEN: JWT,
      QUORVANE_RECEIVER_ID: receiverId(0),
      QUORVANE_TEST_SE_URL: tips.url(),
      QUORVANE_TEST_TIPPLY_EMAIL_URL: tips.url(),
    };
    if (trustTestCa) this.env.QUORVANE_TEST_CA_FILE = caFile;
  }

  databasePath() {
    return path.join(this.dir, 'xdg', 'quorvane', 'delivery.sqlite3');
  }

  start() {
    this.startedAt = procs.nowMs();
    this.child = procs.start('/usr/bin/unshare', ['-U', '-r', path.join(this.dir, CORE_NAME)], {
      env: this.env,
      cwd: this.dir,
    });
    return this;
  }

  get pid() {
    return this.child.pid;
  }

  // Why it cannot take more alerts, or null.
  failure() {
    return this.child && this.child.exitStatus ? `the core ended\n${this.diagnostics()}` : null;
  }

  // The core's last words, for a failure report.
  diagnostics() {
    let log = '';
    const logs = path.join(this.dir, 'logs');
    if (fs.existsSync(logs)) for (const f of fs.readdirSync(logs)) log += fs.readFileSync(path.join(logs, f), 'utf8');
    return `--- core output ---\n${this.child ? this.child.tail() : ''}\n--- core log (end) ---\n${log.slice(-4000)}`;
  }

  // Ctrl+C, the orderly stop; killed when it takes longer than a minute.
  async stop() {
    if (this.child) return procs.stop(this.child, 'SIGINT', STOP_LIMIT_MS);
    return null;
  }
}

// Fills the stopped core's database with `count` delivered messages and as many
// de-duplication rows (with fingerprints), received over the last 23 days (inside
// the default retention, so the start-up purge keeps them), in one transaction
// with the sqlite3 command-line shell.
function seedStore(databasePath, count) {
  const sql = `
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
INSERT INTO messages (message_id, received_at, date_message, nickname, email, message, amount, goal_title, goal_id,
                      user_tag, is_test, resent, source, received_se, error)
SELECT printf('5eed0000-0000-4000-8000-%012x', i),
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d seconds', (${count} - i) * 20)),
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d seconds', (${count} - i) * 20)),
       'Seed donor ' || (i % 500), NULL, 'Seed message number ' || i, printf('%d.00', 5 + i % 50), NULL, NULL,
       NULL, 0, 0, 'tipply', 1, NULL
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
INSERT INTO delivered_alerts (alert_id, delivered_at, state, claimed_at, donation_fingerprint)
SELECT printf('5eed0000-0000-4000-8000-%012x', i),
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d seconds', (${count} - i) * 20)),
       'delivered', NULL, printf('seed|donor %d|%d|Seed message number %d', i % 500, 500 + i % 5000, i)
FROM n;
COMMIT;
SELECT (SELECT count(*) FROM messages) || ' ' || (SELECT count(*) FROM delivered_alerts);
`;
  const out = execFileSync('sqlite3', [databasePath], { input: sql }).toString().trim();
  const [messages, delivered] = out.split(' ').map(Number);
  if (messages < count || delivered < count) throw new Error(`seeding gave ${out}`);
  return { messages, delivered };
}

// The floor program, a client of `feed` in the namespace of `receiver`.
class Floor {
  constructor({ binary, databasePath, tips, caFile, feed, receiver }) {
    this.args = [databasePath, String(tips.port), caFile, String(feed.port), `/${receiver}`];
    this.binary = binary;
    this.failureLine = null;
    this.ready = false;
  }

  // Resolves once it has joined the feed.
  async start(limitMs = 30000) {
    this.child = procs.start(this.binary, this.args, {
      onLine: (line) => {
        if (line === 'READY') this.ready = true;
        if (line.startsWith('FAIL')) this.failureLine = line;
      },
    });
    await procs.waitUntil(() => this.ready || this.failureLine || this.child.exitStatus, limitMs, 'the floor program');
    if (!this.ready) throw new Error(this.failure() || 'floor program not ready');
    return this;
  }

  get pid() {
    return this.child.pid;
  }

  // Why it cannot take more alerts, or null.
  failure() {
    if (this.failureLine) return `floor program: ${this.failureLine}`;
    if (this.child.exitStatus) return `floor program ended: ${this.child.tail()}`;
    return null;
  }

  async stop() {
    return this.child ? procs.stop(this.child, 'SIGTERM', 10000) : null;
  }
}

module.exports = { alertPayload, singleUserConfig, multiUserConfig, Core, Floor, seedStore };
