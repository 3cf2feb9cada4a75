// The explorer: one page, a view per location hash, everything from /api/.
import { blockGrid, colorFor, drawBlockMap, hexDump, layoutTreemap } from './draw.js';

const $ = (id) => document.getElementById(id);
const ROW = 24;
const PAGE = 200;
const HEX_PAGE = 4096;

const state = {
  archives: null, info: null, blocks: null, grid: null, highlight: null,
  entries: { select: '', sort: 'id', total: 0, pages: new Map(), pending: new Set(), generation: 0 },
  entry: null, hexOffset: 0,
};

function status(text) { $('status').textContent = text || ''; }

async function api(path, options) {
  const response = await fetch(path, { credentials: 'same-origin', ...options });
  if (!response.ok) {
    let message = `${response.status}`;
    try { message = (await response.json()).error; } catch { /* not JSON */ }
    throw new Error(message);
  }
  return response;
}
const json = async (path, options) => (await api(path, options)).json();

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function facts(dl, rows) {
  dl.replaceChildren(...rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: String(v) })]));
}

const bytes = (n) => {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let v = n, u = -1;
  do { v /= 1024; u++; } while (v >= 1024 && u < units.length - 1);
  return `${v.toFixed(1)} ${units[u]}`;
};
const hexId = (n) => `0x${n.toString(16).toUpperCase().padStart(8, '0')}`;
const typeIndex = (name) => state.info.types.findIndex((t) => t.type === name);

// Overview ---------------------------------------------------------------

async function showOverview() {
  const info = state.info;
  const c = info.contents;
  facts($('overview-facts'), [
    ['kind', info.kind], ['file length', `${info.file_length} (${bytes(info.file_length)})`],
    ['entries', info.directory.entries], ['directory nodes', info.directory.nodes],
    ['directory depth', info.directory.depth], ['stored bytes', c.stored_bytes],
    ['compressed files', `${c.compressed_files} (${pct(c.compressed_files, info.directory.entries)})`],
    ['compressed bytes', `${c.compressed_stored_bytes} (${pct(c.compressed_stored_bytes, c.stored_bytes)})`],
  ]);
  facts($('overview-header'), Object.entries(info.header));
  drawTreemapView();
}

const pct = (a, b) => `${b ? ((100 * a) / b).toFixed(1) : '0.0'}%`;

function drawTreemapView() {
  const box = $('treemap');
  const w = box.clientWidth || 600, h = box.clientHeight || 320;
  const items = state.info.types.map((t, i) => ({ name: t.type, value: t.stored_bytes, files: t.files, i }));
  const rects = layoutTreemap(items, w, h);
  box.replaceChildren(...rects.map((r) => {
    const label = `${r.name}: ${r.files} files, ${bytes(r.value)}`;
    const b = el('button', {
      type: 'button', role: 'listitem', 'aria-label': `${label}; list these entries`, title: label,
      'data-type': r.name,
      style: `left:${r.x}px;top:${r.y}px;width:${Math.max(1, r.w)}px;height:${Math.max(1, r.h)}px;` +
        `background:${colorFor(r.name, r.i)}`,
      onclick: () => { location.hash = `#entries/${encodeURIComponent(r.name)}`; },
    });
    if (r.w > 50 && r.h > 16) b.textContent = `${r.name} ${bytes(r.value)}`;
    return b;
  }));
  requestAnimationFrame(() => {
    if (!performance.getEntriesByName('treemap-painted').length) performance.mark('treemap-painted');
    box.dataset.painted = 'true';
  });
}

async function runVerify() {
  $('verify-run').disabled = true;
  $('verify-progress').hidden = false;
  try {
    await json('/api/verify', { method: 'POST' });
    for (;;) {
      const s = await json('/api/verify');
      $('verify-progress').max = Math.max(1, s.total);
      $('verify-progress').value = s.done;
      if (s.state === 'done') { showVerify(s); break; }
      await new Promise((r) => setTimeout(r, 200));
    }
  } catch (e) {
    $('verify-result').textContent = `verify failed: ${e.message}`;
  } finally {
    $('verify-run').disabled = false;
  }
}

function showVerify(s) {
  const sum = s.summary;
  const space = sum.space || {};
  const good = sum.failed === 0 && space.sound !== false;
  const out = [el('p', { class: good ? 'ok' : 'bad', id: 'verify-verdict',
    text: `verified ${sum.files} files (${sum.expanded_bytes} bytes expanded), ${sum.language_strings} ` +
      `language strings parsed; ${sum.failed} failed` })];
  if (space.used_blocks !== undefined) {
    out.push(el('p', { text: `blocks: ${space.used_blocks} used, ${space.free_blocks} free, ${space.leaked_blocks} ` +
      `leaked${space.free_list_problem ? `; free list: ${space.free_list_problem}` : ''}` }));
  }
  if (s.failures.length) {
    out.push(el('ul', {}, ...s.failures.map((f) => el('li', {},
      el('a', { href: `#entry/${f.id}`, text: f.id }), `: ${f.error}`))));
  }
  $('verify-result').replaceChildren(...out);
}

// Block map --------------------------------------------------------------

async function showBlocks(arg) {
  const canvas = $('blockmap');
  if (!state.blocks) {
    status('reading the block map…');
    const probe = await json('/api/blocks?cells=1');
    state.grid = blockGrid(canvas, probe.slots);
    state.blocks = await json(`/api/blocks?cells=${state.grid.cells}`);
    status(state.blocks.problem ? `no block map: ${state.blocks.problem}` : '');
    const legend = state.blocks.classes.map((name, i) => ({ name, i }))
      .filter(({ i }) => i < 4 || typeIndex(state.blocks.classes[i]) >= 0);
    $('block-legend').replaceChildren(...legend.map(({ name, i }) => el('li', {},
      el('span', { class: 'swatch', style: `background:${colorFor(name, Math.max(0, typeIndex(name)))}` }), name)));
    const f = state.blocks.figures;
    facts($('block-figures'), [
      ['block size', state.blocks.block_size], ['blocks', state.blocks.slots],
      ['blocks a cell', state.blocks.per_cell], ['file blocks', f.file_blocks],
      ['directory blocks', f.directory_blocks], ['free blocks', f.free_blocks],
      ['leaked blocks', f.unused_blocks], ['past file_size', f.past_end_blocks],
      ['files over several blocks', f.multi_block_files], ['fragmented files', f.fragmented_files],
      ['jumps in chains', f.extra_fragments], ['blocks used twice', f.shared_blocks],
      ['blocks off the grid', f.off_grid_blocks],
    ]);
  }
  // A type has the colour the treemap gives it.
  state.blocks.colors = state.blocks.classes.map((name) => colorFor(name, Math.max(0, typeIndex(name))));
  state.highlight = null;
  if (arg) {
    const chain = await json(`/api/blocks?id=${encodeURIComponent(arg)}`);
    state.highlight = chain.slots;
    $('block-hover').textContent = `${chain.id}: ${chain.slots.length} blocks, outlined in red`;
  }
  drawBlockMapView();
}

function drawBlockMapView() {
  drawBlockMap($('blockmap'), state.blocks, state.grid, state.highlight);
  $('blockmap').dataset.drawn = 'true';
}

function cellAt(event) {
  const canvas = $('blockmap');
  const rect = canvas.getBoundingClientRect();
  const x = ((event.clientX - rect.left) * canvas.width) / rect.width;
  const y = ((event.clientY - rect.top) * canvas.height) / rect.height;
  const col = Math.floor(x / state.grid.side), row = Math.floor(y / state.grid.side);
  if (col >= state.grid.cols) return -1;
  const i = row * state.grid.cols + col;
  return i < state.blocks.cells.length ? i : -1;
}

let hoverTimer = null;
async function blockAt(event) {
  const i = cellAt(event);
  if (i < 0) return null;
  return json(`/api/blocks?slot=${i * state.blocks.per_cell}`);
}

function wireBlockMap() {
  const canvas = $('blockmap');
  canvas.addEventListener('mousemove', (event) => {
    clearTimeout(hoverTimer);
    hoverTimer = setTimeout(async () => {
      const b = await blockAt(event).catch(() => null);
      if (!b) return;
      const what = b.id ? `${b.id} (${b.class})` : b.node ? `directory node at ${b.node}` : b.class;
      $('block-hover').textContent = `block ${b.slot} at offset ${b.offset}: ${what}`;
    }, 60);
  });
  canvas.addEventListener('click', async (event) => {
    const b = await blockAt(event).catch(() => null);
    if (b && b.id) location.hash = `#entry/${b.id}`;
  });
}

// Entries ----------------------------------------------------------------

const COLUMNS = [
  ['id', 'ID'], ['type', 'TYPE'], ['size', 'SIZE'], ['expanded_size', 'EXPANDED'], ['compressed', 'COMPRESSED'],
  ['timestamp', 'TIMESTAMP'], ['flags', 'FLAGS'], ['version', 'VERSION'],
];

function wireEntries() {
  const headers = (withButtons) => COLUMNS.map(([key, label]) => {
    if (!withButtons) return el('th', { scope: 'col', text: label });
    return el('th', { scope: 'col' }, el('button', {
      type: 'button', text: label, 'data-sort': key, tabindex: '-1',
      onclick: () => {
        const e = state.entries;
        e.sort = e.sort === key ? `-${key}` : key;
        resetEntries();
      },
    }));
  });
  $('entries-header').replaceChildren(...headers(true));
  $('entries-header-sr').replaceChildren(...headers(false));
  $('entries-form').addEventListener('submit', (event) => {
    event.preventDefault();
    location.hash = `#entries/${encodeURIComponent($('entries-select').value.trim())}`;
  });
  $('entries-scroll').addEventListener('scroll', () => renderRows());
}

function resetEntries() {
  const e = state.entries;
  e.pages = new Map();
  e.pending = new Set();
  e.generation++;
  e.total = 0;
  $('entries-scroll').scrollTop = 0;
  fetchPage(0);
}

async function fetchPage(p) {
  const e = state.entries;
  if (e.pages.has(p) || e.pending.has(p)) return;
  e.pending.add(p);
  const generation = e.generation;
  const q = new URLSearchParams({ offset: p * PAGE, limit: PAGE, sort: e.sort });
  if (e.select) q.set('select', e.select);
  try {
    const page = await json(`/api/entries?${q}`);
    if (generation !== e.generation) return;
    e.total = page.total;
    e.pages.set(p, page.entries);
    $('entries-count').textContent = `${page.total} entries`;
    $('entries-spacer').style.height = `${page.total * ROW}px`;
    status('');
    renderRows();
  } catch (err) {
    if (generation === e.generation) {
      status(`cannot list the entries: ${err.message}`);
      $('entries-count').textContent = '';
    }
  } finally {
    e.pending.delete(p);
  }
}

function renderRows() {
  const e = state.entries;
  const box = $('entries-scroll');
  const first = Math.max(0, Math.floor(box.scrollTop / ROW) - 5);
  const last = Math.min(e.total, Math.ceil((box.scrollTop + box.clientHeight) / ROW) + 5);
  const rows = [];
  for (let i = first; i < last; i++) {
    const page = e.pages.get(Math.floor(i / PAGE));
    if (!page) { fetchPage(Math.floor(i / PAGE)); continue; }
    const r = page[i % PAGE];
    if (!r) continue;
    rows.push(el('tr', { 'data-id': r.id },
      el('td', {}, el('a', { href: `#entry/${r.id}`, text: r.id })), el('td', { text: r.type }),
      el('td', { text: r.size }), el('td', { text: r.expanded_size ?? '?' }),
      el('td', { text: r.compressed ? 'yes' : 'no' }), el('td', { text: r.time }),
      el('td', { text: hexId(r.flags) }), el('td', { text: r.version })));
  }
  $('entries-table').style.transform = `translateY(${first * ROW}px)`;
  $('entries-body').replaceChildren(...rows);
}

function showEntries(arg) {
  const select = arg ? decodeURIComponent(arg) : '';
  $('entries-select').value = select;
  if (select !== state.entries.select || state.entries.pages.size === 0) {
    state.entries.select = select;
    resetEntries();
  } else {
    renderRows();
  }
}

// Entry ------------------------------------------------------------------

async function showEntry(arg) {
  const [idText, which] = decodeURIComponent(arg || '').split('@');
  const archive = which === 'b' ? 'b' : 'a';
  const suffix = archive === 'b' ? '?archive=b' : '';
  $('entry-id').textContent = idText;
  $('entry-hex').textContent = '';
  $('entry-text').hidden = true;
  const list = await json(`/api/entries?select=${encodeURIComponent(idText)}&limit=1${archive === 'b' ? '&archive=b' : ''}`);
  const e = list.entries[0];
  if (!e) { status(`no file ${idText}`); return; }
  state.entry = { ...e, archive, suffix };
  state.hexOffset = 0;
  facts($('entry-facts'), [['type', e.type], ['stored size', e.size], ['expanded size', e.expanded_size ?? '?'],
    ['compressed', e.compressed ? 'yes' : 'no'], ['time', e.time], ['version', e.version], ['flags', hexId(e.flags)]]);
  $('entry-download').href = `/api/files/${e.id}${suffix}`;
  $('entry-download').setAttribute('download', `${e.id}.bin`);
  $('entry-blocks').href = `#blocks/${e.id}`;
  $('entry-blocks').hidden = archive === 'b';
  if (e.type === 'LanguageString') {
    try {
      const s = await json(`/api/strings/${e.id}${suffix}`);
      $('entry-text-body').textContent = s.text;
      $('entry-encoding').textContent = `(${s.encoding})`;
      $('entry-text').hidden = false;
    } catch (err) { status(`cannot read the text: ${err.message}`); }
  }
  await showHex();
}

async function fetchRange(id, suffix, from, length) {
  const response = await api(`/api/files/${id}${suffix}`, { headers: { Range: `bytes=${from}-${from + length - 1}` } });
  const total = Number((response.headers.get('Content-Range') || '').split('/')[1] || 0);
  return { bytes: new Uint8Array(await response.arrayBuffer()), total };
}

async function showHex() {
  const e = state.entry;
  const size = e.expanded_size ?? 0;
  if (size === 0) {
    $('entry-hex').textContent = '(empty file)';
    $('hex-range').textContent = '';
    return;
  }
  try {
    const { bytes: data, total } = await fetchRange(e.id, e.suffix, state.hexOffset, HEX_PAGE);
    $('entry-hex').innerHTML = hexDump(data, state.hexOffset);
    $('hex-range').textContent = `bytes ${state.hexOffset} to ${state.hexOffset + data.length - 1} of ${total}`;
    $('hex-prev').disabled = state.hexOffset === 0;
    $('hex-next').disabled = state.hexOffset + data.length >= total;
  } catch (err) {
    $('entry-hex').textContent = `cannot read the file: ${err.message}`;
  }
}

// Strings ----------------------------------------------------------------

async function search(q) {
  $('strings-q').value = q;
  if (!q) return;
  status('searching…');
  try {
    const r = await json(`/api/strings?q=${encodeURIComponent(q)}&limit=500`);
    $('strings-count').textContent = `${r.total} of ${r.searched} strings match`;
    $('strings-results').replaceChildren(...r.results.map((s) => el('li', {},
      el('a', { href: `#entry/${s.id}`, text: s.id }), ' ', s.text)));
    status('');
  } catch (err) { status(`search failed: ${err.message}`); }
}

// Diff -------------------------------------------------------------------

async function showDiff(arg) {
  const d = await json('/api/diff?limit=10000');
  const c = d.counts;
  $('diff-summary').textContent = `${d.a} → ${d.b}: ${c.added} added, ${c.removed} removed, ${c.changed} changed, ` +
    `${c.unchanged} unchanged${c.unreadable ? `, ${c.unreadable} unreadable` : ''}`;
  const groups = new Map();
  for (const ch of d.changes) {
    if (!groups.has(ch.type)) groups.set(ch.type, []);
    groups.get(ch.type).push(ch);
  }
  $('diff-groups').replaceChildren(...[...groups].map(([type, list]) => {
    const t = d.by_type[type];
    return el('details', { open: '' }, el('summary', { text: `${type}: ${t.added} added, ${t.removed} removed, ${t.changed} changed` }),
      el('ul', { class: 'results' }, ...list.map((ch) => el('li', { 'data-change': ch.change, 'data-id': ch.id },
        `${ch.change} `, ch.change === 'changed'
          ? el('a', { href: `#diff/${ch.id}`, text: ch.id })
          : el('a', { href: `#entry/${ch.id}${ch.change === 'added' ? '@b' : ''}`, text: ch.id }),
        ` ${ch.type}`))));
  }));
  $('diff-detail').hidden = !arg;
  if (arg) await showDiffDetail(decodeURIComponent(arg));
}

async function showDiffDetail(id) {
  $('diff-id').textContent = id;
  const entry = (await json(`/api/entries?select=${encodeURIComponent(id)}&limit=1`)).entries[0];
  if (entry && entry.type === 'LanguageString') {
    const [a, b] = await Promise.all([json(`/api/strings/${id}`), json(`/api/strings/${id}?archive=b`)]);
    markText($('diff-a'), a.text, b.text);
    markText($('diff-b'), b.text, a.text);
    return;
  }
  const [a, b] = await Promise.all([fetchRange(id, '', 0, HEX_PAGE).catch(() => ({ bytes: new Uint8Array() })),
    fetchRange(id, '?archive=b', 0, HEX_PAGE).catch(() => ({ bytes: new Uint8Array() }))]);
  const differ = (x, y) => new Set([...x.keys()].filter((i) => i >= y.length || x[i] !== y[i]));
  $('diff-a').innerHTML = hexDump(a.bytes, 0, differ(a.bytes, b.bytes));
  $('diff-b').innerHTML = hexDump(b.bytes, 0, differ(b.bytes, a.bytes));
}

// The text, with what differs from the other (between the common prefix and suffix) marked.
function markText(pre, text, other) {
  let p = 0;
  while (p < text.length && p < other.length && text[p] === other[p]) p++;
  let s = 0;
  while (s < text.length - p && s < other.length - p && text[text.length - 1 - s] === other[other.length - 1 - s]) s++;
  pre.replaceChildren(text.slice(0, p), el('mark', { text: text.slice(p, text.length - s) }), text.slice(text.length - s));
}

// Router -----------------------------------------------------------------

const VIEWS = { overview: showOverview, blocks: showBlocks, entries: showEntries, entry: showEntry,
  strings: (arg) => search(arg ? decodeURIComponent(arg) : ''), diff: showDiff };

async function route() {
  const [name, ...rest] = location.hash.slice(1).split('/');
  const view = VIEWS[name] ? name : 'overview';
  for (const s of document.querySelectorAll('.view')) s.hidden = s.id !== `view-${view}`;
  for (const a of document.querySelectorAll('nav a')) {
    if (a.dataset.view === view) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  try {
    await VIEWS[view](rest.join('/'));
    document.body.dataset.view = view;
  } catch (err) {
    status(`${view}: ${err.message}`);
  }
}

async function start() {
  try {
    [state.archives, state.info] = await Promise.all([json('/api/archives'), json('/api/info')]);
  } catch (err) {
    status(`cannot reach the explorer: ${err.message}. Open the address that serve printed.`);
    return;
  }
  $('archive-name').textContent = state.archives.b ? `${state.archives.a} → ${state.archives.b}` : state.archives.a;
  $('diff-tab').hidden = !state.archives.b;
  wireEntries();
  wireBlockMap();
  $('verify-run').addEventListener('click', runVerify);
  $('strings-form').addEventListener('submit', (event) => {
    event.preventDefault();
    location.hash = `#strings/${encodeURIComponent($('strings-q').value)}`;
  });
  $('hex-prev').addEventListener('click', () => { state.hexOffset = Math.max(0, state.hexOffset - HEX_PAGE); showHex(); });
  $('hex-next').addEventListener('click', () => { state.hexOffset += HEX_PAGE; showHex(); });
  window.addEventListener('hashchange', route);
  await route();
}

start();
