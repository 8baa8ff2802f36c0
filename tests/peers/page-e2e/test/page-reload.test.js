// A web process that dies does not leave a blank window: the window loads the page
// again and the core answers the new page's calls. WebDriver ends its session when
// the web process dies, so this journey runs the application on its own display
// and reads what happened from the window's trace.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { descendants, exeOf, tempDir, waitFor, which } from './harness.js';

const APP = process.env.QV_APP ?? path.resolve(import.meta.dirname, '../../../../build/test/quorvelin');
const dir = tempDir('qv-e2e-reload-');
const trace = path.join(dir, 'trace.jsonl');
const children = [];
let app = null;

const lines = () => (fs.existsSync(trace) ? fs.readFileSync(trace, 'utf8') : '').split('\n').filter(Boolean)
  .map((l) => { try { return JSON.parse(l); } catch { return null; } }).filter(Boolean);
const webProcess = () => descendants(app.pid).find((p) => exeOf(p).endsWith('/WebKitWebProcess')) ?? null;

/// Calls answered after trace line `from`: each call paired with the next answer of its command.
function answeredSince(from) {
  const seen = lines().slice(from);
  const calls = seen.filter((l) => l.kind === 'call').map((l) => l.cmd);
  return calls.filter((cmd) => seen.some((l) => l.kind === 'answer' && l.cmd === cmd && l.ok));
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await gone;
  clearTimeout(timer);
}

describe('the page after its web process died', { timeout: 300000 }, () => {
  before(async () => {
    const xvfb = which('Xvfb');
    assert.ok(xvfb, 'Xvfb is needed');
    const displayFile = path.join(dir, 'display');
    const fd = fs.openSync(displayFile, 'w');
    children.push(spawn(xvfb, ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', fd] }));
    fs.closeSync(fd);
    const display = await waitFor(() => fs.readFileSync(displayFile, 'utf8').trim(), 'Xvfb');
    for (const sub of ['data', 'config', 'home']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
    const log = fs.openSync(path.join(dir, 'app.log'), 'a');
    app = spawn(APP, [], {
      stdio: ['ignore', log, log],
      env: {
        ...process.env, DISPLAY: `:${display}`, HOME: path.join(dir, 'home'), XDG_DATA_HOME: path.join(dir, 'data'),
        XDG_CONFIG_HOME: path.join(dir, 'config'), QUORVELIN_TEST_TRACE: trace, ASAN_OPTIONS: 'detect_leaks=0',
        NO_AT_BRIDGE: '1', LIBGL_ALWAYS_SOFTWARE: '1', WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1', GDK_BACKEND: 'x11',
        WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
      },
    });
    fs.closeSync(log);
    children.push(app);
  });

  after(async () => {
    for (const child of children.reverse()) await stop(child);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // The hooks take SIGUSR1, so the window's collector suspends threads with a
  // real-time signal of its own; setting it prints nothing into the window's log.
  it('gives the collector its own signal without an invalid-option line', async () => {
    await waitFor(() => answeredSince(0).length > 0, 'the page to call the core', 60000);
    const caught = BigInt('0x' + /SigCgt:\s*([0-9a-f]+)/.exec(fs.readFileSync(`/proc/${app.pid}/status`, 'utf8'))[1]);
    const rtmin = 34;
    assert.equal((caught >> BigInt(rtmin + 6 - 1)) & 1n, 1n, 'the collector\'s signal is handled');
    assert.doesNotMatch(fs.readFileSync(path.join(dir, 'app.log'), 'utf8'), /invalid option/);
  });

  it('is loaded again, and its calls are answered', async () => {
    await waitFor(() => answeredSince(0).length > 0, 'the page to call the core', 60000);
    const dead = webProcess();
    assert.ok(dead, 'a web process');
    const before = lines().length;
    // The web process is a child of the application this journey started.
    process.kill(dead, 'SIGKILL');
    const ended = await waitFor(() => lines().slice(before).find((l) => l.kind === 'web-process-terminated'), 'the window to see its web process end');
    assert.equal(ended.reason, 'crashed');
    await waitFor(() => { const p = webProcess(); return p && p !== dead; }, 'a new web process', 60000);
    const at = lines().findIndex((l, i) => i >= before && l.kind === 'web-process-terminated');
    const answered = await waitFor(() => { const a = answeredSince(at + 1); return a.length > 0 && a; }, 'the new page\'s calls to be answered', 60000);
    assert.ok(answered.length > 0, JSON.stringify(answered));
    assert.ok(app.exitCode === null && app.signalCode === null, 'the application is still running');
  });
});
