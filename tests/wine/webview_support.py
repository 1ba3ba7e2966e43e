"""The wine tests' side of the stand-in WebView2 runtime (tests/wine/webview2_standin/), which
takes the place of the real loader beside the installed program: it loads pages over HTTPS from the
tests' network and keeps its own cookie store, but runs no script.

A run of the program is given a control folder (LUMARO_WEBVIEW2_STANDIN). The stand-in appends to
calls.jsonl there one JSON object a line for every call the program makes and every event it
raises ({"call": "Navigate", "uri": ...}, {"event": "NavigationStarting", "uri": ..., "cancel": ...}),
and carries out each new line of commands.jsonl once: what a person or a page would do ({"do":
"user-navigation", "uri": ...}, {"do": "web-message", ...}, {"do": "download", ...}, ...).
"""

import json
import re
from pathlib import Path

from conftest import wait_for

# The secret of the program's app channel as its scripts hold it: the first document-creation
# script keeps it, and each script run later in the application's world hands it over.
_SECRET = re.compile(r"var secret = '([^'\\]+)';|__lumaroAppWorld\('([^'\\]+)'\)")


class StandInRun:
    """The control folder of one run of the program. `env` goes to the program's start."""

    def __init__(self, wine, folder, fail=None):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.calls_path = self.folder / "calls.jsonl"
        self.commands_path = self.folder / "commands.jsonl"
        self.env = {"LUMARO_WEBVIEW2_STANDIN": wine.windows_path(self.folder)}
        if fail:
            self.env["LUMARO_WEBVIEW2_STANDIN_FAIL"] = ",".join(fail)
        self._read = 0
        self._records = []

    def command(self, do, **fields):
        """Appends one command; the stand-in carries it out on its UI thread's next turn."""
        with open(self.commands_path, "a", encoding="utf-8") as out:
            out.write(json.dumps({"do": do, **fields}) + "\n")

    def records(self):
        """Every record so far. Only complete lines count: the last one may still be being written."""
        if self.calls_path.exists():
            with open(self.calls_path, "rb") as f:
                f.seek(self._read)
                data = f.read()
            complete = data[:data.rfind(b"\n") + 1]
            self._read += len(complete)
            self._records += [json.loads(line) for line in complete.decode("utf-8").splitlines() if line.strip()]
        return list(self._records)

    def mark(self):
        """A position in the records, for waits on what comes after it."""
        return len(self.records())

    def calls(self, name, since=0, **fields):
        """The calls of `name` since a mark with these fields. A method of an object other than
        the view is logged with the object's name in front ("Settings.put_UserAgent"); `name`
        may leave it out."""
        return [r for r in self.records()[since:] if _named(r.get("call"), name) and _has(r, fields)]

    def events(self, name, since=0, **fields):
        return [r for r in self.records()[since:] if r.get("event") == name and _has(r, fields)]

    def wait_call(self, name, since=0, timeout=30, **fields):
        return wait_for(lambda: next(iter(self.calls(name, since, **fields)), None), timeout,
                        lambda: f"the call {name} {fields or ''} (last records: {self.records()[-5:]})")

    def wait_event(self, name, since=0, timeout=30, **fields):
        return wait_for(lambda: next(iter(self.events(name, since, **fields)), None), timeout,
                        lambda: f"the event {name} {fields or ''} (last records: {self.records()[-5:]})")

    def wait_loaded(self, uri, since=0, timeout=30):
        """The NavigationCompleted of `uri` (the address the view shows at its end)."""
        return self.wait_event("NavigationCompleted", since, timeout, uri=uri)

    def secret(self):
        """The secret of the program's app channel, from the scripts the program gave the view."""
        for record in self.calls("AddScriptToExecuteOnDocumentCreated") + self.calls("ExecuteScript"):
            found = _SECRET.search(record.get("script", ""))
            if found:
                return found.group(1) or found.group(2)
        return None

    def source(self):
        """The address of the document the view shows now: the last one its loads reached."""
        loaded = [r for r in self.records()
                  if r.get("event") in ("SourceChanged", "NavigationCompleted") and r.get("uri")]
        return loaded[-1]["uri"] if loaded else None

    def post_from_page(self, text, source=None, frame="top"):
        """A web message of `text` as the page's code in `frame` posts it, from the document at
        `source` (the one shown, unless told)."""
        self.command("web-message", json=text, source=source or self.source(), frame=frame)

    def post_from_app_script(self, text, **how):
        """A web message as the program's own script in the page posts it: after the secret."""
        secret = self.secret()
        assert secret, "the program registered no script that keeps a channel secret"
        self.post_from_page(f"{secret}\n{text}", **how)

    def user_navigation(self, uri, post=None):
        """A click on a link to `uri`, or with `post` (a form's encoded fields) a form's submission
        there."""
        self.command("user-navigation", uri=uri, **({"post": post} if post is not None else {}))


def _named(logged, name):
    return logged is not None and (logged == name or logged.endswith("." + name))


def _has(record, fields):
    return all(record.get(key) == value for key, value in fields.items())
