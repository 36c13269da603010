// This machine's processes as /proc tells them: one reader of /proc/<pid>/stat for the window
// tests' process lookups (a program's helpers, the end of a program, a process's start).
import { readFileSync, readdirSync } from 'node:fs';

// The fields of /proc/<pid>/stat: `comm` (the command name), `state` (one letter, "Z" for a
// zombie), `ppid`, and `rest`, the fields after the command name (rest[0] is the state, as the
// proc(5) field 3). Null when the process is gone.
export function stat_of(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = stat.lastIndexOf(')');
    const rest = stat.slice(close + 2).split(' ');
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    return { pid: Number(pid), comm, state: rest[0], ppid: Number(rest[1]), rest };
  } catch {
    return null; // the process ended meanwhile
  }
}

// The stat of every process now running.
export function all_stats() {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/u.test(entry))
    .map(stat_of)
    .filter((stat) => stat !== null);
}

// Whether process `p` still runs; a zombie has ended (its entry only waits for its parent).
export function running(p) {
  const stat = stat_of(p);
  return stat !== null && stat.state !== 'Z';
}

// The processes `pid` started, directly, whose command name begins with `name`.
export function children_named(pid, name) {
  return all_stats()
    .filter((stat) => stat.ppid === pid && stat.comm.startsWith(name))
    .map((stat) => stat.pid);
}

// Every process below `root` (its children, theirs, and so on).
export function descendants(root) {
  const children = new Map();
  for (const { pid, ppid } of all_stats()) children.set(ppid, [...(children.get(ppid) ?? []), pid]);
  const found = [];
  for (const queue = [root]; queue.length > 0; ) {
    for (const child of children.get(queue.shift()) ?? []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}
