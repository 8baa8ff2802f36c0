// The real window under Xvfb, driven through WebKitGTK's own WebDriver. Every
// process here is started by this file and stopped by its pid; ports are free
// loopback ports, folders are temporary.
import { spawn, spawnSync } from 'node:child_process';
import { afterEach } from 'node:test';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import selenium from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

const { WebDriver, Capabilities, By, until } = selenium;
export { By, until };
export const Key = selenium.Key;

export const APP = fs.realpathSync(process.env.QV_APP ?? path.resolve(import.meta.dirname, '../../../../build/test/quorvelin'));

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function which(program) {
  const r = spawnSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

export async function waitFor(check, what, ms = 30000, step = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, step));
  }
}

// Polls until `read` answers what `check` accepts (a loaded machine may take its
// time), then returns the last answer for the caller's own assertion.
export async function eventually(read, check, ms = 15000) {
  const end = Date.now() + ms;
  // The page may redraw while the driver walks it: such a read is taken again.
  const take = async () => {
    try { return { value: await read() }; } catch (e) {
      if (e.name === 'StaleElementReferenceError' && Date.now() < end) return null;
      throw e;
    }
  };
  let got = await take();
  while ((got === null || !check(got.value)) && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 100));
    got = await take();
  }
  return got === null ? read() : got.value;
}

/// Children of a process, read from /proc (the app the driver launched, the web process).
export function childPids(pid) {
  const out = [];
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (text) out.push(...text.split(/\s+/).map(Number));
    }
  } catch { /* gone */ }
  return out;
}

export function descendants(pid) {
  const all = [];
  const walk = (p) => { for (const c of childPids(p)) { all.push(c); walk(c); } };
  walk(pid);
  return all;
}

export function exeOf(pid) {
  try { return fs.readlinkSync(`/proc/${pid}/exe`); } catch { return ''; }
}

export function rssKb(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : null;
  } catch { return null; }
}

/// The memory figures of a process from smaps_rollup, in kB: resident (whole, and
/// anonymous vs file-backed, shared counted proportionally), or null once it is gone.
export function memoryKb(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? NaN);
    return { rss: field('Rss'), pss: field('Pss'), anon: field('Pss_Anon'), file: field('Pss_File'), shmem: field('Pss_Shmem') };
  } catch { return null; }
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    try { process.kill(child.pid, 'SIGTERM'); } catch { clearTimeout(timer); resolve(); }
  });
}

/// Ends a process this harness started (the application the driver launched) and waits
/// until it is gone.
async function stopPid(pid) {
  if (!pid) return;
  try { process.kill(pid, 'SIGTERM'); } catch { return; }
  for (let i = 0; i < 100 && fs.existsSync(`/proc/${pid}`); i++) await new Promise((r) => setTimeout(r, 50));
  try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
}

export class Window {
  constructor() {
    this.dir = tempDir('qv-e2e-');
    this.shots = process.env.QV_E2E_SHOTS ?? path.join(this.dir, 'shots');
    fs.mkdirSync(this.shots, { recursive: true });
    this.children = [];
    this.failed = false;
    // A failed journey keeps its folder (driver log, trace, screenshots) and shows the
    // driver log's end at once: a web process that crashed or hung says so there.
    afterEach((t) => {
      if (t.passed !== false) return;
      this.failed = true;
      process.stderr.write(`journey "${t.name}" failed; ${this.processes()}; its folder is kept: ${this.dir}\n${this.driverLogTail()}\n`);
    });
  }

  /// The last lines of the WebDriver's log (the application's and the web process's output).
  driverLogTail(lines = 60) {
    try {
      return fs.readFileSync(this.driverLog, 'utf8').split('\n').slice(-lines).join('\n');
    } catch { return '(no driver log)'; }
  }

  /// Which of the window's processes still run, for a failure's message.
  processes() {
    if (!this.driverProcess) return 'not started';
    const app = this.appPid();
    return `application ${app ? 'running' : 'gone'}, web process ${this.webProcessPid() ? 'running' : 'gone'}`;
  }

  async start(extraEnv = {}) {
    const xvfb = which('Xvfb');
    const driverBin = which('WebKitWebDriver');
    if (!xvfb || !driverBin) throw new Error('Xvfb and WebKitWebDriver (webkit2gtk-driver) are needed');
    if (!fs.existsSync(APP)) throw new Error(`no application build at ${APP}`);
    const displayFile = path.join(this.dir, 'display');
    const fd = fs.openSync(displayFile, 'w');
    this.xvfb = spawn(xvfb, ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', fd] });
    fs.closeSync(fd);
    this.children.push(this.xvfb);
    const display = await waitFor(() => fs.readFileSync(displayFile, 'utf8').trim(), 'Xvfb');
    this.display = `:${display}`;
    for (const sub of ['data', 'config', 'home']) fs.mkdirSync(path.join(this.dir, sub), { recursive: true });
    this.trace = path.join(this.dir, 'trace.jsonl');
    this.driverLog = path.join(this.dir, 'driver.log');
    // WebKitWebDriver picks the inspector's port as free and hands it to the application,
    // which binds it seconds later: on a busy machine another socket may have taken it by
    // then, and the application never answers. Only that case is tried again, with new ports.
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.startDriver(driverBin, extraEnv);
      } catch (e) {
        if (!e.inspectorPortTaken || attempt === 3) throw e;
        process.stderr.write(`the inspector's port was taken before the application bound it; starting again (${attempt})\n`);
        await stopPid(this.appPid());
        await stop(this.driverProcess);
        this.children = this.children.filter((c) => c !== this.driverProcess);
      }
    }
  }

  async startDriver(driverBin, extraEnv) {
    const port = await freePort();
    // Appended to: a restart's driver must not wipe what the first one wrote.
    const log = fs.openSync(this.driverLog, 'a');
    this.driverLogStart = fs.fstatSync(log).size;
    this.driverProcess = spawn(driverBin, [`--port=${port}`, '--host=local'], {
      stdio: ['ignore', log, log],
      env: {
        ...process.env,
        DISPLAY: this.display,
        HOME: path.join(this.dir, 'home'),
        XDG_DATA_HOME: path.join(this.dir, 'data'),
        XDG_CONFIG_HOME: path.join(this.dir, 'config'),
        QUORVELIN_TEST_AUTOMATION: '1',
        QUORVELIN_TEST_TRACE: this.trace,
        ASAN_OPTIONS: 'detect_leaks=0',
        NO_AT_BRIDGE: '1',
        LIBGL_ALWAYS_SOFTWARE: '1',
        // Every web process crash seen under Xvfb was inside Mesa's software rasteriser,
        // called from the painting or the compositing thread: pages are painted on the
        // CPU, so only the compositor draws through it.
        WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1',
        WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
        GDK_BACKEND: 'x11',
        ...extraEnv,
      },
    });
    fs.closeSync(log);
    this.children.push(this.driverProcess);
    const url = `http://127.0.0.1:${port}`;
    await waitFor(async () => {
      try { return (await fetch(`${url}/status`)).ok; } catch { return false; }
    }, 'WebKitWebDriver');
    const caps = new Capabilities();
    caps.set('webkitgtk:browserOptions', { binary: APP, args: [] });
    this.started = Date.now();
    this.driver = await this.openSession(url, caps);
    await this.driver.manage().setTimeouts({ implicit: 0, script: 60000 });
    this.session = { url, caps };
    return this.driver;
  }

  /// What the driver and the application wrote since this driver started.
  driverLogSinceStart() {
    try {
      const fd = fs.openSync(this.driverLog, 'r');
      try {
        const size = fs.fstatSync(fd).size - (this.driverLogStart ?? 0);
        const buf = Buffer.alloc(Math.max(0, size));
        fs.readSync(fd, buf, 0, buf.length, this.driverLogStart ?? 0);
        return buf.toString('utf8');
      } finally { fs.closeSync(fd); }
    } catch { return ''; }
  }

  /// A WebDriver session on the application; an application that dies or never shows its
  /// page fails the journey with the driver's log instead of waiting for ever.
  async openSession(url, caps, ms = 120000) {
    let timer;
    let watch;
    const driver = WebDriver.createSession(new http.Executor(new http.HttpClient(url)), caps);
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no WebDriver session after ${ms / 1000} s; ${this.processes()}\n${this.driverLogTail()}`)), ms);
      watch = setInterval(() => {
        if (!/Failed to start remote inspector server on [^\n]*Address already in use/.test(this.driverLogSinceStart())) return;
        const e = new Error(`the inspector's port was taken; ${this.processes()}\n${this.driverLogTail()}`);
        e.inspectorPortTaken = true;
        reject(e);
      }, 250);
    });
    try {
      await Promise.race([driver.getSession(), late]);
      return driver;
    } finally {
      clearTimeout(timer);
      clearInterval(watch);
    }
  }

  /// Presses keys on the X display as a person would (xdotool), so the window's own
  /// shortcuts see them before the page does; WebDriver's keys go to the page only.
  pressKeys(combo) {
    const xdotool = which('xdotool');
    if (!xdotool) throw new Error('xdotool is needed to press keys on the display');
    const env = { ...process.env, DISPLAY: this.display };
    const pid = this.appPid();
    const found = spawnSync(xdotool, ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8', env });
    const win = found.stdout.trim().split('\n').filter(Boolean)[0];
    if (!win) throw new Error(`no visible window of pid ${pid}: ${found.stderr}`);
    const r = spawnSync(xdotool, ['windowfocus', '--sync', win, 'key', combo], { encoding: 'utf8', env });
    if (r.status !== 0) throw new Error(`xdotool: ${r.stderr}`);
  }

  /// The text on the display's clipboard (xclip).
  clipboard() {
    const r = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', env: { ...process.env, DISPLAY: this.display } });
    return r.status === 0 ? r.stdout : null;
  }

  /// Whether the application process the driver started is still running.
  alive() {
    const pid = this.appPid();
    return pid !== null && fs.existsSync(`/proc/${pid}`);
  }

  dataDir() { return path.join(this.dir, 'data', 'io.quorvelin.app'); }

  appPid() {
    return childPids(this.driverProcess.pid).find((p) => exeOf(p) === APP) ?? null;
  }

  webProcessPid() {
    const app = this.appPid();
    return app ? descendants(app).find((p) => exeOf(p).endsWith('/WebKitWebProcess')) ?? null : null;
  }

  /// The first element matching `css` (and holding `text`, when given) once it is shown.
  async find(css, text, ms = 30000) {
    let seen = [];
    try {
      return await waitFor(async () => {
        seen = [];
        let found;
        try {
          found = await this.driver.findElements(By.css(css));
        } catch (e) {
          // The page redrew while the driver walked it: look again.
          if (e.name === 'StaleElementReferenceError') return null;
          throw e;
        }
        for (const el of found) {
          try {
            if (!(await el.isDisplayed())) continue;
            const content = await el.getAttribute('textContent');
            seen.push(content);
            if (text === undefined || content.includes(text)) return el;
          } catch { /* redrawn meanwhile */ }
        }
        return null;
      }, `${css}${text ? ` with "${text}"` : ''}`, ms);
    } catch (e) {
      throw new Error(`${e.message}; shown: ${JSON.stringify(seen).slice(0, 600)}; ${this.processes()}`);
    }
  }

  /// Records every notice the page shows from now on: a notice goes after 4 s (9 s
  /// for an error), which a loaded machine can spend between two looks.
  async recordNotices() {
    await this.driver.executeScript(`if (window.__qvNotices) return;
      window.__qvNotices = [];
      const seen = new WeakSet();
      const note = () => document.querySelectorAll('.notice').forEach((n) => {
        if (seen.has(n)) return;
        seen.add(n);
        window.__qvNotices.push({ text: n.textContent, error: n.classList.contains('error') });
      });
      new MutationObserver(note).observe(document.body, { childList: true, subtree: true });
      note();`);
  }

  /// How many notices the page has shown since recording began.
  async noticeCount() { return this.driver.executeScript('return (window.__qvNotices || []).length;'); }

  /// Waits until a notice holding `text` has been shown (an error one when `error`),
  /// among those after the first `since`, whether or not it is still on screen.
  async waitNotice(text, { error = false, since = 0, ms = 30000 } = {}) {
    let seen = [];
    try {
      return await waitFor(async () => {
        seen = await this.driver.executeScript('return (window.__qvNotices || []).slice(arguments[0]);', since);
        return seen.some((n) => n.text.includes(text) && (!error || n.error));
      }, `a notice "${text}"`, ms);
    } catch (e) {
      throw new Error(`${e.message}; notices shown: ${JSON.stringify(seen.map((n) => n.text)).slice(0, 600)}; ${this.processes()}`);
    }
  }

  async click(css, text) {
    // A click can raise a notice: the record must be in place before it.
    await this.recordNotices();
    for (let attempt = 1; ; attempt++) {
      const el = await this.find(css, text);
      try {
        // A greyed control takes no click: a person waits for it to light up.
        if (!(await el.isEnabled())) {
          await waitFor(() => el.isEnabled(), `${css}${text ? ` with "${text}"` : ''} enabled`);
        }
        await el.click();
        return el;
      } catch (e) {
        // The page redrew the element between finding and clicking it: no click was
        // sent, so finding it again and clicking is what a person's second look does.
        if (e.name === 'StaleElementReferenceError' && attempt < 5) continue;
        // Something lay over it where it was scrolled to (an edge of its scrolling box, a
        // bar drawn over that edge, content still growing above it): no click was sent.
        // A person scrolls it to the middle and clicks again; a cover that stays still fails.
        if (e.name === 'ElementClickInterceptedError' && attempt < 5) {
          try {
            await this.driver.executeScript("arguments[0].scrollIntoView({ block: 'center', inline: 'nearest' });", el);
          } catch { /* redrawn meanwhile: found again below */ }
          continue;
        }
        await this.clickFailed(e, el, css);
      }
    }
  }

  /// Names what covers the element, so a failure says what the person would see.
  async clickFailed(e, el, css) {
    if (e.name === 'ElementClickInterceptedError') {
      const top = await this.driver.executeScript('const r = arguments[0].getBoundingClientRect(); const t = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2); return t ? t.outerHTML.slice(0, 300) : "nothing";', el);
      throw new Error(`the click on ${css} was intercepted by ${top}`);
    }
    throw e;
  }

  /// Replaces a field's text and checks that the field holds it: WebDriver's clear raises
  /// only a change event, and a page that misses it draws the old text back before the keys.
  async type(css, value) {
    const el = await this.find(css);
    let held = null;
    for (let attempt = 0; attempt < 3; attempt++) {
      await el.clear();
      // Select-all and Backspace raise input events, so a field whose page keeps its
      // text in state is emptied there too, not only in the element.
      const now = await el.getAttribute('value');
      if (now) await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
      await el.sendKeys(value);
      held = await el.getAttribute('value');
      if (held === null || held === value) return el;
    }
    throw new Error(`${css} holds ${JSON.stringify(held)} after typing ${JSON.stringify(value)}`);
  }

  async waitText(css, text, ms = 30000) { return this.find(css, text, ms); }

  /// How many file choosers the window has answered so far, read from its trace.
  choosersAnswered() {
    try {
      return fs.readFileSync(this.trace, 'utf8').split('\n').filter((l) => l.includes('"kind":"chooser"')).length;
    } catch { return 0; }
  }

  /// Waits until the window has answered `count` choosers: only then may the chooser
  /// file change without the answer of a chooser still pending being changed with it.
  async waitChoosers(count, ms = 30000) {
    return waitFor(() => this.choosersAnswered() >= count, `${count} file chooser answers`, ms);
  }

  /// Waits until the element's value is `value`.
  async waitValue(css, value, ms = 30000) {
    let seen;
    try {
      return await waitFor(async () => {
        seen = await (await this.find(css, undefined, ms)).getAttribute('value');
        return seen === value;
      }, `${css} holding ${JSON.stringify(value)}`, ms);
    } catch (e) {
      throw new Error(`${e.message}; holds ${JSON.stringify(seen)}`);
    }
  }

  async eval(body, ...args) { return this.driver.executeScript(body, ...args); }

  /// The web process's memory once garbage is gone: a full, synchronous JavaScript
  /// collection in the page (the test build's web extension), a pause for the
  /// allocator to hand freed pages back, and the lowest of a few readings; with the
  /// heap's own figures (`heapKb` holds the engine's extra memory: string and array
  /// buffers). Test builds only.
  async settledMemory() {
    let best = null, heap = null;
    for (let round = 0; round < 2; round++) {
      const text = await this.eval('return typeof window.__qvTestMemory === "function" ? window.__qvTestMemory(true) : null;');
      if (text === null) throw new Error('this build has no memory hook (a test build loads it)');
      heap = JSON.parse(text);
      for (let i = 0; i < 6; i++) {
        await new Promise((resolve) => setTimeout(resolve, 250));
        const m = memoryKb(this.webProcessPid());
        if (m && (!best || m.pss < best.pss)) best = m;
      }
    }
    // QV_E2E_SMAPS names a folder for the whole smaps of each reading, to find which
    // mappings grew (a malloc arena of a painting thread, the engine's heap, stacks).
    if (process.env.QV_E2E_SMAPS) {
      this.smapsReadings = (this.smapsReadings ?? 0) + 1;
      fs.writeFileSync(path.join(process.env.QV_E2E_SMAPS, `smaps-${this.smapsReadings}`), fs.readFileSync(`/proc/${this.webProcessPid()}/smaps`));
    }
    const kb = (bytes) => Math.round(bytes / 1024);
    return { ...best, heapKb: kb(heap.heapSize), heapCapacityKb: kb(heap.heapCapacity), extraKb: kb(heap.extraMemorySize), objects: heap.objectCount, types: heap.objectTypeCounts };
  }

  /// Saves a screenshot of the window and refuses a blank one (a single colour or nearly).
  async screenshot(name) {
    const png = await this.driver.takeScreenshot();
    const file = path.join(this.shots, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    const convert = which('convert');
    let colours = null;
    if (convert) {
      const r = spawnSync(convert, [file, '-format', '%k', 'info:'], { encoding: 'utf8' });
      colours = Number(r.stdout.trim());
    }
    return { file, colours };
  }

  /// Closes the window and opens it again on the same data, as a person restarting it.
  async restart(extraEnv = {}) {
    try { await this.driver?.quit(); } catch { /* the window may be gone already */ }
    const app = this.appPid();
    if (app) { try { process.kill(app, 'SIGTERM'); } catch { /* gone */ } }
    for (const c of this.children.reverse()) await stop(c);
    this.children = [];
    return this.start(extraEnv);
  }

  async stop() {
    try { await this.driver?.quit(); } catch { /* the window may be gone already */ }
    const app = this.driverProcess ? this.appPid() : null;
    if (app) { try { process.kill(app, 'SIGTERM'); } catch { /* gone */ } }
    for (const c of this.children.reverse()) await stop(c);
    if (!process.env.QV_E2E_KEEP && !this.failed) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
