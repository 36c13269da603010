// Lets Node's test runner import the page's rune modules (*.svelte.js): each is compiled by
// the Svelte compiler as the build would compile it.
import { register } from 'node:module';

register(
  'data:text/javascript,' +
    encodeURIComponent(`
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { compileModule } from ${JSON.stringify(new URL('../node_modules/svelte/src/compiler/index.js', import.meta.url).href)};
export async function load(url, context, next) {
  if (!url.endsWith('.svelte.js')) return next(url, context);
  const source = await readFile(fileURLToPath(url), 'utf8');
  const { js } = compileModule(source, { filename: fileURLToPath(url), generate: 'client' });
  return { format: 'module', source: js.code, shortCircuit: true };
}`),
  import.meta.url,
);
