// What the search benchmarks share, in Chromium on the loopback server and in the real window:
// the vault's CSV, the page script that times a key press (or click) to the frame painted after
// its commands answered, and the summary with its goal. The page side expects `window.__calls`
// to be filled with { cmd, start, end } records by the caller's own hook on the page's calls.

const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliet'];
const CATEGORIES = ['work', 'home', 'finance', 'social', 'shopping', 'travel', 'games', ''];

export function csv(count) {
  const rows = ['title,username,password,url,notes,totp,category,tags'];
  for (let i = 0; i < count; i += 1) {
    const word = WORDS[i % WORDS.length];
    const n = String(i).padStart(5, '0');
    rows.push(`Service ${n} ${word},user${n}@example.com,pw-${n}-secret,https://s${n}.example.org,,,${CATEGORIES[i % CATEGORIES.length]},`);
  }
  return `${rows.join('\n')}\n`;
}

// Runs in the page (the benchmarks use `__arm` and `__pending` below). `window.__frame_after(n)` resolves once n calls made since the last input
// have answered and the frame after the last answer is painted (n = 0: the frame after the
// input), with the times in the page's own clock.
export const FRAME_TIMING = () => {
  window.__calls ??= [];
  window.__mark = 0;
  window.__frame_after = (calls_wanted, polling = false) =>
    new Promise((resolve) => {
      // a step with no call (the list shown from what the page holds) ends at its input
      const finish = (calls) => {
        const first = calls.length > 0 ? Math.min(...calls.map((c) => c.start)) : window.__input_at;
        const last = calls.length > 0 ? Math.max(...calls.map((c) => c.end)) : window.__input_at;
        const now = performance.now();
        resolve({
          frame: now - window.__input_at,
          calls: last - first,
          before: first - window.__input_at,
          after: now - last,
          cmds: calls.map((c) => c.cmd),
        });
      };
      // Polled from each frame's rAF callback. The list is updated in the task that took the
      // last answer, so the first rAF callback that finds every answer in is in the frame that
      // shows them; a task queued from it runs after that frame's paint. Waiting for one more
      // frame would count up to a whole frame interval that the list did not need. When the
      // answers were in before the wait began, the frame that showed them may already have
      // passed: the next one is taken (an upper bound).
      const check = (in_frame) => {
        // the 5-second lock-state poll is not the key press's own call
        const calls = window.__calls.slice(window.__mark).filter((c) => c.cmd !== 'is_unlocked');
        if (calls.length >= calls_wanted && calls.every((c) => c.end !== null)) {
          if (in_frame) setTimeout(() => finish(calls));
          else requestAnimationFrame(() => setTimeout(() => finish(calls)));
        } else requestAnimationFrame(() => check(true));
      };
      check(polling);
    });
  // `window.__arm(n)` before the input, then `window.__pending`: the same, but followed from
  // the first frame after the input on, so that no driver round trip between the input and the
  // wait is counted.
  window.__arm = (calls_wanted) => {
    const armed = performance.now();
    window.__pending = new Promise((resolve) => {
      const wait_input = () =>
        window.__input_at > armed ? window.__frame_after(calls_wanted, true).then(resolve) : requestAnimationFrame(wait_input);
      requestAnimationFrame(wait_input);
    });
  };
  const mark = () => ((window.__input_at = performance.now()), (window.__mark = window.__calls.length));
  document.addEventListener('keydown', mark, true);
  document.addEventListener('pointerdown', mark, true);
  document.addEventListener('mousedown', mark, true);
};

export function print_step(label, result) {
  console.log(
    `  ${label.padEnd(26)} frame ${result.frame.toFixed(1).padStart(7)} ms   calls ${result.calls.toFixed(1).padStart(7)} ms` +
      `   (input to first call ${result.before.toFixed(1)} ms, last answer to frame ${result.after.toFixed(1)} ms; ${result.cmds.join(', ')})`,
  );
}

// Keystroke to painted frame: at most 30 ms at 1,000 entries and 50 ms at 10,000 (the median
// of the keystrokes); other counts have no goal.
const KEYSTROKE_GOAL_MS = { 1000: 30, 10000: 50 };

// Rounds of the narrowing search per vault (KW_SEARCH_ROUNDS, default 1): the keystroke
// median is taken over every round's keystrokes, so that a loaded machine's outliers weigh less.
export function search_rounds() {
  const rounds = Number(process.env.KW_SEARCH_ROUNDS ?? 1);
  return Number.isInteger(rounds) && rounds > 0 ? rounds : 1;
}

// The keystroke median against its goal, beside the medians of its parts (input to the first
// call, the calls, the last answer to the frame), and at 1,000 entries every step (keystroke,
// widening, mode change) whose frame took more than twice its calls (plus one frame) or more
// than 100 ms, added to `failures`.
export function summarize(count, steps, failures) {
  const keys = steps.filter((s) => s.label.startsWith('key'));
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const frame = median(keys.map((s) => s.frame));
  const calls = median(keys.map((s) => s.calls));
  const goal = KEYSTROKE_GOAL_MS[count];
  console.log(
    `  keystroke median of ${keys.length}: frame ${frame.toFixed(1)} ms, its calls ${calls.toFixed(1)} ms (${(frame / calls).toFixed(2)}x)` +
      (goal ? `; goal ${goal} ms` : '') +
      `; input to first call ${median(keys.map((s) => s.before)).toFixed(1)} ms, last answer to frame ${median(keys.map((s) => s.after)).toFixed(1)} ms`,
  );
  if (goal && frame > goal) failures.push(`${count} keystroke median: ${frame.toFixed(1)} ms (goal ${goal} ms)`);
  if (count !== 1000) return;
  for (const s of steps) {
    if (s.frame > 2 * s.calls + 17 || s.frame > 100) {
      failures.push(`${count} ${s.label}: ${s.frame.toFixed(1)} ms (calls ${s.calls.toFixed(1)} ms)`);
    }
  }
}
