import { describe, expect, it } from 'vitest';
import { CommandError } from '../../client/bridge';
import { behindText, feedbackFailure, feedbackPayload, feedbackProblem, promoLeft, type FeedbackForm } from './maker';

describe('versions behind', () => {
  it.each([
    [{ latest_version: '1.5.0', latest_pub_date: '2026-12-01', versions_behind: 2 }, '2 versions behind: 1.5.0 of 2026-12-01 is the latest.'],
    [{ latest_version: '1.5.0', latest_pub_date: '', versions_behind: 1 }, '1 version behind: 1.5.0 is the latest.'],
    [{ latest_version: '1.4.2', latest_pub_date: '2026-11-01', versions_behind: 0 }, 'This is the latest version (1.4.2).'],
    // A build newer than the service's latest is not behind.
    [{ latest_version: '1.4.0', latest_pub_date: '', versions_behind: -1 }, 'This is the latest version (1.4.0).'],
  ])('%j', (b, want) => {
    expect(behindText(b)).toBe(want);
  });
});

describe('the feedback form', () => {
  const form = (over: Partial<FeedbackForm> = {}): FeedbackForm => ({ kind: 'idea', message: 'dark grid', email: '', includeDiagnostics: false, ...over });
  const facts = { appVersion: '0.9.0', os: 'linux 6.1', arch: 'x86_64', dbType: 'sqlite' };

  it.each([
    [form(), { kind: 'idea', message: 'dark grid' }],
    [form({ email: ' me@example.org ', kind: 'bug' }), { kind: 'bug', message: 'dark grid', email: 'me@example.org' }],
    [form({ includeDiagnostics: true }), { kind: 'idea', message: 'dark grid', diagnostics: facts }],
    // The message goes as typed, blanks and all.
    [form({ message: '  two  spaces ' }), { kind: 'idea', message: '  two  spaces ' }],
  ])('%j', (f, want) => {
    expect(feedbackPayload(f, facts)).toEqual(want);
  });

  it.each([
    [form({ message: '   ' }), 'Write what happened or what you would like'],
    [form({ email: 'not an address' }), 'That is not an e-mail address'],
    [form({ email: 'me@example.org' }), null],
    [form(), null],
  ])('%j: %s', (f, want) => {
    expect(feedbackProblem(f)).toBe(want);
  });
});

describe('an announcement', () => {
  const promo = { campaignId: 'c', headline: 'h', ctaLabel: 'l', url: 'https://x', endsAt: 1798761600 };
  it('stays until its end and not after', () => {
    expect(promoLeft(promo, 1798761600 * 1000 - 5000)).toBe(5000);
    expect(promoLeft(promo, 1798761600 * 1000)).toBeNull();
    expect(promoLeft(promo, 1798761600 * 1000 + 1)).toBeNull();
  });
});

describe('a feedback failure', () => {
  const failed = (context: Record<string, string>) => new CommandError('feedback_submit', { code: 'FBK_001', message: 'Could not submit feedback', context });
  it.each([
    [failed({ status: '503' }), /^The feedback service had a fault \(HTTP 503\)\. Your text is kept/],
    [failed({ status: '429' }), /^The feedback service is busy \(HTTP 429\)/],
    [failed({ status: '413' }), /^The feedback service refused the feedback \(HTTP 413\)/],
    [failed({ detail: 'Could not resolve host: api.example' }), /^The feedback service could not be reached: Could not resolve host: api\.example\. Your text is kept/],
    ['[FBK_001] Could not submit feedback (context: {"status": "502"})', /^The feedback service had a fault \(HTTP 502\)/],
    [new CommandError('feedback_submit', { code: 'FBK_001', message: 'Could not submit feedback' }), /^Feedback was not sent: Could not submit feedback\. Your text is kept/],
  ])('%s says why', (error, text) => {
    const said = feedbackFailure(error);
    expect(said).toMatch(text);
    expect(said).not.toMatch(/FBK_/);
  });
});
