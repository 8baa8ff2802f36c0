// The Redis key browser on a real redis-server: what the page shows and changes is
// checked with redis-cli (a long hash's last Edit reached and typed into at once), and
// a million-key walk is measured (printed, not asserted).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import { By, Key, Window, rssKb, waitFor } from './harness.js';
import { redisAvailable, startRedis } from './servers.js';
import { scrollProbe } from './scroll-probe.js';
import * as steps from './steps.js';

const w = new Window();
const shot = (name) => steps.shot(w, name);

const perf = {};
let redis = null;

const raw = (s) => s.replace(/^"|"$/g, '');

async function scan(pattern) {
  await w.type('.redis-view input[aria-label="Key pattern"]', pattern);
  await w.click('.redis-view .redis-keys button[type=submit]', 'Scan');
}

describe('the Redis key browser', { timeout: 600000 }, () => {
  before(async () => {
    if (!redisAvailable()) return;
    redis = await startRedis();
    redis.cli('HSET', 'user:1', 'name', 'Ada', 'lang', 'en');
    redis.cli('XADD', 'events', '1-1', 'kind', 'login', 'who', 'ada');
    redis.cli('XADD', 'events', '2-1', 'kind', 'logout', 'who', 'ada');
    redis.cli('SET', 'greeting', '{"hello":"world","n":[1,2]}');
    redis.cli('EVAL', "for i=1,3000 do redis.call('SET','bulk:'..i,i) end", '0');
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    console.log('redis browser performance: ' + JSON.stringify(perf));
    await w.stop();
    await redis?.stop();
  });

  it('browses a hash and a stream, edits a field, receives a message, and flushes after the name is typed', async (t) => {
    if (!redis) {
      if (process.env.CI) assert.fail('redis-server is needed');
      t.skip('no redis-server');
      return;
    }
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    const engine = await w.find('.dialog select[name=type]');
    await engine.findElement(By.css('option[value=redis]')).click();
    await w.type('.dialog input[name=name]', 'Cache');
    await w.type('.dialog input[name=host]', '127.0.0.1');
    await w.type('.dialog input[name=port]', String(redis.port));
    await w.click('.dialog button[type=submit]', 'Save');
    await w.click('li.conn[data-connection="Cache"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Cache"] .dot.connected');
    await w.click('li.conn[data-connection="Cache"] button', 'Browse keys');
    await w.find('.redis-view .redis-key');

    // Paged: scrolling to the end of what came asks for more, until all 3,003 keys are in.
    for (let i = 0; i < 40; i++) {
      const status = await (await w.find('.redis-view .key-count')).getText();
      if (status === '3,003 keys') break;
      await w.eval(`const el = document.querySelector('.doc-pane.active .redis-view .key-scroll'); el.scrollTop = el.scrollHeight;`);
      await w.eval(`return new Promise((r) => setTimeout(r, 150));`);
    }
    await w.waitText('.redis-view .key-count', '3,003 keys');
    assert.ok(await w.eval(`return document.querySelectorAll('.doc-pane.active .redis-view .redis-key').length;`) < 100, 'only the keys in view are drawn');

    await scan('user:*');
    await w.click('.redis-view .redis-key[data-key="user:1"]');
    await w.find('.redis-view .member-table tr[data-member="name"]', 'Ada');
    await w.click('.redis-view .member-table tr[data-member="name"] button', 'Edit');
    await w.type('.redis-view input[aria-label="New value of name"]', 'Ada Lovelace');
    await w.click('.redis-view .member-table tr[data-member="name"] button[type=submit]', 'Save');
    await w.find('.redis-view .member-table tr[data-member="name"]', 'Ada Lovelace');
    assert.equal(raw(redis.cli('HGET', 'user:1', 'name')), 'Ada Lovelace');
    await w.type('.redis-view input[aria-label="New field"]', 'born');
    await w.type('.redis-view input[aria-label="Value of the new field"]', '1815');
    await w.click('.redis-view .member-add button[type=submit]', 'Add');
    await w.find('.redis-view .member-table tr[data-member="born"]', '1815');
    assert.equal(raw(redis.cli('HGET', 'user:1', 'born')), '1815');
    await shot('redis-hash');

    await w.type('.redis-view input[aria-label="Time to live in seconds"]', '3600');
    await w.click('.redis-view .key-actions button[type=submit]', 'Set TTL');
    await w.find('.redis-view .redis-key[data-key="user:1"] .ttl');
    assert.ok(Number(redis.cli('TTL', 'user:1').replace(/^\(integer\) /, '')) > 3500);

    await scan('events');
    await w.click('.redis-view .redis-key[data-key="events"]');
    await w.find('.redis-view .member-table tr[data-member="2-1"]', 'kind=logout');
    const ids = await w.eval(`return Array.from(document.querySelectorAll('.doc-pane.active .redis-view .member-table tbody tr')).map((r) => r.dataset.member);`);
    assert.deepEqual(ids, ['2-1', '1-1']);
    await shot('redis-stream');

    await scan('greeting');
    await w.click('.redis-view .redis-key[data-key="greeting"]');
    await w.waitText('.redis-view .string-value', 'JSON');
    assert.match(await (await w.find('.redis-view pre.value-text')).getText(), /"hello": "world"/);

    // A message published outside the window arrives; one published here is counted.
    await w.click('.redis-view button[role=tab]', 'Publish / subscribe');
    await w.type('.redis-view input[aria-label="Channels or patterns"]', 'news alerts.*');
    await w.click('.redis-view .pubsub button[type=submit]', 'Subscribe');
    await w.find('.redis-view .subscription', 'news alerts.*');
    // A message published before the subscription reaches the server would be lost.
    // The answer reads `1) "news"` then `2) (integer) 1`.
    await waitFor(() => redis.cli('PUBSUB', 'NUMSUB', 'news').split('\n')[1]?.trim() === '2) (integer) 1', 'the subscription on the server');
    redis.cli('PUBLISH', 'news', 'hello from redis-cli');
    redis.cli('PUBLISH', 'alerts.disk', 'disk full');
    await w.find('.redis-view .messages .message', 'hello from redis-cli');
    await w.find('.redis-view .messages .message', 'disk full');
    await w.type('.redis-view input[aria-label="Channel to publish on"]', 'news');
    await w.type('.redis-view input[aria-label="Message to publish"]', 'from the window');
    await w.click('.redis-view .pubsub button[type=submit]', 'Publish');
    await w.waitText('.redis-view .pubsub [role=status]', 'Sent to 1 subscriber');
    await w.find('.redis-view .messages .message', 'from the window');
    await shot('redis-pubsub');

    await w.click('.redis-view button[role=tab]', 'Console');
    const line = await w.find('.redis-view input[aria-label="Redis command"]');
    await line.sendKeys('HGET user:1 name', Key.ENTER);
    await w.find('.redis-view .console-out li', 'Ada Lovelace');
    await line.sendKeys(Key.ARROW_UP);
    assert.equal(await line.getAttribute('value'), 'HGET user:1 name');
    await shot('redis-console');

    await w.click('.redis-view button[role=tab]', 'Keys');
    await w.click('.redis-view .redis-keys button', 'Flush');
    const flush = await w.find('.dialog button.primary', 'Flush');
    assert.equal(await flush.getAttribute('disabled'), 'true');
    await w.type('.dialog input[name=flushConfirm]', 'db');
    assert.equal(await flush.getAttribute('disabled'), 'true');
    assert.notEqual(redis.cli('DBSIZE'), '(integer) 0');
    await w.type('.dialog input[name=flushConfirm]', 'db0');
    await w.click('.dialog button.primary', 'Flush');
    await w.waitText('.redis-view .key-count', '0 keys');
    assert.equal(redis.cli('DBSIZE'), '(integer) 0');
  });

  it('shows a binary string as bytes without an edit that would overwrite it, and writes nothing for an unchanged save', async (t) => {
    if (!redis) {
      if (process.env.CI) assert.fail('redis-server is needed');
      t.skip('no redis-server');
      return;
    }
    redis.cli('EVAL', "redis.call('SET', 'binkey', string.char(255, 0, 1, 97, 98, 99))", '0');
    redis.cli('SET', 'note', 'plain words', 'EX', '100000');
    await scan('binkey');
    await w.click('.redis-view .redis-key[data-key="binkey"]');
    await w.waitText('.redis-view .string-value', 'Binary, as hex · 6 bytes');
    assert.equal(await (await w.find('.redis-view pre.value-text')).getText(), 'ff 00 01 61 62 63');
    assert.equal((await w.driver.findElements(By.xpath("//*[contains(@class,'string-value')]//button[text()='Edit']"))).length, 0);
    await w.waitText('.redis-view .string-value', 'changed in the console');
    await shot('redis-binary-string');
    assert.equal(redis.cli('GET', 'binkey'), '"\\xff\\x00\\x01abc"');

    // Edit, then Save with nothing changed: no SET, so the key keeps its time to live.
    await scan('note');
    await w.click('.redis-view .redis-key[data-key="note"]');
    await w.waitText('.redis-view pre.value-text', 'plain words');
    await w.click('.redis-view .string-value button', 'Edit');
    await w.click('.redis-view .string-value button[type=submit]', 'Save');
    await w.find('.redis-view .string-value pre.value-text');
    assert.ok(Number(redis.cli('TTL', 'note').replace(/\D/g, '')) > 1000, 'the unchanged save left the key alone');
    assert.equal(redis.cli('GET', 'note'), '"plain words"');
    // The next journey counts its own keys.
    redis.cli('DEL', 'binkey', 'note');
  });

  it('offers no Edit for a hash value it cannot show as stored, and an unchanged Save of a field writes nothing', async (t) => {
    if (!redis) {
      if (process.env.CI) assert.fail('redis-server is needed');
      t.skip('no redis-server');
      return;
    }
    redis.cli('EVAL', "redis.call('HSET', 'codes', 'bin', string.char(254, 65), 'ok', 'plain')", '0');
    t.after(() => redis.cli('DEL', 'codes'));
    const hsets = () => Number((redis.cli('INFO', 'commandstats').match(/cmdstat_hset:calls=(\d+)/) || [0, 0])[1]);
    await scan('codes');
    await w.click('.redis-view .redis-key[data-key="codes"]');
    await w.find('.redis-view .member-table tr[data-member="ok"]', 'plain');
    await w.find('.redis-view .member-table tr[data-member="bin"]');
    const edits = (member) => w.driver.findElements(By.xpath(
      `//*[contains(@class,'doc-pane') and contains(@class,'active')]//tr[@data-member='${member}']//button[text()='Edit']`));
    assert.equal((await edits('bin')).length, 0, 'a value shown with U+FFFD has no editor');
    assert.equal((await edits('ok')).length, 1);

    const before = hsets();
    await w.click('.redis-view .member-table tr[data-member="ok"] button', 'Edit');
    await w.find('.redis-view input[aria-label="New value of ok"]');
    await w.click('.redis-view .member-table tr[data-member="ok"] button[type=submit]', 'Save');
    await waitFor(async () => (await w.driver.findElements(By.css('.doc-pane.active .redis-view input[aria-label="New value of ok"]'))).length === 0,
      'the editor closed');
    assert.equal(hsets(), before, 'no HSET was sent');
    assert.equal(redis.cli('HGET', 'codes', 'bin'), '"\\xfeA"');
    assert.equal(raw(redis.cli('HGET', 'codes', 'ok')), 'plain');
  });

  it('reaches the last field\'s Edit of a long hash, and Edit puts the caret in its field', async (t) => {
    if (!redis) {
      if (process.env.CI) assert.fail('redis-server is needed');
      t.skip('no redis-server');
      return;
    }
    const long = 'a value long enough to run past the right edge of the members table, '.repeat(3);
    const args = [];
    for (let i = 1; i <= 40; i++) args.push(`f${String(i).padStart(2, '0')}`, `${long}${i}`);
    redis.cli('HSET', 'profile', ...args);
    t.after(() => redis.cli('DEL', 'profile'));
    await scan('profile');
    await w.click('.redis-view .redis-key[data-key="profile"]');
    await w.find('.redis-view .member-table tr[data-member="f40"]');
    // The last row drawn, in the order the server's scan gave.
    const name = await w.eval(`const rows = document.querySelectorAll('.doc-pane.active .redis-view .member-table tbody tr'); return rows[rows.length - 1].dataset.member;`);
    const last = `.redis-view .member-table tr[data-member="${name}"]`;
    await w.eval(`const s = document.querySelector('.doc-pane.active .redis-view .member-scroll'); s.scrollTop = s.scrollHeight; s.scrollLeft = s.scrollWidth;`);
    await w.eval('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    // Nothing lies over the last Edit: neither a scrollbar nor the edge of the list.
    const hit = await w.eval(`const s = document.querySelector('.doc-pane.active .redis-view .member-scroll');
      const b = Array.from(document.querySelectorAll('.doc-pane.active ${last} button')).find((x) => x.textContent === 'Edit');
      const r = b.getBoundingClientRect(), box = s.getBoundingClientRect();
      const bars = { right: s.offsetWidth - s.clientWidth, bottom: s.offsetHeight - s.clientHeight };
      return { inside: r.top >= box.top && r.left >= box.left && r.right <= box.right - bars.right && r.bottom <= box.bottom - bars.bottom,
        top: document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === b, wide: s.scrollWidth > s.clientWidth + 1,
        what: JSON.stringify({ r, box, bars, win: [window.innerWidth, window.innerHeight], at: (document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) || {}).outerHTML?.slice(0, 200) }) };`);
    const { what, ...seen } = hit;
    assert.deepEqual(seen, { inside: true, top: true, wide: false }, what);
    await w.click(`${last} button`, 'Edit');
    const focused = () => w.eval(`return document.activeElement && document.activeElement.getAttribute('aria-label');`);
    await waitFor(async () => (await focused()) === `New value of ${name}`, 'the caret in the field Edit opened').catch(async (e) => {
      throw new Error(`${e.message}; focus on ${await focused()}`);
    });
    // Typed straight away, with no click into the field: the keys land in it.
    await w.driver.actions({ async: true }).sendKeys('edited', Key.ENTER).perform();
    await w.find(last, 'edited');
    assert.equal(raw(redis.cli('HGET', 'profile', name)), 'edited');
    await shot('redis-hash-last-edit');
  });

  it('walks a million keys to the last one (figures printed)', async (t) => {
    if (!redis) { t.skip('no redis-server'); return; }
    for (let i = 0; i < 10; i++) redis.cli('EVAL', `for i=${i * 100000 + 1},${(i + 1) * 100000} do redis.call('SET','k:'..i,'v') end`, '0');
    redis.cli('EXPIRE', 'k:777', '86400');
    assert.equal(redis.cli('DBSIZE'), '(integer) 1000000');
    // The tool a user would otherwise use, on the same keys, for the ratio below.
    const cliStart = Date.now();
    const scanned = spawnSync('redis-cli', ['-h', '127.0.0.1', '-p', String(redis.port), '--scan'], { maxBuffer: 64 << 20 });
    perf.redisCliScanMs = Date.now() - cliStart;
    assert.equal(scanned.status, 0);
    const rssBefore = rssKb(w.webProcessPid());
    await scan('*');
    await w.find('.redis-view .redis-key');
    const t0 = Date.now();
    // Scroll to the end of what is loaded, as a reader holding the scroll bar down would, until the walk
    // is over; in stretches of 20 s, each within the driver's script time-out.
    let walked = '';
    for (let stretch = 0; stretch < 30 && !/^[\d,]+ keys$/.test(walked); stretch++) {
      walked = await w.driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const el = document.querySelector('.doc-pane.active .redis-view .key-scroll');
        const status = () => document.querySelector('.doc-pane.active .redis-view .key-count').textContent;
        const end = performance.now() + 20000;
        const step = () => {
          el.scrollTop = el.scrollHeight;
          el.dispatchEvent(new Event('scroll'));
          if (!status().includes('so far') || performance.now() > end) { done(status()); return; }
          setTimeout(step, 5);
        };
        step();`);
    }
    perf.millionKeyWalkMs = Date.now() - t0;
    perf.walkOverRedisCliScan = +(perf.millionKeyWalkMs / perf.redisCliScanMs).toFixed(2);
    assert.equal(walked, '1,000,000 keys');
    // The last row drawn at the bottom is a real key, and the key with an expiry shows it.
    const last = await w.eval(`const el = document.querySelector('.doc-pane.active .redis-view .key-scroll'); el.scrollTop = el.scrollHeight;
      return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const rows = Array.from(document.querySelectorAll('.doc-pane.active .redis-view .redis-key'));
        rows.sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top));
        r({ key: rows[rows.length - 1].dataset.key, top: parseFloat(rows[rows.length - 1].style.top), type: rows[rows.length - 1].querySelector('.badge').textContent });
      })));`);
    assert.equal(last.top, 999999 * 26);
    assert.match(last.key, /^k:\d+$/);
    assert.equal(redis.cli('EXISTS', last.key), '(integer) 1');
    assert.equal(last.type, 'string');
    perf.scroll = await w.driver.executeAsyncScript(scrollProbe, '.redis-view .key-scroll', 60, 0);
    const rssAfter = rssKb(w.webProcessPid());
    perf.webProcessRssMb = rssAfter ? Math.round(rssAfter / 1024) : null;
    perf.webProcessGrowthMb = rssBefore && rssAfter ? Math.round((rssAfter - rssBefore) / 1024) : null;
    // A narrow pattern over a million keys: SCAN pages match little, so "Load more" walks on until it is found.
    await scan('k:777');
    const found = await w.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const view = () => document.querySelector('.doc-pane.active .redis-view');
      const end = performance.now() + 50000;
      const step = () => {
        const row = view().querySelector('.redis-key[data-key="k:777"]');
        if (row) { done(row.querySelector('.ttl')?.textContent ?? 'no expiry shown'); return; }
        const more = Array.from(view().querySelectorAll('.redis-keys button')).find((b) => b.textContent === 'Load more');
        if (!more && !view().querySelector('.key-count').textContent.includes('so far')) { done('not found'); return; }
        if (performance.now() > end) { done('still walking'); return; }
        if (more && !more.disabled) more.click();
        setTimeout(step, 20);
      };
      step();`);
    assert.match(found, /^(23 h \d+ min|1 d 0 h)$/);
    await shot('redis-million');
  });
});
