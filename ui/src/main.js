import { mount } from 'svelte';
import App from './App.svelte';
import { init_locale } from './lib/locale.svelte.js';
import { init_theme } from './lib/theme.js';
import './app.css';

init_locale();
init_theme();
mount(App, { target: document.getElementById('app') });
