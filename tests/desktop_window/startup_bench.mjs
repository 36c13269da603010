// Start-up time of the desktop program: from the process's start to the page's first command
// answered (the page marks "kitewharf-first-call-answered" when its first is_unlocked call answers).
//   node tests/desktop_window/startup_bench.mjs <kitewharf> [runs]   (under a display or xvfb-run)
// The process's start comes from /proc/<pid>/stat (clock ticks since boot, 10 ms steps here),
// turned into wall time through /proc/uptime; the answer's time is the page's own wall clock.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { stat_of } from './processes.mjs';
import { Driver, private_places, private_env, read_marker, remove_places } from './webdriver.mjs';

const [binary, runs_text = '5'] = process.argv.slice(2);
if (!binary) {
  console.error('usage: startup_bench.mjs <kitewharf> [runs]');
  process.exit(2);
}
const ticks_per_second = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

function process_start_ms(pid) {
  const start_ticks = Number(stat_of(pid).rest[19]); // field 22 of the line
  const uptime_s = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const boot_ms = Date.now() - uptime_s * 1000;
  return boot_ms + (start_ticks / ticks_per_second) * 1000;
}

const figures = [];
for (let run = 0; run < Number(runs_text); run++) {
  const places = private_places();
  const driver = await Driver.start(private_env(places));
  try {
    await driver.open(binary);
    const answered_ms = await driver.wait_for(() =>
      driver.execute(`
        const mark = performance.getEntriesByName('kitewharf-first-call-answered')[0];
        return mark ? performance.timeOrigin + mark.startTime : null;`),
    );
    const marker = read_marker(places.runtime);
    const started_ms = process_start_ms(marker.pid);
    figures.push(answered_ms - started_ms);
    console.log(`run ${run + 1}: ${(answered_ms - started_ms).toFixed(0)} ms`);
  } finally {
    await driver.stop();
    remove_places(places);
  }
}
figures.sort((a, b) => a - b);
const median = figures[Math.floor(figures.length / 2)];
console.log(`start-up to first call answered: median ${median.toFixed(0)} ms over ${figures.length} runs`);
process.exit(median < 1000 ? 0 : 1);
