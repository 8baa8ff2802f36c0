// The assistant in the window, its model service played by the scripted AI peer
// (tests/peers/ai-wire): provider settings saved, tested and deleted; a chat about a
// SQLite file whose answer streams in with a card per tool call and its verdict; a
// proposed UPDATE that only an editor tab runs; a stalled turn stopped; the
// conversation reopened. What the window claims is checked with sqlite3.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, eventually, tempDir } from './harness.js';
import * as steps from './steps.js';

const sqlite = steps.sqlite;
const w = new Window();
const files = tempDir('qv-e2e-assistant-');
const shop = path.join(files, 'shop.db');
const store = () => path.join(w.dataDir(), 'quorvelin.db');
const front = steps.front;

let peer = null;
let peerUrl = '';

function startPeer() {
  const script = path.resolve(import.meta.dirname, '../../ai-wire/server.js');
  peer = spawn(process.execPath, [script], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    peer.stdout.on('data', (d) => {
      text += d;
      const m = /listening (\d+)/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    peer.once('exit', (code) => reject(new Error(`the AI peer ended (${code})`)));
  });
}
const control = async (p, body) => {
  const r = await fetch(peerUrl + p, { method: 'POST', body: JSON.stringify(body ?? {}) });
  assert.equal(r.status, 200, await r.text());
};
const script = (responses) => control('/__script', { responses });
const requests = async () => (await fetch(peerUrl + '/__requests')).json();

// An OpenAI-compatible streamed turn: text pieces, then tool calls, then [DONE].
const chunk = (delta, finish = null) => `data: ${JSON.stringify({ id: 'chatcmpl-1', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
function turn(pieces, calls = []) {
  let body = pieces.map((p) => chunk({ content: p })).join('');
  calls.forEach((c, index) => {
    body += chunk({ tool_calls: [{ index, id: c.id, type: 'function', function: { name: c.name, arguments: JSON.stringify(c.args) } }] });
  });
  body += chunk({}, calls.length ? 'tool_calls' : 'stop') + 'data: [DONE]\n\n';
  return { match: '/v1/chat/completions', status: 200, headers: [['Content-Type', 'text/event-stream']], framing: 'chunked', split_every: 40, body };
}

describe('the assistant in the window', { timeout: 600000 }, () => {
  before(async () => {
    sqlite(shop, `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price INTEGER);
      INSERT INTO items VALUES (1,'pear',30),(2,'apple',20);`);
    peerUrl = `http://127.0.0.1:${await startPeer()}`;
    await w.start({ QUORVELIN_OPENAI_BASE: peerUrl + '/v1' });
    await w.find('nav.catalogue .toolbar');
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.find('.dialog select[name=type]');
    await w.type('.dialog input[name=name]', 'Shop');
    await w.type('.dialog input[name=filePath]', shop);
    await w.click('.dialog button[type=submit]', 'Save');
    await w.click('li.conn[data-connection="Shop"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Shop"] .dot.connected');
  });

  after(async () => {
    await w.stop();
    if (peer && peer.exitCode === null) {
      const gone = new Promise((r) => peer.once('exit', r));
      process.kill(peer.pid, 'SIGTERM');
      await gone;
    }
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('saves a provider against the peer, shows only its fingerprint, and tests it', async () => {
    await script([{ match: '/v1/models', status: 200, body: '{"data":[{"id":"gpt-test"}]}' }]);
    await steps.openSettings(w);
    await w.click('.settings .provider-settings button', 'Add a provider');
    await w.type('.provider-form input[name=providerName]', 'Peer');
    await w.type('.provider-form input[name=apiKey]', 'sk-proj-journey1');
    await w.type('.provider-form input[name=defaultModel]', 'gpt-test');
    await w.click('.provider-form button[type=submit]', 'Save');
    await w.waitText('.settings .provider-status', 'Saved Peer. Connected');
    const row = '.settings .provider-list tbody tr';
    await w.waitText(row, '…ney1');
    await w.waitText(row, 'Connected');
    assert.doesNotMatch(await (await w.find('.settings .provider-settings')).getText(), /sk-proj-journey1/);
    assert.equal(sqlite(store(), "SELECT provider_type, substr(api_key, 1, 7), instr(api_key, 'journey'), is_connected FROM ai_provider_configs"),
      'openai|enc:v2:|0|1');
    const probe = (await requests()).find((r) => r.path === '/v1/models');
    assert.ok(probe.headers.some(([k, v]) => k.toLowerCase() === 'authorization' && v === 'Bearer sk-proj-journey1'));

    await script([{ match: '/v1/models', status: 401, body: '{"error":{"message":"bad key"}}' }]);
    await w.click(`${row} button`, 'Test');
    await w.waitText('.settings .provider-status', 'Failed: HTTP 401 Unauthorized');
    await steps.shot(w, 'assistant-provider-settings');
    await w.click('.settings .toolbar button', 'Close');
  });

  it('chats about the database: streamed text, tool cards with verdicts, a write that only the editor runs', async () => {
    await control('/__reset');
    await script([
      turn(['Let me ', 'check the price.'], [{ id: 'call_a', name: 'execute_statement', args: { statement: 'SELECT name, price FROM items WHERE id = 1' } }]),
      turn([], [{ id: 'call_b', name: 'execute_statement', args: { statement: 'UPDATE items SET price = 99 WHERE id = 1' } }]),
      turn(['The pear costs 30. ', 'Approve the UPDATE to change it.']),
    ]);
    await w.click('.doc-tabs button.side-toggle', 'Assistant');
    await w.find('.assistant-panel select[name=assistantProvider] option', 'Peer');
    await steps.pick(w, '.assistant-panel select[name=assistantConnection]', 'Shop');
    assert.equal(await (await w.find('.assistant-panel input[name=assistantModel]')).getAttribute('value'), 'gpt-test');
    await w.type('.assistant-panel textarea[name=assistantMessage]', 'What does the pear cost? Make it 99.');
    await w.click('.assistant-input button[type=submit]', 'Send');

    await w.waitText('.assistant-chat .turn.assistant .turn-text', 'The pear costs 30. Approve the UPDATE to change it.');
    const read = await w.find('.assistant-chat .tool-card.rows');
    assert.match(await read.getText(), /SELECT name, price FROM items WHERE id = 1/);
    assert.match(await read.getText(), /1 row \(name, price\)/);
    const write = await w.find('.assistant-chat .tool-card.proposed');
    assert.match(await write.getText(), /UPDATE items SET price = 99 WHERE id = 1/);
    assert.match(await write.getText(), /Proposed write: Write statement \(DML\)\./);
    // The classifier's advice to the model is not shown to the user.
    assert.doesNotMatch(await write.getText(), /Propose as text|via UI/);
    await steps.shot(w, 'assistant-chat-verdicts');

    // The model saw the read's rows; the write did not run.
    const bodies = (await requests()).filter((r) => r.path === '/v1/chat/completions').map((r) => JSON.parse(r.body));
    assert.equal(bodies.length, 3);
    assert.match(JSON.stringify(bodies[1].messages), /pear/);
    assert.equal(sqlite(shop, 'SELECT price FROM items WHERE id = 1'), '30');

    await w.click('.assistant-chat .tool-card.proposed button', 'Approve');
    await w.waitText('.assistant-chat .tool-card.proposed', 'Opened in an editor tab; nothing ran.');
    const editor = await w.find(`${front} .editor-host .cm-content`, 'UPDATE items SET price = 99 WHERE id = 1');
    assert.ok(editor);
    assert.equal(sqlite(shop, 'SELECT price FROM items WHERE id = 1'), '30');
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    assert.equal(await eventually(() => sqlite(shop, 'SELECT price FROM items WHERE id = 1'), (price) => price === '99', 30000), '99');
    assert.equal(sqlite(store(), "SELECT count(*) FROM ai_messages WHERE role = 'assistant' AND content_blocks LIKE '%requires user confirmation%'"), '1');
  });

  it('stops a stalled turn, then reopens the conversation from the list', async () => {
    await control('/__reset');
    await script([{ match: '/v1/chat/completions', hang: true }]);
    await w.type('.assistant-panel textarea[name=assistantMessage]', 'Stall, please.');
    await w.click('.assistant-input button[type=submit]', 'Send');
    await w.click('.assistant-input button', 'Stop');
    await w.waitText('.assistant-chat .turn.assistant', 'Stopped.');
    await w.find('.assistant-input button[type=submit]', 'Send');
    const conversation = sqlite(store(), 'SELECT id FROM ai_conversations');
    assert.equal(conversation.split('\n').length, 1);
    assert.equal(sqlite(store(), `SELECT count(*) FROM ai_messages WHERE conversation_id = '${conversation}'`), '4');

    await w.click('.assistant-conversations button', 'New conversation');
    assert.equal((await w.driver.findElements(By.css('.assistant-chat .turn'))).length, 0);
    await w.click(`.assistant-conversations li[data-conversation="${conversation}"] button.link`, 'What does the pear cost?');
    await w.waitText('.assistant-chat .turn.user', 'Stall, please.');
    await w.find('.assistant-chat .tool-card.proposed', 'UPDATE items SET price = 99');
    await w.find('.assistant-chat .tool-card.rows', '1 row');
    await steps.shot(w, 'assistant-conversation-reopened');
  });

  it('deletes the provider settings', async () => {
    await w.eval('window.confirm = () => true;');
    await steps.openSettings(w);
    await w.click('.settings .provider-list tbody tr button', 'Delete');
    await w.waitText('.settings .provider-list', 'No AI provider is set up yet.');
    assert.equal(sqlite(store(), 'SELECT count(*) FROM ai_provider_configs'), '0');
  });
});
