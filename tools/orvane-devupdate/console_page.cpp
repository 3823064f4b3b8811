/*
 * Holds the console page as three texts kept in memory: an HTML shell, its style sheet and a
 * script that fills the shell. The shell links the style and script paths that the server routes
 * to ConsoleCss and ConsoleJs. It also carries the element ids the script looks up, so ids and
 * paths must change together. The script reads the reports and files APIs and redraws the report
 * list only when the store's version moves. It repeats that read on each "change" event from the
 * server's event stream.
 */
#include "console_page.h"

namespace orvane {
namespace devupdate {

// Returns a static string literal, so the pointer stays valid for the whole program and must not
// be freed. Both "empty" placeholders start hidden; the script unhides each one only when its
// latest answer lists nothing. The script is loaded by src rather than inline because the
// console's Content-Security-Policy allows scripts only from the server itself.
const char* ConsoleHtml() {
  // The html delimiter lets the markup hold quotes and backslashes unescaped. The text must never
  // contain a closing parenthesis followed by html and a double quote, which would end the literal
  // early.
  return R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>orvane-devupdate console</title>
<link rel="stylesheet" href="/_console/console.css">
</head>
<body>
<header><h1>orvane-devupdate</h1><span id="status">connecting</span></header>
<main>
<section id="reports-section">
<h2>Reports <span id="count"></span></h2>
<p id="empty" class="empty" hidden>No reports received yet. They appear here as they arrive.</p>
<div id="reports"></div>
</section>
<section id="files-section">
<h2>Files offered for download</h2>
<p id="files-empty" class="empty" hidden>No files below the root.</p>
<table id="files"><thead><tr><th>path</th><th>bytes</th><th>MD5</th></tr></thead><tbody></tbody></table>
</section>
</main>
<script src="/_console/console.js"></script>
</body>
</html>
)html";
}

// The kind colours match the class 'kind kind-' + entry.kind that the script gives each summary,
// so a report kind without a rule here shows in the default colour. .report[open] styles a details
// element only while it is expanded.
const char* ConsoleCss() {
  // Only system font families are named, so the sheet fetches nothing. The .frames rules let long
  // function names wrap anywhere while module names stay on one line.
  return R"css(body{font:14px/1.4 system-ui,sans-serif;margin:0;color:#1d1d1f;background:#f6f6f4}
header{display:flex;gap:1em;align-items:baseline;padding:.6em 1em;background:#23303d;color:#fff}
header h1{font-size:1.2em;margin:0}
#status{font-size:.9em;opacity:.85}
main{padding:0 1em 2em}
h2{font-size:1.05em;margin:1.2em 0 .5em}
.empty{color:#666;font-style:italic}
.report{background:#fff;border:1px solid #ddd;border-radius:4px;margin:.3em 0}
.report>summary{cursor:pointer;padding:.35em .6em;display:flex;gap:.8em;align-items:baseline}
.report[open]>summary{border-bottom:1px solid #eee}
.kind{font-weight:600;min-width:7em}
.kind-clientcrash{color:#b3261e}.kind-killself{color:#8a5a00}.kind-dump{color:#4a4a9a}
.app,.version,.time{color:#555;white-space:nowrap}
.first-line{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.body{padding:.5em .8em;display:grid;gap:.8em}
.crash-view{display:grid;gap:.8em}
.frames{width:100%}.frames td{overflow-wrap:anywhere}.frames td.function{min-width:18em}
.frames td.n{width:2em}.frames td.module{white-space:nowrap;overflow-wrap:normal}
pre{margin:0;padding:.5em;background:#f3f3f0;overflow:auto;font:12px/1.35 ui-monospace,monospace}
table{border-collapse:collapse;font:12px/1.35 ui-monospace,monospace}
td,th{text-align:left;padding:.15em .6em;border-bottom:1px solid #eee;vertical-align:top}
.missing{color:#b3261e}
.note{color:#666}
.kill dt{font-weight:600}.kill dd{margin:0 0 .4em 1em}
)css";
}

// The script keeps two pieces of state across redraws. The first is opened, the ids of expanded
// reports, which reportView reads back because replaceChildren rebuilds every view. The second is
// shownVersion, which skips the report redraw while the file table is still rebuilt each round.
// refresh never overlaps itself: an event during a fetch only sets again, so any burst costs one
// extra round. A failed fetch shows its message in the status and leaves loaded unset. The finally
// block clears busy so the next event retries.
const char* ConsoleJs() {
  // timeText(0) turns 1970-01-01T00:00:00.000Z into 1970-01-01 00:00:00 UTC. A clientcrash finds
  // its dump through the byId map built from the same answer, so a link to a dump no longer held
  // reads "Its dump has not arrived." stackView tests in order: no entry, pending, no stack, stack
  // error. Only then does it draw the crashed threads open and the others folded. killView parses
  // a string extra_info and keeps it as text when the parse throws. It lists memory only for an
  // object carrying mem_info.
  return R"js('use strict';
// The console: the report list from /_console/api/reports, refreshed whenever the server's
// event stream says something changed. Every text goes in through textContent.
(function () {
  const reportsBox = document.getElementById('reports');
  const empty = document.getElementById('empty');
  const count = document.getElementById('count');
  const status = document.getElementById('status');
  const filesBody = document.querySelector('#files tbody');
  const filesEmpty = document.getElementById('files-empty');
  const opened = new Set();
  let shownVersion = -1;

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function timeText(ms) {
    return new Date(ms).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
  }

  function frameRow(frame, n) {
    const row = el('tr', 'frame');
    row.appendChild(el('td', 'n', n));
    const where = frame.module ? frame.module + ' + ' + frame.offset : frame.offset;
    row.appendChild(el('td', 'function', frame.function || '(' + where + ')'));
    row.appendChild(el('td', 'file', frame.file ? frame.file + ':' + frame.line : ''));
    row.appendChild(el('td', 'module', frame.module + ' ' + frame.offset));
    const note = el('td', 'missing', frame.missing_symbols ?
                    'no symbol file ' + frame.missing_symbols : '');
    row.appendChild(note);
    return row;
  }

  function framesTable(frames) {
    const table = el('table', 'frames');
    frames.forEach((frame, n) => table.appendChild(frameRow(frame, n)));
    return table;
  }

  // The symbolized stack: the crashing thread open, the others folded.
  function stackView(entry) {
    const box = el('div', 'stack');
    if (!entry) {
      box.appendChild(el('p', 'note', 'Its dump has not arrived.'));
      return box;
    }
    if (entry.stack_state === 'pending') {
      box.appendChild(el('p', 'note', 'Symbolizing its dump ...'));
      return box;
    }
    if (!entry.stack) {
      box.appendChild(el('p', 'note', 'Dump stored at ' + entry.stored +
                         '; not symbolized (the server runs without --symbols).'));
      return box;
    }
    const stack = entry.stack;
    if (stack.error) {
      box.appendChild(el('p', 'missing', stack.error));
      return box;
    }
    box.appendChild(el('h3', null, 'Symbolized stack (' + stack.crash.reason + ' at ' +
                       stack.crash.address + ', thread ' + stack.crash.thread + ')'));
    stack.threads.filter(t => t.crashed).forEach(t => box.appendChild(framesTable(t.frames)));
    stack.threads.filter(t => !t.crashed).forEach(t => {
      const fold = el('details', 'thread');
      fold.appendChild(el('summary', null, 'thread ' + t.index + ' (' + t.frames.length +
                          ' frames)'));
      fold.appendChild(framesTable(t.frames));
      box.appendChild(fold);
    });
    if (stack.missing_symbols.length) {
      box.appendChild(el('p', 'missing', 'Symbol files missing: ' +
                         stack.missing_symbols.join(', ')));
    }
    return box;
  }

  function killView(entry) {
    const r = entry.report;
    const list = el('dl', 'kill');
    const add = (term, text, className) => {
      list.appendChild(el('dt', null, term));
      list.appendChild(el('dd', className, text));
    };
    add('reason', entry.kill_reason_name + ' (' + r.kill_reason + ')', 'kill-reason');
    add('figures', r.kill_info, 'kill-info');
    let extra = r.extra_info;
    if (typeof extra === 'string') {
      try { extra = JSON.parse(extra); } catch (e) { /* plain text */ }
    }
    if (extra && typeof extra === 'object' && extra.mem_info) add('memory', extra.mem_info, 'mem');
    if (r.trace_back) add('trace back', r.trace_back);
    return list;
  }

  function reportView(entry, byId) {
    const box = el('details', 'report');
    box.dataset.id = entry.id;
    box.dataset.kind = entry.kind;
    box.open = opened.has(entry.id);
    box.addEventListener('toggle', () => {
      if (box.open) opened.add(entry.id); else opened.delete(entry.id);
    });
    const line = el('summary');
    line.appendChild(el('span', 'kind kind-' + entry.kind, entry.kind || '(no type)'));
    line.appendChild(el('span', 'app', entry.app));
    line.appendChild(el('span', 'version', entry.plugin_version));
    line.appendChild(el('span', 'time', timeText(entry.received_ms)));
    line.appendChild(el('span', 'first-line', entry.first_line));
    box.appendChild(line);
    const body = el('div', 'body');
    if (entry.kind === 'clientcrash') {
      const view = el('div', 'crash-view');
      view.appendChild(el('pre', 'backtrace', entry.report.backtrace_info || ''));
      view.appendChild(stackView(entry.linked ? byId.get(entry.linked) : null));
      body.appendChild(view);
    } else if (entry.kind === 'dump') {
      body.appendChild(stackView(entry));
    } else if (entry.kind === 'killself') {
      body.appendChild(killView(entry));
    }
    body.appendChild(el('pre', 'content', JSON.stringify(entry.report, null, 2)));
    box.appendChild(body);
    return box;
  }

  function render(data) {
    const byId = new Map(data.reports.map(r => [r.id, r]));
    const views = data.reports.map(r => reportView(r, byId));
    reportsBox.replaceChildren(...views);
    empty.hidden = data.reports.length !== 0;
    count.textContent = '(' + data.held + ' held, at most ' + data.capacity + ')';
  }

  function renderFiles(data) {
    filesBody.replaceChildren(...data.files.map(f => {
      const row = el('tr');
      row.appendChild(el('td', 'path', f.path));
      row.appendChild(el('td', 'bytes', f.bytes));
      row.appendChild(el('td', 'md5', f.md5));
      return row;
    }));
    filesEmpty.hidden = data.files.length !== 0;
  }

  async function getJson(path) {
    const answer = await fetch(path, {cache: 'no-store'});
    if (!answer.ok) throw new Error(path + ': ' + answer.status);
    return answer.json();
  }

  let busy = false;
  let again = false;
  async function refresh() {
    if (busy) { again = true; return; }
    busy = true;
    try {
      do {
        again = false;
        const data = await getJson('/_console/api/reports');
        if (data.version !== shownVersion) {
          render(data);
          shownVersion = data.version;
        }
        renderFiles(await getJson('/_console/api/files'));
      } while (again);
      document.body.dataset.loaded = 'true';
    } catch (e) {
      status.textContent = 'cannot read the server: ' + e.message;
    } finally {
      busy = false;
    }
  }

  const events = new EventSource('/_console/events');
  events.addEventListener('change', refresh);
  events.onopen = () => { status.textContent = 'live'; };
  events.onerror = () => { status.textContent = 'reconnecting to the event stream'; };
  refresh();
})();
)js";
}

}  // namespace devupdate
}  // namespace orvane
