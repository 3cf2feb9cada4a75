// The explorer in a real browser: Debian's headless Chromium, driven by
// puppeteer-core, checked against what the command-line tool prints, with
// axe-core's accessibility rules on every view.
//
//   node explorer.mjs --tool PATH/kestrune-dat --out DIR     the test (status 77: skipped)
//   node explorer.mjs --tool PATH --archive A.dat --paint N  prints the first treemap paint in ms, N times
//
// KESTRUNE_CHROMIUM names the browser (default /usr/bin/chromium-headless-shell).
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const SKIP = 77;
const chromium = process.env.KESTRUNE_CHROMIUM || '/usr/bin/chromium-headless-shell';

function skip(why) {
  // CI installs everything: there a missing piece is a failure.
  if (process.env.CI) { console.error(`browser test: ${why}`); process.exit(1); }
  console.log(`browser test skipped: ${why} (tools/install-deps installs it)`);
  process.exit(SKIP);
}

const require = createRequire(import.meta.url);
let puppeteer, axeSource;
try {
  puppeteer = (await import('puppeteer-core')).default;
  axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
} catch {
  skip('puppeteer-core and axe-core are not installed in tools/browser-test');
}
if (!existsSync(chromium)) skip(`no browser at ${chromium}`);

const tool = args.tool;
const run = (...a) => execFileSync(tool, a, { maxBuffer: 1 << 28 });

// Starts serve; resolves to its address once it prints it.
function serve(...archives) {
  const child = spawn(tool, ['serve', ...archives], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ child, url: out.slice(0, nl) });
    });
    child.on('exit', (code) => reject(new Error(`serve ended with status ${code}`)));
  });
}

async function browser() {
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
    userDataDir: mkdtempSync(join(tmpdir(), 'kestrune-chromium-')),
  });
}

// A language string record: identifier, packed length, windows-1252 text.
function languageString(id, text) {
  const data = Buffer.from(text, 'latin1');
  const head = Buffer.alloc(5);
  head.writeUInt32LE(id, 0);
  head[4] = data.length;
  if (data.length > 127) throw new Error('text too long for this helper');
  return Buffer.concat([head, data]);
}

const paintTime = (page) => page.evaluate(() => performance.getEntriesByName('treemap-painted')[0]?.startTime);

if (args.paint) {
  // The benchmark: load the overview N times, print each first paint.
  const { child, url } = await serve(args.archive);
  const b = await browser();
  try {
    for (let i = 0; i < Number(args.paint); i++) {
      const page = await b.newPage();
      await page.goto(url, { waitUntil: 'load' });
      await page.waitForSelector('#treemap[data-painted="true"]', { timeout: 120000 });
      console.log((await paintTime(page)).toFixed(1));
      await page.close();
    }
  } finally {
    await b.close();
    child.kill('SIGTERM');
  }
  process.exit(0);
}

const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
}

const work = mkdtempSync(join(tmpdir(), 'kestrune-explorer-'));
const out = args.out || join(tmpdir(), 'kestrune-explorer-screenshots');
mkdirSync(out, { recursive: true });
const a = join(work, 'a.dat');
const b = join(work, 'b.dat');
run('synth', '--files', '400', '--language-strings', '40', a);
const planted = 0x31000FF0;
// Markup in the text: the page shows it as text.
const markup = '<img src=x onerror="window.injected=1">&amp;<b>';
writeFileSync(join(work, 'planted'), languageString(planted, `a planted needle in the haystack ${markup}`));
run('put', a, `0x${planted.toString(16)}`, join(work, 'planted'));
// B: one file added, one removed, one language string changed.
writeFileSync(b, readFileSync(a));
const ids = run('ls', '--json', a).toString().trim().split('\n').map((l) => JSON.parse(l));
const removed = ids.find((e) => e.type !== 'LanguageString').id;
const added = '0x0600BEEF';
writeFileSync(join(work, 'added'), Buffer.from('a file only B has'));
run('rm', b, removed);
run('put', b, added, join(work, 'added'));
writeFileSync(join(work, 'changed'), languageString(planted, `a planted thimble in the haystack ${markup}`));
run('put', b, `0x${planted.toString(16)}`, join(work, 'changed'));
const changed = `0x${planted.toString(16).toUpperCase()}`;

const info = JSON.parse(run('info', '--json', a));
const { child, url } = await serve(a, b);
const br = await browser();
const errors = [];
try {
  const page = await br.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  // axe is added as a script of its own; the page's policy rightly refuses it.
  await page.setBypassCSP(true);
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => errors.push(`request failed: ${r.url()}`));
  page.on('response', (r) => { if (r.status() >= 400) errors.push(`HTTP ${r.status()}: ${r.url()}`); });

  const axe = async (view) => {
    if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.addScriptTag({ content: axeSource });
    const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    check(bad.length === 0, `${view}: no serious or critical accessibility violation` +
      (bad.length ? ` (${bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`).join('; ')})` : ''));
  };
  const shot = (name) => page.screenshot({ path: join(out, `${name}.png`), fullPage: true });
  const view = async (hash, ready) => {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.waitForFunction(ready, { timeout: 20000 });
  };

  // Overview
  await page.goto(url, { waitUntil: 'load' });
  check(new URL(page.url()).search === '', 'the token leaves the address bar');
  await page.waitForSelector('#treemap[data-painted="true"]', { timeout: 20000 });
  const overview = await page.$eval('#overview-facts', (e) => e.textContent);
  check(overview.includes(`entries${info.directory.entries}`), `overview shows ${info.directory.entries} entries`);
  check(overview.includes(`stored bytes${info.contents.stored_bytes}`), 'overview shows the stored bytes');
  const tiles = await page.$$eval('#treemap button', (bs) => bs.map((x) => x.dataset.type));
  check(tiles.length === info.types.filter((t) => t.stored_bytes > 0).length, 'the treemap has a tile per file type');
  await page.click('#verify-run');
  await page.waitForSelector('#verify-verdict', { timeout: 20000 });
  check((await page.$eval('#verify-verdict', (e) => e.textContent)).includes('0 failed'), 'verify runs from the page');
  await axe('overview');
  await shot('overview');

  // Block map
  await view('#blocks', () => document.querySelector('#blockmap').dataset.drawn === 'true');
  const colours = await page.$eval('#blockmap', (c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let i = 0; i < d.length; i += 4 * 7) seen.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
    return seen.size;
  });
  check(colours > 5, `the block map has drawn (${colours} colours)`);
  await axe('block map');
  await shot('blocks');

  // Entries: a type and a range, as ls selects them
  const selection = ['LanguageString', '0x31000000-0x31000FFF'];
  const expected = run('ls', '--json', a, '--type', selection[0], selection[1]).toString().trim().split('\n')
    .map((l) => JSON.parse(l).id);
  await view('#entries', () => document.querySelector('#entries-count').textContent !== '');
  await page.$eval('#entries-select', (e, v) => { e.value = v; }, selection.join(' '));
  await page.click('#entries-form button[type="submit"]');
  await page.waitForFunction((n) => document.querySelector('#entries-count').textContent === `${n} entries`,
    { timeout: 20000 }, expected.length);
  const rows = await page.$$eval('#entries-body tr', (rs) => rs.map((r) => r.dataset.id));
  check(rows.length > 0 && rows.every((id, i) => id === expected[i]),
    `filtering shows the rows ls selects (${rows.length} shown of ${expected.length})`);
  await axe('entries');
  await shot('entries');

  // Entry: hex as cat writes it, text as strings decodes it
  const cat = run('cat', a, '0x31000010');
  const strings = JSON.parse(run('strings', '--json', a, '0x31000010'));
  await view('#entry/0x31000010', () => document.querySelector('#entry-hex').textContent.startsWith('00000000'));
  const firstLine = (await page.$eval('#entry-hex', (e) => e.textContent)).split('\n')[0];
  const want = [...cat.subarray(0, 16)].map((x) => x.toString(16).padStart(2, '0'));
  const got = firstLine.slice(10, 10 + 49).split(/\s+/).filter(Boolean);
  check(want.every((h, i) => got[i] === h), 'the hex view starts with the bytes cat writes');
  await page.waitForFunction(() => !document.querySelector('#entry-text').hidden, { timeout: 20000 });
  check(await page.$eval('#entry-text-body', (e) => e.textContent) === strings.text,
    'the text view equals strings --json');
  check((await page.$eval('#entry-encoding', (e) => e.textContent)).includes('windows-1252'), 'the encoding is shown');
  await axe('entry');
  await shot('entry');

  // Strings: the planted one is found
  await view('#strings/planted%20needle', () => document.querySelector('#strings-count').textContent !== '');
  const found = await page.$$eval('#strings-results a', (as) => as.map((x) => x.textContent));
  check(found.includes(changed), `search finds the planted string ${changed}`);
  const shown = await page.$eval('#strings-results', (e) => e.textContent);
  check(shown.includes(markup) && await page.$$eval('#strings-results img, #strings-results b', (x) => x.length) === 0,
    'markup in a string is shown as text');
  await axe('strings');
  await shot('strings');

  // Diff
  await view('#diff', () => document.querySelectorAll('#diff-groups li').length > 0);
  const listed = await page.$$eval('#diff-groups li', (ls) => ls.map((l) => `${l.dataset.change} ${l.dataset.id}`));
  for (const line of [`added ${added}`, `removed ${removed}`, `changed ${changed}`]) {
    check(listed.includes(line), `the diff lists ${line}`);
  }
  await view(`#diff/${changed}`, () => document.querySelector('#diff-b mark') !== null);
  check(await page.$eval('#diff-b', (e, m) => e.textContent.includes(m) && e.querySelector('img, b') === null, markup),
    'markup in a changed string is shown as text');
  check(await page.evaluate(() => window.injected === undefined), 'no markup of the archive ran');
  check(await page.$eval('#diff-a mark', (e) => e.textContent) === 'need' &&
    await page.$eval('#diff-b mark', (e) => e.textContent) === 'thimb', 'the change is marked on both sides');
  await axe('diff');
  await shot('diff');

  check(errors.length === 0, `no console error or failed request${errors.length ? `: ${errors.join('; ')}` : ''}`);
} catch (e) {
  failures.push(e.stack || String(e));
  console.log(`FAIL ${e.stack || e}`);
} finally {
  await br.close();
  child.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
console.log(`screenshots in ${out}`);
console.log(`${failures.length === 0 ? 'browser test passed' : `browser test: ${failures.length} failed`}`);
process.exit(failures.length === 0 ? 0 : 1);
