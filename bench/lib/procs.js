// Child processes of the bench and what /proc tells about them.
//
// Every child is tracked from spawn to exit; `killAll` (run on every way out of
// the driver) kills the ones still running, each by its own pid. Waits are
// bounded: each takes a limit and rejects with the name of what it waited for.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');

const running = new Map(); // pid -> ChildProcess
const OUTPUT_KEPT = 8192; // last bytes of each stream kept for diagnostics

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

// Resolves when `predicate()` is true, checking every `everyMs`; rejects after `limitMs`.
async function waitUntil(predicate, limitMs, what, everyMs = 5) {
  const deadline = nowMs() + limitMs;
  for (;;) {
    if (predicate()) return;
    if (nowMs() > deadline) throw new Error(`timed out after ${(limitMs / 1000).toFixed(0)} s waiting for ${what}`);
    await sleep(everyMs);
  }
}

// Spawns a tracked child. `onLine(line, stream)` sees every complete output line.
// `child.tail()` returns the last output for diagnostics; `child.exited` resolves
// with {code, signal}.
function start(command, args, { env, cwd, onLine } = {}) {
  const child = spawn(command, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let tail = '';
  const watch = (stream, name) => {
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (text) => {
      tail = (tail + text).slice(-OUTPUT_KEPT);
      if (!onLine) return;
      partial += text;
      let end;
      while ((end = partial.indexOf('\n')) >= 0) {
        onLine(partial.slice(0, end), name);
        partial = partial.slice(end + 1);
      }
    });
  };
  watch(child.stdout, 'stdout');
  watch(child.stderr, 'stderr');
  child.tail = () => tail;
  child.exitStatus = null;
  child.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child.pid);
      child.exitStatus = { code, signal };
      resolve(child.exitStatus);
    });
  });
  child.on('error', (e) => {
    tail += `\n[spawn error: ${e.message}]`;
  });
  if (child.pid) running.set(child.pid, child);
  return child;
}

// Sends `signal`, waits up to `limitMs` for the exit, then kills. Returns the exit status.
async function stop(child, signal = 'SIGTERM', limitMs = 30000) {
  if (child.exitStatus) return child.exitStatus;
  try {
    process.kill(child.pid, signal);
  } catch (_) {
    /* already gone */
  }
  const timer = sleep(limitMs).then(() => null);
  const status = await Promise.race([child.exited, timer]);
  if (status) return status;
  try {
    process.kill(child.pid, 'SIGKILL');
  } catch (_) {
    /* already gone */
  }
  return Promise.race([child.exited, sleep(5000).then(() => ({ code: null, signal: 'SIGKILL' }))]);
}

function killAll() {
  for (const pid of running.keys()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch (_) {
      /* already gone */
    }
  }
  running.clear();
}

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// CPU time (user + system) the process has used so far, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // Fields after the command name, which is in parentheses and may hold spaces.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const utime = Number(fields[11]);
  const stime = Number(fields[12]);
  return (utime + stime) / CLOCK_TICKS;
}

// Resident set size in KiB (VmRSS).
function rssKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const match = /^VmRSS:\s+(\d+) kB$/m.exec(status);
  if (!match) throw new Error(`no VmRSS for process ${pid}`);
  return Number(match[1]);
}

// Context switches (voluntary and not) of the process so far, summed over its
// threads alive now: a thread that ended takes its count with it, so a reading
// is a lower bound for a program that ends threads between two readings.
function contextSwitches(pid) {
  let total = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let status;
    try {
      status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
    } catch (_) {
      continue; // ended since the listing
    }
    for (const match of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) total += Number(match[1]);
  }
  return total;
}

// Share of one core the process used while `windowMs` passed.
async function idleCpuShare(pid, windowMs) {
  const before = cpuSeconds(pid);
  const startedAt = nowMs();
  await sleep(windowMs);
  const used = cpuSeconds(pid) - before;
  return used / ((nowMs() - startedAt) / 1000);
}

module.exports = { sleep, nowMs, waitUntil, start, stop, killAll, cpuSeconds, rssKb, contextSwitches, idleCpuShare };
