// Numbers as the page shows them, the same in every locale the window may run in.
export function formatCount(n: number): string {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

/// A file's size as a person reads it: bytes below a kilobyte, else one decimal of the
/// largest unit that keeps the figure at 1 or more (1024-based, as file managers show).
export function formatBytes(n: number | null | undefined): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '';
  if (n < 1024) return `${Math.trunc(n)} bytes`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return `${v.toFixed(1)} ${units[i]}`;
}

/// "1 row", "2 rows", "1,000 rows": a count with its noun, singular for one.
export function countText(n: number, one: string, many = `${one}s`): string {
  return `${formatCount(n)} ${Math.trunc(n) === 1 ? one : many}`;
}
