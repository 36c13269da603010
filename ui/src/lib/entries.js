// Helpers of the entry list: avatar colour and letter, the second line of a row, and grouping
// by category.
const PALETTE = ['#5b6cff', '#3b82f6', '#10b981', '#6b7280', '#f59e0b', '#a855f7'];

export function avatar_color(title) {
  const text = title ?? '';
  let hash = 0;
  for (let i = 0; i < text.length; i += 1) {
    hash = (Math.imul(hash, 31) + text.charCodeAt(i)) | 0;
  }
  return PALETTE[Math.abs(hash) % PALETTE.length];
}

export function avatar_initial(title) {
  const trimmed = (title ?? '').trim();
  if (trimmed === '') return '?';
  return String.fromCodePoint(trimmed.codePointAt(0)).toUpperCase();
}

// The user name, else the URL's host name (the whole URL text when it does not parse), else "".
export function entry_subtitle(entry) {
  if (entry.username) return entry.username;
  if (!entry.url) return '';
  try {
    return new URL(entry.url).hostname;
  } catch {
    return entry.url;
  }
}

// Groups in the order of `compare` by name, the uncategorized group last; entries keep their
// order within a group.
export function group_entries(entries, uncategorized, compare = (a, b) => a.localeCompare(b)) {
  const groups = new Map();
  for (const entry of entries) {
    const name = entry.category ? entry.category : uncategorized;
    if (!groups.has(name)) groups.set(name, []);
    groups.get(name).push(entry);
  }
  const names = [...groups.keys()].filter((name) => name !== uncategorized).sort(compare);
  if (groups.has(uncategorized)) names.push(uncategorized);
  return names.map((name) => ({ name, entries: groups.get(name) }));
}

// Where each part of a grouped list lies when every row is `row` pixels high and each group
// starts with a heading `heading` pixels high (0 when no headings are shown): the top of each
// group (its heading, then its rows) and the height of the whole list. Computed once per
// answer, so the scroll range stands for the whole list before any row is drawn.
export function list_layout(groups, row, heading) {
  const tops = [];
  let at = 0;
  for (const group of groups) {
    tops.push(at);
    at += heading + group.entries.length * row;
  }
  return { tops, height: at, row, heading };
}

// The parts of the list that meet the band [from, to) in pixels, group by group: whether the
// group's heading is in it, the index (in the whole list) and top of each row in it. Only the
// groups that meet the band are looked at row by row.
export function rows_in_band(groups, layout, from, to) {
  const { tops, row, heading } = layout;
  const parts = [];
  let first_index = 0;
  groups.forEach((group, g) => {
    const top = tops[g];
    const rows_top = top + heading;
    const bottom = rows_top + group.entries.length * row;
    if (bottom > from && top < to) {
      const first = Math.max(0, Math.floor((from - rows_top) / row));
      const last = Math.min(group.entries.length, Math.ceil((to - rows_top) / row));
      const rows = [];
      for (let i = first; i < last; i += 1) {
        rows.push({ entry: group.entries[i], index: first_index + i, top: rows_top + i * row });
      }
      parts.push({ name: group.name, heading: heading > 0 && top < to && rows_top > from, top, rows });
    }
    first_index += group.entries.length;
  });
  return parts;
}

// The top of the row with the given index in the whole list, or null past its end.
export function row_top(groups, layout, index) {
  let left = index;
  for (let g = 0; g < groups.length; g += 1) {
    const count = groups[g].entries.length;
    if (left < count) return layout.tops[g] + layout.heading + left * layout.row;
    left -= count;
  }
  return null;
}

// The list `next` with each record that equals (field by field) the record of the same id in
// `previous` replaced by that earlier object, so that unchanged rows keep their identity.
export function keep_unchanged(previous, next) {
  const before = new Map(previous.map((record) => [record.id, record]));
  return next.map((record) => {
    const old = before.get(record.id);
    if (!old) return record;
    const keys = Object.keys(record);
    if (keys.length !== Object.keys(old).length) return record;
    return keys.every((key) => Object.is(old[key], record[key])) ? old : record;
  });
}

// The tags of an entry's one tags text: split at "," and ";", trimmed, empty pieces dropped.
export function split_tags(text) {
  return (text ?? '')
    .split(/[,;]/)
    .map((tag) => tag.trim())
    .filter((tag) => tag !== '');
}

// The share of a one-time code period that is left, 0 without a record or a period.
export function totp_fraction(record, remaining) {
  if (!record || !(record.period > 0)) return 0;
  return remaining / record.period;
}
