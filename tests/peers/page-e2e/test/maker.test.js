// The maker's services in the window, against a stand-in of the maker's API on
// 127.0.0.1: how many versions behind the update check finds, a feedback report as the
// service receives it, and the announcement banner (shown while current, closable).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Window, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const stubScript = path.resolve(here, '../../../integration/maker/maker_stub.py');
const w = new Window();
const files = tempDir('qv-e2e-maker-');
const portFile = path.join(files, 'port');
const control = path.join(files, 'control.json');
const requests = path.join(files, 'requests.log');
const siteHost = 'quorvelin.example';

const logged = () => (fs.existsSync(requests) ? fs.readFileSync(requests, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

describe('the maker\'s services in the window', { timeout: 600000 }, () => {
  let stub = null;
  before(async () => {
    const inAYear = new Date(Date.now() + 365 * 86400 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
    fs.writeFileSync(control, JSON.stringify({
      '/v1/updates/behind': { status: 200, body: JSON.stringify({ latest_version: '9.9.9', latest_pub_date: '2026-12-01', versions_behind: 3 }) },
      '/v1/feedback/app': { status: 204, body: '' },
      '/v1/promo': { status: 200, body: JSON.stringify({ active: true, endsAt: inAYear, campaignId: 'winter', url: `https://${siteHost}/offer`, headline: 'Winter release notes', ctaLabel: 'Read them' }) },
    }));
    stub = spawn('python3', [stubScript, portFile, control, requests], { stdio: 'ignore' });
    const port = await waitFor(() => { try { return Number(fs.readFileSync(portFile, 'utf8').trim()) || null; } catch { return null; } }, 'the maker stub');
    await w.start({ QUORVELIN_API_BASE: `http://127.0.0.1:${port}`, QUORVELIN_SITE_HOST: siteHost });
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => {
    await w.stop();
    if (stub) stub.kill('SIGTERM');
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('shows the announcement until closed', async () => {
    await w.waitText('.promo-banner .promo-headline', 'Winter release notes');
    await w.find('.promo-banner button.primary', 'Read them');
    assert.ok(logged().some((r) => r.method === 'GET' && r.path === '/v1/promo'));
    await steps.shot(w, 'promo-banner');
    await w.click('.promo-banner button[aria-label="Close the announcement"]');
    await waitFor(() => w.eval('return !document.querySelector(".promo-banner");'), 'the banner to close');
  });

  it('says how many versions behind, and sends feedback as the service receives it', async () => {
    await w.click('.doc-tabs button[aria-label="Settings (Ctrl+,)"]');
    await w.click('section.settings button', 'Check for updates');
    await w.waitText('section.settings .versions-behind', '3 versions behind: 9.9.9 of 2026-12-01 is the latest.');
    const version = await w.eval('return document.querySelector("section.settings dl.about dd").textContent;');
    const asked = logged().find((r) => r.path === '/v1/updates/behind');
    assert.equal(new URLSearchParams(asked.query).get('current'), version);

    // Nothing to send yet; then an idea with an address and no facts.
    assert.equal(await (await w.find('form.feedback button[type=submit]')).isEnabled(), false);
    await (await w.find('form.feedback select[name=kind]')).findElement({ css: 'option[value="idea"]' }).click();
    await w.type('form.feedback textarea[name=message]', 'A darker grid, please');
    await w.type('form.feedback input[name=email]', 'me@example.org');
    await w.click('form.feedback input[name=includeDiagnostics]');
    await w.click('form.feedback button[type=submit]', 'Send feedback');
    await w.waitText('form.feedback [role=status]', 'your feedback was sent');
    const sent = logged().filter((r) => r.path === '/v1/feedback/app');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].method, 'POST');
    assert.equal(sent[0].content_type, 'application/json');
    assert.deepEqual(JSON.parse(sent[0].body), { kind: 'idea', message: 'A darker grid, please', email: 'me@example.org' });
    await steps.shot(w, 'feedback-sent');

    // With the facts, a bug report carries the version, the system and the architecture.
    await w.type('form.feedback textarea[name=message]', 'It crashed');
    await w.click('form.feedback input[name=includeDiagnostics]');
    await w.click('form.feedback button[type=submit]', 'Send feedback');
    await waitFor(() => logged().filter((r) => r.path === '/v1/feedback/app').length === 2, 'the second report');
    const second = JSON.parse(logged().filter((r) => r.path === '/v1/feedback/app')[1].body);
    assert.equal(second.diagnostics.appVersion, version);
    assert.match(second.diagnostics.os, /^linux /);
    assert.ok(second.diagnostics.arch.length > 0);
  });
});
