// Text contrast as the accessibility guidelines measure it: the ratio of the two
// colours' relative luminances, from 1:1 to 21:1; body text needs 4.5:1.

function channel(c: number): number {
  const s = c / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

/// The red, green and blue of "#rgb" or "#rrggbb"; null for anything else.
export function parseHex(colour: string): [number, number, number] | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour.trim());
  if (!m) return null;
  const h = m[1].length === 3 ? m[1].replace(/./g, (c) => c + c) : m[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
}

export function luminance(rgb: [number, number, number]): number {
  return 0.2126 * channel(rgb[0]) + 0.7152 * channel(rgb[1]) + 0.0722 * channel(rgb[2]);
}

export function contrastRatio(a: [number, number, number], b: [number, number, number]): number {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

/// The custom properties of the style sheet's light scheme (the first `:root`) and
/// its dark one (the `:root` inside `prefers-color-scheme: dark`).
export function schemeVariables(css: string): { light: Map<string, string>; dark: Map<string, string> } {
  const read = (block: string) => new Map(Array.from(block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g), (m) => [m[1], m[2].trim()]));
  const lightBlock = /:root\s*\{([^}]*)\}/.exec(css)?.[1] ?? '';
  const darkBlock = /@media\s*\(prefers-color-scheme:\s*dark\)\s*\{\s*:root\s*\{([^}]*)\}/.exec(css)?.[1] ?? '';
  return { light: read(lightBlock), dark: read(darkBlock) };
}
