import { describe, expect, it } from 'vitest';
import { bindText, Update } from './bind';

interface Values { host: string; port: string }

/// A component's state as a render loop sees it: handlers come from the last render.
function form(initial: Values) {
  let state = initial;
  const update: Update<Values> = (next) => { state = next(state); };
  return { render: () => ({ host: bindText(state, 'host', update), port: bindText(state, 'port', update) }), get: () => state };
}
const event = (value: string) => ({ target: { value } }) as unknown as Event;

describe('bindText', () => {
  it('follows a field emptied by a change event alone, so a render does not restore the old text', () => {
    const f = form({ host: '127.0.0.1', port: '5432' });
    f.render().port.onChange(event(''));
    expect(f.render().port.value).toBe('');
    f.render().port.onInput(event('6543'));
    expect(f.get()).toEqual({ host: '127.0.0.1', port: '6543' });
  });

  it('keeps every field changed before the next render', () => {
    const f = form({ host: '', port: '' });
    const stale = f.render();
    stale.host.onInput(event('db.local'));
    stale.port.onChange(event('15432'));
    stale.port.onInput(event('15432'));
    expect(f.get()).toEqual({ host: 'db.local', port: '15432' });
  });
});
