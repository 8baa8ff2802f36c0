// The editor's colours come from the page's own variables, so CodeMirror follows the
// light or dark scheme with the rest of the window (keywords, gutter and all).
import { EditorView } from '@codemirror/view';
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { tags as t } from '@lezer/highlight';

const chrome = EditorView.theme({
  '&': { backgroundColor: 'var(--bg)', color: 'var(--fg)' },
  '.cm-content': { caretColor: 'var(--fg)' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--fg)' },
  '.cm-gutters': { backgroundColor: 'var(--panel)', color: 'var(--muted)', borderRight: '1px solid var(--line)' },
  '.cm-activeLine': { backgroundColor: 'var(--active-line)' },
  '.cm-activeLineGutter': { backgroundColor: 'var(--hover)', color: 'var(--fg)' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection': { backgroundColor: 'var(--sel)' },
  '.cm-selectionMatch': { backgroundColor: 'var(--sel)' },
  '&.cm-focused .cm-matchingBracket': { backgroundColor: 'var(--sel)', outline: '1px solid var(--line)' },
  '.cm-tooltip': { backgroundColor: 'var(--bg)', color: 'var(--fg)', border: '1px solid var(--line)' },
  '.cm-tooltip-autocomplete ul li[aria-selected]': { backgroundColor: 'var(--sel)', color: 'var(--fg)' },
  '.cm-completionDetail': { color: 'var(--muted)' },
  '.cm-panels': { backgroundColor: 'var(--panel)', color: 'var(--fg)' },
  '.cm-searchMatch': { backgroundColor: 'color-mix(in srgb, var(--warn) 25%, transparent)' },
});

/// Each kind of token and the variable holding its colour.
export const TOKEN_COLOURS = {
  keyword: '--syn-keyword',
  string: '--syn-string',
  number: '--syn-number',
  comment: '--syn-comment',
  type: '--syn-type',
  name: '--syn-name',
  operator: '--syn-operator',
} as const;

const v = (name: string) => `var(${name})`;
const highlight = HighlightStyle.define([
  { tag: [t.keyword, t.operatorKeyword, t.controlKeyword, t.definitionKeyword, t.modifier, t.moduleKeyword], color: v(TOKEN_COLOURS.keyword) },
  { tag: [t.string, t.special(t.string), t.regexp, t.escape], color: v(TOKEN_COLOURS.string) },
  { tag: [t.number, t.bool, t.atom, t.null], color: v(TOKEN_COLOURS.number) },
  { tag: [t.comment, t.lineComment, t.blockComment], color: v(TOKEN_COLOURS.comment), fontStyle: 'italic' },
  { tag: [t.typeName, t.className, t.standard(t.name)], color: v(TOKEN_COLOURS.type) },
  { tag: [t.definition(t.variableName), t.function(t.variableName), t.propertyName, t.special(t.name), t.labelName], color: v(TOKEN_COLOURS.name) },
  { tag: [t.operator, t.compareOperator, t.arithmeticOperator, t.logicOperator], color: v(TOKEN_COLOURS.operator) },
  { tag: t.invalid, color: 'var(--err)' },
]);

export const editorTheme = [chrome, syntaxHighlighting(highlight)];
