// zeb serve's page in a real browser: Debian's Chromium, driven by
// playwright-core (which brings no browser of its own). A board made by
// zeb, served by zeb serve; the page is asked what a sysop would see.
//
//   ZEB=build/tools/zeb [CHROMIUM=/usr/bin/chromium] [ZEB_BROWSER_OUT=DIR] node --test page_test.mjs
//
// Writes the page's screenshot to ZEB_BROWSER_OUT (default: the system's
// temporary directory) and prints how long a write to WHOSON.DAT takes to
// show on the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const zeb = process.env.ZEB;
if (!zeb) throw new Error('set ZEB to the zeb program to test');
const out = process.env.ZEB_BROWSER_OUT || os.tmpdir();
fs.mkdirSync(out, { recursive: true });

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

const WHOSON_RECORD = 4096;
const NAME_WIDTH = 61;

function run(args) {
  return execFileSync(zeb, args, { encoding: 'utf8' });
}

function zebJson(args) {
  return JSON.parse(run([...args, '--json']));
}

// A node's caller, written into its WHOSON.DAT record as a DOS node writes
// it (the name field only).
function setCaller(whoson, node, name) {
  const field = Buffer.alloc(NAME_WIDTH);
  field.write(name, 'latin1');
  const fd = fs.openSync(whoson, 'r+');
  try {
    fs.writeSync(fd, field, 0, NAME_WIDTH, (node - 1) * WHOSON_RECORD);
  } finally {
    fs.closeSync(fd);
  }
}

// Text typed on a node into another node's chat ring (record `node`), as a
// DOS node's chat puts it: the bytes after Head, then Head moved on.
function typeInto(whoson, node, text) {
  const fd = fs.openSync(whoson, 'r+');
  try {
    const record = Buffer.alloc(WHOSON_RECORD);
    fs.readSync(fd, record, 0, WHOSON_RECORD, (node - 1) * WHOSON_RECORD);
    let head = record.readInt16LE(1089);
    for (const c of Buffer.from(text, 'latin1')) {
      record[61 + head] = c;
      head = (head + 1) % 1024;
    }
    record.writeInt16LE(head, 1089);
    fs.writeSync(fd, record, 0, WHOSON_RECORD, (node - 1) * WHOSON_RECORD);
  } finally {
    fs.closeSync(fd);
  }
}

let dir;
let node1;
let whoson;
let server;
let serverLog = '';
let address;
let origin;
let browser;
let evil;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeb-browser-'));
  const board = path.join(dir, 'board');
  run(['init', board, '--nodes', '3']);
  node1 = path.join(board, 'node1');
  whoson = path.join(node1, 'MWORK', 'WHOSON.DAT');
  run(['adduser', node1, 'Alice One', '--level', '20']);
  run(['adduser', node1, '<img src=x onerror="window.pwned=1">', '--alias', '<script>window.pwned=2</script>']);
  setCaller(whoson, 1, 'Alice One');

  server = spawn(zeb, ['serve', path.join(board, 'node2'), '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  server.stderr.on('data', (d) => { serverLog += d; });
  address = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(text.slice(0, end));
    });
    server.on('exit', (code) => reject(new Error('zeb serve ended: ' + code + '\n' + serverLog)));
  });
  origin = new URL(address).origin;

  // Another site's page, on another port of this machine: what a link in a
  // mail or a forum could open in the sysop's browser.
  evil = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!DOCTYPE html><html><body><p>nothing to see</p><script>
      const target = ${JSON.stringify(origin)};
      window.done = Promise.allSettled([
        fetch(target + '/api/v1/chat/3', { method: 'POST', mode: 'no-cors', credentials: 'include',
          headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ text: 'pwned' }) }),
        fetch(target + '/api/v1/users/1', { method: 'PATCH', credentials: 'include',
          headers: { 'Content-Type': 'application/json', 'X-Zeb-CSRF': 'guess' }, body: '{"SecurityLevel": 255}' }),
      ]).then(() => 'sent');
    </script></body></html>`);
  });
  await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));

  browser = await chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (evil) evil.close();
  if (server) {
    server.kill('SIGTERM');
    await new Promise((resolve) => server.once('exit', resolve));
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// A page of its own browser context (its own cookies), signed in through
// the address with the token.
async function signedIn(options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss(); });
  await page.goto(address);
  await page.locator('#app').waitFor({ state: 'visible' });
  return { context, page, problems };
}

function nodeName(page, node) {
  return page.locator(`#who tbody tr[data-node="${node}"] td.name`);
}

test('without the token the page says so and shows nothing of the board', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(origin + '/');
  await page.locator('#refused').waitFor({ state: 'visible' });
  assert.match(await page.locator('#refused').innerText(), /Not signed in/);
  assert.equal(await page.locator('#app').isHidden(), true);
  await page.goto(origin + '/?token=' + 'f'.repeat(64));
  assert.match(await page.content(), /Not signed in/);
  await context.close();
});

test('the page shows the callers, and a change of WHOSON.DAT without a reload', async () => {
  const { context, page, problems } = await signedIn();
  assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
  await assert.doesNotReject(nodeName(page, 1).filter({ hasText: 'Alice One' }).waitFor());
  assert.equal(await nodeName(page, 3).innerText(), '(nobody)');
  setCaller(whoson, 3, 'Carol Caller');
  await nodeName(page, 3).filter({ hasText: 'Carol Caller' }).waitFor({ timeout: 5000 });
  assert.deepEqual(problems, []);
  await context.close();
});

test('a user edited in the form is written to the record', async () => {
  const { context, page, problems } = await signedIn();
  await page.fill('#search-text', 'alice');
  await page.press('#search-text', 'Enter');
  await page.locator('#users-note', { hasText: /^1 user$/ }).waitFor();
  const row = page.locator('#user-table tbody tr', { hasText: 'Alice One' });
  assert.equal(await page.locator('#user-table tbody tr').count(), 1, 'the search keeps Alice only');
  await row.getByRole('button', { name: 'Edit user 1' }).click();
  await page.locator('#edit').waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#field-SecurityLevel'), '20');
  await page.fill('#field-SecurityLevel', '110');
  await page.check('#field-LockedOut');
  await page.click('#edit-save');
  await page.locator('#edit-note', { hasText: 'Saved' }).waitFor();
  const user = zebJson(['user', node1, '1']);
  assert.equal(user.SecurityLevel, 110);
  assert.equal(user.LockedOut, true);
  await row.locator('td', { hasText: '110' }).waitFor();
  assert.deepEqual(problems, []);
  await context.close();
});

test('a user named with markup and script shows as text and runs nothing', async () => {
  const { context, page, problems } = await signedIn();
  const row = page.locator('#user-table tbody tr', { hasText: '<img src=x' });
  await row.waitFor();
  assert.equal(await row.locator('td.name').innerText(), '<img src=x onerror="window.pwned=1">');
  assert.match(await row.innerText(), /<script>window\.pwned=2<\/script>/);
  assert.equal(await page.locator('#user-table img, #user-table script').count(), 0);
  setCaller(whoson, 2, '<b onmouseover=alert(3)>bold</b>');
  const caller = nodeName(page, 2).filter({ hasText: '<b onmouseover' });
  await caller.waitFor();
  await caller.hover();
  assert.equal(await page.locator('#who b').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a write from another site is refused', async () => {
  const { context, page } = await signedIn();
  const before = zebJson(['user', node1, '1']).SecurityLevel;
  const other = await context.newPage();
  await other.goto(`http://127.0.0.1:${evil.address().port}/`);
  assert.equal(await other.evaluate(() => window.done), 'sent');
  assert.equal(zebJson(['user', node1, '1']).SecurityLevel, before, 'the record is unchanged');
  assert.equal(zebJson(['who', node1]).nodes[2].ChatWaiting, 0, 'nothing went into node 3\'s ring');
  assert.match(serverLog, /POST \/api\/v1\/chat\/3 403/, 'the server itself refused the cookie\'s write');
  await page.close();
  await context.close();
});

test('on a phone, by keyboard: no page-wide sideways scrolling, search and edit without a mouse', async () => {
  const { context, page, problems } = await signedIn({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await nodeName(page, 1).filter({ hasText: 'Alice One' }).waitFor();
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(widths[0] <= widths[1], `the page is ${widths[0]} px wide on a ${widths[1]} px screen`);
  await page.focus('#search-text');
  await page.keyboard.type('One');
  await page.keyboard.press('Enter');
  await page.locator('#user-table tbody tr', { hasText: 'Alice One' }).waitFor();
  await page.locator('#user-table tbody tr button').first().focus();
  await page.keyboard.press('Enter');
  await page.locator('#edit').waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'field-ExpertMode', 'the form takes the focus');
  assert.deepEqual(problems, []);
  await context.close();
});

test('screenshot of the page, and how fast a write to WHOSON.DAT shows on it', async () => {
  const { context, page } = await signedIn({ viewport: { width: 1280, height: 900 } });
  setCaller(whoson, 3, 'Carol Caller');
  await nodeName(page, 3).filter({ hasText: 'Carol Caller' }).waitFor();
  await page.fill('#search-text', '');
  await page.press('#search-text', 'Enter');
  await page.locator('#user-table tbody tr').nth(1).waitFor();
  // A chat with node 1: the sysop's line goes into node 1's ring, node 1's
  // answer (typed into node 2's, the server's) shows in the panel.
  await page.selectOption('#chat-node', '1');
  await page.fill('#chat-text', 'Hello Alice, the sysop here');
  await page.press('#chat-text', 'Enter');
  await page.locator('#chat-log .mine', { hasText: 'Hello Alice' }).waitFor();
  assert.equal(zebJson(['who', node1]).nodes[0].ChatWaiting, 28, 'the line and its carriage return wait in node 1\'s ring');
  typeInto(whoson, 2, 'Hi! All fine here.\r');
  await page.locator('#chat-log .theirs', { hasText: 'Hi! All fine here.' }).waitFor();
  await page.click('#check-run');
  await page.locator('#check-note', { hasText: /clean|problem/ }).waitFor();
  const shot = path.join(out, 'serve-page.png');
  await page.screenshot({ path: shot, fullPage: true });
  assert.ok(fs.statSync(shot).size > 10000);
  console.log(`# screenshot: ${shot}`);

  // The write, then the page's text is looked at until it shows the name.
  const times = [];
  for (let i = 0; i < 20; ++i) {
    const name = `Latency ${i}`;
    const started = process.hrtime.bigint();
    setCaller(whoson, 2, name);
    await page.waitForFunction(
      (wanted) => document.querySelector('#who tbody tr[data-node="2"] td.name')?.textContent === wanted,
      name, { polling: 'raf' });
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
  console.log(`# write to WHOSON.DAT -> shown on the page, ${times.length} writes: median ${at(0.5)} ms, 90% ${at(0.9)} ms, max ${times[times.length - 1].toFixed(1)} ms`);
  await context.close();
});
