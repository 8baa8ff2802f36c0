import { describe, expect, it } from 'vitest';
import { runtimeRows, testAsksPassword, withoutPassword } from './connectionActions';

describe('a copied URL leaves the password out', () => {
  it.each([
    ['postgresql://app:s3cr%40t@127.0.0.1:5432/shop?sslmode=prefer', 'postgresql://app@127.0.0.1:5432/shop?sslmode=prefer'],
    ['mysql://root:pw@db.example:3306/shop?ssl-mode=PREFERRED', 'mysql://root@db.example:3306/shop?ssl-mode=PREFERRED'],
    // A colon in the password is percent-encoded by the builder; the first colon ends the user.
    ['mongodb://u:a%3Ab@h:27017/db', 'mongodb://u@h:27017/db'],
    // No password, no user information, or not a URL at all: as it came.
    ['postgresql://app@127.0.0.1:5432/shop', 'postgresql://app@127.0.0.1:5432/shop'],
    ['redis://127.0.0.1:6379/0', 'redis://127.0.0.1:6379/0'],
    ['sqlite:///home/me/shop.db', 'sqlite:///home/me/shop.db'],
    ['host=127.0.0.1 password=x', 'host=127.0.0.1 password=x'],
    // An @ in the path after the host is not user information.
    ['postgresql://h:5432/db?application_name=a@b', 'postgresql://h:5432/db?application_name=a@b'],
  ])('%s', (url, want) => {
    expect(withoutPassword(url)).toBe(want);
  });
});

describe('the open connections', () => {
  const time = (iso: string) => `at ${iso}`;
  const names = new Map([['b', 'Shop'], ['a', 'Analytics'], ['c', 'Crm']]);
  it('names each saved connection, says its state in words, and leaves out bookkeeping and test records', () => {
    const rows = runtimeRows({
      b: { connectionId: 'b', state: 'connected', stateVersion: 7, attemptCount: 1, retryCount: 0, consecutiveFailures: 0,
        leaseExpiry: '2026-12-28T10:05:00+00:00', lastPing: '2026-12-28T10:01:00+00:00', createdAt: '2026-12-28T10:00:00+00:00', updatedAt: '2026-12-28T10:00:01+00:00',
        // From an attempt before this connection succeeded.
        errorMessage: "[CONN_012] Access denied for user 'app'@'localhost' (using password: NO)" },
      a: { state: 'error', errorMessage: '[CONN_001] connection refused (context: {"host": "db"})', consecutiveFailures: 2, nextRetryAt: '2026-12-28T10:02:00+00:00' },
      c: { state: 'reconnecting', consecutiveFailures: 0 },
      'test_5f0c': { state: 'disconnected' },
    }, names, time);
    expect(rows).toEqual([
      { id: 'a', name: 'Analytics', state: 'Failed', facts: [['Last error', 'connection refused'], ['Failed attempts', '2'], ['Next attempt', 'at 2026-12-28T10:02:00+00:00']] },
      { id: 'c', name: 'Crm', state: 'Reconnecting', facts: [] },
      { id: 'b', name: 'Shop', state: 'Connected', facts: [['Last answered', 'at 2026-12-28T10:01:00+00:00']] },
    ]);
    expect(runtimeRows(null, new Map())).toEqual([]);
  });
});

describe('the form\'s Test', () => {
  it.each([
    ['no password typed and none stored', true, { authType: 'password', password: '', keepPassword: false }, true],
    ['a password typed', true, { authType: 'password', password: 'pw', keepPassword: false }, false],
    // A space is a password too: it is sent as typed.
    ['a password of one space', true, { authType: 'password', password: ' ', keepPassword: false }, false],
    ['a stored password kept', true, { authType: 'password', password: '', keepPassword: true }, false],
    ['no authentication chosen', true, { authType: 'none', password: '', keepPassword: false }, false],
    ['IAM', true, { authType: 'iam', password: '', keepPassword: false }, false],
    ['an engine without sign-in (SQLite)', false, { authType: 'password', password: '', keepPassword: false }, false],
  ])('with %s asks for the password: %s', (_, auth, v, asks) => {
    const said = testAsksPassword(auth, v);
    expect(said !== null).toBe(asks);
    if (said) expect(said).toMatch(/^Type the password/);
  });
});
