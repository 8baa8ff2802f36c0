import { describe, expect, it } from 'vitest';
import type { Connection, ConnectionFormData } from '../../client/api';
import { reconnectQuestion, reconnectsOnSave } from './reconnect';
import { buildFormData, emptyValues, FormValues, valuesFromConnection } from '../../shared/forms/engines';

const stored: Connection = {
  id: 'c1', name: 'Shop', type: 'postgresql', favorite: false, readOnly: false, status: 'active',
  config: { type: 'postgresql', host: 'db', port: 5432, database: 'shop', auth: { type: 'password', username: 'u', hasPassword: true }, ssl: { mode: 'prefer' } },
} as Connection;

function form(change: (d: ConnectionFormData) => void): ConnectionFormData {
  const d = JSON.parse(JSON.stringify({ name: stored.name, type: stored.type, favorite: false, readOnly: false, config: stored.config })) as ConnectionFormData;
  delete d.config.auth!.hasPassword;  // the form never sends the flags
  change(d);
  return d;
}

describe('reconnectsOnSave', () => {
  const cases: [string, (d: ConnectionFormData) => void, boolean][] = [
    ['nothing changed', () => {}, false],
    ['renamed and coloured', (d) => { d.name = 'Shop 2'; d.color = '#f00'; d.groupId = 'g1'; }, false],
    ['exposed to agents', (d) => { d.config.mcpExposed = true; }, false],
    ['password field left empty', (d) => { d.config.auth!.password = ''; }, false],
    ['new password typed', (d) => { d.config.auth!.password = 'secret'; }, true],
    ['other host', (d) => { d.config.host = 'db2'; }, true],
    ['other port', (d) => { d.config.port = 5433; }, true],
    ['other database', (d) => { d.config.database = 'crm'; }, true],
    ['other user', (d) => { d.config.auth!.username = 'v'; }, true],
    ['other TLS mode', (d) => { d.config.ssl = { mode: 'require' }; }, true],
    ['through a tunnel', (d) => { d.config.sshTunnel = { enabled: true, host: 'b', port: 22, username: 't', authMethod: 'agent' } as never; }, true],
    ['made read-only', (d) => { d.readOnly = true; }, true],
  ];
  it.each(cases)('%s', (_what, change, want) => {
    expect(reconnectsOnSave(stored, form(change))).toBe(want);
  });
});

describe('reconnectQuestion', () => {
  it('asks only when a reconnect would roll back an open transaction, naming the tabs', () => {
    const moved = form((d) => { d.config.host = 'db2'; });
    expect(reconnectQuestion(stored, moved, [])).toBeNull();
    expect(reconnectQuestion(stored, form((d) => { d.name = 'x'; }), ['Query 1'])).toBeNull();
    expect(reconnectQuestion(stored, moved, ['Query 1'])).toBe('Saving these settings reconnects Shop and rolls back the open transaction in Query 1. Save anyway?');
    expect(reconnectQuestion(stored, moved, ['Query 1', 'Query 3'])).toMatch(/open transactions in Query 1, Query 3\./);
  });
});

describe('the connection form written back unchanged', () => {
  // What the form itself saved, as the core lists it again (secrets as flags): opening
  // Edit and saving with only the name changed must not count as a reconnect.
  it.each<[string, Partial<FormValues>]>([
    ['PostgreSQL with a password', { type: 'postgresql', host: '127.0.0.1', port: '5432', database: 'shop', username: 'app', password: 'pw' }],
    ['MariaDB without a database', { type: 'mariadb', host: '127.0.0.1', port: '3306', username: 'root', password: 'pw' }],
    ['SQLite file', { type: 'sqlite', filePath: '/data/shop.db' }],
  ])('%s', (_what, fields) => {
    const first = buildFormData({ ...emptyValues(fields.type), name: 'Shop', ...fields } as FormValues);
    if (!first.ok) throw new Error(JSON.stringify(first.errors));
    const config = JSON.parse(JSON.stringify(first.data.config));
    if (config.auth?.password) { delete config.auth.password; config.auth.hasPassword = true; }
    const listed = { id: 'c1', name: 'Shop', type: first.data.type, favorite: false, readOnly: !!first.data.readOnly, status: 'active', config } as Connection;
    const again = buildFormData({ ...valuesFromConnection(listed), name: 'Shop renamed' });
    if (!again.ok) throw new Error(JSON.stringify(again.errors));
    expect(reconnectsOnSave(listed, again.data)).toBe(false);
  });
});
