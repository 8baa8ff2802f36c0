// mysql2's own client against a server: prints what a text query and a prepared
// statement answered, as one JSON line. Used to check the scripted server.
//   node check.js PORT
'use strict';
const mysql = require('mysql2/promise');

(async () => {
  const conn = await mysql.createConnection({ host: '127.0.0.1', port: Number(process.argv[2]), user: 'qv',
                                              password: 'fake-pw', database: 'app' });
  const [version] = await conn.query('SELECT @@version');
  const [docs, fields] = await conn.execute('SELECT doc FROM docs');
  let refused = null;
  try {
    await conn.execute('SELECT * FROM information_schema.columns');
  } catch (e) {
    refused = e.errno;
  }
  process.stdout.write(JSON.stringify({ version: version[0].v, doc: docs[0].doc, type: fields[0].columnType, refused }) + '\n');
  await conn.end();
})().catch((e) => {
  process.stderr.write(String(e) + '\n');
  process.exit(1);
});
