// Turns the measured figures into one Markdown table: each figure of the core
// beside its reference from the same run, the ratio, and the goal it is held to.
'use strict';

// Nearest-rank percentile of a list of numbers; null for an empty list.
function percentile(values, p) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

const median = (values) => percentile(values, 50);

const UNITS = {
  ms: (v) => `${v.toFixed(v < 10 ? 2 : 1)} ms`,
  s: (v) => `${v.toFixed(v < 10 ? 2 : 1)} s`,
  KiB: (v) => `${v.toFixed(1)} KiB`,
  MiB: (v) => `${v.toFixed(1)} MiB`,
  cpu: (v) => `${(v * 100).toFixed(2)} %`,
  rate: (v) => `${v.toFixed(0)}/s`,
  n: (v) => `${v}`,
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

// One line of the table.
//   figure: what is measured; unit: a key of UNITS
//   core, reference: numbers (or null when missing, or a text that explains)
//   referenceName: what the reference is
//   goal: { text, met(core, reference, ratio) -> bool } or undefined
function row({ figure, unit, core, reference, referenceName, goal }) {
  const numeric = (v) => typeof v === 'number' && Number.isFinite(v);
  const ratio = numeric(core) && numeric(reference) && reference !== 0 ? core / reference : null;
  let verdict = '';
  if (goal) {
    const met = numeric(core) ? goal.met(core, reference, ratio) : null;
    verdict = met === null || met === undefined ? 'unknown' : met ? 'met' : 'NOT met';
  }
  return [
    figure,
    show(core, unit),
    referenceName ? `${referenceName}: ${show(reference, unit)}` : '—',
    showRatio(ratio),
    goal ? goal.text : '',
    verdict,
  ];
}

function table(rows) {
  const head = ['figure', 'core', 'reference (same run)', 'ratio', 'goal', 'verdict'];
  const line = (cells) => `| ${cells.join(' | ')} |`;
  return [line(head), line(head.map(() => '---')), ...rows.map(line)].join('\n');
}

module.exports = { percentile, median, row, table };
