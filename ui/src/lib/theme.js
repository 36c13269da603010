// The theme engine: "dark" or "light" on the root element's data-theme attribute.
const STORAGE_KEY = 'kitewharf.theme';

export const normalize_theme = (value) => (value === 'light' ? 'light' : 'dark');

function apply(theme) {
  globalThis.document?.documentElement.setAttribute('data-theme', theme);
}

export function init_theme() {
  let stored = null;
  try {
    stored = localStorage.getItem(STORAGE_KEY);
  } catch {
    // storage unavailable: dark
  }
  const theme = normalize_theme(stored);
  apply(theme);
  return theme;
}

export function set_theme(value) {
  const theme = normalize_theme(value);
  try {
    localStorage.setItem(STORAGE_KEY, theme);
  } catch {
    // not stored
  }
  apply(theme);
  return theme;
}
