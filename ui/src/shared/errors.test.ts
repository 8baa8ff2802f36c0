import { describe, expect, it } from 'vitest';
import { CommandError } from '../client/bridge';
import { readableError, readableLine } from './errors';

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
