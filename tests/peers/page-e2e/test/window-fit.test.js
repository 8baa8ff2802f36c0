// The window at the sizes people use it: the editor's pickers keep their names at
// 1024 px, beside a side panel and under a zoom while the other buttons go into ⋯;
// the tab in front stays in view with + beside the tabs (or under them beside a side
// panel under a zoom); zoom and theme chosen in Settings and kept across a restart;
// no word cut in the sidebar and none of its controls under its scrollbar; focused
// buttons readable; dialogs that keep still when a message appears; and a MariaDB tab that picks its database.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { By, Window, eventually, tempDir } from './harness.js';
import { mariadbAvailable, postgresBin, startMariadb, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;
const files = tempDir('qv-e2e-fit-');
const shot = (name) => steps.shot(w, name);

// Under the page's zoom WebDriver's hit test misses elements (it does not follow CSS
// zoom), so what is done while zoomed is done through the elements themselves.
const zoomedPick = (css, value) => w.eval(`const s = document.querySelector(arguments[0]); s.value = arguments[1];
  s.dispatchEvent(new Event('change', { bubbles: true })); return s.value;`, css, value);
const zoomedClick = (css, text) => w.eval(`const b = Array.from(document.querySelectorAll(arguments[0])).find((e) => e.textContent.includes(arguments[1]));
  b.click(); return true;`, css, text);

const frames = () => w.eval('return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));');

async function setSize(width, height = 800) {
  await w.driver.manage().window().setRect({ width, height });
  const inner = await eventually(() => w.eval('return window.innerWidth;'), (v) => Math.abs(v - width) < 40);
  assert.ok(Math.abs(inner - width) < 40, `the window is ${inner} px wide, not ${width}`);
  await frames();
}

/// How the editor toolbar in front is laid out: each picker's room against its
/// chosen name, what wrapped or was cut, and what sits in the ⋯ menu.
const toolbarFacts = () => w.eval(`
  const bar = document.querySelector('${front} .editor-view .editor-toolbar');
  const box = bar.getBoundingClientRect();
  const ctx = document.createElement('canvas').getContext('2d');
  const pickers = Array.from(bar.querySelectorAll('.picker select')).map((s) => {
    const style = getComputedStyle(s);
    ctx.font = style.font;
    const name = s.selectedOptions[0] ? s.selectedOptions[0].textContent : '';
    const r = s.getBoundingClientRect();
    // The select's own arrow takes about 20 px of its inner width.
    const room = s.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 18;
    return { label: s.getAttribute('aria-label'), name, text: Math.ceil(ctx.measureText(name).width), room: Math.floor(room),
      inside: r.left >= box.left - 1 && r.right <= box.right + 1 && r.width > 0 };
  });
  const kids = Array.from(bar.children).filter((k) => k.getBoundingClientRect().width > 0);
  const first = kids[0].getBoundingClientRect();
  const wrapped = kids.filter((k) => { const r = k.getBoundingClientRect(); return r.top >= first.bottom - 1; }).map((k) => k.textContent);
  const cut = Array.from(bar.querySelectorAll(':scope > button, :scope > details > summary'))
    .filter((b) => b.getBoundingClientRect().right > box.right + 1 || b.scrollWidth > b.clientWidth + 1).map((b) => b.textContent);
  const inline = Array.from(bar.querySelectorAll(':scope > button')).map((b) => b.textContent);
  const menu = Array.from(bar.querySelectorAll(':scope > details .menu-items button')).map((b) => b.textContent);
  const tx = bar.querySelector('.tx').getBoundingClientRect();
  const txShown = tx.width > 0 && tx.left >= box.left - 1 && tx.right <= box.right + 1;
  return { pickers, wrapped, cut, inline, menu, txShown };`);

const EDITOR_BUTTONS = ['Run', 'Run script', 'Cancel', 'Explain', 'Analyze', 'Begin', 'Commit', 'Rollback'];

function assertToolbar(facts, where) {
  assert.equal(facts.pickers.length, 2, `${where}: both pickers ${JSON.stringify(facts)}`);
  for (const p of facts.pickers) {
    assert.ok(p.inside, `${where}: ${p.label} is in the toolbar ${JSON.stringify(p)}`);
    assert.ok(p.room >= p.text, `${where}: ${p.label} shows "${p.name}" whole ${JSON.stringify(p)}`);
  }
  assert.deepEqual(facts.wrapped, [], `${where}: nothing wrapped`);
  assert.deepEqual(facts.cut, [], `${where}: nothing cut`);
  // A running statement's Cancel and the transaction state stay on the line at every size.
  assert.ok(facts.inline.includes('Cancel'), `${where}: Cancel on the line ${JSON.stringify(facts)}`);
  assert.ok(facts.txShown, `${where}: the transaction state on the line ${JSON.stringify(facts)}`);
  // Every button is either on the line or in the ⋯ menu, once.
  assert.deepEqual([...facts.inline, ...facts.menu].sort(), [...EDITOR_BUTTONS].sort(), `${where}: ${JSON.stringify(facts)}`);
}

/// Text against what it is drawn on, for every button of the views in `scope`
/// while pointed at and focused, as a person tabbing and pointing sees them.
async function lowContrastButtons(scope) {
  const buttons = await w.driver.findElements(By.css(`${scope} button:not(:disabled)`));
  const low = [];
  for (const b of buttons) {
    if (!(await b.isDisplayed())) continue;
    try {
      await w.driver.actions({ async: true }).move({ origin: b }).perform();
    } catch { continue; /* outside the window's view */ }
    const facts = await w.eval(`const b = arguments[0];
      b.focus();
      const rgba = (s) => { const m = s.match(/[\\d.]+/g); if (!m) return [0, 0, 0, 0]; const v = m.map(Number);
        if (s.startsWith('color(')) return [v[0] * 255, v[1] * 255, v[2] * 255, v.length > 3 ? v[3] : 1];
        return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1]; };
      const lum = ([r, g, b]) => [r, g, b].map((c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; })
        .reduce((a, c, i) => a + c * [0.2126, 0.7152, 0.0722][i], 0);
      // The background the text is drawn on: the first opaque one from the button up,
      // blended with the translucent ones on the way.
      const layers = [];
      for (let e = b; e; e = e.parentElement) { const c = rgba(getComputedStyle(e).backgroundColor); if (c[3] > 0) layers.push(c); if (c[3] >= 1) break; }
      let bg = [255, 255, 255];
      for (const c of layers.reverse()) bg = bg.map((x, i) => x * (1 - c[3]) + c[i] * c[3]);
      const fg = rgba(getComputedStyle(b).color);
      const [x, y] = [lum(fg), lum(bg)];
      return { text: b.textContent.trim().slice(0, 30), focused: document.activeElement === b, hover: b.matches(':hover'),
        fg: getComputedStyle(b).color, bg: bg.map(Math.round).join(','), ratio: Math.round((Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05) * 100) / 100 };`, b);
    if (facts.ratio < 4.5) low.push(facts);
  }
  return { low, count: buttons.length };
}

describe('the window at the sizes people use', { timeout: 900000 }, () => {
  let pg = null;
  let maria = null;
  before(async () => {
    if (postgresBin()) {
      pg = await startPostgres();
      pg.psql('CREATE DATABASE analytics_warehouse');
    }
    if (mariadbAvailable()) maria = await startMariadb();
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => {
    await w.stop();
    await pg?.stop();
    await maria?.stop();
  });

  it('keeps the editor\'s pickers readable at 1024 px, beside a side panel and under a zoom; the rest goes into ⋯', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    await steps.createServerConnection(w, 'postgresql', 'Warehouse PG', pg, 'postgres');
    await steps.expandDatabase(w, 'Warehouse PG', 'analytics_warehouse');
    await w.click('li.conn[data-connection="Warehouse PG"] button[aria-label="New query on analytics_warehouse"]');
    await w.waitValue(`${front} select[aria-label="Database of this tab"]`, 'analytics_warehouse');

    await setSize(1024, 768);
    const at1024 = await eventually(toolbarFacts, (f) => f.cut.length === 0);
    assertToolbar(at1024, '1024×768');
    assert.ok(at1024.menu.length > 0, `at 1024 px some buttons are in ⋯: ${JSON.stringify(at1024)}`);
    await shot('editor-toolbar-1024');
    // A button in ⋯ still works: Explain shows the plan.
    await steps.typeSql(w, 'SELECT 1');
    if (at1024.menu.includes('Explain')) {
      await w.click(`${front} .editor-toolbar details.toolbar-more > summary`);
      await w.click(`${front} .editor-toolbar details.toolbar-more .menu-items button`, 'Explain');
      await w.find(`${front} .plan`);
      await shot('editor-toolbar-more-menu');
    }

    await setSize(1440, 800);
    await w.click('.doc-tabs button.side-toggle', 'History');
    await w.find('aside.side-panel');
    assertToolbar(await eventually(toolbarFacts, (f) => f.cut.length === 0), '1440 with the history panel');
    await shot('editor-toolbar-1440-side-panel');
    await w.click('.doc-tabs button.side-toggle', 'History');

    await setSize(1280, 800);
    for (const zoom of ['1.1', '1.25']) {
      await w.eval(`document.querySelector('${front} .cm-content').blur();`);
      await zoomedClick('.doc-tabs button', '⚙');
      await w.find('section.settings select[name=zoom]');
      await zoomedPick('section.settings select[name=zoom]', zoom);
      await eventually(() => w.eval('return getComputedStyle(document.querySelector(".app")).zoom;'), (z) => z === zoom);
      await zoomedClick('section.settings .toolbar button', 'Close');
      assertToolbar(await eventually(toolbarFacts, (f) => f.cut.length === 0), `zoom ${zoom}`);
      await shot(`editor-toolbar-zoom-${zoom}`);
    }
    await zoomedClick('.doc-tabs button', '⚙');
    await w.find('section.settings select[name=zoom]');
    await zoomedPick('section.settings select[name=zoom]', '1');
    await eventually(() => w.eval('return getComputedStyle(document.querySelector(".app")).zoom;'), (z) => z === '1');
    await w.click('section.settings .toolbar button', 'Close');
    await setSize(1400, 800);
  });

  it('cuts no word in the sidebar and lets every control of it take its click, at 1280 and 1024 px and under a 125 % zoom', async () => {
    // Two saved connections beside the PostgreSQL one: one not connected, so its row holds
    // Connect; the other with enough tables that the sidebar scrolls.
    const tables = Array.from({ length: 30 }, (_, i) => `CREATE TABLE IF NOT EXISTS monthly_${i} (id INTEGER PRIMARY KEY);`).join(' ');
    steps.sqlite(path.join(files, 'monthly.db'), tables);
    await steps.createSqliteConnection(w, 'Monthly sales reports', path.join(files, 'monthly.db'));
    await steps.createSqliteConnection(w, 'Orders', path.join(files, 'monthly.db'), true);
    await steps.expandDatabase(w, 'Orders', 'main');
    await w.find('li.conn[data-connection="Orders"] .table-item[data-table="monthly_29"]');
    // Every box of the sidebar against its own text and against the room beside the
    // sidebar's scrollbar; every button and menu, scrolled into view, is what lies under
    // its own middle (not the scrollbar, not a neighbour).
    const facts = () => w.eval(`const nav = document.querySelector('nav.catalogue');
      const edge = nav.getBoundingClientRect();
      const right = edge.left + nav.clientLeft + nav.clientWidth;
      // A closed menu's items are not drawn, whatever boxes the engine keeps for them.
      const all = [nav, ...nav.querySelectorAll('*')].filter((e) => e.getClientRects().length > 0 && !e.closest('details:not([open]) > :not(summary)'));
      const name = (e) => e.outerHTML.slice(0, 90);
      // The page's zoom is on .app: its boxes are read unzoomed, points are asked zoomed.
      const zoom = Number(getComputedStyle(document.querySelector('.app')).zoom) || 1;
      const covered = [];
      for (const c of all.filter((e) => e.matches('button, summary'))) {
        c.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const r = c.getBoundingClientRect();
        const top = document.elementFromPoint((r.left + r.width / 2) * zoom, (r.top + r.height / 2) * zoom);
        if (!top || !c.contains(top)) covered.push(name(c) + ' under ' + (top ? name(top) : 'nothing'));
      }
      nav.scrollTop = 0;
      // Names and badges may take more lines, but each word stays on one.
      const ctx = document.createElement('canvas').getContext('2d');
      const broken = all.filter((e) => e.matches('.tree-label, .badge, .tag')).flatMap((e) => {
        const style = getComputedStyle(e);
        ctx.font = style.font;
        const room = e.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return e.textContent.split(/\s+/).filter((word) => ctx.measureText(word).width > room + 0.5);
      });
      const main = nav.querySelector('.toolbar > .toolbar-main');
      return { scrolls: nav.scrollHeight > nav.clientHeight, covered, broken,
        cut: all.filter((e) => e.scrollWidth > e.clientWidth + 1).map(name),
        outside: all.filter((e) => { const r = e.getBoundingClientRect(); return e !== nav && r.width > 0 && r.right > right + 1; }).map(name),
        toolbar: Array.from(main.children).map((b) => b.textContent) };`);
    for (const zoom of ['1', '1.25']) {
      if (zoom !== '1') {
        await zoomedClick('.doc-tabs button', '⚙');
        await w.find('section.settings select[name=zoom]');
        await zoomedPick('section.settings select[name=zoom]', zoom);
        await eventually(() => w.eval('return getComputedStyle(document.querySelector(".app")).zoom;'), (z) => z === zoom);
        await zoomedClick('section.settings .toolbar button', 'Close');
      }
      for (const [width, height] of [[1280, 800], [1024, 768]]) {
        await setSize(width, height);
        const where = `${width} px, zoom ${zoom}`;
        const seen = await eventually(facts, (f) => f.cut.length === 0 && f.outside.length === 0 && f.covered.length === 0 && f.broken.length === 0);
        assert.ok(seen.scrolls, `${where}: the sidebar scrolls`);
        assert.deepEqual({ cut: seen.cut, outside: seen.outside, covered: seen.covered, broken: seen.broken },
          { cut: [], outside: [], covered: [], broken: [] }, where);
        assert.deepEqual(seen.toolbar, ['New connection', 'New group'], `${where}: the toolbar's words whole`);
        await shot(`sidebar-${width}-zoom-${zoom}`);
      }
    }
    await zoomedClick('.doc-tabs button', '⚙');
    await zoomedPick('section.settings select[name=zoom]', '1');
    await eventually(() => w.eval('return getComputedStyle(document.querySelector(".app")).zoom;'), (z) => z === '1');
    await w.click('section.settings .toolbar button', 'Close');
    await setSize(1400, 800);
  });

  it('keeps the tab in front in view and + beside the tabs at 1024 px', async () => {
    await setSize(1024, 768);
    for (let i = 0; i < 12; i++) await w.click('.doc-tabs button.new-tab');
    const facts = () => w.eval(`const strip = document.querySelector('.doc-tab-strip').getBoundingClientRect();
      const plus = document.querySelector('.doc-tabs button.new-tab').getBoundingClientRect();
      const active = document.querySelector('.doc-tab.active').getBoundingClientRect();
      const hit = document.elementFromPoint(plus.x + plus.width / 2, plus.y + plus.height / 2);
      return { activeShown: active.left >= strip.left - 1 && active.right <= strip.right + 1,
        // A tab cut by the strip's edge must not run into +: a gap and a line keep them apart.
        plusClear: plus.left >= strip.right + 3 && plus.right <= window.innerWidth && hit === document.querySelector('.doc-tabs button.new-tab')
          && parseFloat(getComputedStyle(document.querySelector('.doc-tabs button.new-tab')).borderLeftWidth) >= 1,
        // Or under the tabs, where the buttons beside them left the tab in front no room.
        plusApart: plus.left >= strip.right + 3 || plus.top >= strip.bottom - 1,
        stripInside: strip.right <= document.querySelector('.workspace').getBoundingClientRect().right + 1 && strip.width >= active.width - 1,
        appScrolled: document.querySelector('.app').scrollLeft + document.querySelector('.workspace').scrollLeft + document.querySelector('.doc-tabs').scrollLeft,
        detail: JSON.stringify({ strip: [strip.left, strip.right], plus: [plus.left, plus.right], active: [active.left, active.right],
          hit: hit ? hit.outerHTML.slice(0, 80) : null, scroll: document.querySelector('.doc-tab-strip').scrollLeft }) };`);
    // Under a zoom the window's hit test does not follow the page's boxes: + is then judged by its box alone.
    const seen = async (what, zoomed = false) => {
      const f = await eventually(facts, (x) => x.activeShown && x.stripInside && (x.plusClear || zoomed));
      const got = { activeShown: f.activeShown, stripInside: f.stripInside, appScrolled: f.appScrolled, ...(zoomed ? { plusApart: f.plusApart } : { plusClear: f.plusClear }) };
      assert.deepEqual(got, { activeShown: true, stripInside: true, appScrolled: 0, ...(zoomed ? { plusApart: true } : { plusClear: true }) }, `${what}: ${f.detail}`);
    };
    await seen('the newest tab');
    // Back to the first tab, then to the last again by the keyboard's way, a click on its name.
    await w.click('.doc-tab-strip .doc-tab:first-child');
    await seen('the first tab');
    await w.eval(`document.querySelector('.doc-tab-strip').scrollLeft = 1e6;`);
    await w.click('.doc-tab-strip .doc-tab:last-child');
    await seen('the last tab');
    await shot('tab-strip-1024');
    // Zoomed, a tab brought forward is still scrolled into the strip, and only the strip moves.
    await w.eval(`document.querySelector('.doc-tab-strip').scrollLeft = 1e6;`);
    await zoomedClick('.doc-tabs button', '⚙');
    await zoomedPick('section.settings select[name=zoom]', '1.25');
    await zoomedClick('section.settings .toolbar button', 'Close');
    await w.eval(`document.querySelector('.doc-tab-strip .doc-tab:first-child').click();`);
    await seen('the first tab under a zoom', true);
    await w.eval(`document.querySelector('.doc-tab-strip').scrollLeft = 0;`);
    await w.eval(`document.querySelector('.doc-tab-strip .doc-tab:last-child').click();`);
    await seen('the last tab under a zoom', true);
    await shot('tab-strip-1024-zoomed');
    // The Assistant panel takes the strip's room: the tab in front stays in view.
    await zoomedClick('.doc-tabs button', 'Assistant');
    await eventually(() => w.eval(`return !!document.querySelector('.app.with-side');`), (v) => v);
    await seen('the last tab beside the Assistant panel under a zoom', true);
    await shot('tab-strip-1024-zoomed-assistant');
    await zoomedClick('.doc-tabs button', 'Assistant');
    await eventually(() => w.eval(`return !document.querySelector('.app.with-side');`), (v) => v);
    await seen('the last tab once the panel is closed', true);
    await zoomedClick('.doc-tabs button', '⚙');
    await zoomedPick('section.settings select[name=zoom]', '1');
    await eventually(() => w.eval('return getComputedStyle(document.querySelector(".app")).zoom;'), (z) => z === '1');
    await w.click('section.settings .toolbar button', 'Close');
    const tabs = () => w.eval(`return document.querySelectorAll('.doc-tab').length;`);
    for (let left = await tabs(); left > 1; left = await tabs()) {
      await w.click('.doc-tab.active button.icon');
      await eventually(tabs, (n) => n < left);
    }
    await setSize(1400, 800);
  });

  it('reads zoom and theme from Settings and keeps them across a restart', async () => {
    await w.click('.doc-tabs button[aria-label="Settings (Ctrl+,)"]');
    await steps.pick(w, 'section.settings select[name=theme]', 'Dark');
    await steps.pick(w, 'section.settings select[name=zoom]', '125 %');
    const look = () => w.eval(`return { zoom: getComputedStyle(document.querySelector('.app')).zoom,
      bg: getComputedStyle(document.body).backgroundColor, scheme: getComputedStyle(document.documentElement).colorScheme,
      zoomPicked: document.querySelector('section.settings select[name=zoom]')?.value ?? null,
      themePicked: document.querySelector('section.settings select[name=theme]')?.value ?? null };`);
    const dark = { zoom: '1.25', bg: 'rgb(30, 31, 33)', scheme: 'dark', zoomPicked: '1.25', themePicked: 'dark' };
    assert.deepEqual(await eventually(look, (l) => l.bg === dark.bg && l.zoom === dark.zoom), dark);
    await shot('settings-dark-125');
    const store = path.join(w.dataDir(), 'quorvelin.db');
    const kept = () => steps.sqlite(store, "SELECT key || '=' || value FROM user_settings WHERE key IN ('page.zoom', 'page.theme') ORDER BY key");
    assert.equal(await eventually(kept, (v) => v === 'page.theme=dark\npage.zoom=1.25'), 'page.theme=dark\npage.zoom=1.25');

    // The system's scheme is light; the choice wins over it after a restart.
    await w.restart();
    await w.find('nav.catalogue .toolbar');
    await eventually(() => w.eval('return getComputedStyle(document.querySelector(".app")).zoom;'), (z) => z === dark.zoom);
    await zoomedClick('.doc-tabs button', '⚙');
    await w.find('section.settings select[name=theme]');
    assert.deepEqual(await eventually(look, (l) => l.bg === dark.bg && l.zoom === dark.zoom && l.themePicked === 'dark'), dark);

    await zoomedPick('section.settings select[name=theme]', 'light');
    const light = await eventually(look, (l) => l.bg === 'rgb(255, 255, 255)');
    assert.equal(light.bg, 'rgb(255, 255, 255)');
    assert.equal(light.scheme, 'light');
    // Back to the system's, and the zoom to 100 %.
    await zoomedPick('section.settings select[name=theme]', 'system');
    await zoomedPick('section.settings select[name=zoom]', '1');
    assert.equal(await eventually(kept, (v) => v === 'page.theme=system\npage.zoom=1'), 'page.theme=system\npage.zoom=1');
    await shot('settings-appearance');
    await w.click('section.settings .toolbar button', 'Close');
  });

  it('draws every focused and pointed-at button at 4.5:1 or better in the light theme', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    assert.equal(await w.eval(`return window.matchMedia('(prefers-color-scheme: dark)').matches;`), false);
    // Still connected unless a restart came between.
    if (!(await w.eval(`return !!document.querySelector('li.conn[data-connection="Warehouse PG"] .dot.connected');`))) {
      await w.click('li.conn[data-connection="Warehouse PG"] button.small', 'Connect');
      await w.find('li.conn[data-connection="Warehouse PG"] .dot.connected');
    }
    await w.click('li.conn[data-connection="Warehouse PG"] .tree-label');
    await w.click('.doc-tabs button.new-tab');
    await w.find(`${front} .editor-view .toolbar button.primary`, 'Run');
    const views = [];
    views.push(['the editor and catalogue', await lowContrastButtons('.app')]);
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.find('.dialog select[name=type]');
    views.push(['the connection dialog', await lowContrastButtons('.dialog')]);
    await shot('focused-button-light');
    await w.click('.dialog .buttons button', 'Cancel');
    await w.click('.doc-tabs button[aria-label="Settings (Ctrl+,)"]');
    views.push(['settings', await lowContrastButtons('section.settings')]);
    await w.click('section.settings .toolbar button', 'Close');
    for (const [name, { count }] of views) assert.ok(count >= 3, `${name}: ${count} buttons looked at`);
    assert.deepEqual(views.flatMap(([name, { low }]) => low.map((l) => ({ name, ...l }))), []);
  });

  it('keeps a dialog\'s buttons still when its message line appears', async () => {
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.find('.dialog select[name=type]');
    await w.type('.dialog input[name=name]', 'Nowhere');
    await w.type('.dialog input[name=filePath]', path.join(files, 'no-such-folder', 'x.db'));
    const where = () => w.eval(`const d = document.querySelector('.dialog'); const b = d.querySelector('.buttons').getBoundingClientRect();
      return { top: Math.round(d.getBoundingClientRect().top), buttons: Math.round(b.top), height: Math.round(d.getBoundingClientRect().height), content: d.scrollHeight,
        message: Array.from(d.querySelectorAll('[role=status], [role=alert]')).map((m) => m.textContent).join(' ') };`);
    const before = await where();
    assert.equal(before.message, '');
    try {
      await w.click('.dialog .buttons button', 'Test');
      const afterTest = await eventually(where, (p) => p.message !== '', 30000);
      assert.notEqual(afterTest.message, '', 'the test said something');
      await shot('dialog-message-line');
      // Neither the dialog nor its content (a long form scrolls) grew by the line.
      assert.deepEqual({ top: afterTest.top, buttons: afterTest.buttons, height: afterTest.height, content: afterTest.content },
        { top: before.top, buttons: before.buttons, height: before.height, content: before.content }, `the dialog kept still: ${afterTest.message}`);
    } finally {
      await w.click('.dialog .buttons button', 'Cancel');
      // Typed input asks before it is discarded.
      const discard = await w.eval(`return !!document.querySelector('.dialog .discard-question');`);
      if (discard) await w.click('.dialog .discard-question button', 'Discard');
      await eventually(() => w.eval(`return !document.querySelector('.dialog');`), (v) => v);
    }
  });

  it('lets a MariaDB tab pick its database and runs its statements there', async (t) => {
    if (!steps.needs(t, maria, 'MariaDB')) return;
    maria.sql(`CREATE DATABASE shop; CREATE DATABASE stock;
      CREATE TABLE shop.moves(id INT PRIMARY KEY, note TEXT); CREATE TABLE stock.moves(id INT PRIMARY KEY, note TEXT);`);
    await steps.createServerConnection(w, 'mariadb', 'Maria', maria, 'shop');
    await w.click('li.conn[data-connection="Maria"] .tree-label');
    await w.click('.doc-tabs button.new-tab');
    await w.waitValue(`${front} select[aria-label="Database of this tab"]`, 'shop');
    // Found afresh: the picker is drawn again as the tab's connection settles.
    await w.click(`${front} select[aria-label="Database of this tab"] option[value="stock"]`);
    await w.waitValue(`${front} select[aria-label="Database of this tab"]`, 'stock');
    await steps.typeSql(w, "INSERT INTO moves VALUES (7, 'picked stock')");
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await w.waitText(`${front} .run-notes li.ok`, '1 row affected');
    assert.equal(maria.sql('SELECT note FROM stock.moves WHERE id = 7'), 'picked stock');
    assert.equal(maria.sql('SELECT COUNT(*) FROM shop.moves'), '0');
    await steps.typeSql(w, 'SELECT DATABASE() AS db');
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await w.find(`${front} .editor-view .grid-row`, 'stock');
    await shot('mariadb-database-picker');

    // Another tab on the same connection still runs in the connection's database.
    await w.click('.doc-tabs button.new-tab');
    await w.waitValue(`${front} select[aria-label="Database of this tab"]`, 'shop');
    await steps.typeSql(w, "INSERT INTO moves VALUES (8, 'stayed in shop')");
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await w.waitText(`${front} .run-notes li.ok`, '1 row affected');
    assert.equal(maria.sql('SELECT note FROM shop.moves WHERE id = 8'), 'stayed in shop');
    assert.equal(maria.sql('SELECT COUNT(*) FROM stock.moves WHERE id = 8'), '0');
  });
});
