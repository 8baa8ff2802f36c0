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
  yield failed.length ? `\n${failed.length} journey(s) failed:\n${failed.join('\n')}\n` : '\nevery journey passed\n';
}
