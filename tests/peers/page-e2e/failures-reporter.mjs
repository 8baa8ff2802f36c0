// Repeats every failed journey, with its error, once the run is over: a long run's log
// is often read from its end, and the reason must be there.
export default async function* failures(source) {
  const failed = [];
  for await (const event of source) {
    if (event.type !== 'test:fail') continue;
    const { name, details, file } = event.data;
    const error = details?.error;
    // A suite fails with its failing tests; name the tests, not the suite again.
    if (error?.failureType === 'subtestsFailed') continue;
    const cause = error?.cause ?? error;
    const text = String(cause?.stack ?? cause?.message ?? cause ?? 'no reason given');
    failed.push(`✗ ${name}${file ? ` (${file.split('/').pop()})` : ''}\n${text.split('\n').slice(0, 12).map((l) => `    ${l}`).join('\n')}`);
  }
  // Then one line each, last: when only the log's end is kept, the first failure's
  // reason is still there, not just the ones it brought down after it.
  const lines = failed.map((f) => { const [head, first = ''] = f.split('\n'); return `${head} — ${first.trim().slice(0, 300)}`; });
  yield failed.length ? `\n${failed.length} journey(s) failed:\n${failed.join('\n')}\nin short, in order:\n${lines.join('\n')}\n` : '\nevery journey passed\n';
}
