import { describe, expect, it } from 'vitest';
import { CommandError } from '../client/bridge';
import { connectFailure, readableError, readableLine } from './errors';

describe('readableError', () => {
  const cases: Array<[string, unknown, ReturnType<typeof readableError>]> = [
    ['an AppError with the engine detail and hint', { code: 'QUERY_001', message: 'function nope(integer) does not exist', context: { position: '8', hint: 'No function matches the given name and argument types.', detail: 'Looked in public.' } },
      { message: 'function nope(integer) does not exist', code: 'QUERY_001', detail: 'Looked in public.', hint: 'No function matches the given name and argument types.', extra: { position: '8' } }],
    ['the text form a stream error arrives in', '[QUERY_001] duplicate key value violates unique constraint "t_pkey" (context: {"detail": "Key (id)=(1) already exists.", "position": "3"})',
      { message: 'duplicate key value violates unique constraint "t_pkey"', code: 'QUERY_001', detail: 'Key (id)=(1) already exists.', hint: undefined, extra: { position: '3' } }],
    ['the text form without context', '[CONN_001] The database file does not exist: /tmp/x.db',
      { message: 'The database file does not exist: /tmp/x.db', code: 'CONN_001', detail: undefined, hint: undefined, extra: {} }],
    ['a plain sentence', 'Query was cancelled', { message: 'Query was cancelled', extra: {} }],
    ['a text form whose context is broken stays as it came', '[QUERY_001] x (context: {broken})', { message: '[QUERY_001] x (context: {broken})', extra: {} }],
  ];
  it.each(cases)('%s', (_, value, want) => expect(readableError(value)).toEqual(want));

  it('reads through a command error, and one line carries detail and hint but no code', () => {
    const e = new CommandError('rows_update', { code: 'QUERY_001', message: 'm', context: { detail: 'd', hint: 'h' } });
    expect(readableError(e).detail).toBe('d');
    expect(readableLine(e)).toBe('m — d — Hint: h');
  });
});

describe('a connect failure', () => {
  it.each<[string, unknown, string, string | undefined, Record<string, string>]>([
    ['a refused password says so in words, the server behind Details',
      { code: 'CONN_012', message: 'Failed to create connection pool: FATAL:  password authentication failed for user "bob"' },
      'The server did not accept the user name or password.', 'CONN_012', { server: 'FATAL:  password authentication failed for user "bob"' }],
    ['an unreachable server', '[CONN_001] Failed to establish connection: connection refused',
      'Could not connect to the server.', 'CONN_001', { server: 'connection refused' }],
    ['the text form with context keeps it', '[CONN_001] Failed to create connection pool: timeout (context: {"host": "db"})',
      'Could not connect to the server.', 'CONN_001', { server: 'timeout', host: 'db' }],
    ['any other failure is read as it is', { code: 'CONN_002', message: 'Connection not found' }, 'Connection not found', 'CONN_002', {}],
  ])('%s', (_, value, message, code, extra) => {
    const r = connectFailure(value);
    expect(r.message).toBe(message);
    expect(r.code).toBe(code);
    expect(r.extra).toEqual(extra);
  });
});
