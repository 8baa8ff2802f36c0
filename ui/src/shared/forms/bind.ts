// A text field bound to a form's values. The value is read back on `change` as well
// as on `input`: a field emptied without typing (WebDriver's clear, some autofill)
// raises only `change`, and the next render would otherwise put the old value back.
// Updates apply to the latest values, so two events before one render both count.

export type Update<V> = (next: (old: V) => V) => void;

export interface TextBinding {
  name: string;
  value: string;
  onInput: (e: Event) => void;
  onChange: (e: Event) => void;
}

export function bindText<V, K extends keyof V & string>(values: V, key: K, update: Update<V>): TextBinding {
  const read = (e: Event) => {
    const text = (e.target as HTMLInputElement).value;
    update((old) => (old[key] === text ? old : { ...old, [key]: text }));
  };
  return { name: key, value: values[key] as unknown as string, onInput: read, onChange: read };
}
