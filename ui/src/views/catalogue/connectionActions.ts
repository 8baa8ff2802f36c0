// A saved connection's quick actions in the catalogue: its URL as copied (the password
// left out unless asked for), and the runtime facts of the open connections.
import { errorText } from '../../client/bridge';

/// The URL without the password of its user information: `scheme://user:secret@host`
/// becomes `scheme://user@host`. Query options (TLS file paths) stay; a URL without a
/// password, or a connection string the builder returned as given, is left alone.
export function withoutPassword(url: string): string {
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*:\/\/)([^/?#]*)@/.exec(url);
  if (!m) return url;
  const userInfo = m[2];
  const colon = userInfo.indexOf(':');
  if (colon < 0) return url;
  return m[1] + userInfo.slice(0, colon) + url.slice(m[1].length + userInfo.length);
}

export interface RuntimeRow {
  id: string;
  name: string;
  state: string;
  facts: Array<[string, string]>;
}

const STATES: Record<string, string> = {
  idle: 'Not connected', connecting: 'Connecting', connected: 'Connected', reconnecting: 'Reconnecting',
  error: 'Failed', disconnected: 'Disconnected',
};

/// A time the core wrote (RFC 3339) in the person's own form, or the text as it came.
export type TimeText = (iso: string) => string;
const localTime: TimeText = (iso) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
};

/// The runtime registry's records of saved connections as rows (a connection test's
/// transient record is no open connection): the name, the state in words, then what a
/// person can act on. The registry's bookkeeping (versions, leases, counters) stays
/// out, and so does the last error of a connection that has connected since: it is
/// about an attempt that is over. An error is shown in its words, its code left out.
export function runtimeRows(info: unknown, names: Map<string, string>, time: TimeText = localTime): RuntimeRow[] {
  if (!info || typeof info !== 'object') return [];
  const rows: RuntimeRow[] = [];
  for (const [id, record] of Object.entries(info as Record<string, unknown>)) {
    if (!names.has(id)) continue;
    const r = (record && typeof record === 'object' ? record : {}) as Record<string, unknown>;
    const raw = typeof r.state === 'string' ? r.state : '';
    const state = STATES[raw] ?? (raw || 'Unknown');
    const facts: Array<[string, string]> = [];
    const text = (k: string) => (typeof r[k] === 'string' && r[k] !== '' ? (r[k] as string) : null);
    const count = (k: string) => (typeof r[k] === 'number' ? (r[k] as number) : 0);
    if (text('lastPing')) facts.push(['Last answered', time(text('lastPing')!)]);
    if (raw !== 'connected') {
      if (text('errorMessage')) facts.push(['Last error', errorText(text('errorMessage'))]);
      if (count('consecutiveFailures') > 0) facts.push(['Failed attempts', String(count('consecutiveFailures'))]);
      if (text('nextRetryAt')) facts.push(['Next attempt', time(text('nextRetryAt')!)]);
    }
    rows.push({ id, name: names.get(id)!, state, facts });
  }
  return rows.sort((a, b) => a.name.localeCompare(b.name));
}

/// What the form's Test asks for before it tries: a sign-in by password with none typed
/// and none stored can only be refused, so the person is asked to type it (a server
/// that wants none is reached with Authentication "None"). Null when the test can run.
export function testAsksPassword(engineHasAuth: boolean, v: { authType: string; password: string; keepPassword: boolean }): string | null {
  if (!engineHasAuth || v.authType !== 'password' || v.password !== '' || v.keepPassword) return null;
  return 'Type the password to test the connection (or choose Authentication "None" for a server that asks for none).';
}
