"""The calendar pages of the whole-process benchmark, written to a folder the fake provider serves:
a small page, and a heavy one like a real web calendar (a script bundle of about 1 MB, most of it
library code that is parsed but seldom run, which draws a month grid of several hundred events).

Each page reports its load event to the provider, with the time it happened by the page's clock and
the time of its first frame with content (the animation frame after its header), and keeps a clock
of its own ticking every second, as calendars do for the current-time line; that timer is what would
wake a machine needlessly while the window is hidden."""
import os
import random

# Right after the page's first content: the next animation frame is the first to draw it.
PAINT = """<script>
  window.benchPainted = new Promise((resolve) => requestAnimationFrame(() =>
    resolve((performance.timeOrigin + performance.now()) / 1000)));
</script>"""

REPORT = """<script>
  window.addEventListener('load', () => {
    const loadedAt = (performance.timeOrigin + performance.now()) / 1000;
    window.benchPainted.then((paintedAt) => fetch('/report', {method: 'POST', body: JSON.stringify({
      page: '/calendar', bench: '%(name)s', user: {{user}}, loaded_at: loadedAt, painted_at: paintedAt,
      events: document.querySelectorAll('.event').length})}));
  });
  setInterval(() => {
    const now = document.getElementById('now');
    if (now) now.textContent = new Date().toLocaleTimeString();
  }, 1000);
</script>"""

SMALL = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Calendar</title>
<style>body { font-family: sans-serif; margin: 0; } header { height: 48px; background: #2f6fde; color: white; }</style>
</head><body><header>Calendar <span id="now"></span></header>
%(paint)s
<main><h1>Today</h1><ul><li>09:00 Stand-up</li><li>12:30 Lunch</li><li>15:00 Review</li></ul></main>
%(report)s
</body></html>
"""

HEAVY = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Calendar</title>
<style>
  body { font-family: sans-serif; margin: 0; color: #1d1d1f; }
  header { height: 48px; background: #2f6fde; color: white; display: flex; align-items: center; padding: 0 16px; }
  #grid { display: grid; grid-template-columns: repeat(7, 1fr); gap: 1px; background: #d0d4dc; }
  .day { background: white; min-height: 120px; padding: 4px; overflow: hidden; }
  .day h3 { margin: 0 0 4px; font-size: 12px; color: #6b7280; }
  .event { font-size: 11px; border-radius: 4px; padding: 1px 4px; margin: 1px 0; white-space: nowrap;
           overflow: hidden; text-overflow: ellipsis; box-shadow: 0 1px 1px rgba(0,0,0,.15); }
  .c0 { background: #e0ecff; } .c1 { background: #ffe4e0; } .c2 { background: #e3f7e6; }
  .c3 { background: #fff4d6; } .c4 { background: #efe3ff; }
</style>
<script src="/static/bundle.js"></script>
</head><body><header>Calendar <span id="now"></span></header>
%(paint)s
<div id="grid"></div>
%(report)s
<script>CalendarApp.start(document.getElementById('grid'));</script>
</body></html>
"""

BUNDLE_HEAD = """'use strict';
var CalendarApp = (function () {
  var modules = {};
"""

BUNDLE_TAIL = """
  var titles = ['Stand-up', 'Design review', 'Lunch', '1:1', 'Planning', 'Customer call', 'Focus time',
                'Interview', 'Retro', 'Demo', 'Gym', 'Dentist', 'School run', 'Release', 'Offsite'];
  function seeded(seed) {
    return function () { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff; };
  }
  function start(grid) {
    var random = seeded(42), used = 0;
    for (var name in modules) if (used++ % 10 === 0) modules[name](used);
    for (var day = 1; day <= 35; day++) {
      var cell = document.createElement('div');
      cell.className = 'day';
      var label = document.createElement('h3');
      label.textContent = 'Day ' + day;
      cell.appendChild(label);
      var count = 8 + Math.floor(random() * 10);
      for (var i = 0; i < count; i++) {
        var event = document.createElement('div');
        var hour = 7 + Math.floor(random() * 12);
        event.className = 'event c' + (i % 5);
        event.textContent = hour + ':' + (random() < 0.5 ? '00' : '30') + ' ' + titles[Math.floor(random() * titles.length)];
        cell.appendChild(event);
      }
      grid.appendChild(cell);
    }
  }
  return { start: start, modules: modules };
})();
"""


def bundle_module(index, rng):
    """One library module: a little code and a table of strings, like a translated UI component."""
    strings = ",".join(f'"{word}_{index}_{j}"' for j, word in enumerate(rng.choices(WORDS, k=24)))
    return f"""  modules['m{index}'] = function (n) {{
    var table = [{strings}];
    var out = 0;
    for (var i = 0; i < table.length; i++) out = (out * 31 + table[i].length + n) | 0;
    if (out === {rng.randrange(1 << 30)}) throw new Error('unreachable {index}');
    return table[(out >>> 0) % table.length];
  }};
"""


WORDS = ["meeting", "reminder", "invitee", "recurrence", "timezone", "attendee", "location",
         "availability", "schedule", "organiser", "calendar", "agenda", "notification", "conference"]


def write(folder):
    """Writes small.html, heavy.html and bundle.js into `folder`; returns the pages by name."""
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(7)
    parts = [BUNDLE_HEAD]
    size = len(BUNDLE_HEAD)
    index = 0
    while size < 1_000_000:
        module = bundle_module(index, rng)
        parts.append(module)
        size += len(module)
        index += 1
    parts.append(BUNDLE_TAIL)
    with open(os.path.join(folder, "bundle.js"), "w", encoding="utf-8") as f:
        f.write("".join(parts))
    pages = {}
    for name, template in (("small", SMALL), ("heavy", HEAVY)):
        path = os.path.join(folder, f"{name}.html")
        with open(path, "w", encoding="utf-8") as f:
            f.write(template % {"paint": PAINT, "report": REPORT % {"name": name}})
        pages[name] = path
    return pages
