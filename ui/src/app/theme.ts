// The colour scheme the person chose in Settings: the system's, or light or dark
// whatever the system says. The style sheet keeps its dark colours in one
// `prefers-color-scheme: dark` block; a fixed choice makes that block always or never apply.

export type ThemeChoice = 'system' | 'light' | 'dark';
export const THEME_KEY = 'page.theme';
const SYSTEM_DARK = '(prefers-color-scheme: dark)';

export function readTheme(text: string | null | undefined): ThemeChoice {
  return text === 'light' || text === 'dark' ? text : 'system';
}

/// The media text the dark block takes for a choice.
export function darkMedia(choice: ThemeChoice): string {
  return choice === 'dark' ? 'all' : choice === 'light' ? 'not all' : SYSTEM_DARK;
}

// The dark blocks found once; their media text is rewritten afterwards.
const darkBlocks = new WeakSet<CSSMediaRule>();

export function applyTheme(choice: ThemeChoice, doc: Document = document) {
  for (const sheet of Array.from(doc.styleSheets)) {
    let rules: CSSRuleList;
    try { rules = sheet.cssRules; } catch { continue; }
    for (const rule of Array.from(rules)) {
      if (!(rule instanceof CSSMediaRule)) continue;
      if (!darkBlocks.has(rule) && !/prefers-color-scheme:\s*dark/.test(rule.media.mediaText)) continue;
      darkBlocks.add(rule);
      rule.media.mediaText = darkMedia(choice);
    }
  }
  const root = doc.documentElement;
  // Form controls and scroll bars follow the same choice.
  root.style.colorScheme = choice === 'system' ? '' : choice;
  if (choice === 'system') delete root.dataset.theme;
  else root.dataset.theme = choice;
}

export function isDark(choice: ThemeChoice): boolean {
  return choice === 'dark' || (choice === 'system' && window.matchMedia(SYSTEM_DARK).matches);
}
