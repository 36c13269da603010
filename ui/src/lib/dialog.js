// The host's file dialogs. The answer is the chosen path (the first of a list), or null when
// the user cancelled.
import { host_invoke } from './host.svelte.js';

function first_path(answer) {
  if (Array.isArray(answer)) return answer.length > 0 ? answer[0] : null;
  return answer ?? null;
}

export async function open(options) {
  return first_path(await host_invoke('plugin:dialog|open', { options }));
}

export async function save(options) {
  return first_path(await host_invoke('plugin:dialog|save', { options }));
}
