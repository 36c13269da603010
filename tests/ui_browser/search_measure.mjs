// What the search benchmarks share, in Chromium on the loopback server and in the real window:
// the vault's CSV, the sequence of steps, the page script that times a key press (or click) to
// the frame painted after its commands answered, and the summary with its goal. The page side expects `window.__calls`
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

// The steps of one round, each a key press (`key`: a letter, "Backspace" or "SelectAll", which
// the driver types its own way) or a click on a mode tab (`tab`: its index), with the calls it
// sends (`calls`) and, for a step whose answer may come from what the page holds, a selector
// that matches once its list is shown (`shows`). The labels of keystrokes begin with "key", of
// tab switches with "tab". In the CSV's vault "c" (every user name's "com") and "u" (every
// user name) are first letters that match every entry: the broad answers.
export const ROUND = [
  ...[...'charlie'].map((key) => ({ label: `key "${key}"`, key, calls: 1 })),
  { label: 'key Backspace -> "charli"', key: 'Backspace', calls: 1 },
  { label: 'key Backspace -> "charl"', key: 'Backspace', calls: 1 },
  { key: 'SelectAll' },
  { label: 'key widen to all rows', key: 'Backspace', calls: 0, shows: '.entry-card' },
  { label: 'key "u" (broad)', key: 'u', calls: 1 },
  { label: 'key "s"', key: 's', calls: 1 },
  { label: 'key Backspace -> "u" (broad)', key: 'Backspace', calls: 1 },
  { label: 'key Backspace -> all rows', key: 'Backspace', calls: 0, shows: '.entry-card' },
];
// After the rounds: Favorites (none in the vault: its empty text) and back to All.
export const TABS = [
  { label: 'tab Favorites', tab: 1, calls: 1, shows: '.entry-list .empty' },
  { label: 'tab Favorites -> All', tab: 0, calls: 0, shows: '.entry-card' },
];

// Runs in the page (the benchmarks use `__arm` and `__pending` below). `window.__frame_after(n,
// polling, shows)` resolves once n calls made since the last input have answered, every call
// made since has answered, and (with a selector `shows`) the page holds an element it matches,
// and the frame after that is painted (n = 0 and no selector: the frame after the input), with
// the times in the page's own clock.
export const FRAME_TIMING = () => {
  window.__calls ??= [];
  window.__mark = 0;
  window.__frame_after = (calls_wanted, polling = false, shows = null) =>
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
        const shown = shows === null || document.querySelector(shows) !== null;
        if (shown && calls.length >= calls_wanted && calls.every((c) => c.end !== null)) {
          if (in_frame) setTimeout(() => finish(calls));
          else requestAnimationFrame(() => setTimeout(() => finish(calls)));
        } else requestAnimationFrame(() => check(true));
      };
      check(polling);
    });
  // `window.__arm(n)` before the input, then `window.__pending`: the same, but followed from
  // the first frame after the input on, so that no driver round trip between the input and the
  // wait is counted.
  window.__arm = (calls_wanted, shows = null) => {
    const armed = performance.now();
    window.__pending = new Promise((resolve) => {
      const wait_input = () =>
        window.__input_at > armed
          ? window.__frame_after(calls_wanted, true, shows).then(resolve)
          : requestAnimationFrame(wait_input);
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
    `  ${label.padEnd(30)} frame ${result.frame.toFixed(1).padStart(7)} ms   calls ${result.calls.toFixed(1).padStart(7)} ms` +
      `   (input to first call ${result.before.toFixed(1)} ms, last answer to frame ${result.after.toFixed(1)} ms; ${result.cmds.join(', ')})`,
  );
}

// Keystroke or tab switch to painted frame: at most 30 ms at 1,000 entries and 50 ms at 10,000
// (every one of them, the broad first letters and the widening keys included); other counts
// have no goal.
const KEYSTROKE_GOAL_MS = { 1000: 30, 10000: 50 };

// Rounds of the search sequence per vault (KW_SEARCH_ROUNDS, default 1): the keystroke median
// is taken over every round's keystrokes, so that a loaded machine's outliers weigh less.
export function search_rounds() {
  const rounds = Number(process.env.KW_SEARCH_ROUNDS ?? 1);
  return Number.isInteger(rounds) && rounds > 0 ? rounds : 1;
}

// The keystroke median and the worst keystroke and tab switch against the goal, beside the
// medians of the keystrokes' parts (input to the first call, the calls, the last answer to the
// frame); every keystroke or tab switch over the goal, and at 1,000 entries every step whose
// frame took more than twice its calls (plus one frame) or more than 100 ms, added to `failures`.
export function summarize(count, steps, failures) {
  const keys = steps.filter((s) => s.label.startsWith('key'));
  const tabs = steps.filter((s) => s.label.startsWith('tab'));
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const worst = (list) => list.reduce((w, s) => (w === null || s.frame > w.frame ? s : w), null);
  const frame = median(keys.map((s) => s.frame));
  const calls = median(keys.map((s) => s.calls));
  const goal = KEYSTROKE_GOAL_MS[count];
  const worst_key = worst(keys);
  const worst_tab = worst(tabs);
  console.log(
    `  keystroke median of ${keys.length}: frame ${frame.toFixed(1)} ms, its calls ${calls.toFixed(1)} ms; ` +
      `worst ${worst_key.label} ${worst_key.frame.toFixed(1)} ms (calls ${worst_key.calls.toFixed(1)} ms)` +
      (worst_tab ? `; worst tab switch ${worst_tab.label.slice(4)} ${worst_tab.frame.toFixed(1)} ms` : '') +
      (goal ? `; goal ${goal} ms` : ''),
  );
  console.log(
    `  keystroke medians: input to first call ${median(keys.map((s) => s.before)).toFixed(1)} ms, ` +
      `last answer to frame ${median(keys.map((s) => s.after)).toFixed(1)} ms`,
  );
  if (goal) {
    for (const s of [...keys, ...tabs]) {
      if (s.frame > goal) failures.push(`${count} ${s.label}: ${s.frame.toFixed(1)} ms (goal ${goal} ms)`);
    }
  }
  if (count !== 1000) return;
  for (const s of steps) {
    if (s.frame > 2 * s.calls + 17 || s.frame > 100) {
      failures.push(`${count} ${s.label}: ${s.frame.toFixed(1)} ms (calls ${s.calls.toFixed(1)} ms)`);
    }
  }
}
