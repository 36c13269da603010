import { mount } from 'svelte';
import App from './App.svelte';
import { init_locale } from './lib/locale.svelte.js';
import { init_theme } from './lib/theme.js';
import { guard_empty_copies } from './lib/copy_guard.js';
import './app.css';

// The page is put up once the starting language's texts are loaded (English is in this script;
// another language's dictionary is one small module fetched meanwhile).
const texts = init_locale();
init_theme();
guard_empty_copies();
texts.then(() => mount(App, { target: document.getElementById('app') }));
