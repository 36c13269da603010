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
