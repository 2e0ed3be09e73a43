// `make bench`: measures the test-hooks core against its references in one run
// and writes the table to bench/RESULTS.md (and standard output).
//
// Usage: node bench/run.js [--build=build-bench] [--idle=30] [--receivers=1,100,1000]
//          [--singles=100] [--burst=1000] [--stored=100000] [--pollers=20] [--starts=5]
//          [--phases=startup,latency,store,scale] [--workdir=DIR] [--out=bench/RESULTS.md]
// --idle is the idle window in seconds (CPU while idle); shorter for a quick run.
//
// Everything listens on 127.0.0.1 at ports the system chooses. Every wait is
// bounded; every process started is killed on the way out, however it is taken.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const procs = require('./lib/procs');
const { makeCertificates, Feed, Tips } = require('./lib/peers');
const { row, table } = require('./lib/report');
const phases = require('./lib/phases');

const ROOT = path.resolve(__dirname, '..');

function parseOptions(argv) {
  const given = {};
  for (const arg of argv) {
    const match = /^--([a-z]+)=(.*)$/.exec(arg);
    if (!match) throw new Error(`unknown argument ${arg} (see the usage at the top of bench/run.js)`);
    given[match[1]] = match[2];
  }
  const number = (name, fallback) => {
    if (given[name] === undefined) return fallback;
    const value = Number(given[name]);
    if (!Number.isFinite(value) || value < 0) throw new Error(`--${name} needs a number`);
    return value;
  };
  const build = path.resolve(ROOT, given.build || 'build-bench');
  return {
    build,
    idleMs: number('idle', 30) * 1000,
    receivers: (given.receivers || '1,100,1000').split(',').map(Number),
    singles: number('singles', 100),
    burst: number('burst', 1000),
    stored: number('stored', 100000),
    pollers: number('pollers', 20),
    starts: number('starts', 5),
    phases: (given.phases || 'startup,latency,store,scale').split(','),
    workdir: path.resolve(ROOT, given.workdir || path.join(build, 'bench-run')),
    out: path.resolve(ROOT, given.out || 'bench/RESULTS.md'),
  };
}

function commitText() {
  try {
    const commit = execFileSync('git', ['-C', ROOT, 'rev-parse', '--short', 'HEAD']).toString().trim();
    const dirty = execFileSync('git', ['-C', ROOT, 'status', '--porcelain', '--untracked-files=no', '--', 'src'])
      .toString().trim();
    return dirty ? `${commit} (src/ with uncommitted changes)` : commit;
  } catch (_) {
    return 'unknown';
  }
}

const thousands = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
const receivers = (n) => `${thousands(n)} receiver${n === 1 ? '' : 's'}`;

// ---------------------------------------------------------------- the table

function scaleRows(scale, options) {
  const rows = [];
  if (!scale) return rows;
  const largest = Math.max(...options.receivers);
  const goalFor = (count, goal) => (count === 1000 ? goal : undefined);
  const value = (side, count, key) => (side[count] && !side[count].error ? side[count][key] : null);
  const missing = (side, count) => (side[count] && side[count].error ? `${side[count].joined} joined; ${side[count].error}` : null);
  for (const count of options.receivers) {
    rows.push(row({
      figure: `${receivers(count)}: time until all joined`,
      unit: 's',
      core: value(scale.core, count, 'joinSeconds') ?? missing(scale.core, count),
      reference: value(scale.reference, count, 'joinSeconds'),
      referenceName: 'socket.io-client@2',
      goal: goalFor(count, { text: '≤ 1.5×', met: (c, r, ratio) => ratio <= 1.5 }),
    }));
  }
  const perReceiver = (side, count) => {
    const one = value(side, 1, 'rss');
    const many = value(side, count, 'rss');
    return one !== null && many !== null ? (many - one) / (count - 1) : null;
  };
  for (const count of options.receivers.filter((k) => k > 1)) {
    rows.push(row({
      figure: `memory per receiver above one (RSS, K = ${thousands(count)})`,
      unit: 'KB',
      core: perReceiver(scale.core, count),
      reference: perReceiver(scale.reference, count),
      referenceName: 'socket.io-client@2',
      goal: goalFor(count, { text: '≤ 0.25× and ≤ 15 KB', met: (c, r, ratio) => ratio <= 0.25 && c <= 15 }),
    }));
  }
  for (const count of options.receivers) {
    if (count !== largest && count !== 1) continue;
    rows.push(row({
      figure: `${receivers(count)}: CPU while idle (${options.idleMs / 1000} s)`,
      unit: 'cpu',
      core: value(scale.core, count, 'cpu'),
      reference: value(scale.reference, count, 'cpu'),
      referenceName: 'socket.io-client@2',
      goal: goalFor(count, { text: '≤ 1×', met: (c, r) => c <= r }),
    }));
  }
  return rows;
}

function latencyRows(latency) {
  if (!latency) return [];
  const cs = latency.coreSingles || {};
  const fs_ = latency.floorSingles || {};
  return [
    row({ figure: 'one alert, emit → tip arrival, p50', unit: 'ms', core: cs.p50, reference: fs_.p50,
      referenceName: 'floor', goal: { text: '≤ 1.5×', met: (c, r, ratio) => ratio <= 1.5 } }),
    row({ figure: 'one alert, emit → tip arrival, p99', unit: 'ms', core: cs.p99, reference: fs_.p99,
      referenceName: 'floor' }),
    row({ figure: `burst of ${thousands(latency.coreBurst ? latency.coreBurst.count : 0)} alerts`, unit: 'rate',
      core: latency.coreBurst && latency.coreBurst.rate, reference: latency.floorBurst && latency.floorBurst.rate,
      referenceName: 'floor', goal: { text: '≥ 0.7×', met: (c, r, ratio) => ratio >= 0.7 } }),
    row({ figure: 'new TLS connections per tip (single alerts)', unit: 'n',
      core: Number(latency.coreTlsPerTip.toFixed(2)), reference: Number(latency.floorTlsPerTip.toFixed(2)),
      referenceName: 'floor' }),
  ];
}

function storeRows(store, latency, options) {
  if (!store) return [];
  const small = latency && latency.coreSingles;
  const smallCount = latency ? latency.smallStoreMessages : null;
  const stored = thousands(store.messages ?? options.stored);
  const smallName = `${smallCount ?? '?'} messages`;
  return [
    row({ figure: `one alert p50 with ${stored} stored messages`, unit: 'ms', core: store.singles.p50,
      reference: small ? small.p50 : null, referenceName: smallName,
      goal: { text: '≤ 1.5×', met: (c, r, ratio) => ratio <= 1.5 } }),
    row({ figure: `one alert p99 with ${stored} stored messages`, unit: 'ms', core: store.singles.p99,
      reference: small ? small.p99 : null, referenceName: smallName }),
    row({ figure: `${options.pollers} long-polling clients, ${stored} messages: CPU while idle`, unit: 'cpu',
      core: store.polls.share, reference: latency && latency.smallStorePolls ? latency.smallStorePolls.share : null,
      referenceName: smallName, goal: { text: '< 2 % of a core', met: (c) => c < 0.02 } }),
  ];
}

function startupRows(startup) {
  if (!startup) return [];
  return [row({ figure: 'start-up with one receiver until the API answers (median)', unit: 'ms',
    core: startup.p50, goal: { text: '< 30 ms', met: (c) => c < 30 } })];
}

function buildReport(results, failures, options, meta) {
  const rows = [
    ...scaleRows(results.scale, options),
    ...latencyRows(results.latency),
    ...storeRows(results.store, results.latency, options),
    ...startupRows(results.startup),
  ];
  const lines = [
    '# Benchmark results',
    '',
    `${meta.date} · commit ${meta.commit} · ${meta.cores} cores · load average at start ${meta.load} · ` +
      `idle window ${options.idleMs / 1000} s · Node ${process.version}`,
    '',
    table(rows),
    '',
  ];
  for (const [phase, text] of Object.entries(failures)) lines.push(`- phase ${phase} failed: ${text.split('\n')[0]}`);
  if (results.scale) {
    const rss = (side, k) => (side[k] && side[k].rss ? `${(side[k].rss / 1024).toFixed(0)} MB` : 'n/a');
    const list = options.receivers.map((k) => `K = ${thousands(k)}: ${rss(results.scale.core, k)} / ` +
      `${rss(results.scale.reference, k)}`).join(', ');
    lines.push(`- RSS core / socket.io-client@2 process once all joined: ${list}.`);
  }
  if (results.latency) {
    const b = results.latency.coreBurst;
    lines.push(`- Single alerts: ${options.singles} per series after 5 not counted, one at a time; burst: tips that ` +
      `arrived ${b ? b.arrived : 0} of ${b ? b.count : 0}, rate from the first emit to the last arrival.`);
  }
  lines.push(
    '- How: `make bench` (`bench/run.js`). The core is the release `Quorvane-core-testhooks`, private keyring, ' +
      'plain `ws://` feed from one npm socket.io@2 server, tips to a kept-alive Node HTTPS fake (test CA). ' +
      'Scale runs use multi-user sections and the built-in root certificates, as shipped; the reference is K ' +
      'socket.io-client@2 connections (one WebSocket each) in one Node process against the same server. The floor ' +
      '(`bench/floor.cpp`) makes the core\'s SQLite statements and 4 commits for one alert on the same disk plus one ' +
      'kept-alive HTTPS POST. The large store is seeded with as many messages and de-duplication rows. ' +
      'Figures from a shared machine are noisy; compare ratios from one run.',
    '',
  );
  return lines.join('\n');
}

// ---------------------------------------------------------------- main

async function main() {
  const options = parseOptions(process.argv.slice(2));
  const coreBinary = path.join(options.build, 'bin', 'Quorvane-core-testhooks');
  const floorBinary = path.join(options.build, 'bin', 'bench-floor');
  for (const binary of [coreBinary, floorBinary]) {
    if (!fs.existsSync(binary)) throw new Error(`${binary} is missing: build with make bench`);
  }
  execFileSync('/usr/bin/unshare', ['-U', '-r', '/bin/true']); // the private keyring of every core run
  const descriptors = Number(execFileSync('sh', ['-c', 'ulimit -n']).toString().trim());
  const needed = 3 * Math.max(...options.receivers) + 256;
  if (descriptors < needed) {
    process.stderr.write(`bench: warning: open-file limit ${descriptors} is below ${needed}; raise it with ulimit -n\n`);
  }

  const meta = {
    date: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    commit: commitText(),
    cores: os.cpus().length,
    load: os.loadavg()[0].toFixed(2),
  };
  fs.rmSync(options.workdir, { recursive: true, force: true });
  fs.mkdirSync(options.workdir, { recursive: true });
  const certs = makeCertificates(path.join(options.workdir, 'certs'));
  const feed = await new Feed().start();
  const tips = await new Tips(certs).start();
  const ctx = { options, certs, feed, tips, coreBinary, floorBinary };

  const results = {};
  const failures = {};
  for (const phase of options.phases) {
    const run = phases[`${phase}Phase`];
    if (!run) throw new Error(`unknown phase ${phase}`);
    try {
      results[phase] = await run(ctx);
    } catch (e) {
      failures[phase] = e.message;
      process.stderr.write(`bench: phase ${phase} failed: ${e.message}\n`);
    }
  }
  feed.close();
  tips.close();

  const report = buildReport(results, failures, options, meta);
  process.stdout.write('\n' + report);
  fs.writeFileSync(options.out, report);
  process.stderr.write(`bench: written to ${path.relative(process.cwd(), options.out)}\n`);
  procs.killAll();
  process.exit(Object.keys(failures).length ? 1 : 0);
}

process.on('exit', procs.killAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    procs.killAll();
    process.exit(130);
  });
}
main().catch((e) => {
  process.stderr.write(`bench: ${e.stack || e.message}\n`);
  procs.killAll();
  process.exit(1);
});
