import { describe, expect, it } from 'vitest';
import type { HostKeyPrompt } from '../client/api';
import { otherKeyTypeWarning } from './hostKey';

const prompt = (extra: Partial<HostKeyPrompt>): HostKeyPrompt => ({
  requestId: 'r1', host: '10.0.0.5', port: 22, fingerprint: 'SHA256:abc', ...extra,
});

describe('host key of another type', () => {
  it.each([
    ['no record', {}, null],
    ['an empty record', { keyType: 'ssh-rsa', recordedKeyTypes: [] }, null],
    ['only the offered type', { keyType: 'ssh-rsa', recordedKeyTypes: ['ssh-rsa'] }, null],
    ['an ed25519 key on record', { keyType: 'ssh-rsa', recordedKeyTypes: ['ssh-ed25519'] },
      'known_hosts already records this server with another key type (ssh-ed25519); it now offers ssh-rsa. ' +
      'Trust it only if the administrator confirms the server changed its key.'],
    ['two types, the offered one left out', { keyType: 'ssh-rsa', recordedKeyTypes: ['ecdsa-sha2-nistp256', 'ssh-rsa', 'ssh-ed25519'] },
      'known_hosts already records this server with another key type (ecdsa-sha2-nistp256, ssh-ed25519); it now offers ssh-rsa. ' +
      'Trust it only if the administrator confirms the server changed its key.'],
    ['no offered type given', { recordedKeyTypes: ['ssh-ed25519'] },
      'known_hosts already records this server with another key type (ssh-ed25519); it now offers a different one. ' +
      'Trust it only if the administrator confirms the server changed its key.'],
  ] as const)('%s', (_name, extra, expected) => {
    expect(otherKeyTypeWarning(prompt(extra as Partial<HostKeyPrompt>))).toBe(expected);
  });
});
