import { describe, expect, it } from 'vitest';
import type { VNode } from 'preact';
import { Api, PendingApproval } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { AppState } from '../../app/state';
import { ApprovalsBadge, approvalItem } from './ApprovalsDialog';
import { GONE_TEXT, WITHDRAWN_TEXT, reachedEnd, statementSize, timeLeft, withdrawnText } from './approvals';

const request = (id: string, requestedAt: number, extra: Partial<PendingApproval> = {}): PendingApproval => ({
  id, connectionId: 'c-' + id, connectionName: 'Shop ' + id, engine: 'postgresql', database: 'shop', searchPath: null,
  statement: `DELETE FROM orders WHERE id = ${id.length}`, marks: [], reason: null, client: 'claude-code',
  requestedAt, expiresAt: requestedAt + 300000, ...extra,
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup() {
  const bridge = new ScriptedBridge()
    .on('db_queries_classify', (args) => ({ kind: String(args.query).startsWith('DELETE') ? 'delete' : 'update', isReadOnly: false }))
    .on('mcp_approvals_answer', () => null);
  const state = new AppState(new Api(bridge));
  state.listen();
  return { bridge, state, model: state.approvals };
}

// Every string child in a rendered tree, and whether any element sets raw HTML.
function texts(node: unknown, out: string[] = []): string[] {
  if (typeof node === 'string' || typeof node === 'number') out.push(String(node));
  else if (Array.isArray(node)) node.forEach((n) => texts(n, out));
  else if (node && typeof node === 'object' && 'props' in node) {
    const props = (node as VNode<Record<string, unknown>>).props;
    if ('dangerouslySetInnerHTML' in props) out.push('RAW HTML');
    texts(props.children, out);
  }
  return out;
}
function findButton(node: unknown, label: string): VNode<Record<string, unknown>> | null {
  if (Array.isArray(node)) {
    for (const n of node) { const b = findButton(n, label); if (b) return b; }
  } else if (node && typeof node === 'object' && 'props' in node) {
    const v = node as VNode<Record<string, unknown>>;
    if (v.type === 'button' && texts(v.props.children).join('') === label) return v;
    return findButton(v.props.children, label);
  }
  return null;
}

describe('agent write requests', () => {
  it('turns the event into entries in request order with the statement kind', async () => {
    const { bridge, model } = setup();
    const late = request('late', 2000, { reason: 'tidy up', database: null });
    const tieA = request('tie-a', 1000);
    const tieB = request('tie-b', 1000, { statement: 'UPDATE t SET a = 1' });
    bridge.emit('mcp://approvals', [late, tieA, tieB]);
    expect(model.open).toBe(true);
    await flush();
    expect(model.entries).toEqual([
      { request: tieA, tool: 'execute_statement', verdict: 'delete', error: null, busy: false },
      { request: tieB, tool: 'execute_statement', verdict: 'update', error: null, busy: false },
      { request: late, tool: 'execute_statement', verdict: 'delete', error: null, busy: false },
    ]);
    expect(bridge.called('db_queries_classify').map((c) => c.args)).toEqual([
      { connectionId: 'c-tie-a', query: tieA.statement },
      { connectionId: 'c-tie-b', query: 'UPDATE t SET a = 1' },
      { connectionId: 'c-late', query: late.statement },
    ]);
    // A later list keeps what is known of entries still listed and asks only for new ones.
    bridge.emit('mcp://approvals', [tieB, request('new', 3000)]);
    await flush();
    expect(model.entries.map((e) => [e.request.id, e.verdict])).toEqual([['tie-b', 'update'], ['new', 'delete']]);
    expect(bridge.called('db_queries_classify')).toHaveLength(4);

    bridge.emit('mcp://approvals', []);
    expect(model.open).toBe(false);
    expect(model.entries).toEqual([]);
  });

  it('is filled from the list when the page starts', async () => {
    const { bridge, model } = setup();
    bridge.on('mcp_approvals_list', () => [request('a', 5)]);
    await model.fill();
    expect(bridge.called('mcp_approvals_list')[0].args).toEqual({});
    expect(model.open).toBe(true);
    expect(model.entries.map((e) => e.request.id)).toEqual(['a']);
  });

  it('sends approve and deny with exactly the id and the decision', async () => {
    const { bridge, model } = setup();
    bridge.emit('mcp://approvals', [request('a', 1), request('b', 2)]);
    await model.answer('a', 'approve');
    await model.answer('b', 'deny');
    expect(bridge.called('mcp_approvals_answer').map((c) => c.args)).toEqual([
      { id: 'a', decision: 'approve' },
      { id: 'b', decision: 'deny' },
    ]);
    // Closing answers nothing.
    model.close();
    expect(model.open).toBe(false);
    expect(bridge.called('mcp_approvals_answer')).toHaveLength(2);
  });

  it('shows a late answer as gone until the next list drops it', async () => {
    const { bridge, model, state } = setup();
    bridge.on('mcp_approvals_answer', () => {
      throw { code: 'MCP_004', message: 'This agent request was already answered, expired or withdrawn', category: 'SYSTEM' };
    });
    bridge.emit('mcp://approvals', [request('a', 1), request('b', 2)]);
    await model.answer('a', 'approve');
    expect(model.entries.find((e) => e.request.id === 'a')).toMatchObject({ error: GONE_TEXT, busy: false });
    expect(texts(approvalItem(model, model.entries[0], 0))).toContain(GONE_TEXT);
    bridge.emit('mcp://approvals', [request('b', 2)]);
    expect(model.entries.map((e) => e.request.id)).toEqual(['b']);

    // The core sends its fresh list before the answer's failure: the entry is
    // gone, and the failure still reaches the user.
    bridge.on('mcp_approvals_answer', () => {
      bridge.emit('mcp://approvals', []);
      throw { code: 'MCP_004', message: 'This agent request was already answered, expired or withdrawn', category: 'SYSTEM' };
    });
    await model.answer('b', 'deny');
    expect(model.open).toBe(false);
    expect(state.notices.map((n) => n.text)).toEqual(['Agent request: ' + GONE_TEXT]);
  });

  it('keeps a dismissed request waiting behind the badge until it is reopened or answered', async () => {
    const { bridge, model } = setup();
    const badge = () => ApprovalsBadge({ model }) as VNode<Record<string, unknown>> | null;
    expect(badge()).toBeNull();
    bridge.emit('mcp://approvals', [request('a', 1)]);
    expect(model.open).toBe(true);
    model.close();
    // The same list again (another page's answer, a refresh) does not raise it.
    bridge.emit('mcp://approvals', [request('a', 1)]);
    expect(model.open).toBe(false);
    const shown = texts(badge()).join('');
    expect(shown).toContain('Agent requests 1');
    expect(shown).toContain('Shop a: DELETE FROM orders WHERE id = 1');
    expect(badge()!.props.children).toBeTruthy();
    // A new request does raise it; dismissed again, both wait and both are listed.
    bridge.emit('mcp://approvals', [request('a', 1), request('b', 2)]);
    expect(model.open).toBe(true);
    model.close();
    expect(texts(badge()).join('')).toContain('Agent requests 2');
    // Picking one reopens the dialog with that request in view.
    const pick = findButton(badge(), 'Shop b: DELETE FROM orders WHERE id = 1 · claude-code')!;
    (pick.props.onClick as (e: unknown) => void)({ currentTarget: { closest: () => null } });
    expect([model.open, model.focus]).toEqual([true, 'b']);
    expect(String(approvalItem(model, model.entries[1], 0).props.class)).toContain('focused');
    expect(String(approvalItem(model, model.entries[0], 0).props.class)).not.toContain('focused');
    await model.answer('b', 'approve');
    bridge.emit('mcp://approvals', [request('a', 1)]);
    expect(model.focus).toBeNull();
    bridge.emit('mcp://approvals', []);
    expect(badge()).toBeNull();
    expect(model.open).toBe(false);
  });

  it('renders every field as text and keeps Enter from approving', async () => {
    const { bridge, model } = setup();
    const html = '<img src=x onerror="alert(1)">';
    bridge.emit('mcp://approvals', [request('a', 1000, { connectionName: html, client: '<b>agent</b>', reason: html,
      statement: `UPDATE t SET note = '${html}'`, database: '<i>db</i>', searchPath: '"$user", <s>public</s>' })]);
    const item = approvalItem(model, model.entries[0], 1000 + 65000);
    const shown = texts(item);
    expect(shown).not.toContain('RAW HTML');
    // The database and the schema path the write runs in.
    for (const t of [html, '<b>agent</b>', '<i>db</i>', 'Schema path', '"$user", <s>public</s>', `UPDATE t SET note = '${html}'`, 'execute_statement', '3:55', 'postgresql']) {
      expect(shown).toContain(t);
    }
    const approve = findButton(item, 'Approve')!;
    let prevented = false;
    (approve.props.onKeyDown as (e: unknown) => void)({ key: 'Enter', preventDefault: () => { prevented = true; } });
    expect(prevented).toBe(true);
    expect(bridge.called('mcp_approvals_answer')).toHaveLength(0);
    (approve.props.onClick as () => void)();
    await flush();
    expect(bridge.called('mcp_approvals_answer').map((c) => c.args)).toEqual([{ id: 'a', decision: 'approve' }]);
  });

  it('keeps Approve disabled until a long statement has been scrolled to its end', () => {
    const { bridge, model } = setup();
    const long = 'DELETE FROM t WHERE id = 5' + '\n'.repeat(300) + 'OR 1 = 1';
    bridge.emit('mcp://approvals', [request('long', 1, { statement: long }), request('short', 2)]);
    const approveOf = (i: number) => findButton(approvalItem(model, model.entries[i], 0), 'Approve')!;
    const shown = texts(approvalItem(model, model.entries[0], 0));
    expect(shown).toContain(long);
    expect(shown.join('')).toContain('301 lines, 334 characters — scroll to the end of the statement to approve it');

    // The box as drawn: 240 px of a much taller text, then scrolled part way.
    model.noteScroll('long', { scrollTop: 0, clientHeight: 240, scrollHeight: 6000 });
    model.noteScroll('long', { scrollTop: 5000, clientHeight: 240, scrollHeight: 6000 });
    expect(approveOf(0).props.disabled).toBe(true);
    // A short statement fits its box: nothing to scroll, Approve is live at once.
    model.noteScroll('short', { scrollTop: 0, clientHeight: 40, scrollHeight: 40 });
    expect(approveOf(1).props.disabled).toBe(false);
    // Another request's scroll never counts for this one.
    expect(approveOf(0).props.disabled).toBe(true);
    model.noteScroll('long', { scrollTop: 5760, clientHeight: 240, scrollHeight: 6000 });
    expect(approveOf(0).props.disabled).toBe(false);
    expect(texts(approvalItem(model, model.entries[0], 0)).join('')).not.toContain('scroll to the end');

    // The same id listed again after it left starts unseen.
    bridge.emit('mcp://approvals', []);
    bridge.emit('mcp://approvals', [request('long', 1, { statement: long })]);
    expect(approveOf(0).props.disabled).toBe(true);
  });

  it('tells the user when a request is withdrawn before they answered', async () => {
    const { bridge, model, state } = setup();
    bridge.emit('mcp://approvals', [request('a', 1, { statement: 'DELETE FROM t\u200B WHERE id = 5\nAND x = 1' }),
      request('b', 2)]);
    await model.answer('b', 'deny');
    // The agent of "a" hung up; "b" was answered here: only "a" is news.
    bridge.emit('mcp://approvals', []);
    expect(state.notices.map((n) => n.text)).toEqual([`${WITHDRAWN_TEXT}: DELETE FROM t⟨U+200B⟩ WHERE id = 5 …`]);
    expect(model.open).toBe(false);
  });

  it('says why a request was withdrawn when the core told it', async () => {
    const { bridge, model, state } = setup();
    bridge.emit('mcp://approvals', [request('a', 1, { statement: 'DELETE FROM t WHERE id = 5' }), request('b', 2),
      request('c', 3, { statement: 'UPDATE t SET a = 1' })]);
    await model.answer('b', 'approve');
    const withdrawn = (id: string, reason: string, approved: boolean, statement: string) =>
      ({ id, reason, approved, connectionName: 'Shop ' + id, statement });
    bridge.emit('mcp://approvals-withdrawn', [
      withdrawn('a', 'the agent disconnected before you answered', false, 'DELETE FROM t WHERE id = 5'),
      withdrawn('b', 'its connection was disconnected or reopened', true, 'DELETE FROM orders WHERE id = 1'),
    ]);
    // The approved one left the list when it was answered: it is told at once.
    expect(state.notices.map((n) => n.text)).toEqual([
      'Approved agent write withdrawn before it ran (its connection was disconnected or reopened); nothing ran: '
        + 'Shop b: DELETE FROM orders WHERE id = 1',
    ]);
    bridge.emit('mcp://approvals', [request('c', 3, { statement: 'UPDATE t SET a = 1' })]);
    // "c" stays; a list that drops it without a reason keeps the old words.
    bridge.emit('mcp://approvals', []);
    expect(state.notices.map((n) => n.text).slice(1)).toEqual([
      `${withdrawnText('the agent disconnected before you answered', false)}: DELETE FROM t WHERE id = 5`,
      `${WITHDRAWN_TEXT}: UPDATE t SET a = 1`,
    ]);
    expect(withdrawnText('it lapsed unanswered', false)).toBe('Agent request withdrawn (it lapsed unanswered); nothing ran');
  });

  it('shows hidden characters of the statement as escapes', () => {
    const { bridge, model } = setup();
    bridge.emit('mcp://approvals', [request('a', 1, { statement: 'DELETE FROM t /* tidy *\u3164/ WHERE id = 5 -- */' })]);
    const shown = texts(approvalItem(model, model.entries[0], 0));
    expect(shown.join('')).toContain('DELETE FROM t /* tidy *⟨U+3164⟩/ WHERE id = 5 -- */');
    expect(shown.join('')).not.toContain('\u3164');
  });

  // The spans of each drawn mark, as [class, text].
  const marked = (node: unknown, out: Array<[string, string]> = []): Array<[string, string]> => {
    if (Array.isArray(node)) node.forEach((n) => marked(n, out));
    else if (node && typeof node === 'object' && 'props' in node) {
      const v = node as VNode<Record<string, unknown>>;
      if (v.type === 'span' && typeof v.props.class === 'string' && v.props.class.startsWith('sql-')) {
        out.push([v.props.class, texts(v.props.children).join('')]);
      }
      marked(v.props.children, out);
    }
    return out;
  };

  it('draws exactly the marks the core sent, in UTF-16 offsets', () => {
    const { bridge, model } = setup();
    // What the page's own rules would read otherwise: a dollar tag with é, a
    // "-- " inside it, and an emoji (two UTF-16 units) before the comment's end.
    const pg = 'UPDATE t SET a = $é$ -- $é$ WHERE id = 1 -- 😀 note\nAND b = 2';
    const maria = 'DELETE FROM t /*!99999 WHERE id = 5 */ /*! LIMIT 1 */ --\u00a0x';
    bridge.emit('mcp://approvals', [
      request('a', 1, { engine: 'postgresql', statement: pg,
        marks: [{ kind: 'string', from: 17, to: 27 }, { kind: 'comment', from: 41, to: 51 }] }),
      request('b', 2, { engine: 'mariadb', statement: maria,
        marks: [{ kind: 'comment', from: 14, to: 38 }, { kind: 'runs', from: 39, to: 53 }] }),
    ]);
    expect(marked(approvalItem(model, model.entries[0], 0))).toEqual([['sql-string', '$é$ -- $é$'], ['sql-comment', '-- 😀 note']]);
    expect(marked(approvalItem(model, model.entries[1], 0))).toEqual([['sql-comment', '/*!99999 WHERE id = 5 */'], ['sql-runs', '/*! LIMIT 1 */']]);
    // Every character is shown once, in order, marked or not.
    expect(texts(approvalItem(model, model.entries[0], 0)).join('')).toContain(pg);
  });

  it('draws a mark it cannot place as code, never as ignored', () => {
    const { bridge, model } = setup();
    const statement = 'DELETE FROM t -- a\nWHERE id = 5';
    bridge.emit('mcp://approvals', [
      request('a', 1, { statement, marks: [
        { kind: 'comment', from: 14, to: 18 },
        { kind: 'comment', from: 10, to: 30 },  // overlaps the one before
        { kind: 'comment', from: 19, to: 99 },  // past the end
        { kind: 'comment', from: 20, to: 20 },  // empty
      ] }),
    ]);
    expect(marked(approvalItem(model, model.entries[0], 0))).toEqual([['sql-comment', '-- a']]);
    expect(texts(approvalItem(model, model.entries[0], 0)).join('')).toContain(statement);
  });

  it('measures the statement and its box', () => {
    expect([statementSize('a'), statementSize('ab\ncd'), statementSize('😀\n')]).toEqual(
      ['1 line, 1 character', '2 lines, 5 characters', '2 lines, 2 characters']);
    expect(reachedEnd({ scrollTop: 0, clientHeight: 100, scrollHeight: 100 })).toBe(true);
    expect(reachedEnd({ scrollTop: 10, clientHeight: 100, scrollHeight: 200 })).toBe(false);
    expect(reachedEnd({ scrollTop: 99.5, clientHeight: 100, scrollHeight: 200 })).toBe(true);
  });

  it('counts the time left down to expired', () => {
    expect([timeLeft(300000, 0), timeLeft(61000, 0), timeLeft(59999, 0), timeLeft(1000, 1000), timeLeft(0, 5)])
      .toEqual(['5:00', '1:01', '0:59', 'expired', 'expired']);
  });
});
