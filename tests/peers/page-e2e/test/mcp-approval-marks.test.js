// What the approvals dialog shows of an agent's write on PostgreSQL: the parts
// the server ignores marked as comments by its own rules (a nested block comment
// stays one comment, a line comment runs to the end of its line), the code
// between them unmarked, and the schema path the write runs with; denied,
// nothing runs. A request whose agent hangs up leaves with a notice saying so.
// A string the page's old rules misread is drawn as the server reads it, and
// approved, it changes the one row the dialog shows.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { Window, waitFor } from './harness.js';
import { postgresBin, psqlOver, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const AGENT = path.resolve(import.meta.dirname, '../../mcp-clients/agent.mjs');

describe('the marks of an agent write on PostgreSQL', { timeout: 300000 }, () => {
  let pg = null;
  let agent = null;
  before(async () => {
    if (postgresBin()) {
      pg = await startPostgres('app', 'pw-marks');
      pg.psql('CREATE DATABASE shop');
      psqlOver(pg, 'shop', 'CREATE TABLE t (id integer, n integer); INSERT INTO t VALUES (5, 0), (9, 0);');
    }
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => {
    if (agent && agent.exitCode === null && agent.signalCode === null) process.kill(agent.pid, 'SIGTERM');
    await w.stop();
    if (pg) await pg.stop();
  });

  it('marks comments as the server reads them and names the schema path', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    await steps.createServerConnection(w, 'postgresql', 'Shop', pg, 'shop');
    const { endpoint, token } = await steps.serveOverMcp(w, 'Shop');

    const statement = 'UPDATE t SET n = n + 1 /* tidy /* nested */ still a comment */ WHERE id = 5 -- keep the rest\nAND n = 0';
    agent = spawn(process.execPath, [AGENT, endpoint, token, JSON.stringify([
      { name: 'execute_statement', arguments: { connection: 'Shop', statement, reason: 'bump one' } },
    ])], { stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    readline.createInterface({ input: agent.stdout }).on('line', (l) => lines.push(JSON.parse(l)));

    await w.find('.dialog .approval pre.approval-sql');
    const shown = await w.eval(`const pre = document.querySelector('.dialog .approval pre.approval-sql');
      const facts = Array.from(document.querySelectorAll('.dialog .approval .approval-facts dt'))
        .map((dt) => [dt.textContent, dt.nextElementSibling.textContent]);
      return { text: pre.textContent, comments: Array.from(pre.querySelectorAll('.sql-comment')).map((s) => s.textContent),
        runs: pre.querySelectorAll('.sql-runs').length, facts };`);
    assert.equal(shown.text, statement, 'the whole statement is in the box');
    assert.deepEqual(shown.comments, ['/* tidy /* nested */ still a comment */', '-- keep the rest']);
    assert.equal(shown.runs, 0);
    const facts = Object.fromEntries(shown.facts);
    assert.equal(facts['Database'], 'shop');
    assert.equal(facts['Schema path'], '"$user", public');
    await steps.shot(w, 'mcp-approval-marks');

    await w.click('.dialog .approval button', 'Deny');
    await waitFor(() => lines.length >= 2, "the agent's answer", 30000);
    assert.match(lines[1]?.text ?? JSON.stringify(lines), /^Error \[DENIED\]/);
    assert.equal(psqlOver(pg, 'shop', "SELECT string_agg(n::text, ',' ORDER BY id) FROM t"), '0,0');

    // An agent that hangs up before the answer: the request goes, and the notice says why.
    await w.recordNotices();
    const quitter = spawn(process.execPath, [AGENT, endpoint, token, JSON.stringify([
      { name: 'execute_statement', arguments: { connection: 'Shop', statement: 'DELETE FROM t WHERE id = 9' } },
    ])], { stdio: ['ignore', 'pipe', 'pipe'] });
    await w.waitText('.dialog .approval pre.approval-sql', 'DELETE FROM t WHERE id = 9');
    process.kill(quitter.pid, 'SIGKILL');
    await w.waitNotice('Agent request withdrawn (the agent disconnected before you answered); nothing ran: DELETE FROM t WHERE id = 9');
    await waitFor(() => w.eval(`return !document.querySelector('.dialog .approval');`), 'the request to leave the dialog');
    assert.equal(psqlOver(pg, 'shop', 'SELECT count(*) FROM t'), '2');

    // A dollar tag with a non-ASCII letter holds a "--": the server reads one
    // string, and the comment after an emoji starts where the core placed it.
    const dollar = 'UPDATE t SET n = length($é$ 😀 -- $é$) WHERE id = 5 -- só isso';
    const approver = spawn(process.execPath, [AGENT, endpoint, token, JSON.stringify([
      { name: 'execute_statement', arguments: { connection: 'Shop', statement: dollar } },
    ])], { stdio: ['ignore', 'pipe', 'pipe'] });
    const answers = [];
    readline.createInterface({ input: approver.stdout }).on('line', (l) => answers.push(JSON.parse(l)));
    await w.waitText('.dialog .approval pre.approval-sql', dollar);
    const drawn = await w.eval(`const pre = document.querySelector('.dialog .approval pre.approval-sql');
      return Array.from(pre.querySelectorAll('span[class^="sql-"]')).map((s) => [s.className, s.textContent]);`);
    assert.deepEqual(drawn, [['sql-string', '$é$ 😀 -- $é$'], ['sql-comment', '-- só isso']]);
    await w.click('.dialog .approval button', 'Approve');
    await waitFor(() => answers.length >= 2, "the agent's answer", 30000);
    assert.match(answers[1]?.text ?? JSON.stringify(answers), /"rows_affected":1/);
    assert.equal(psqlOver(pg, 'shop', "SELECT string_agg(n::text, ',' ORDER BY id) FROM t"), '6,0');
  });
});
