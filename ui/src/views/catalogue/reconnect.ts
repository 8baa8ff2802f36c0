// Whether saving a connection's form would make the core reconnect it, which rolls
// back a transaction open on it. The form never holds the stored secrets, so a
// secret counts as changed only when one was typed.
import type { Connection, ConnectionFormData } from '../../client/api';

const SECRETS = new Set(['password', 'apiKey', 'token', 'certificate', 'privateKey', 'secretAccessKey', 'sessionToken', 'clientKeyPassword', 'passphrase', 'credentials']);
/// Ours alone: the server never sees them.
const LOCAL = new Set(['mcpExposed', 'credentialsNeedReentry']);

function reach(value: unknown, typed: { secret: boolean }): unknown {
  if (Array.isArray(value)) return value.map((v) => reach(v, typed));
  if (!value || typeof value !== 'object') return value;
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(value).sort()) {
    const v = (value as Record<string, unknown>)[key];
    if (v === undefined || v === null || LOCAL.has(key) || /^has[A-Z]/.test(key)) continue;
    if (SECRETS.has(key)) {
      if (v !== '') typed.secret = true;
      continue;
    }
    out[key] = reach(v, typed);
  }
  return out;
}

export function reconnectsOnSave(stored: Connection, data: ConnectionFormData): boolean {
  if (data.readOnly !== undefined && data.readOnly !== stored.readOnly) return true;
  const before = { secret: false };
  const after = { secret: false };
  const a = JSON.stringify(reach(stored.config, before));
  const b = JSON.stringify(reach(data.config, after));
  return a !== b || after.secret;
}

/// The question asked before such a save while a tab holds a transaction on the connection; null when nothing would be lost.
export function reconnectQuestion(stored: Connection, data: ConnectionFormData, tabsInTransaction: string[]): string | null {
  if (tabsInTransaction.length === 0 || !reconnectsOnSave(stored, data)) return null;
  const which = tabsInTransaction.length === 1 ? `the open transaction in ${tabsInTransaction[0]}` : `the open transactions in ${tabsInTransaction.join(', ')}`;
  return `Saving these settings reconnects ${stored.name} and rolls back ${which}. Save anyway?`;
}
