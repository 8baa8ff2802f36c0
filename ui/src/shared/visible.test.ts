import { describe, expect, it } from 'vitest';
import { hasHiddenChars, visibleText } from './visible';

describe('visible statement text', () => {
  it('writes every hidden character as its escape', () => {
    const cases: Array<[string, string]> = [
      // The filler keeps the comment open to the end: the WHERE never applies.
      ['DELETE FROM t /* tidy *\u3164/ WHERE id = 5 -- */', 'DELETE FROM t /* tidy *⟨U+3164⟩/ WHERE id = 5 -- */'],
      ['a\u115Fb\u1160c\uFFA0d', 'a⟨U+115F⟩b⟨U+1160⟩c⟨U+FFA0⟩d'],
      ['x\uFE00\uFE0F', 'x⟨U+FE00⟩⟨U+FE0F⟩'],
      ['zero\u200Bwidth\u200D', 'zero⟨U+200B⟩width⟨U+200D⟩'],
      ["'abc\u202Edcb'", "'abc⟨U+202E⟩dcb'"],
      ['\u2066iso\u2069', '⟨U+2066⟩iso⟨U+2069⟩'],
      ['soft\u00ADhyphen', 'soft⟨U+00AD⟩hyphen'],
      ['bom\uFEFF', 'bom⟨U+FEFF⟩'],
      ['private\uE000', 'private⟨U+E000⟩'],
      ['tag\u{E0041}\u{E0080}', 'tag⟨U+E0041⟩⟨U+E0080⟩'],
      ['nul\u0000bell\u0007del\u007F', 'nul⟨U+0000⟩bell⟨U+0007⟩del⟨U+007F⟩'],
      ['line\u2028para\u2029', 'line⟨U+2028⟩para⟨U+2029⟩'],
    ];
    for (const [input, shown] of cases) expect(visibleText(input)).toBe(shown);
  });

  it('leaves ordinary text, tabs and line ends alone', () => {
    for (const text of ['UPDATE t SET a = 1\r\n\tWHERE b = \'é—ü\'', 'SELECT \'日本\', \'😀\'', '']) {
      expect(visibleText(text)).toBe(text);
      expect(hasHiddenChars(text)).toBe(false);
    }
    expect(hasHiddenChars('a\u3164')).toBe(true);
  });
});
