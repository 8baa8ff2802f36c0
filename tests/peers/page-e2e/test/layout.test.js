// The window's layout as a person shapes it: an editor toolbar that stays on one line
// at common widths and a sidebar toolbar whose buttons stay whole and apart, a tab
// strip that scrolls with + and ⚙ in view, columns widened by dragging and fitted by a
// double-click, a sidebar and an editor split dragged and kept across a restart, the
// dark scheme's text contrast read from the window, and a read-only connection's row
// whole in the narrowest sidebar.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { Origin } from 'selenium-webdriver/lib/input.js';
import { Window, eventually, tempDir } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;
const files = tempDir('qv-e2e-layout-');
const db = path.join(files, 'wide.db');

/// Drags `css` by dx, dy with the pointer, as a person's mouse would.
async function drag(css, dx, dy = 0) {
  const el = await w.find(css);
  await w.driver.actions({ async: true }).move({ origin: el }).press().move({ origin: Origin.POINTER, x: Math.round(dx / 2), y: Math.round(dy / 2) })
    .move({ origin: Origin.POINTER, x: dx - Math.round(dx / 2), y: dy - Math.round(dy / 2) }).release().perform();
}

async function setWidth(width) {
  await w.driver.manage().window().setRect({ width, height: 800 });
  const inner = await eventually(() => w.eval('return window.innerWidth;'), (v) => Math.abs(v - width) < 40);
  assert.ok(Math.abs(inner - width) < 40, `the window is ${inner} px wide, not ${width}`);
  // Layout follows the resize on the next frame.
  await w.eval('return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));');
}

/// Children of a toolbar that sit on another line than the first one: what wrapped.
const wrapped = (css) => w.eval(`const bar = document.querySelector(arguments[0]);
  const kids = Array.from(bar.children).filter((k) => k.offsetParent !== null && k.getBoundingClientRect().height > 0);
  const first = kids[0].getBoundingClientRect();
  return kids.filter((k) => { const r = k.getBoundingClientRect(); return r.top >= first.bottom - 1 || r.bottom <= first.top + 1; })
    .map((k) => k.textContent || k.outerHTML.slice(0, 60));`, css);

describe('the layout', { timeout: 600000 }, () => {
  before(async () => {
    steps.sqlite(db, `CREATE TABLE wide(id INTEGER PRIMARY KEY, note TEXT);
      INSERT INTO wide VALUES (1, 'short'), (2, 'a longer note than the column first shows, and longer still');`);
    await w.start();
    await w.find('nav.catalogue .toolbar');
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.find('.dialog select[name=type]');
    await w.type('.dialog input[name=name]', 'Wide');
    await w.type('.dialog input[name=filePath]', db);
    await w.click('.dialog button[type=submit]', 'Save');
    await w.click('li.conn[data-connection="Wide"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Wide"] .dot.connected');
  });
  after(async () => { await w.stop(); });

  it('keeps the editor\'s toolbar on one line, the sidebar\'s buttons and the filter\'s placeholder whole at 1280 and 1024 px', async () => {
    await w.click('li.conn[data-connection="Wide"] .tree-label');
    await w.click('.doc-tabs button.new-tab');
    await w.find(`${front} .editor-view .toolbar button.primary`, 'Run');
    for (const width of [1280, 1024]) {
      await setWidth(width);
      assert.deepEqual(await wrapped(`${front} .editor-view .toolbar`), [], `editor toolbar at ${width}`);
      // The sidebar's toolbar may take a second line; each of its controls is whole,
      // inside the sidebar and clear of every other.
      const bar = await w.eval(`const nav = document.querySelector('nav.catalogue');
        const right = nav.getBoundingClientRect().left + nav.clientLeft + nav.clientWidth;
        const controls = Array.from(nav.querySelectorAll(':scope > .toolbar button, :scope > .toolbar details.menu > summary'))
          .filter((c) => !c.closest('details:not([open]) > :not(summary)'));
        const boxes = controls.map((c) => ({ text: c.textContent, r: c.getBoundingClientRect(), cut: c.scrollWidth > c.clientWidth + 1 }));
        const overlaps = [];
        for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) {
          const [a, b] = [boxes[i].r, boxes[j].r];
          if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) overlaps.push(boxes[i].text + ' / ' + boxes[j].text);
        }
        return { texts: boxes.map((b) => b.text), overlaps, cut: boxes.filter((b) => b.cut || b.r.width === 0 || b.r.right > right + 1 || b.r.left < nav.getBoundingClientRect().left).map((b) => b.text) };`);
      assert.deepEqual(bar, { texts: ['New connection', 'New group', '⋯'], overlaps: [], cut: [] }, `catalogue toolbar at ${width}`);
      const fit = await w.eval(`const input = document.querySelector('nav.catalogue input.search');
        const ctx = document.createElement('canvas').getContext('2d');
        const style = getComputedStyle(input);
        ctx.font = style.font;
        const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { text: ctx.measureText(input.placeholder).width, room };`);
      assert.ok(fit.text <= fit.room, `placeholder ${JSON.stringify(fit)} at ${width}`);
      // Every button of the editor's toolbar is inside the window, none cut off.
      const cut = await w.eval(`return Array.from(document.querySelectorAll('${front} .editor-view .toolbar > button'))
        .filter((b) => b.getBoundingClientRect().right > window.innerWidth || b.scrollWidth > b.clientWidth + 1).map((b) => b.textContent);`);
      assert.deepEqual(cut, [], `buttons cut at ${width}`);
      await steps.shot(w, `toolbars-${width}`);
    }
    await setWidth(1400);
  });

  it('scrolls an overflowing tab strip, keeps + and ⚙ in view and the tab in front shown', async () => {
    for (let i = 0; i < 14; i++) await w.click('.doc-tabs button.new-tab');
    const strip = await w.eval(`const s = document.querySelector('.doc-tab-strip'); return { scroll: s.scrollWidth, width: s.clientWidth };`);
    assert.ok(strip.scroll > strip.width, `the strip overflows: ${JSON.stringify(strip)}`);
    const inView = (css) => w.eval(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return r.right <= window.innerWidth && r.width > 0 && !!hit && (hit === document.querySelector(arguments[0]) || document.querySelector(arguments[0]).contains(hit));`, css);
    // The strip scrolls the new tab into view after it is drawn: look until it has.
    const shown = (css) => eventually(() => inView(css), (v) => v === true);
    assert.equal(await shown('.doc-tabs button.new-tab'), true, '+ in view');
    assert.equal(await shown('.doc-tabs button[aria-label="Settings (Ctrl+,)"]'), true, '⚙ in view');
    assert.equal(await shown('.doc-tab.active'), true, 'the newest tab is shown');
    // Back to the first tab: the strip scrolls it into view, and a click on it lands on it.
    await w.eval(`document.querySelector('.doc-tab-strip').scrollLeft = 0;`);
    await w.click('.doc-tab-strip .doc-tab:first-child');
    const firstActive = () => w.eval(`return document.querySelector('.doc-tab-strip .doc-tab') === document.querySelector('.doc-tab.active');`);
    assert.equal(await eventually(firstActive, (v) => v === true), true, 'the first tab came to the front');
    assert.equal(await shown('.doc-tab.active'), true, 'the first tab is shown');
    // The wheel moves the strip sideways.
    const before = await w.eval(`return document.querySelector('.doc-tab-strip').scrollLeft;`);
    await w.driver.actions({ async: true }).scroll(0, 0, 0, 400, await w.find('.doc-tab-strip')).perform();
    await eventually(() => w.eval(`return document.querySelector('.doc-tab-strip').scrollLeft;`), (v) => v > before);
    assert.ok(await w.eval(`return document.querySelector('.doc-tab-strip').scrollLeft;`) > before, 'the wheel scrolls the strip');
    await steps.shot(w, 'tab-strip-overflow');
    const tabs = () => w.eval(`return document.querySelectorAll('.doc-tab').length;`);
    for (let left = await tabs(); left > 0; left = await tabs()) {
      await w.click('.doc-tab.active button.icon');
      // The next close waits for this one: a click on a tab being removed lands nowhere.
      await eventually(tabs, (n) => n < left);
    }
  });

  it('widens a column by dragging its edge and fits it with a double-click', async () => {
    await w.click('li.conn[data-connection="Wide"] .table-item[data-table="wide"]');
    const scope = `${front} section[aria-label="Table wide"]`;
    await w.find(`${scope} .grid-row`);
    const headWidth = () => w.eval(`return Array.from(document.querySelectorAll('${scope} .grid-head')).find((h) => h.textContent.startsWith('note')).offsetWidth;`);
    const start = await headWidth();
    await drag(`${scope} .col-resize[aria-label="Resize column note"]`, 80);
    const dragged = await eventually(headWidth, (v) => v > start + 60);
    assert.ok(Math.abs(dragged - (start + 80)) <= 6, `dragged from ${start} to ${dragged}`);
    // A click on the edge does not sort.
    assert.equal(await w.eval(`return document.querySelectorAll('${scope} .grid-head[aria-sort=ascending]').length;`), 0);
    const handle = await w.find(`${scope} .col-resize[aria-label="Resize column note"]`);
    await w.driver.actions({ async: true }).doubleClick(handle).perform();
    const cutCells = () => w.eval(`return Array.from(document.querySelectorAll('${scope} .grid-row')).map((r) => r.children[2])
      .filter((c) => c.scrollWidth > c.clientWidth).length;`);
    assert.equal(await eventually(cutCells, (n) => n === 0), 0, 'after the fit no note is cut');
    assert.ok(await headWidth() > dragged, 'the fit widened the column to its longest note');
    // The row cells follow the header's width.
    const widths = await w.eval(`const h = Array.from(document.querySelectorAll('${scope} .grid-head')).find((x) => x.textContent.startsWith('note'));
      return [h.offsetWidth, ...Array.from(document.querySelectorAll('${scope} .grid-row')).map((r) => r.children[2].offsetWidth)];`);
    assert.equal(new Set(widths).size, 1, JSON.stringify(widths));
    await steps.shot(w, 'column-fitted');
  });

  it('keeps a dragged sidebar and editor split across a restart', async () => {
    const navWidth = () => w.eval(`return document.querySelector('nav.catalogue').offsetWidth;`);
    const start = await navWidth();
    await drag('.sidebar-splitter', 120);
    const wide = await eventually(navWidth, (v) => v > start + 100);
    assert.ok(Math.abs(wide - (start + 120)) <= 6, `sidebar from ${start} to ${wide}`);

    await w.click('li.conn[data-connection="Wide"] .tree-label');
    await w.click('.doc-tabs button.new-tab');
    await w.find(`${front} .editor-view .editor-host`);
    const share = () => w.eval(`const host = document.querySelector('${front} .editor-host'); return host.offsetHeight / host.parentElement.offsetHeight;`);
    const before = await share();
    await drag(`${front} .editor-view .splitter-y`, 0, 150);
    const after = await eventually(share, (v) => v > before + 0.1);
    assert.ok(after > before + 0.1, `split from ${before} to ${after}`);
    await steps.shot(w, 'layout-dragged');
    // The layout is written as the drag ends; wait until the store has it.
    const store = path.join(w.dataDir(), 'quorvelin.db');
    const layout = await eventually(() => steps.sqlite(store, "SELECT value FROM user_settings WHERE key = 'page.layout'"), (v) => v.includes('"sidebar"'));
    assert.ok(layout.includes('"sidebar"'), `the store holds the layout: ${layout}`);

    await w.restart();
    await w.find('nav.catalogue .toolbar');
    const back = await eventually(navWidth, (v) => Math.abs(v - wide) <= 2);
    assert.ok(Math.abs(back - wide) <= 2, `the sidebar came back: ${back} vs ${wide}`);
    await w.click('li.conn[data-connection="Wide"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Wide"] .dot.connected');
    await w.click('li.conn[data-connection="Wide"] .tree-label');
    await w.click('.doc-tabs button.new-tab');
    await w.find(`${front} .editor-host`);
    const again = await eventually(share, (v) => Math.abs(v - after) < 0.03);
    assert.ok(Math.abs(again - after) < 0.03, `the split came back: ${again} vs ${after}`);
  });

  it('draws the editor dark in the dark scheme, every token at 4.5:1 or better', async () => {
    await w.restart({ GTK_THEME: 'Adwaita:dark' });
    await w.find('nav.catalogue .toolbar');
    const dark = await w.eval(`return window.matchMedia('(prefers-color-scheme: dark)').matches;`);
    if (!dark) { assert.fail('the window did not take the dark scheme from GTK_THEME'); }
    await w.click('li.conn[data-connection="Wide"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Wide"] .dot.connected');
    await w.click('li.conn[data-connection="Wide"] .tree-label');
    await w.click('.doc-tabs button.new-tab');
    await steps.typeSql(w, "SELECT id, 'text' AS label, 42 FROM wide -- a comment\n");
    // Every coloured run of text in the editor and its gutter, against what it is drawn on.
    const pairs = await w.eval(`
      const rgb = (s) => s.match(/[\\d.]+/g).slice(0, 4).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; })
        .reduce((a, c, i) => a + c * [0.2126, 0.7152, 0.0722][i], 0);
      const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)]; return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
      const back = (el) => { for (let e = el; e; e = e.parentElement) { const c = rgb(getComputedStyle(e).backgroundColor); if (c.length < 4 || c[3] > 0) return c; } return [255, 255, 255]; };
      const editor = document.querySelector('${front} .cm-editor');
      const runs = [...editor.querySelectorAll('.cm-line span, .cm-line, .cm-gutterElement')].filter((e) => e.textContent.trim());
      return runs.map((e) => ({ text: e.textContent.slice(0, 20), ratio: Math.round(ratio(rgb(getComputedStyle(e).color), back(e)) * 100) / 100,
        bg: getComputedStyle(editor).backgroundColor }));`);
    assert.ok(pairs.length >= 5, JSON.stringify(pairs));
    assert.match(pairs[0].bg, /rgb\((\d{1,2}), (\d{1,2}), (\d{1,2})\)/, 'a dark editor background');
    const low = pairs.filter((p) => p.ratio < 4.5);
    assert.deepEqual(low, [], JSON.stringify(pairs));
    // The screenshot agrees: the editor's area is dark, its gutter included.
    const { file } = await w.screenshot('editor-dark');
    const box = await w.eval(`const r = document.querySelector('${front} .cm-editor').getBoundingClientRect();
      return [r.x, r.y, r.width, r.height].map((v) => Math.round(v * window.devicePixelRatio));`);
    const convert = spawnSync('convert', [file, '-crop', `${box[2]}x${box[3]}+${box[0]}+${box[1]}`, '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' });
    assert.equal(convert.status, 0, convert.stderr);
    assert.ok(Number(convert.stdout) < 0.3, `the editor's mean brightness is ${convert.stdout}`);
  });
  it('keeps a read-only connection\'s buttons and ⋯ menu inside the narrowest sidebar and its words whole', async () => {
    await setWidth(1024);
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.find('.dialog select[name=type]');
    await w.type('.dialog input[name=name]', 'Warehouse of every order');
    await w.type('.dialog input[name=filePath]', db);
    await w.click('.dialog label.check', 'Read-only');
    await w.click('.dialog button[type=submit]', 'Save');
    const row = 'li.conn[data-connection="Warehouse of every order"] > .tree-row';
    await w.find(`${row} .badge.read-only`);
    await drag('.sidebar-splitter', -400);
    await eventually(() => w.eval(`return document.querySelector('nav.catalogue').offsetWidth;`), (v) => v <= 210);
    const inside = () => w.eval(`const nav = document.querySelector('nav.catalogue').getBoundingClientRect();
      const row = document.querySelector(arguments[0]);
      const controls = Array.from(row.querySelectorAll(':scope > .tree-actions > button, :scope > .tree-actions > details > summary'));
      const out = controls.filter((b) => { const r = b.getBoundingClientRect(); return r.right > nav.right - 1 || r.width === 0; }).map((b) => b.textContent);
      // The name and badges may take more lines, but each word stays on one.
      const ctx = document.createElement('canvas').getContext('2d');
      const broken = Array.from(row.querySelectorAll('.tree-label, .badge')).flatMap((e) => {
        const style = getComputedStyle(e);
        ctx.font = style.font;
        const room = e.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return e.textContent.split(/\s+/).filter((word) => ctx.measureText(word).width > room + 0.5);
      });
      return { controls: controls.map((b) => b.textContent), out, broken, overflow: row.scrollWidth > row.clientWidth + 1 };`, row);
    for (const state of ['closed', 'connected']) {
      if (state === 'connected') {
        await w.click(`${row} button.small`, 'Connect');
        await w.find('li.conn[data-connection="Warehouse of every order"] .dot.connected');
      }
      const controls = state === 'closed' ? ['Connect', '⋯'] : ['Disconnect', '⋯'];
      const facts = await eventually(inside, (f) => f.controls.length === 2 && f.out.length === 0 && f.broken.length === 0 && !f.overflow);
      assert.deepEqual(facts, { controls, out: [], broken: [], overflow: false }, `${state}: ${JSON.stringify(facts)}`);
    }
    await w.click(`${row} summary[aria-label="Actions for Warehouse of every order"]`);
    await w.find(`${row} .menu-items button`, 'Edit');
    await steps.shot(w, 'sidebar-read-only-narrow');
    await w.click(`${row} summary[aria-label="Actions for Warehouse of every order"]`);
  });
});
