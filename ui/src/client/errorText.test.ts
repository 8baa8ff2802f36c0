import { describe, expect, it } from 'vitest';
import { CommandError, errorText } from './bridge';

describe('a failure as a notice reads it', () => {
  it.each([
    // The core's text form: the code and context stay out of the sentence.
    ['[QUERY_001] relation "x" does not exist', 'relation "x" does not exist'],
    ['[CONN_008] Not connected to database (context: {"connection_id": "c1"})', 'Not connected to database'],
    [{ code: 'QUERY_001', message: '[QUERY_001] syntax error at or near "FORM"' }, 'syntax error at or near "FORM"'],
    [new CommandError('db_queries_execute', { code: 'QUERY_001', message: 'permission denied for table t' }), 'permission denied for table t'],
    // Text that only looks like a code somewhere else, or nothing after it, is left as it came.
    ['value [A_1] is odd', 'value [A_1] is odd'],
    ['[QUERY_001]', '[QUERY_001]'],
    ['plain words', 'plain words'],
  ])('%j', (value, want) => {
    expect(errorText(value)).toBe(want);
  });
});
