// The main window's dialog for outside agents' write requests: one entry per
// request with everything the user needs to judge it, and Approve or Deny. Every
// field comes from an agent or a database and is rendered as text only.
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../../shared/dialogs/Dialog';
import { markedStatement } from '../../shared/StatementText';
import { visibleText } from '../../shared/visible';
import { ApprovalEntry, ApprovalsModel, statementSize, timeLeft } from './approvals';

// A button the keyboard's Enter never presses: an approval takes a deliberate click
// (or Space), never a key held from typing elsewhere.
function noEnter(e: KeyboardEvent) {
  if (e.key === 'Enter') e.preventDefault();
}

export function approvalItem(model: ApprovalsModel, entry: ApprovalEntry, now: number): JSX.Element {
  const r = entry.request;
  const seen = model.seenEnd(r.id);
  return (
    <li class={'approval' + (model.focus === r.id ? ' focused' : '')} key={r.id}
      ref={(el) => { if (el && model.focus === r.id) el.scrollIntoView({ block: 'nearest' }); }}>
      <dl class="approval-facts">
        <dt>Tool</dt><dd class="mono">{entry.tool}</dd>
        <dt>Agent</dt><dd>{r.client}</dd>
        <dt>Connection</dt><dd>{r.connectionName} <span class="muted">({r.engine})</span></dd>
        <dt>Database</dt><dd>{r.database ?? '—'}</dd>
        {r.searchPath != null && <><dt>Schema path</dt><dd class="mono">{visibleText(r.searchPath)}</dd></>}
        <dt>Statement kind</dt><dd>{entry.verdict ?? 'not known'}</dd>
        <dt>Reason</dt><dd>{r.reason ?? '—'}</dd>
        <dt>Time left</dt><dd>{timeLeft(r.expiresAt, now)}</dd>
      </dl>
      {/* The whole statement, hidden characters as escapes, marked as the core read
          it for this server; a text taller than the box keeps Approve disabled
          until its end has been scrolled into view. */}
      <pre class="approval-sql" aria-label="Statement" tabIndex={0}
        ref={(el) => { if (el) model.noteScroll(r.id, el); }}
        onScroll={(e) => model.noteScroll(r.id, e.currentTarget)}>{markedStatement(r.statement, r.marks ?? [])}</pre>
      <div class="approval-size muted">
        {statementSize(r.statement)}{!seen && ' — scroll to the end of the statement to approve it'}
      </div>
      {entry.error && <div class="field-error" role="alert">{entry.error}</div>}
      <div class="buttons"><span class="spacer" />
        <button disabled={entry.busy} onKeyDown={noEnter} onClick={() => void model.answer(r.id, 'deny')}>Deny</button>
        <button class="primary" disabled={entry.busy || !seen} onKeyDown={noEnter} onClick={() => void model.answer(r.id, 'approve')}>Approve</button>
      </div>
    </li>
  );
}

export function ApprovalsDialog(props: { model: ApprovalsModel }) {
  const { model } = props;
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  // Closing leaves every request pending: the badge beside Settings counts them and
  // reopens the dialog; a new request raises it by itself.
  return (
    <Dialog title="Agent write requests" wide onClose={() => model.close()}>
      <p class="muted">An outside agent asks to change data. Nothing runs until you approve; an approved write runs when the agent picks it up.</p>
      <ol class="approvals">{model.entries.map((e) => approvalItem(model, e, now))}</ol>
    </Dialog>
  );
}

/// While requests wait: their count beside Settings, and a list that reopens the
/// dialog on the one picked.
export function ApprovalsBadge(props: { model: ApprovalsModel }) {
  const { model } = props;
  const n = model.entries.length;
  if (n === 0) return null;
  const label = `${n} agent ${n === 1 ? 'request waits' : 'requests wait'} for your answer`;
  const pick = (e: Event, id: string | null) => {
    (e.currentTarget as HTMLElement).closest('details')?.removeAttribute('open');
    model.reopen(id);
  };
  return (
    <details class="menu approvals-menu">
      <summary class="approvals-badge" aria-label={label} title={label}>Agent requests <span class="count">{n}</span></summary>
      <div class="menu-items">
        {model.entries.map((e) => (
          <button key={e.request.id} class="approvals-pick" onClick={(ev) => pick(ev, e.request.id)}>
            {model.label(e)} <span class="muted">· {e.request.client}</span>
          </button>
        ))}
        <button onClick={(ev) => pick(ev, null)}>Review all…</button>
      </div>
    </details>
  );
}
