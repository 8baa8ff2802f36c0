// A modal dialog: labelled for assistive technology, focus starts inside. Once something
// was typed into it, only its own buttons close it: a click beside it does nothing and
// Escape asks before discarding what was typed.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

/// What closing the dialog asks for: `close` at once, `ask` before discarding typed input,
/// or `ignore` (a click beside a dialog holding typed input). Once the work the input was
/// for has finished (`done`), nothing typed is left to lose.
export function closeAction(how: 'escape' | 'outside', typed: boolean, done = false): 'close' | 'ask' | 'ignore' {
  if (!typed || done) return 'close';
  return how === 'escape' ? 'ask' : 'ignore';
}

/// `done`: the dialog's job has finished, so closing it discards nothing.
export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean; done?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const keep = useRef<HTMLButtonElement>(null);
  // Set by the first input or change inside; a field the dialog fills itself raises neither.
  const [typed, setTyped] = useState(false);
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    const first = ref.current?.querySelector<HTMLElement>('input, select, textarea, button');
    first?.focus();
  }, []);
  useEffect(() => { if (asking) keep.current?.focus(); }, [asking]);
  const onTyped = () => { if (!typed) setTyped(true); };
  const request = (how: 'escape' | 'outside') => {
    const action = closeAction(how, typed, props.done);
    if (action === 'close') props.onClose();
    else if (action === 'ask') setAsking(true);
  };
  const onEscape = () => {
    // A second Escape answers the question with "keep editing".
    if (asking) setAsking(false);
    else request('escape');
  };
  // A button that disables itself while its job runs drops the focus to the page: Escape
  // pressed then still belongs to the dialog on top.
  const escapeRef = useRef(onEscape);
  escapeRef.current = onEscape;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const active = document.activeElement;
      if (e.key !== 'Escape' || e.defaultPrevented || (active && active !== document.body)) return;
      const dialogs = document.querySelectorAll('.dialog');
      if (dialogs[dialogs.length - 1] !== ref.current) return;
      e.preventDefault();
      escapeRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const titleId = 'dlg-' + props.title.replace(/\W+/g, '-').toLowerCase();
  return (
    <div class="backdrop" onMouseDown={(e) => {
      if (e.target !== e.currentTarget) return;
      // Focus stays in the dialog, so Escape still reaches it after a click beside it.
      e.preventDefault();
      request('outside');
    }}>
      <div
        class={'dialog' + (props.wide ? ' wide' : '')}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        // A click on a blank part of the dialog keeps the focus in it, where Escape is heard.
        tabIndex={-1}
        ref={ref}
        onInput={onTyped}
        onChange={onTyped}
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          e.stopPropagation();
          onEscape();
        }}
      >
        <h2 id={titleId}>{props.title}</h2>
        {props.children}
        {asking && (
          <div class="discard-question" role="alert">
            <span>Discard what you typed?</span>
            <span class="spacer" />
            <button type="button" ref={keep} onClick={() => setAsking(false)}>Keep editing</button>
            <button type="button" class="danger" onClick={() => { setAsking(false); props.onClose(); }}>Discard</button>
          </div>
        )}
      </div>
    </div>
  );
}

/// A labelled input row.
export function Field(props: { label: string; error?: string; children: ComponentChildren; hint?: string }) {
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint && <span class="hint">{props.hint}</span>}
      {props.error && <span class="field-error" role="alert">{props.error}</span>}
    </label>
  );
}
