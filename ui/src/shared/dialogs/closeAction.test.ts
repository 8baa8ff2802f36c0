import { describe, expect, it } from 'vitest';
import { closeAction } from './Dialog';

describe('closing a dialog', () => {
  it.each<[string, 'escape' | 'outside', boolean, boolean, ReturnType<typeof closeAction>]>([
    ['nothing typed: Escape closes', 'escape', false, false, 'close'],
    ['nothing typed: a click beside closes', 'outside', false, false, 'close'],
    ['typed: Escape asks first', 'escape', true, false, 'ask'],
    ['typed: a click beside does nothing', 'outside', true, false, 'ignore'],
    ['typed, and the restore it was for has finished: Escape closes', 'escape', true, true, 'close'],
    ['finished: a click beside closes', 'outside', true, true, 'close'],
  ])('%s', (_, how, typed, done, action) => {
    expect(closeAction(how, typed, done)).toBe(action);
  });
});
