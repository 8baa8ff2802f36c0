import { describe, expect, it } from 'vitest';
import { currentNotes, stoppedText } from './runNotes';

describe('the line a stopped script ends with', () => {
  it.each([
    [2, 5, 'Stopped at statement 2 of 5; 3 statements did not run'],
    [4, 5, 'Stopped at statement 4 of 5; 1 statement did not run'],
    [1, 2, 'Stopped at statement 1 of 2; 1 statement did not run'],
    [5, 5, null],
    [1, 1, null],
    [0, 3, null],
  ])('after statement %i of %i', (ran, total, text) => {
    expect(stoppedText(ran, total)).toBe(text);
  });
});

describe('the notes of a tab once its connection is connected', () => {
  type Note = { text: string; connect?: boolean };
  const notConnected: Note = { text: 'Shop is not connected. Connect it to run this tab.', connect: true };
  const failed: Note = { text: 'no such table: nowhere' };
  it.each<[string, Note[], boolean, Note[]]>([
    ['connected: "not connected" goes, the rest stays', [failed, notConnected], true, [failed]],
    ['still closed: it stays', [notConnected], false, [notConnected]],
    ['nothing to drop: the same list', [failed], true, [failed]],
  ])('%s', (_, notes, connected, left) => {
    expect(currentNotes(notes, connected)).toEqual(left);
  });
});
