// The theme engine: "dark" or "light" on the root element's data-theme attribute.
const STORAGE_KEY = 'kitewharf.theme';

export const normalize_theme = (value) => (value === 'light' ? 'light' : 'dark');

function apply(theme) {
  globalThis.document?.documentElement.setAttribute('data-theme', theme);
}

// The stored theme; "dark" when nothing is stored or the storage refuses to be read.
export function stored_theme() {
  try {
    return normalize_theme(localStorage.getItem(STORAGE_KEY));
  } catch {
    return 'dark';
  }
}

export function init_theme() {
  const theme = stored_theme();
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
