// Statements the user approves are shown with every character that would draw
// as nothing (or turn the text's direction) written as a visible escape, so a
// hidden character cannot make the text read as something else. The rule is the
// core's: Unicode's default-ignorable, format, private-use and bidirectional
// control characters, controls other than tab and line ends, and the line and
// paragraph separators, from the engine's own property tables.
const HIDDEN = /[\p{Default_Ignorable_Code_Point}\p{Cf}\p{Co}\p{Bidi_Control}\p{Cc}\p{Zl}\p{Zp}]/gu;

export function escapeOf(char: string): string {
  return `⟨U+${char.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}⟩`;
}

/// `text` with each hidden character replaced by its escape, e.g. "⟨U+3164⟩".
export function visibleText(text: string): string {
  return text.replace(HIDDEN, (c) => (c === '\t' || c === '\n' || c === '\r' ? c : escapeOf(c)));
}

/// Whether `text` holds a character visibleText would escape.
export function hasHiddenChars(text: string): boolean {
  return visibleText(text) !== text;
}
