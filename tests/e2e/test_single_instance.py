"""One instance per user session: a second start brings the running window forward and ends."""
import time

import pytest

import e2e_support as e2e


@pytest.mark.parametrize("args", [[], ["--start-minimised"]])
def test_a_second_start_shows_the_running_window_and_ends(start_app, provider, args):
    since = time.time()
    first = start_app(args=["--start-minimised"])
    provider.wait_report("/calendar", since, timeout=30)
    assert first.visible_windows() == []

    # The same user starts the program again, with or without arguments.
    second = start_app(args=args, home=first.home)
    assert second.process.wait(15) == 0
    window = first.wait_window()
    assert first.map_state(window) == "IsViewable"
    assert first.alive()
    # The second start wrote nothing and opened no second web engine.
    assert second.stderr() == ""
    assert first.terminate() == 0
