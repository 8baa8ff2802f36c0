// Runs GitHub's device login with the official @octokit/auth-oauth-device client
// against the scripted peer: device code, two pending polls, then the token.
// Prints {token, user_code, requests: [{path, keys}]}. Usage: node device_check.mjs <peer url>
import { createOAuthDeviceAuth } from '@octokit/auth-oauth-device';
import { request } from '@octokit/request';

const url = process.argv[2];
const reply = (body) => ({ status: 200, headers: [['Content-Type', 'application/json']], body: JSON.stringify(body) });
await fetch(url + '/__reset', { method: 'POST', body: '{}' });
await fetch(url + '/__script', {
  method: 'POST',
  body: JSON.stringify({ responses: [
    { match: '/login/device/code', ...reply({ device_code: 'dc', user_code: 'AB-CD', verification_uri: 'https://github.example/login/device', expires_in: 900, interval: 0 }) },
    { match: '/login/oauth', ...reply({ error: 'authorization_pending' }) },
    { match: '/login/oauth', ...reply({ error: 'authorization_pending' }) },
    { match: '/login/oauth', ...reply({ access_token: 'gho_ok', token_type: 'bearer', scope: 'read:user' }) },
  ] }),
});
let userCode = null;
const auth = createOAuthDeviceAuth({
  clientType: 'oauth-app',
  clientId: 'Iv1.0123456789abcdef',
  scopes: ['read:user'],
  onVerification: (v) => { userCode = v.user_code; },
  request: request.defaults({ baseUrl: url }),
});
const { token } = await auth({ type: 'oauth' });
const seen = await (await fetch(url + '/__requests')).json();
const requests = seen.map((r) => {
  let keys = [];
  try { keys = Object.keys(JSON.parse(r.body)); } catch (e) { keys = [...new URLSearchParams(r.body).keys()]; }
  return { path: r.path, keys };
});
process.stdout.write(JSON.stringify({ token, user_code: userCode, requests }) + '\n');
