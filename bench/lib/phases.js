// The measurements of the bench. Each phase starts what it measures, takes
// its figures and stops everything it started, also when it fails; it returns
// plain numbers for the report.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const procs = require('./procs');
const { percentile, median, describeRound } = require('./report');
const { receiverId } = require('./ids');
const { freePort } = require('./peers');
const { alertPayload, singleUserConfig, multiUserConfig, Core, Floor, seedStore } = require('./subjects');

const WARM_UP_ALERTS = 5; // sent before each warm series, not counted
const ALERT_GAP_MS = 50; // between single alerts: the previous one's last commits are done
const ALERT_LIMIT_MS = 30000; // one tip must arrive within this
const BURST_LIMIT_MS = 300000;
const JOIN_LIMIT_MS = (receivers) => 60000 + receivers * 500; // the current core needs ~90 s for 1 000
const EARLY_RSS_MS = 3000; // after all joined: the first memory reading (Node still holds garbage then)
const API_LIMIT_MS = 60000;
// The core closes a kept tips connection after 55 s idle (the tips fake gives no
// Keep-Alive hint); the memory after a burst is read this long after its last tip.
const AFTER_BURST_MS = 55000 + 5000;
const ROUND_PAUSE_MS = 1000; // after a burst, before the next series: its last commits are done
const RSS_SAMPLE_MS = 50; // the peak of a burst is sampled this often

let nextSequence = 1; // one sequence over the whole run: every alert is new to every store
const takeSequence = () => nextSequence++;

function log(text) {
  process.stderr.write(`bench: ${text}\n`);
}

// Waits until the feed has seen `count` namespace connects since the last reset,
// or the core has ended.
async function waitJoined(feed, count, core, limitMs) {
  try {
    await procs.waitUntil(() => feed.joins >= count || core.child.exitStatus, limitMs,
      `${count} receivers to join (${feed.joins} joined)`, 20);
  } catch (e) {
    throw new Error(`${e.message}\n${core.diagnostics()}`);
  }
  if (feed.joins < count) throw new Error(`the core ended before its receivers joined\n${core.diagnostics()}`);
  return feed.lastJoinAt;
}

// A subject (the core or the floor) as the alert series see it: alerts go in
// through the feed's emit in the subject's own namespace.
function viaFeed(feed, receiver, program) {
  return {
    send: (sequence) => feed.emitAlert(receiver, alertPayload(sequence, receiver)),
    failure: () => program.failure(),
    pid: program.pid,
  };
}

// Context switches of the subject per alert from `before` (a reading taken when
// its work before was done) until now, once its last alert's commits are done.
async function switchesPerAlert(subject, before, alerts) {
  await procs.sleep(ALERT_GAP_MS);
  return alerts ? (procs.contextSwitches(subject.pid) - before) / alerts : null;
}

// Single alerts, one at a time: latency from emit to the tip's arrival, in ms,
// the new TLS connections the tips fake accepted per counted tip and the
// subject's context switches per counted alert. `subject` is one of viaFeed().
// `gapMs` passes between one tip's arrival and the next emit (for a spaced
// series also before the first counted alert); `warmUp` alerts go first, not counted.
async function singleAlerts(tips, subject, count, { gapMs = ALERT_GAP_MS, warmUp = WARM_UP_ALERTS } = {}) {
  const latencies = [];
  let lost = 0;
  let tlsBefore = tips.tlsConnections;
  let requestsBefore = tips.requests;
  let switchesBefore = procs.contextSwitches(subject.pid);
  for (let i = 0; i < warmUp + count; i++) {
    if (i === warmUp) {
      tlsBefore = tips.tlsConnections;
      requestsBefore = tips.requests;
      switchesBefore = procs.contextSwitches(subject.pid);
      if (warmUp === 0 && gapMs > ALERT_GAP_MS) await procs.sleep(gapMs);
    }
    const sequence = takeSequence();
    const emittedAt = procs.nowMs();
    subject.send(sequence);
    const arrivedAt = await tips.waitFor(sequence, ALERT_LIMIT_MS);
    if (arrivedAt === null && subject.failure()) throw new Error(subject.failure());
    if (i >= warmUp) {
      if (arrivedAt === null) lost += 1;
      else latencies.push(arrivedAt - emittedAt);
    }
    if (i + 1 < warmUp + count) await procs.sleep(gapMs);
  }
  const tips_ = tips.requests - requestsBefore;
  const tlsPerTip = tips_ ? (tips.tlsConnections - tlsBefore) / tips_ : null;
  return {
    p50: percentile(latencies, 50),
    p99: percentile(latencies, 99),
    worst: latencies.length ? Math.max(...latencies) : null,
    count: latencies.length,
    lost,
    tlsPerTip,
    switchesPerAlert: await switchesPerAlert(subject, switchesBefore, latencies.length),
  };
}

// Spaced single alerts to the core and the floor in one series: each subject
// gets an alert every `gapMs` (its first after a pause of `gapMs`), the floor's
// half a gap after the core's, so both meet the same pauses and the same load
// and never have an alert in flight at once. Per subject: median and worst
// latency, and the new TLS connections per tip (those accepted while its alert
// was in flight).
async function spacedAlerts(tips, subjects, count, gapMs) {
  const names = Object.keys(subjects);
  const taken = Object.fromEntries(names.map((name) => [name, { latencies: [], lost: 0, tls: 0 }]));
  const start = procs.nowMs() + gapMs;
  for (let i = 0; i < count; i++) {
    for (const [n, name] of names.entries()) {
      await procs.sleep(Math.max(0, start + i * gapMs + (n * gapMs) / names.length - procs.nowMs()));
      const subject = subjects[name];
      const sequence = takeSequence();
      const tlsBefore = tips.tlsConnections;
      const emittedAt = procs.nowMs();
      subject.send(sequence);
      const arrivedAt = await tips.waitFor(sequence, ALERT_LIMIT_MS);
      if (arrivedAt === null && subject.failure()) throw new Error(subject.failure());
      if (arrivedAt === null) taken[name].lost += 1;
      else taken[name].latencies.push(arrivedAt - emittedAt);
      taken[name].tls += tips.tlsConnections - tlsBefore;
    }
  }
  return Object.fromEntries(names.map((name) => {
    const { latencies, lost, tls } = taken[name];
    return [name, { p50: median(latencies), worst: latencies.length ? Math.max(...latencies) : null,
      count: latencies.length, lost, tlsPerTip: latencies.length ? tls / latencies.length : null,
      latencies }];
  }));
}

// `count` alerts sent at once: tips per second from the first emit to the last
// arrival, and the subject's context switches per arrived alert.
async function burst(tips, subject, count) {
  tips.reset();
  const first = nextSequence;
  const switchesBefore = procs.contextSwitches(subject.pid);
  const emittedAt = procs.nowMs();
  for (let i = 0; i < count; i++) subject.send(takeSequence());
  const arrivedCount = () => {
    let n = 0;
    for (const sequence of tips.arrivals.keys()) if (sequence >= first && sequence < first + count) n += 1;
    return n;
  };
  try {
    await procs.waitUntil(() => tips.arrivals.size >= count || subject.failure(), BURST_LIMIT_MS, 'the burst', 20);
  } catch (e) {
    log(`burst: ${e.message}`);
  }
  const arrived = arrivedCount();
  if (!arrived) return { rate: null, arrived, count };
  const last = Math.max(...tips.arrivals.values());
  return { rate: arrived / ((last - emittedAt) / 1000), arrived, count,
    switchesPerAlert: await switchesPerAlert(subject, switchesBefore, arrived) };
}

function httpGet(port, target, limitMs = 5000) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: target, agent: false, timeout: limitMs }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve({ status: 0, body: '' }));
  });
}

// `count` clients long-polling the newest message, each asking again when its
// poll ends; the core's CPU share while nothing arrives.
async function longPollIdleCpu(pid, apiPort, count, windowMs) {
  const requests = new Set();
  let stopped = false;
  let unexpected = 0;
  const poll = () => {
    if (stopped) return;
    const req = http.get({ host: '127.0.0.1', port: apiPort, path: '/api/get/messages/latest?wait=1&timeout=120',
      agent: false }, (res) => {
      if (res.statusCode !== 204) unexpected += 1;
      res.resume();
      res.on('end', () => {
        requests.delete(req);
        poll();
      });
    });
    req.on('error', () => {
      requests.delete(req);
      if (!stopped) setTimeout(poll, 100);
    });
    requests.add(req);
  };
  for (let i = 0; i < count; i++) poll();
  await procs.sleep(1000); // every poll is in and waiting
  const share = await procs.idleCpuShare(pid, windowMs);
  stopped = true;
  for (const req of requests) req.destroy();
  return { share, unexpected };
}

async function storedMessages(apiPort) {
  const reply = await httpGet(apiPort, '/api/get/status');
  try {
    return JSON.parse(reply.body).messages;
  } catch (_) {
    return null;
  }
}

// ---------------------------------------------------------------- phases

// Start-up with one receiver until GET /api/get/status answers 200: one start
// to create the store, then `starts` measured ones on the empty store; then the
// store is seeded with `stored` messages and de-duplication rows (seedStore) and
// `starts` more are measured on it, so the two medians come from one run.
async function startupPhase(ctx) {
  const { feed, tips, options } = ctx;
  const apiPort = await freePort();
  feed.open([receiverId(0)]);
  const core = new Core({
    dir: path.join(options.workdir, 'startup'),
    binary: ctx.coreBinary,
    config: singleUserConfig({ feedUrl: feed.url(), apiPort }),
    tips,
    caFile: ctx.certs.ca,
  });
  // Start-up times (ms) of `count` starts after `unmeasured` ones.
  const startTimes = async (unmeasured, count) => {
    const times = [];
    for (let i = 0; i < unmeasured + count; i++) {
      core.start();
      try {
        // Polled on a fresh connection each time; a refused connect retries after 1 ms.
        let answered = null;
        const deadline = procs.nowMs() + API_LIMIT_MS;
        while (answered === null && !core.child.exitStatus && procs.nowMs() < deadline) {
          const reply = await httpGet(apiPort, '/api/get/status', 1000);
          if (reply.status === 200) answered = procs.nowMs();
          else await procs.sleep(1);
        }
        if (answered === null) throw new Error(`the API did not answer\n${core.diagnostics()}`);
        if (i >= unmeasured) times.push(answered - core.startedAt);
      } finally {
        await core.stop();
      }
    }
    return times;
  };
  const times = await startTimes(1, options.starts);
  log(`start-up: ${times.map((t) => t.toFixed(1)).join(', ')} ms`);
  const result = { p50: percentile(times, 50), times };
  if (options.stored > 0) {
    seedStore(core.databasePath(), options.stored);
    // The first start on the seeded store adds what a start adds to an older file.
    const large = await startTimes(1, options.starts);
    log(`start-up with ${options.stored} stored messages: ${large.map((t) => t.toFixed(1)).join(', ')} ms`);
    Object.assign(result, { largeP50: percentile(large, 50), largeTimes: large, stored: options.stored });
  }
  return result;
}

// A single-user core on a fresh run directory that trusts the bench CA, with the
// local API on a free port; its receiver's namespace is opened on the feed.
async function singleUserCore(ctx, name) {
  const { feed, tips, options } = ctx;
  const receiver = receiverId(0);
  feed.open([receiver]);
  const apiPort = await freePort();
  const core = new Core({
    dir: path.join(options.workdir, name),
    binary: ctx.coreBinary,
    config: singleUserConfig({ feedUrl: feed.url(), apiPort }),
    tips,
    caFile: ctx.certs.ca,
    trustTestCa: true,
  });
  return { receiver, apiPort, core };
}

// The core's figures per alert beside the floor's, in alternating rounds so that
// both see the same changes of the machine's load: both run side by side, each
// a client of the feed in a namespace of its own, and each round takes the
// single alerts of one then of the other, then the burst of one then of the
// other; odd rounds start with the core, even ones with the floor. Both then
// take the spaced series (spacedAlerts), and the core the long-polling panels'
// idle CPU on this small store.
async function latencyPhase(ctx) {
  const { feed, tips, options } = ctx;
  const result = { rounds: [], spaced: [] };
  const { receiver, apiPort, core } = await singleUserCore(ctx, 'latency');
  const floorReceiver = receiverId(1);
  feed.open([floorReceiver]);
  fs.mkdirSync(path.join(options.workdir, 'floor'), { recursive: true });
  const floor = new Floor({
    binary: ctx.floorBinary,
    databasePath: path.join(options.workdir, 'floor', 'floor.sqlite3'),
    tips,
    caFile: ctx.certs.ca,
    feed,
    receiver: floorReceiver,
  });
  feed.resetJoins();
  core.start();
  try {
    await waitJoined(feed, 1, core, JOIN_LIMIT_MS(1));
    try {
      await floor.start();
      const subjects = { core: viaFeed(feed, receiver, core), floor: viaFeed(feed, floorReceiver, floor) };
      for (let r = 1; r <= options.rounds; r++) {
        const order = r % 2 ? ['core', 'floor'] : ['floor', 'core'];
        const round = { core: {}, floor: {} };
        for (const name of order) {
          tips.reset();
          round[name].singles = await singleAlerts(tips, subjects[name], options.singles);
        }
        for (const name of order) {
          round[name].burst = await burst(tips, subjects[name], options.burst);
          await procs.sleep(ROUND_PAUSE_MS);
        }
        log(`latency: round ${r} of ${options.rounds} (${order.join(' first, ')}): ${describeRound(round)}`);
        result.rounds.push(round);
      }
      // Alerts seconds apart, as a streamer gets them: each series right after
      // the previous one, so its first alerts follow a pause of its own spacing.
      for (const { gapMs, count } of options.spaced) {
        log(`latency: core and floor: ${count} single alerts ${gapMs / 1000} s apart each`);
        const series = await spacedAlerts(tips, subjects, count, gapMs);
        log(`latency: ${gapMs / 1000} s apart: core ${series.core.latencies.map((t) => t.toFixed(2)).join(', ')} ms; ` +
          `floor ${series.floor.latencies.map((t) => t.toFixed(2)).join(', ')} ms`);
        result.spaced.push({ gapMs, count, ...series });
      }
    } finally {
      await floor.stop();
    }
    result.smallStoreMessages = await storedMessages(apiPort);
    log(`latency: core: ${options.pollers} long polls idle, ${result.smallStoreMessages} stored messages`);
    result.smallStorePolls = await longPollIdleCpu(core.pid, apiPort, options.pollers, options.idleMs);
  } finally {
    await core.stop();
  }
  return result;
}

// The same single alerts and long polls with `stored` messages in the store:
// the core makes its database once, is stopped, the rows go in with sqlite3,
// and it starts again on them.
async function storePhase(ctx) {
  const { feed, tips, options } = ctx;
  const result = {};
  const { receiver, apiPort, core } = await singleUserCore(ctx, 'store');
  feed.resetJoins();
  core.start();
  try {
    await waitJoined(feed, 1, core, JOIN_LIMIT_MS(1));
  } finally {
    await core.stop();
  }
  log(`store: seeding ${options.stored} messages`);
  result.seeded = seedStore(core.databasePath(), options.stored);

  feed.resetJoins();
  core.start();
  try {
    await waitJoined(feed, 1, core, JOIN_LIMIT_MS(1));
    log(`store: core: ${options.singles} single alerts`);
    result.singles = await singleAlerts(tips, viaFeed(feed, receiver, core), options.singles);
    result.messages = await storedMessages(apiPort);
    log(`store: core: ${options.pollers} long polls idle, ${result.messages} stored messages`);
    result.polls = await longPollIdleCpu(core.pid, apiPort, options.pollers, options.idleMs);
  } finally {
    await core.stop();
  }
  return result;
}

// After all joined: memory early (EARLY_RSS_MS) and once settled (`settleMs`
// after the joins), CPU over the idle window in between. Both sides are read
// the same way, so a runtime that frees its garbage late is not caught mid-way.
async function settleAndMeasure(pid, options) {
  const joinedAt = procs.nowMs();
  await procs.sleep(EARLY_RSS_MS);
  const rssEarly = procs.rssKb(pid);
  const cpu = await procs.idleCpuShare(pid, options.idleMs);
  await procs.sleep(Math.max(0, joinedAt + options.settleMs - procs.nowMs()));
  return { rssEarly, rss: procs.rssKb(pid), cpu };
}

async function waitDisconnected(feed) {
  await procs.waitUntil(() => feed.connected === 0, 60000, 'the feed sockets to close', 20).catch((e) => log(e.message));
}

// One alert to every receiver at once: the core's RSS before, its peak while the
// tips go out, and AFTER_BURST_MS after the last tip arrived (every kept
// connection closed by then).
async function burstMemory(feed, tips, ids, core, kind) {
  tips.reset();
  const before = procs.rssKb(core.pid);
  let peak = before;
  const sampler = setInterval(() => {
    try {
      peak = Math.max(peak, procs.rssKb(core.pid));
    } catch (_) {
      /* the core ended: failure() says so */
    }
  }, RSS_SAMPLE_MS);
  try {
    for (const id of ids) feed.emitAlert(id, alertPayload(takeSequence(), id));
    await procs.waitUntil(() => tips.arrivals.size >= ids.length || core.child.exitStatus, BURST_LIMIT_MS,
      `${ids.length} tips of the burst (${tips.arrivals.size} arrived)`, 20);
    const arrived = tips.arrivals.size;
    const last = Math.max(...tips.arrivals.values());
    await procs.sleep(1000);
    log(`scale ${kind}: burst of ${ids.length}: ${arrived} tips arrived; waiting ${AFTER_BURST_MS / 1000} s idle`);
    clearInterval(sampler);
    await procs.sleep(Math.max(0, last + AFTER_BURST_MS - procs.nowMs()));
    return { before, peak, after: procs.rssKb(core.pid), arrived, count: ids.length };
  } finally {
    clearInterval(sampler);
  }
}

// K receivers in one core (multi-user sections, trusting the bench CA) and K
// socket.io-client@2 connections in one Node process, against the same server
// (`feed`: ws:// or wss://). At the largest K the core then takes a burst of one
// alert per receiver (burstMemory).
async function scaleOn(ctx, feed) {
  const { tips, options } = ctx;
  const result = { core: {}, reference: {} };
  const kind = feed.tls ? 'wss' : 'ws';
  const largest = Math.max(...options.receivers);
  for (const count of options.receivers) {
    const ids = Array.from({ length: count }, (_, i) => receiverId(i));
    feed.open(ids);

    log(`scale ${kind}: core with ${count} receiver(s)`);
    const apiPort = await freePort();
    const core = new Core({
      dir: path.join(options.workdir, `scale-${kind}-${count}`),
      binary: ctx.coreBinary,
      config: multiUserConfig(count, { feedUrl: feed.url(), apiPort }),
      tips,
      caFile: ctx.certs.ca,
      trustTestCa: true,
    });
    await waitDisconnected(feed);
    feed.resetJoins();
    core.start();
    try {
      const joinedAt = await waitJoined(feed, count, core, JOIN_LIMIT_MS(count));
      const joinSeconds = (joinedAt - core.startedAt) / 1000;
      log(`scale ${kind}: core: ${count} joined in ${joinSeconds.toFixed(2)} s`);
      result.core[count] = { joinSeconds, ...(await settleAndMeasure(core.pid, options)) };
      if (count === largest && count > 1 && options.burstMemory) {
        log(`scale ${kind}: core: a burst of one alert per receiver`);
        result.burst = await burstMemory(feed, tips, ids, core, kind);
      }
    } catch (e) {
      if (!result.core[count]) result.core[count] = { error: e.message.split('\n')[0], joined: feed.joins };
      log(`scale ${kind}: core: ${e.message}`);
    } finally {
      await core.stop();
    }

    log(`scale ${kind}: socket.io-client@2 with ${count} connections`);
    await waitDisconnected(feed);
    feed.resetJoins();
    const startedAt = procs.nowMs();
    const args = [path.join(__dirname, '..', 'sio_clients.js'), String(feed.port), String(count)];
    if (feed.tls) args.push(ctx.certs.ca);
    const reference = procs.start(process.execPath, args);
    try {
      await procs.waitUntil(() => feed.joins >= count || reference.exitStatus, JOIN_LIMIT_MS(count),
        `${count} reference connections`, 5);
      if (feed.joins < count) throw new Error(`reference ended: ${reference.tail()}`);
      const joinSeconds = (feed.lastJoinAt - startedAt) / 1000;
      log(`scale ${kind}: reference: ${count} joined in ${joinSeconds.toFixed(2)} s`);
      result.reference[count] = { joinSeconds, ...(await settleAndMeasure(reference.pid, options)) };
    } catch (e) {
      result.reference[count] = { error: e.message.split('\n')[0], joined: feed.joins };
      log(`scale ${kind}: reference: ${e.message}`);
    } finally {
      await procs.stop(reference, 'SIGTERM', 10000);
    }
  }
  return result;
}

// Plain ws:// feed.
const scalePhase = (ctx) => scaleOn(ctx, ctx.feed);
// wss:// feed with the bench CA's certificate, trusted by both sides.
const scaletlsPhase = (ctx) => scaleOn(ctx, ctx.tlsFeed);

module.exports = { startupPhase, latencyPhase, storePhase, scalePhase, scaletlsPhase };
