// Lets Node's test runner import the page's modules as the build takes them: the rune modules
// (*.svelte.js) are compiled by the Svelte compiler as the build would compile them, and a JSON
// module is taken as JSON also where its import names no `type: 'json'` attribute (the build's
// dynamic imports of the dictionaries by language code cannot carry one).
import { register } from 'node:module';

register(
  'data:text/javascript,' +
    encodeURIComponent(`
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { compileModule } from ${JSON.stringify(new URL('../node_modules/svelte/src/compiler/index.js', import.meta.url).href)};
export async function resolve(specifier, context, next) {
  const resolved = await next(specifier, context);
  if (!resolved.url.endsWith('.json') || context.importAttributes?.type) return resolved;
  return { ...resolved, importAttributes: { ...context.importAttributes, type: 'json' } };
}
export async function load(url, context, next) {
  if (!url.endsWith('.svelte.js')) return next(url, context);
  const source = await readFile(fileURLToPath(url), 'utf8');
  const { js } = compileModule(source, { filename: fileURLToPath(url), generate: 'client' });
  return { format: 'module', source: js.code, shortCircuit: true };
}`),
  import.meta.url,
);
