// The settings sections in navigation order, with their icons and text keys.
export const SECTIONS = [
  ['vault', 'database'],
  ['backup', 'upload'],
  ['sync', 'refresh'],
  ['security', 'key'],
  ['preferences', 'globe'],
  ['about', 'info'],
].map(([id, icon]) => ({ id, icon, title: `settings.nav.${id}`, subtitle: `settings.nav.${id}.subtitle` }));
