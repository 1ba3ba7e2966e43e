#!/usr/bin/python3
"""A stand-in for pkexec in the end-to-end tests, where no polkit daemon and no authentication agent
run. Each run is one "password prompt": it appends what it was asked to run to $HOME/pkexec.jsonl,
then waits until the test answers by writing $HOME/pkexec-answer:

    allow        the administrator's password was given: the helper runs, with the input as it came
    deny         the prompt was dismissed: exit status 126, as pkexec's
    swap PATH    allow, but the helper reads the file PATH instead of what the application sent (a
                 package swapped on its way to root)

SIGTERM while the prompt is open is logged and ends the run, as it ends the real pkexec."""
import json
import os
import signal
import sys
import time

HOME = os.environ["HOME"]
LOG = os.path.join(HOME, "pkexec.jsonl")
ANSWER = os.path.join(HOME, "pkexec-answer")


def log(event, **fields):
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps({"event": event, "pid": os.getpid(), "time": time.time(), **fields}) + "\n")


def on_term(signum, frame):
    log("terminated")
    os._exit(128 + signum)


def main():
    signal.signal(signal.SIGTERM, on_term)
    log("prompt", argv=sys.argv[1:])
    while not os.path.exists(ANSWER):
        time.sleep(0.05)
    with open(ANSWER, encoding="utf-8") as f:
        answer = f.read().strip()
    if answer == "deny":
        log("denied")
        print("Error executing command as another user: Request dismissed", file=sys.stderr)
        return 126
    if answer.startswith("swap "):
        path = answer.split(" ", 1)[1]
        fd = os.open(path, os.O_RDONLY)
        os.dup2(fd, 0)
        os.close(fd)
    log("allowed", answer=answer)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
