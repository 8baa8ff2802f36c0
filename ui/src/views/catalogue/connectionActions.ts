// A saved connection's quick actions in the catalogue: its URL as copied (the password
// left out unless asked for), and the runtime facts of the open connections.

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

/// The runtime registry's records of saved connections as rows (a connection test's
/// transient record is no open connection): the name, the state, then every other field
/// as the core wrote it.
export function runtimeRows(info: unknown, names: Map<string, string>): RuntimeRow[] {
  if (!info || typeof info !== 'object') return [];
  const rows: RuntimeRow[] = [];
  for (const [id, record] of Object.entries(info as Record<string, unknown>)) {
    if (!names.has(id)) continue;
    const r = (record && typeof record === 'object' ? record : {}) as Record<string, unknown>;
    const state = typeof r.state === 'string' ? r.state : JSON.stringify(r.state ?? null);
    const facts: Array<[string, string]> = [];
    for (const [k, v] of Object.entries(r)) {
      if (k === 'state' || k === 'connectionId' || k === 'id') continue;
      if (v === null || v === undefined) continue;
      facts.push([k, typeof v === 'string' ? v : JSON.stringify(v)]);
    }
    rows.push({ id, name: names.get(id)!, state, facts });
  }
  return rows.sort((a, b) => a.name.localeCompare(b.name));
}
