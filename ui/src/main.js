import { mount } from 'svelte';
import App from './App.svelte';
import { is_unlocked } from './lib/commands.js';
import { auto_lock_state } from './lib/host.svelte.js';
import { init_locale } from './lib/locale.svelte.js';
import { init_theme } from './lib/theme.js';
import { guard_empty_copies } from './lib/copy_guard.js';
import './app.css';

// The first question to the program, whether a vault is open, goes out before anything else
// is set up: the program answers while the page puts up its texts and components, and the
// answer picks the first screen. (The page handles a refusal; the catch only keeps a refusal
// that comes before the page listens from being reported as unhandled.)
const first_unlock_state = is_unlocked();
first_unlock_state.catch(() => {});

// The program starts the page afresh at every lock (the old page's memory goes with it); after
// an auto-lock the address says so, and the lock screen tells why the vault is locked.
if (location.hash === '#auto-locked') {
  auto_lock_state.autoLocked = true;
  history.replaceState(null, '', location.pathname);
}

// The page is put up once the starting language's texts are loaded (English is in this script;
// another language's dictionary is one small module fetched meanwhile).
const texts = init_locale();
init_theme();
guard_empty_copies();
texts.then(() => mount(App, { target: document.getElementById('app'), props: { first_unlock_state } }));
