// The editor's language for a MongoDB tab: the shell commands the core parses are
// JavaScript expressions.
import { javascript } from '@codemirror/lang-javascript';

export const shellLanguage = () => javascript();
