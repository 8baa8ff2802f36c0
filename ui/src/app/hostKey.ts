import type { HostKeyPrompt } from '../client/api';

/// The warning for a server that known_hosts knows by a key of another type, or null.
/// A server seldom changes its key type; an impostor without the recorded key may
/// well offer another type, so the user is told before trusting it.
export function otherKeyTypeWarning(p: HostKeyPrompt): string | null {
  const recorded = (p.recordedKeyTypes ?? []).filter((t) => t !== p.keyType);
  if (recorded.length === 0) return null;
  return `known_hosts already records this server with another key type (${recorded.join(', ')}); ` +
    `it now offers ${p.keyType ?? 'a different one'}. ` +
    'Trust it only if the administrator confirms the server changed its key.';
}
