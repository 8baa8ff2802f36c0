import { describe, expect, it } from 'vitest';
import css from '../style.css?raw';
import { contrastRatio, parseHex, schemeVariables } from './contrast';
import { TOKEN_COLOURS } from '../views/editor/theme';

// Every text colour the page draws, and every background it is drawn on.
const TEXT = ['--fg', '--muted', '--err', '--ok', '--warn', '--accent', ...Object.values(TOKEN_COLOURS)];
const BACKGROUNDS = ['--bg', '--panel', '--hover', '--sel', '--active-line'];
// Pairs outside that grid: filled buttons, notices, the editor's gutter.
const PAIRS: Array<[string, string]> = [['--accent-fg', '--accent'], ['--bg', '--fg'], ['--on-err', '--err'], ['--muted', '--panel'], ['--fg', '--hover'], ['--accent-fg', '--accent-strong']];

const schemes = schemeVariables(css);

describe('text contrast of both colour schemes', () => {
  for (const [name, vars] of Object.entries(schemes)) {
    it(`${name}: every text colour is at least 4.5:1 against every background`, () => {
      const colour = (v: string) => {
        const rgb = parseHex(vars.get(v) ?? '');
        expect(rgb, `${name} ${v} is a hex colour (${vars.get(v)})`).not.toBeNull();
        return rgb!;
      };
      const pairs = [...TEXT.flatMap((fg) => BACKGROUNDS.map((bg): [string, string] => [fg, bg])), ...PAIRS];
      const low = pairs
        .map(([fg, bg]) => ({ fg, bg, ratio: Math.round(contrastRatio(colour(fg), colour(bg)) * 100) / 100 }))
        .filter((p) => p.ratio < 4.5);
      expect(low).toEqual([]);
    });
  }

  it('the dark scheme sets every colour the light one does', () => {
    const colours = (m: Map<string, string>) => [...m.entries()].filter(([, v]) => v.startsWith('#')).map(([k]) => k).sort();
    expect(colours(schemes.dark)).toEqual(colours(schemes.light));
  });
});

describe('contrast ratio', () => {
  it.each([
    ['#000000', '#ffffff', 21],
    ['#fff', '#ffffff', 1],
    ['#777777', '#ffffff', 4.48],
    ['#2f6fdf', '#f4f5f7', 4.32],
  ])('%s on %s is %d:1', (a, b, ratio) => {
    expect(contrastRatio(parseHex(a)!, parseHex(b)!)).toBeCloseTo(ratio, 2);
  });
  it('refuses what is not a hex colour', () => {
    expect(['red', '#12', '#1234567', 'var(--fg)'].map(parseHex)).toEqual([null, null, null, null]);
  });
});
