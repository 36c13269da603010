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

// The first `limit` rows of the grouped list, in the same groups (a group cut short keeps its
// name and the rows that fit; groups after the limit are left out). `groups` is not changed.
export function take_rows(groups, limit) {
  const taken = [];
  let left = limit;
  for (const group of groups) {
    if (left <= 0) break;
    taken.push(group.entries.length <= left ? group : { name: group.name, entries: group.entries.slice(0, left) });
    left -= group.entries.length;
  }
  return taken;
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
