// A failure drawn for a person: the message, the engine's detail and hint, and the
// code with the rest of its context behind a "details" toggle.
import type { ReadableError } from './errors';

export function ErrorMessage(props: { error: ReadableError; lead?: string }) {
  const { error } = props;
  const extra = Object.entries(error.extra);
  return (
    <span class="error-message">
      {props.lead}{error.message}
      {error.detail && <span class="error-detail">{error.detail}</span>}
      {error.hint && <span class="error-hint">Hint: {error.hint}</span>}
      {(error.code || extra.length > 0) && (
        <details class="error-more">
          <summary>Details</summary>
          {error.code && <div><span class="muted">code</span> <code>{error.code}</code></div>}
          {extra.map(([k, v]) => <div key={k}><span class="muted">{k}</span> <code>{v}</code></div>)}
        </details>
      )}
    </span>
  );
}
