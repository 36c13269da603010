// Colours and texts of the password health view.

// The score ring's colour: 80 and above good, 40 to 79 middling, below 40 bad.
export function score_color(score) {
  if (score >= 80) return 'var(--kw-success-text)';
  if (score >= 40) return 'var(--kw-warning-text)';
  return 'var(--kw-danger-text)';
}

// The arc's dash pattern: the score's share of the ring's rounded circumference (327), then a
// full gap.
export function score_dash(score) {
  return `${(score / 100) * 327} 327`;
}

const STRENGTH_COLORS = {
  STRONG: 'var(--kw-success-text)',
  good: 'var(--kw-accent)',
  fair: 'var(--kw-warning-text)',
  WEAK: 'var(--kw-danger-text)',
};
export const strength_color = (strength) => STRENGTH_COLORS[strength] ?? 'var(--kw-text-muted)';

// The breach status line of security check results, or null when no breach check ran.
export function breach_status(security, t) {
  const total = security?.breach_total_count;
  if (!security || !(total > 0)) return null;
  const checked = security.breach_checked_count ?? 0;
  const failed = security.breach_failed_count ?? 0;
  if (security.breach_complete) return t('health.breachStatus.complete', { checked, total });
  if (failed > 0) return t('health.breachStatus.partialFailed', { checked, total, failed });
  return t('health.breachStatus.partial', { checked, total });
}
