// Counting the copies of secret texts left in the memory of other processes: the program and
// the web processes of its page. The resident pages (as /proc/<pid>/pagemap tells) of every
// private writable mapping listed in /proc/<pid>/maps (heaps, stacks, anonymous and data
// mappings) are read through /proc/<pid>/mem; pages not resident are never touched (reading
// them would fault them in, and the engine reserves gigabytes it never uses), and a part that
// cannot be read (a mapping gone meanwhile) is skipped. Reading another process's
// memory needs the right to trace it: the program makes itself undumpable, so the scan of the
// program needs root (or CAP_SYS_PTRACE); `readable` tells.
//
// A copy counts in both forms the script engine keeps texts in, one byte per character
// (Latin-1) and two (UTF-16LE); it is recognised by the needle's last 16 characters, so that a
// freed copy whose first bytes the allocator reused for its own bookkeeping still counts.
import { closeSync, openSync, readFileSync, readSync } from 'node:fs';

const PAGE = 4096;
const CHUNK = 1 << 20;
const LARGEST_MAPPING = 64 * 2 ** 30; // larger ones are reservations (the engine's cages)
const COUNTED_TAIL = 16;

// [begin, end, the maps line] of each mapping scanned.
function writable_mappings(pid) {
  const ranges = [];
  for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const m = /^([0-9a-f]+)-([0-9a-f]+) (\S{4})/u.exec(line);
    if (!m || m[3][0] !== 'r' || m[3][1] !== 'w' || m[3][3] !== 'p') continue;
    const begin = parseInt(m[1], 16);
    const end = parseInt(m[2], 16);
    if (end - begin <= LARGEST_MAPPING) ranges.push([begin, end, line]);
  }
  return ranges;
}

// The byte forms of a needle that are searched for: the tails of its Latin-1 and UTF-16LE forms.
function forms(text) {
  const tail = text.slice(-COUNTED_TAIL);
  return [Buffer.from(tail, 'latin1'), Buffer.from(tail, 'utf16le')];
}

// Where copies of `pattern` in `view` start, those before `starts_before` (the rest of the view is the
// overlap with the next chunk, where they are counted).
function offsets_in(view, starts_before, pattern) {
  const offsets = [];
  for (let at = view.indexOf(pattern); at !== -1 && at < starts_before; at = view.indexOf(pattern, at + 1)) {
    offsets.push(at);
  }
  return offsets;
}

// Whether this process may read `pid`'s memory.
export function readable(pid) {
  try {
    closeSync(openSync(`/proc/${pid}/mem`, 'r'));
    return true;
  } catch {
    return false;
  }
}

// The runs [from, to) of resident pages in [begin, end), from the page map.
function* resident_runs(pagemap, begin, end) {
  const entries = Buffer.alloc((CHUNK / PAGE) * 8);
  let run = null;
  for (let at = begin; at < end; at += CHUNK) {
    const pages = Math.min(CHUNK, end - at) / PAGE;
    let got = 0;
    try {
      got = readSync(pagemap, entries, 0, pages * 8, (at / PAGE) * 8) / 8;
    } catch {
      got = 0;
    }
    for (let i = 0; i < pages; i++) {
      const present = i < got && (entries[i * 8 + 7] & 0x80) !== 0;
      const page = at + i * PAGE;
      if (present && run === null) run = page;
      if (!present && run !== null) {
        yield [run, page];
        run = null;
      }
    }
  }
  if (run !== null) yield [run, end];
}

// Calls `found(k, address, mapping line)` for each copy of needle k in `pid`'s memory.
function scan(pid, needles, found) {
  const patterns = needles.map(forms);
  const longest = Math.max(...patterns.flat().map((p) => p.length));
  const buffer = Buffer.alloc(CHUNK + longest);
  const mem = openSync(`/proc/${pid}/mem`, 'r');
  const pagemap = openSync(`/proc/${pid}/pagemap`, 'r');
  try {
    for (const [begin, end, line] of writable_mappings(pid)) {
      for (const [from, to] of resident_runs(pagemap, begin, end)) {
        // Chunks overlapping by the longest pattern; a copy is counted in the chunk it starts in.
        for (let at = from; at < to; at += CHUNK) {
          const own = Math.min(CHUNK, to - at);
          let got = 0;
          try {
            got = readSync(mem, buffer, 0, Math.min(own + longest, to - at), at);
          } catch {
            continue; // gone meanwhile
          }
          const view = buffer.subarray(0, got);
          patterns.forEach((pair, k) => {
            for (const pattern of pair) {
              for (const offset of offsets_in(view, own, pattern)) found(k, at + offset, line);
            }
          });
        }
      }
    }
  } finally {
    closeSync(pagemap);
    closeSync(mem);
  }
}

// For each needle (a text), how many copies `pid`'s memory holds.
export function count_in_process(pid, needles) {
  const counts = needles.map(() => 0);
  scan(pid, needles, (k) => {
    counts[k] += 1;
  });
  return counts;
}

// Where the copies of `needle` in `pid`'s memory are: each one's address and the line of
// /proc/<pid>/maps of the mapping that holds it (which tells the allocator that made it).
export function copies_in_process(pid, needle) {
  const copies = [];
  scan(pid, [needle], (_, address, mapping) => copies.push(`0x${address.toString(16)} in ${mapping}`));
  return copies;
}
