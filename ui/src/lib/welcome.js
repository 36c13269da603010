// Whether the welcome tour was finished or skipped. Unreadable storage counts as seen, so a
// page without storage never shows the tour on every start.
const STORAGE_KEY = 'kitewharf.onboarding.welcome_seen_v1';

export function has_seen_welcome() {
  try {
    return localStorage.getItem(STORAGE_KEY) === '1';
  } catch {
    return true;
  }
}

export function mark_welcome_seen() {
  try {
    localStorage.setItem(STORAGE_KEY, '1');
  } catch {
    // ignored
  }
}

export function reset_welcome_seen() {
  try {
    localStorage.removeItem(STORAGE_KEY);
  } catch {
    // ignored
  }
}
