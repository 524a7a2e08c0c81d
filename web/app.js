// SPDX-License-Identifier: MIT
// The page: takes a dropped or chosen file to its worker, and shows what comes back.
const $ = (id) => document.getElementById(id);
const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
const progress = $('progress');
const status = $('status');
let busy = true;
let downloadUrl = null;

const number = new Intl.NumberFormat('en');
const bytes = (n) => `${number.format(n)} bytes`;
const percent = (part, whole) => (whole > 0 ? `${(100 * part / whole).toFixed(2)} %` : '–');
const hex = (value) => `0x${value.toString(16).padStart(2, '0')}`;
// A byte value as a reader knows it: its hex, and the character where it is a printable one.
const label = (value) => (value > 32 && value < 127 ? `${hex(value)} ${String.fromCharCode(value)}` : hex(value));

function row(cells) {
  const tr = document.createElement('tr');
  for (const cell of cells) {
    const td = document.createElement('td');
    if (cell instanceof Node) td.append(cell);
    else td.textContent = cell;
    tr.append(td);
  }
  return tr;
}

// A cell with a bar of `part` of `whole` beside its text.
function bar(part, whole, text) {
  const cell = document.createElement('td');
  cell.className = 'bar';
  const span = document.createElement('span');
  span.style.width = `${whole > 0 ? (60 * part / whole).toFixed(1) : 0}%`;
  cell.append(span, text);
  return cell;
}

function fill(table, rows) {
  const body = $(table).tBodies[0];
  body.replaceChildren(...rows);
}

function offer(link, blob, name) {
  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = URL.createObjectURL(blob);
  link.href = downloadUrl;
  link.download = name;
}

function showCompressed({ name, inputBytes, archive, counts, table, seconds }) {
  $('c-name').textContent = name;
  $('c-input').textContent = bytes(inputBytes);
  $('c-archive').textContent = bytes(archive.size);
  $('c-ratio').textContent = percent(archive.size, inputBytes);
  $('c-time').textContent = `${seconds.toFixed(3)} s`;
  offer($('c-download'), archive, `${name}.kipp`);

  const lengths = new Map();
  for (const [value, length] of table) {
    const seen = lengths.get(length) ?? { values: 0, bytes: 0 };
    seen.values += 1;
    seen.bytes += counts[value];
    lengths.set(length, seen);
  }
  fill('lengths', [...lengths].sort(([a], [b]) => a - b).map(([length, seen]) => {
    const tr = row([String(length), number.format(seen.values)]);
    tr.append(bar(seen.bytes, inputBytes, `${number.format(seen.bytes)} (${percent(seen.bytes, inputBytes)})`));
    return tr;
  }));

  const used = [...counts.keys()].filter((value) => counts[value] > 0).sort((a, b) => counts[b] - counts[a] || a - b);
  const most = used.length > 0 ? counts[used[0]] : 0;
  fill('frequencies', used.map((value) => {
    const tr = row([label(value), number.format(counts[value])]);
    tr.append(bar(counts[value], most, percent(counts[value], inputBytes)));
    return tr;
  }));

  fill('codes', table.map(([value, length, code]) => {
    const tr = row([label(value), number.format(counts[value]), String(length), length > 0 ? code.toString(2).padStart(length, '0') : '']);
    tr.lastChild.className = 'code';
    return tr;
  }));
  $('restored').hidden = true;
  $('compressed').hidden = false;
  $('compressed-title').focus();
}

function showRestored({ name, archiveBytes, output, status: result, message, seconds }) {
  $('r-name').textContent = name;
  $('r-archive').textContent = bytes(archiveBytes);
  $('r-output').textContent = bytes(output.size);
  $('r-status').textContent = result;
  $('r-time').textContent = `${seconds.toFixed(3)} s`;
  const damaged = result !== 'KIPP_OK';
  $('r-message').hidden = !damaged;
  $('r-message').textContent = damaged ? `The archive is damaged (${message}); what could be restored is below.` : '';
  $('r-download').textContent = damaged ? 'Download what was restored' : 'Download the file';
  offer($('r-download'), output, name.replace(/\.kipp$/i, '') || 'restored');
  $('compressed').hidden = true;
  $('restored').hidden = false;
  $('restored-title').focus();
}

function start(file) {
  if (busy || !file) return;
  busy = true;
  const restore = /\.kipp$/i.test(file.name);
  status.textContent = `${restore ? 'Restoring' : 'Compressing'} ${file.name}…`;
  progress.value = 0;
  progress.hidden = false;
  worker.postMessage({ kind: restore ? 'restore' : 'compress', file });
}

worker.onmessage = ({ data }) => {
  switch (data.kind) {
    case 'ready':
      busy = false;
      status.textContent = 'Ready.';
      return;
    case 'progress':
      progress.value = data.value;
      return;
    case 'compressed':
      showCompressed(data);
      break;
    case 'restored':
      showRestored(data);
      break;
    case 'failed':
      status.textContent = `Failed: ${data.message}`;
      break;
  }
  busy = false;
  progress.hidden = true;
  if (data.kind !== 'failed') status.textContent = 'Done.';
};
worker.onerror = (event) => {
  status.textContent = `The worker failed: ${event.message}`;
};

// A file may be dropped anywhere on the page; the box shows where it is expected.
const drop = $('drop');
$('file').addEventListener('change', (event) => {
  start(event.target.files[0]);
  event.target.value = '';
});
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
document.addEventListener('dragleave', (event) => {
  if (event.relatedTarget === null) drop.classList.remove('over');
});
document.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  start(event.dataTransfer.files[0]);
});
