#!/usr/bin/env node
// Reads one query with the official @clickhouse/client and prints the answer text
// in JSONCompactEachRow, so tests can compare our provider's cells with it.
//   node client_read.js URL USER PASSWORD QUERY
'use strict';
const { createClient } = require('@clickhouse/client');

(async () => {
  const [url, username, password, query] = process.argv.slice(2);
  const client = createClient({ url, username, password });
  try {
    const result = await client.query({ query, format: 'JSONCompactEachRow' });
    process.stdout.write(await result.text());
  } finally {
    await client.close();
  }
})().catch((e) => { process.stderr.write(`${e.message}\n`); process.exit(1); });
