// The maker's services as the page shows them: how far this version is behind, the
// feedback form's payload, and whether an announcement is still to be shown.
import { readableError } from '../../shared/errors';

export interface UpdatesBehind {
  latest_version: string;
  latest_pub_date: string;
  versions_behind: number;
}

export function behindText(b: UpdatesBehind): string {
  if (b.versions_behind <= 0) return `This is the latest version (${b.latest_version}).`;
  const n = b.versions_behind === 1 ? '1 version' : `${b.versions_behind} versions`;
  return `${n} behind: ${b.latest_version}${b.latest_pub_date ? ` of ${b.latest_pub_date}` : ''} is the latest.`;
}

export type FeedbackKind = 'bug' | 'idea' | 'other';

export interface FeedbackForm {
  kind: FeedbackKind;
  message: string;
  email: string;
  includeDiagnostics: boolean;
}

export interface Diagnostics {
  appVersion: string;
  os: string;
  arch: string;
  dbType?: string;
}

/// The payload sent: the e-mail only when one was typed, the facts only when the user
/// chose to include them; the message as typed.
export function feedbackPayload(form: FeedbackForm, diagnostics: Diagnostics | null) {
  const email = form.email.trim();
  return {
    kind: form.kind,
    message: form.message,
    ...(email ? { email } : {}),
    ...(form.includeDiagnostics && diagnostics ? { diagnostics } : {}),
  };
}

export function feedbackProblem(form: FeedbackForm): string | null {
  if (!form.message.trim()) return 'Write what happened or what you would like';
  const email = form.email.trim();
  if (email && !/^[^\s@]+@[^\s@]+$/.test(email)) return 'That is not an e-mail address';
  return null;
}

/// Why feedback was not sent, from what the core said: the service's answer, or why it
/// could not be reached. The text typed stays in the form either way.
export function feedbackFailure(error: unknown): string {
  const r = readableError(error);
  const kept = 'Your text is kept: send it again later.';
  const status = Number(r.extra.status);
  if (Number.isInteger(status) && status > 0) {
    if (status === 429) return `The feedback service is busy (HTTP 429). ${kept}`;
    if (status >= 500) return `The feedback service had a fault (HTTP ${status}). ${kept}`;
    return `The feedback service refused the feedback (HTTP ${status}). ${kept}`;
  }
  if (r.detail) return `The feedback service could not be reached: ${r.detail}. ${kept}`;
  return `Feedback was not sent: ${r.message}. ${kept}`;
}

export interface ActivePromo {
  campaignId: string;
  headline: string;
  ctaLabel: string;
  url: string;
  endsAt: number;
}

/// Milliseconds the announcement stays, or null when its end has passed.
export function promoLeft(promo: ActivePromo, nowMs: number): number | null {
  const left = promo.endsAt * 1000 - nowMs;
  return left > 0 ? left : null;
}
