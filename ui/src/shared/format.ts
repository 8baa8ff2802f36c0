// Numbers as the page shows them, the same in every locale the window may run in.
export function formatCount(n: number): string {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

/// "1 row", "2 rows", "1,000 rows": a count with its noun, singular for one.
export function countText(n: number, one: string, many = `${one}s`): string {
  return `${formatCount(n)} ${Math.trunc(n) === 1 ? one : many}`;
}
