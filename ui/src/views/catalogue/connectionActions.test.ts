import { describe, expect, it } from 'vitest';
import { runtimeRows, withoutPassword } from './connectionActions';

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
  it('names each saved connection\'s record, puts its state first, and skips empty fields and the records of tests', () => {
    const rows = runtimeRows({
      b: { state: 'connected', connectedAt: '2026-12-28T10:00:00+00:00', lastError: null, serverVersion: '15.18' },
      a: { state: { error: 'lost' }, retries: 2 },
      'test_5f0c': { state: 'disconnected' },
    }, new Map([['b', 'Shop'], ['a', 'Analytics']]));
    expect(rows).toEqual([
      { id: 'a', name: 'Analytics', state: '{"error":"lost"}', facts: [['retries', '2']] },
      { id: 'b', name: 'Shop', state: 'connected', facts: [['connectedAt', '2026-12-28T10:00:00+00:00'], ['serverVersion', '15.18']] },
    ]);
    expect(runtimeRows(null, new Map())).toEqual([]);
  });
});
