// Frame figures for scrolling a grid, taken inside the page with its own clocks:
// each frame's requestAnimationFrame delta, split into the page's script (the scroll
// event and the render it causes), style and layout (forced right after, so it is
// the work the frame would do anyway), and the rest (paint, compositing, idle).
// Printed as measurements, never asserted: speed is a benchmark, not a test.

/// Runs in the page through executeAsyncScript: (selector, steps, rowsPerStep, done); rowsPerStep 0
/// jumps evenly over the whole range, and -1 does not scroll at all (the frames' floor).
export const scrollProbe = `
  const [selector, steps, rowsPerStep] = arguments;
  const done = arguments[arguments.length - 1];
  const el = document.querySelector(selector);
  const rowHeight = 26;
  const frames = [], script = [], layout = [];
  let scrollAt = null;
  const onCapture = () => { scrollAt = performance.now(); };
  const onScroll = () => {
    const start = scrollAt ?? performance.now();
    // Queued after the grid's own handler, so it runs once the render that handler asked for is done.
    queueMicrotask(() => {
      const rendered = performance.now();
      void el.scrollHeight;
      const laidOut = performance.now();
      script.push(rendered - start);
      layout.push(laidOut - rendered);
    });
  };
  document.addEventListener('scroll', onCapture, { capture: true, passive: true });
  el.addEventListener('scroll', onScroll, { passive: true });
  const longTasks = [];
  let observer = null;
  if (typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
    observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) longTasks.push(e.duration); });
    observer.observe({ entryTypes: ['longtask'] });
  }
  const stats = (xs) => {
    if (xs.length === 0) return null;
    const s = [...xs].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    const r = (x) => +x.toFixed(1);
    return { n: s.length, mean: r(s.reduce((a, b) => a + b, 0) / s.length), p50: r(at(0.5)), p95: r(at(0.95)), max: r(s[s.length - 1]) };
  };
  if (rowsPerStep >= 0) el.scrollTop = 0;
  let last = null, i = 0;
  const tick = (now) => {
    if (last !== null) frames.push(now - last);
    last = now;
    if (i === steps) {
      document.removeEventListener('scroll', onCapture, { capture: true });
      el.removeEventListener('scroll', onScroll);
      observer?.disconnect();
      done({
        frameMs: stats(frames.slice(1)),
        framesOver50: frames.slice(1).filter((f) => f > 50).length,
        scriptMs: stats(script),
        styleLayoutMs: stats(layout),
        longTasks: observer ? longTasks.length : 'not supported',
      });
      return;
    }
    i++;
    const range = el.scrollHeight - el.clientHeight;
    if (rowsPerStep >= 0) el.scrollTop = rowsPerStep > 0 ? Math.min(range, i * rowsPerStep * rowHeight) : range * (i / steps);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;
