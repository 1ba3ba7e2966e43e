"""Meetings: the provider's calendar asks for the camera and the microphone, the user answers once in
a native question, and the answer is remembered across starts; a screen is shared through the
desktop's picker; other sites and other permissions never get anything."""
import time

import pytest

import e2e_support as e2e
import fake_provider

QUESTION = f"^{e2e.MEDIA_QUESTION}$"


def questions(app):
    out = app.desktop.x("xdotool", "search", "--onlyvisible", "--name", QUESTION, check=False)
    return [int(w) for w in out.split()]


@pytest.mark.parametrize("keys, allowed", [("alt+a", True), ("alt+d", False)], ids=["allow", "deny"])
def test_the_camera_and_microphone_are_asked_for_once(start_app, provider, meeting_page, keys, allowed):
    app = start_app(environment=e2e.MOCK_CAPTURE_DEVICES)
    window = app.wait_window()
    question = e2e.wait_for(lambda: (questions(app) or [None])[0], 20, "the question about the camera")
    app.key(question, keys)

    media = provider.wait_report("meeting-media", app.started)
    if allowed:
        assert sorted(media["tracks"]) == ["audio:live", "video:live"], media
    else:
        assert media["error"] == "NotAllowedError", media
    # The frame of another site and the position get nothing, and nobody is asked about them.
    assert provider.wait_report("frame-media", app.started, host=meeting_page)["answer"] == "NotAllowedError"
    assert provider.wait_report("meeting-position", app.started)["error"] == 1
    assert questions(app) == []
    # Sharing a screen is the desktop picker's to ask (the engine's made-up screen stands in for it
    # here), whatever the answer about the camera.
    since = time.time()
    x, y, _, _ = app.geometry(window)
    app.click_at(x + fake_provider.SHARE_BUTTON[0], y + e2e.CHROME_BAR_HEIGHT + fake_provider.SHARE_BUTTON[1])
    assert provider.wait_report("meeting-screen", since)["tracks"] == ["video:live"]
    assert questions(app) == []
    answer = "allow" if allowed else "deny"
    e2e.wait_for(lambda: app.settings().get("mediaPermissions") == {"www.tandor.com": answer}, 10,
                 "the answer in settings.json")
    assert app.settings()["opacity"] == 1.0
    assert app.terminate() == 0

    # The next start takes the answer without asking.
    again = start_app(home=app.home, environment=e2e.MOCK_CAPTURE_DEVICES)
    media = provider.wait_report("meeting-media", again.started)
    assert ("tracks" in media) == allowed, media
    assert questions(again) == []
    assert again.terminate() == 0
