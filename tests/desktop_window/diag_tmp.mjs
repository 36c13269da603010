import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { Driver, private_places, read_marker } from './webdriver.mjs';
const [binary] = process.argv.slice(2);
const tps = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
function start_ms(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const up = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - up * 1000 + (Number(f[19]) / tps) * 1000;
}
for (let run = 0; run < 3; run++) {
  const places = private_places();
  mkdirSync(places.home, { recursive: true });
  mkdirSync(places.runtime, { recursive: true, mode: 0o700 });
  const driver = await Driver.start({ ...process.env, HOME: places.home, XDG_RUNTIME_DIR: places.runtime, KITEWHARF_DISABLE_NATIVE_HOST_INSTALL: '1' });
  try {
    await driver.open(binary);
    const t = await driver.wait_for(() => driver.execute(`
      const mark = performance.getEntriesByName('kitewharf-first-call-answered')[0];
      if (!mark) return null;
      const nav = performance.getEntriesByType('navigation')[0] || {};
      const res = performance.getEntriesByType('resource').map(r => [r.name.split('/').pop(), Math.round(r.startTime), Math.round(r.responseEnd)]);
      return { origin: performance.timeOrigin, mark: mark.startTime, domInteractive: nav.domInteractive, responseEnd: nav.responseEnd, res, marks: performance.getEntriesByType('mark').map(m => [m.name, Math.round(m.startTime)]) };`));
    const s = start_ms(read_marker(places.runtime).pid);
    console.log(JSON.stringify({ originAfterStart: Math.round(t.origin - s), mark: Math.round(t.mark), domInteractive: Math.round(t.domInteractive), res: t.res, marks: t.marks }));
  } finally {
    await driver.stop();
    rmSync(places.root, { recursive: true, force: true });
  }
}
