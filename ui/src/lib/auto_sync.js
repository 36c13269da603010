// Automatic relay sync of the main view. The back end has no sync timer of its own, so while
// the main view is open the page syncs this device: a first run 2 s after automatic sync is
// on, then one every max(30, interval) s. A tick that finds a run under way is skipped, never
// queued. Runs are not interrupted when the timers stop.
//
// Status goes through `set_status` ("syncing", "done", "error", ""), and a done or error status
// is cleared 3 s or 5 s later unless it has changed meanwhile.
export class AutoRelaySync {
  constructor({ get_relay_url, sync_now, set_status, get_status, on_synced, log = console.debug }) {
    this.ops = { get_relay_url, sync_now, set_status, get_status, on_synced, log };
    this.running = false;
    this.relay_url = '';
    this.timers = [];
  }

  // Starts both timers afresh (enabled) or stops them and forgets the relay URL (disabled).
  configure(enabled, interval_secs) {
    this.stop();
    if (!enabled) {
      this.relay_url = '';
      return;
    }
    const every = Math.max(30, Number(interval_secs) || 0) * 1000;
    this.timers.push(setTimeout(() => this.run(), 2000));
    this.timers.push(setInterval(() => this.run(), every));
  }

  stop() {
    for (const timer of this.timers) {
      clearTimeout(timer);
      clearInterval(timer);
    }
    this.timers = [];
  }

  clear_later(status, ms) {
    setTimeout(() => {
      if (this.ops.get_status() === status) this.ops.set_status('');
    }, ms);
  }

  async run() {
    const { log } = this.ops;
    if (this.running) {
      log('[Kitewharf] desktop auto relay sync skipped: previous sync still running');
      return;
    }
    this.running = true;
    const started = Date.now();
    try {
      if (!this.relay_url) this.relay_url = (await this.ops.get_relay_url()) ?? '';
      if (!this.relay_url) return;
      this.ops.set_status('syncing');
      log('[Kitewharf] desktop auto relay sync start', { relayUrl: this.relay_url });
      await this.ops.sync_now(this.relay_url);
      this.ops.set_status('done');
      log('[Kitewharf] desktop auto relay sync success', { durationMs: Date.now() - started });
      this.ops.on_synced();
      this.clear_later('done', 3000);
    } catch (error) {
      log('[Kitewharf] desktop auto relay sync failed', { durationMs: Date.now() - started, error });
      this.ops.set_status('error');
      this.clear_later('error', 5000);
    } finally {
      this.running = false;
    }
  }
}
