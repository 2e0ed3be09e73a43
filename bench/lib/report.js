// Turns the measured figures into one Markdown table: each figure of the core
// beside its reference from the same run, the ratio, and the goal it is held to.
'use strict';

// Nearest-rank percentile of a list of numbers; null for an empty list.
function percentile(values, p) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

// The middle value; of an even count, the mean of the two middle ones.
function median(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const half = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
}
const numeric = (v) => typeof v === 'number' && Number.isFinite(v);

const UNITS = {
  ms: (v) => `${v.toFixed(v < 10 ? 2 : 1)} ms`,
  s: (v) => `${v.toFixed(v < 10 ? 2 : 1)} s`,
  KiB: (v) => `${v.toFixed(1)} KiB`,
  MiB: (v) => `${v.toFixed(1)} MiB`,
  cpu: (v) => `${(v * 100).toFixed(2)} %`,
  rate: (v) => `${v.toFixed(0)}/s`,
  n: (v) => `${v}`,
  per: (v) => v.toFixed(1),
};

function show(value, unit) {
  if (value === null || value === undefined || Number.isNaN(value)) return 'n/a';
  if (typeof value === 'string') return value;
  return UNITS[unit](value);
}

function showRatio(ratio) {
  if (ratio === null || !Number.isFinite(ratio)) return 'n/a';
  if (ratio >= 10) return `${ratio.toFixed(0)}×`;
  return `${ratio.toFixed(2)}×`;
}

// A figure taken in every round from the core and from the floor (`pick` reads
// it from one side's round): the medians over rounds of each side, and the
// per-round ratios core / floor, for row().
function overRounds(rounds, pick) {
  const side = (name) => median(rounds.map((r) => pick(r[name])).filter(numeric));
  const ratios = rounds.map((r) => [pick(r.core), pick(r.floor)])
    .filter(([c, f]) => numeric(c) && numeric(f) && f !== 0)
    .map(([c, f]) => c / f);
  return { core: side('core'), reference: side('floor'), ratios };
}

// One round's figures, core / floor, for the log and the notes under the table.
function describeRound(round) {
  const both = (pick, unit) => ['core', 'floor'].map((name) => show(pick(round[name]), unit)).join(' / ');
  return `p50 ${both((s) => s.singles.p50, 'ms')}, p99 ${both((s) => s.singles.p99, 'ms')}, ` +
    `burst ${both((s) => s.burst.rate, 'rate')}, context switches per alert ` +
    `${both((s) => s.singles.switchesPerAlert, 'per')} (single alerts), ${both((s) => s.burst.switchesPerAlert, 'per')} (burst)`;
}

// One line of the table.
//   figure: what is measured; unit: a key of UNITS
//   core, reference: numbers (or null when missing, or a text that explains)
//   referenceName: what the reference is
//   goal: { text, met(core, reference, ratio) -> bool } or undefined
//   ratios: per-round ratios (overRounds); the ratio is then their median,
//     shown with their spread, instead of core / reference
function row({ figure, unit, core, reference, referenceName, goal, ratios }) {
  let ratio = numeric(core) && numeric(reference) && reference !== 0 ? core / reference : null;
  let ratioText = showRatio(ratio);
  if (ratios) {
    ratio = median(ratios);
    ratioText = ratios.length > 1
      ? `${showRatio(ratio)} (${showRatio(Math.min(...ratios))}–${showRatio(Math.max(...ratios))})` : showRatio(ratio);
  }
  let verdict = '';
  if (goal) {
    const met = numeric(core) ? goal.met(core, reference, ratio) : null;
    verdict = met === null || met === undefined ? 'unknown' : met ? 'met' : 'NOT met';
  }
  return [
    figure,
    show(core, unit),
    referenceName ? `${referenceName}: ${show(reference, unit)}` : '—',
    ratioText,
    goal ? goal.text : '',
    verdict,
  ];
}

function table(rows) {
  const head = ['figure', 'core', 'reference (same run)', 'ratio', 'goal', 'verdict'];
  const line = (cells) => `| ${cells.join(' | ')} |`;
  return [line(head), line(head.map(() => '---')), ...rows.map(line)].join('\n');
}

module.exports = { percentile, median, overRounds, describeRound, row, table };
