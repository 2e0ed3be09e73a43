// `make bench`: measures the test-hooks core against its references in one run
// and writes the table to bench/RESULTS.md (and standard output).
//
// Usage: node bench/run.js [--build=build-bench] [--idle=30] [--settle=60] [--receivers=1,100,1000]
//          [--singles=100] [--spaced=5x20,30x8] [--burst=1000] [--burstmemory=1] [--stored=100000]
//          [--pollers=20] [--starts=5] [--rounds=5] [--phases=startup,latency,store,scale,scaletls]
//          [--workdir=DIR] [--out=FILE]
// --idle is the idle window in seconds (CPU while idle); --settle the time after
// all joined at which the settled memory is read (at least the idle window);
// --spaced the series of single alerts seconds apart (<seconds>x<alerts>, or none),
// taken by the core and the floor in one series, half a gap out of step;
// --burstmemory=0 skips the burst at the largest K; --rounds the rounds of the
// latency phase. Shorter values for a quick run.
//
// bench/RESULTS.md only ever holds a whole run's table: a run that sets any of
// these options below its default (or to other phases, receivers or series)
// writes bench/RESULTS-quick.md instead, unless --out says where.
//
// The core against the floor (latency phase): the figures of one run of each
// swing with the machine's load, which a shared machine changes by the second.
// So both run side by side and take their alerts in alternating rounds (the
// core's series, then the floor's; the next round the other way round), and
// the table gives each figure as its median over rounds and each ratio as the
// median of the per-round ratios, with their spread. Both get their alerts the
// same way, as socket.io@2 clients of the same feed, from the same kind of
// emit, so the emit → tip time of each holds the same feed path (see
// bench/floor.cpp).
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
const { row, table, overRounds, describeRound } = require('./lib/report');
const phases = require('./lib/phases');

const ROOT = path.resolve(__dirname, '..');

// The options of a whole run. A run that sets one of them lower, or to another
// list, is a quick one.
const WHOLE_RUN = {
  idle: '30',
  settle: '60',
  receivers: '1,100,1000',
  singles: '100',
  spaced: '5x20,30x8',
  burst: '1000',
  burstmemory: '1',
  stored: '100000',
  pollers: '20',
  starts: '5',
  rounds: '5',
  phases: 'startup,latency,store,scale,scaletls',
};

function parseOptions(argv) {
  const given = {};
  for (const arg of argv) {
    const match = /^--([a-z]+)=(.*)$/.exec(arg);
    if (!match) throw new Error(`unknown argument ${arg} (see the usage at the top of bench/run.js)`);
    given[match[1]] = match[2];
  }
  const text = (name) => given[name] ?? WHOLE_RUN[name];
  const number = (name) => {
    const value = Number(text(name));
    if (!Number.isFinite(value) || value < 0) throw new Error(`--${name} needs a number`);
    return value;
  };
  const spaced = text('spaced') === 'none' ? [] : text('spaced').split(',').map((series) => {
    const match = /^(\d+(?:\.\d+)?)x(\d+)$/.exec(series);
    if (!match) throw new Error(`--spaced needs <seconds>x<alerts>, not ${series}`);
    return { gapMs: Number(match[1]) * 1000, count: Number(match[2]) };
  });
  const shortened = Object.entries(given).filter(([name, value]) => name in WHOLE_RUN && value !== WHOLE_RUN[name] &&
    !(Number(value) > Number(WHOLE_RUN[name])));
  const wholeTable = path.resolve(ROOT, 'bench/RESULTS.md');
  const out = path.resolve(ROOT, given.out || (shortened.length ? 'bench/RESULTS-quick.md' : wholeTable));
  if (shortened.length && out === wholeTable) throw new Error(`${wholeTable} is for a whole run's table only`);
  const build = path.resolve(ROOT, given.build || 'build-bench');
  const idleMs = number('idle') * 1000;
  return {
    build,
    idleMs,
    settleMs: Math.max(number('settle') * 1000, idleMs + 3000),
    spaced,
    burstMemory: number('burstmemory') !== 0,
    receivers: text('receivers').split(',').map(Number),
    singles: number('singles'),
    burst: number('burst'),
    stored: number('stored'),
    pollers: number('pollers'),
    starts: number('starts'),
    rounds: Math.max(1, number('rounds')),
    phases: text('phases').split(','),
    workdir: path.resolve(ROOT, given.workdir || path.join(build, 'bench-run')),
    quick: shortened.map(([name, value]) => `--${name}=${value}`).join(' '),
    out,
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

const thousandsK = (n) => `K = ${thousands(n)}`;

// The rows of one scale phase; `kind` is "ws://" or "wss://". The goals are
// held on the plain feed's rows only, as before; the wss:// rows are beside them.
function scaleRows(scale, options, kind) {
  const rows = [];
  if (!scale) return rows;
  const largest = Math.max(...options.receivers);
  const withGoals = kind === 'ws://';
  const goalFor = (count, goal) => (withGoals && count === 1000 ? goal : undefined);
  const value = (side, count, key) => (side[count] && !side[count].error ? side[count][key] : null);
  const missing = (side, count) =>
    (side[count] && side[count].error ? `${side[count].joined} joined; ${side[count].error}` : null);
  const reference = `socket.io-client@2 ${kind}`;
  for (const count of options.receivers) {
    rows.push(row({
      figure: `${kind} ${receivers(count)}: time until all joined`,
      unit: 's',
      core: value(scale.core, count, 'joinSeconds') ?? missing(scale.core, count),
      reference: value(scale.reference, count, 'joinSeconds'),
      referenceName: reference,
      goal: goalFor(count, { text: '≤ 1.5×', met: (c, r, ratio) => ratio <= 1.5 }),
    }));
  }
  const perReceiver = (side, count, key) => {
    const one = value(side, 1, key);
    const many = value(side, count, key);
    return one !== null && many !== null ? (many - one) / (count - 1) : null;
  };
  const settled = `${(options.settleMs / 1000).toFixed(0)} s after joining`;
  for (const count of options.receivers.filter((k) => k > 1)) {
    rows.push(row({
      figure: `${kind} memory per receiver above one (RSS ${settled}, ${thousandsK(count)})`,
      unit: 'KiB',
      core: perReceiver(scale.core, count, 'rss'),
      reference: perReceiver(scale.reference, count, 'rss'),
      referenceName: reference,
      goal: goalFor(count, { text: '≤ 0.25× and ≤ 15 KiB', met: (c, r, ratio) => ratio <= 0.25 && c <= 15 }),
    }));
  }
  if (options.receivers.includes(1) && largest > 1) {
    rows.push(row({
      figure: `${kind} memory per receiver above one (RSS 3 s after joining, ${thousandsK(largest)})`,
      unit: 'KiB',
      core: perReceiver(scale.core, largest, 'rssEarly'),
      reference: perReceiver(scale.reference, largest, 'rssEarly'),
      referenceName: reference,
    }));
  }
  for (const count of options.receivers) {
    if (count !== largest && count !== 1) continue;
    rows.push(row({
      figure: `${kind} ${receivers(count)}: CPU while idle (${options.idleMs / 1000} s)`,
      unit: 'cpu',
      core: value(scale.core, count, 'cpu'),
      reference: value(scale.reference, count, 'cpu'),
      referenceName: reference,
      goal: goalFor(count, { text: '≤ 1×', met: (c, r) => c <= r }),
    }));
  }
  const b = scale.burst;
  if (b) {
    const at = `${kind} ${thousandsK(b.count)}, one alert per receiver`;
    rows.push(row({ figure: `RSS at the peak of a burst (${at})`, unit: 'MiB', core: b.peak / 1024,
      reference: b.before / 1024, referenceName: 'before the burst' }));
    rows.push(row({ figure: `RSS once idle after the burst (${at})`, unit: 'MiB', core: b.after / 1024,
      reference: b.before / 1024, referenceName: 'before the burst',
      goal: { text: '≤ 1.2×', met: (c, r, ratio) => ratio <= 1.2 } }));
  }
  return rows;
}

// The core's medians over rounds of its single alerts 50 ms apart.
function warmCore(latency) {
  const rounds = latency.rounds || [];
  const overCore = (pick) => overRounds(rounds, pick).core;
  return { p50: overCore((s) => s.singles.p50), p99: overCore((s) => s.singles.p99),
    worst: overCore((s) => s.singles.worst), tlsPerTip: overCore((s) => s.singles.tlsPerTip) };
}

function latencyRows(latency, options) {
  if (!latency) return [];
  const rounds = latency.rounds || [];
  const onRounds = (pick) => ({ ...overRounds(rounds, pick), referenceName: 'floor' });
  const tls = (v) => (typeof v === 'number' ? Number(v.toFixed(2)) : null);
  const fewTls = { text: '≈ 0 (≤ 0.1)', met: (c) => c <= 0.1 };
  const fewSwitches = { text: '≤ 2×', met: (c, r, ratio) => ratio <= 2 };
  const burstOf = `burst of ${thousands(options.burst)} alerts`;
  const tlsRounds = onRounds((s) => s.singles.tlsPerTip);
  const rows = [
    row({ figure: 'one alert, emit → tip arrival, p50', unit: 'ms', ...onRounds((s) => s.singles.p50),
      goal: { text: '≤ 1.2×', met: (c, r, ratio) => ratio <= 1.2 } }),
    row({ figure: 'one alert, emit → tip arrival, p99', unit: 'ms', ...onRounds((s) => s.singles.p99) }),
    row({ figure: burstOf, unit: 'rate', ...onRounds((s) => s.burst.rate),
      goal: { text: '≥ 1.0×', met: (c, r, ratio) => ratio >= 1 } }),
    row({ figure: 'context switches per alert (single alerts 50 ms apart)', unit: 'per',
      ...onRounds((s) => s.singles.switchesPerAlert), goal: fewSwitches }),
    row({ figure: `context switches per alert (${burstOf})`, unit: 'per',
      ...onRounds((s) => s.burst.switchesPerAlert), goal: fewSwitches }),
    row({ figure: 'new TLS connections per tip (single alerts 50 ms apart)', unit: 'n', ...tlsRounds,
      core: tls(tlsRounds.core), reference: tls(tlsRounds.reference), goal: fewTls }),
  ];
  for (const series of latency.spaced || []) {
    const spacing = `${series.count} alerts ${series.gapMs / 1000} s apart`;
    const spaced = (pick, name) => ({ core: pick(series.core), reference: pick(series.floor),
      referenceName: `floor, ${name}` });
    rows.push(
      row({ figure: `one alert, emit → tip arrival, median (${spacing})`, unit: 'ms',
        ...spaced((s) => s.p50, 'median'), goal: { text: '≤ 1.2×', met: (c, r, ratio) => ratio <= 1.2 } }),
      row({ figure: `one alert, emit → tip arrival, worst (${spacing})`, unit: 'ms', ...spaced((s) => s.worst, 'worst') }),
      row({ figure: `new TLS connections per tip (${spacing})`, unit: 'n', core: tls(series.core.tlsPerTip),
        reference: tls(series.floor.tlsPerTip), referenceName: 'floor', goal: fewTls }),
    );
  }
  return rows;
}

function storeRows(store, latency, options) {
  if (!store) return [];
  const small = latency && warmCore(latency);
  const smallCount = latency ? latency.smallStoreMessages : null;
  const stored = thousands(store.messages ?? options.stored);
  const smallName = `${smallCount ?? '?'} messages`;
  // The latency rounds' store grows from empty to about smallCount messages.
  const growingName = `up to ${smallName}`;
  return [
    row({ figure: `one alert p50 with ${stored} stored messages`, unit: 'ms', core: store.singles.p50,
      reference: small ? small.p50 : null, referenceName: growingName,
      goal: { text: '≤ 1.5×', met: (c, r, ratio) => ratio <= 1.5 } }),
    row({ figure: `one alert p99 with ${stored} stored messages`, unit: 'ms', core: store.singles.p99,
      reference: small ? small.p99 : null, referenceName: growingName }),
    row({ figure: `${options.pollers} long-polling clients, ${stored} messages: CPU while idle`, unit: 'cpu',
      core: store.polls.share, reference: latency && latency.smallStorePolls ? latency.smallStorePolls.share : null,
      referenceName: smallName, goal: { text: '< 2 % of a core', met: (c) => c < 0.02 } }),
  ];
}

function startupRows(startup) {
  if (!startup) return [];
  const rows = [row({ figure: 'start-up with one receiver until the API answers (median)', unit: 'ms',
    core: startup.p50, goal: { text: '< 30 ms', met: (c) => c < 30 } })];
  if (startup.largeP50 !== undefined) {
    rows.push(row({ figure: `start-up with ${thousands(startup.stored)} stored messages (median)`, unit: 'ms',
      core: startup.largeP50, reference: startup.p50, referenceName: 'empty store',
      goal: { text: '≤ empty + 5 ms', met: (c, r) => c <= r + 5 } }));
  }
  return rows;
}

function buildReport(results, failures, options, meta) {
  const rows = [
    ...scaleRows(results.scale, options, 'ws://'),
    ...scaleRows(results.scaletls, options, 'wss://'),
    ...latencyRows(results.latency, options),
    ...storeRows(results.store, results.latency, options),
    ...startupRows(results.startup),
  ];
  const lines = [
    options.quick ? `# Benchmark results: quick run (${options.quick})` : '# Benchmark results',
    '',
    `${meta.date} · commit ${meta.commit} · ${meta.cores} cores · load average at start ${meta.load} · ` +
      `idle window ${options.idleMs / 1000} s · settled memory read ${options.settleMs / 1000} s after joining · ` +
      `Node ${process.version}`,
    '',
    table(rows),
    '',
  ];
  for (const [phase, text] of Object.entries(failures)) lines.push(`- phase ${phase} failed: ${text.split('\n')[0]}`);
  const latency = results.latency;
  if (latency && latency.rounds.length) {
    lines.push(`- Latency rounds, core / floor: ${latency.rounds.map((r, i) => `${i + 1}: ${describeRound(r)}`)
      .join('; ')}.`);
  }
  for (const series of (latency && latency.spaced) || []) {
    const list = (side) => side.latencies.map((t) => t.toFixed(2)).join(', ');
    lines.push(`- Alerts ${series.gapMs / 1000} s apart (core and floor in one series, the floor's half a gap after ` +
      `the core's), ms: core ${list(series.core)}; floor ${list(series.floor)}.`);
  }
  for (const [phase, kind] of [['scale', 'ws://'], ['scaletls', 'wss://']]) {
    const scale = results[phase];
    if (!scale) continue;
    const mib = (side, k, key) => (side[k] && side[k][key] ? `${(side[k][key] / 1024).toFixed(1)} MiB` : 'n/a');
    const list = options.receivers.map((k) => `K = ${thousands(k)}: ${mib(scale.core, k, 'rssEarly')} → ` +
      `${mib(scale.core, k, 'rss')} / ${mib(scale.reference, k, 'rssEarly')} → ${mib(scale.reference, k, 'rss')}`)
      .join(', ');
    lines.push(`- ${kind} RSS core / socket.io-client@2 process, 3 s after all joined → settled: ${list}.`);
    if (scale.burst) {
      const b = scale.burst;
      lines.push(`- ${kind} burst at K = ${thousands(b.count)}: ${b.arrived} of ${b.count} tips arrived; RSS ` +
        `${(b.before / 1024).toFixed(1)} MiB before, ${(b.peak / 1024).toFixed(1)} MiB at the peak (sampled every ` +
        `50 ms), ${(b.after / 1024).toFixed(1)} MiB 60 s after the last tip.`);
    }
  }
  lines.push(
    '- How: `make bench` (`bench/run.js`). The core is the release `Quorvane-core-testhooks`, private keyring, ' +
      'tips to a kept-alive Node HTTPS fake (test CA, trusted through `QUORVANE_TEST_CA_FILE`). Latency and store ' +
      'runs use a plain `ws://` feed from one npm socket.io@2 server. Scale runs use multi-user sections against a ' +
      '`ws://` and a `wss://` socket.io@2 server (certificate from the bench CA); the reference is K ' +
      'socket.io-client@2 connections (one WebSocket each, trusting the same CA over wss://) in one Node process ' +
      'against the same server. The floor (`bench/floor.cpp`) is a socket.io@2 client of the same feed (Engine.IO 3 ' +
      'over a WebSocket, Boost.Beast) that makes the core\'s SQLite statements for one alert, in its 3 transactions, ' +
      'on the same disk plus one kept-alive HTTPS POST. Core and floor run side by side, each in a namespace of its ' +
      `own, and take ${options.singles} single alerts 50 ms apart (after 5 not counted) and a burst each in ` +
      `${options.rounds} alternating rounds: each figure is the median over rounds, each ratio the median of the ` +
      'per-round ratios with their spread (min–max). Then both take the spaced series in one series, the floor\'s ' +
      'alert half a gap after the core\'s, each subject\'s alerts a whole gap apart. Context switches are voluntary and involuntary ones from ' +
      '`/proc/<pid>/task/*/status`, summed over threads, per counted alert. The large store is seeded with as many messages and de-duplication rows. ' +
      'RSS is VmRSS (KiB/MiB). Figures from a shared machine are noisy; compare ratios from one run.',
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
  const tlsFeed = await new Feed(certs).start();
  const tips = await new Tips(certs).start();
  const ctx = { options, certs, feed, tlsFeed, tips, coreBinary, floorBinary };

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
  tlsFeed.close();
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
