// Reads a JSON array of URL texts and prints, for each, what Node's built-in WHATWG URL parser
// makes of it as an absolute URL: {ok, scheme, host, port}.
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((text) => {
  try {
    const url = new URL(text);
    return {ok: true, scheme: url.protocol.slice(0, -1), host: url.hostname, port: url.port};
  } catch (e) {
    return {ok: false, scheme: '', host: '', port: ''};
  }
});
process.stdout.write(JSON.stringify(out));
