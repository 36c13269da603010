import { mount } from 'svelte';
import App from './App.svelte';
import { init_locale } from './lib/locale.svelte.js';
import { init_theme } from './lib/theme.js';
import { guard_empty_copies } from './lib/copy_guard.js';
import './app.css';

init_locale();
init_theme();
guard_empty_copies();
mount(App, { target: document.getElementById('app') });
