import time, os
import e2e_support as e2e
from test_recovery import *

def test_close_on_error_page(offline, start_app, provider, watch, output_dir):
    app = start_app()
    times = watch(app)
    window = app.wait_window()
    times.wait(FAILED, 1, 20)
    wait_error_page(app, window, output_dir, "scratch.png")
    print("geometry", app.geometry(window), app.chrome_button(window, "close"))
    app.click_chrome(window, "close")
    try:
        e2e.wait_for(lambda: app.map_state(window) != "IsViewable", 5, "the window to be hidden")
        print("hidden OK")
    except AssertionError:
        print("NOT hidden", app.stderr())
    app.screenshot(os.path.join(output_dir, "scratch2.png"), window)
