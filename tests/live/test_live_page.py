"""The live page in headless Chromium, its microphone fed from the kit's speech: frames at the
frame rate, the session's states as the voice comes and pauses, the mouth moving while the
avatar speaks, Stop, and a second page that waits while the first has the avatar and takes over
when it closes; on that page, text typed and said with the Say button, the notices for blank
text and text no voice reads, and the status line's frame rate. Screenshots of the idle and the
speaking page and of a refusal's notice go into the build tree (<build>/live/idle.png,
speaking.png, refused.png).

Needs Debian's chromium, chromium-driver and python3-selenium (scripts/setup installs them);
skipped, saying so, when one is missing.
"""

import importlib.util
import json
import os
import shutil
import time

import numpy as np
import pytest

from conftest import BUILD_DIR, Server, kit, read_wav, write_wav

FPS = 25
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
    "--autoplay-policy=no-user-gesture-required", "--window-size=760,760",
]


def _chromium():
    """(chromium, chromedriver) paths; skips the test when something is missing."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    missing = [name for name, found in (("chromium", chromium), ("chromium-driver", driver))
               if not found]
    if importlib.util.find_spec("selenium") is None:
        missing.append("python3-selenium")
    if missing:
        pytest.skip("headless Chromium is not available: %s not installed (scripts/setup "
                    "installs them)" % ", ".join(missing))
    return chromium, driver


@pytest.fixture(scope="module")
def mic_wav(demo_kit, tmp_path_factory):
    """The fake microphone: 0.4 s of silence, 1.2 s of the kit's speech, a 2 s pause (the
    utterance ends), then 4 s more speech (Stop cuts it short)."""
    voice = read_wav(kit("speech", "speech.wav"))
    quiet = lambda s: np.zeros(int(s * 16000), np.int16)  # noqa: E731
    clip = np.concatenate((quiet(0.4), voice[:19200], quiet(2.0), voice[19200:83200],
                           quiet(0.5)))
    path = tmp_path_factory.mktemp("mic") / "mic.wav"
    write_wav(path, clip)
    return path


@pytest.fixture(scope="module")
def page(mic_wav, tmp_path_factory):
    chromium, chromedriver = _chromium()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    work = tmp_path_factory.mktemp("browser")
    server = Server(work / "server.log")  # loads the avatar while Chromium starts
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for flag in CHROMIUM_FLAGS:
        opts.add_argument(flag)
    opts.add_argument("--use-file-for-fake-audio-capture=%s%%noloop" % mic_wav)
    opts.add_argument("--user-data-dir=%s" % (work / "profile"))
    driver = webdriver.Chrome(service=Service(chromedriver, log_path=str(work / "driver.log")),
                              options=opts)
    try:
        driver.set_script_timeout(30)
        driver.get(server.wait_address())
        yield driver, server
    finally:
        driver.quit()
        code = server.stop()
        assert code == 0, server.log()


def _wait(driver, script, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if driver.execute_script(script):
            return
        time.sleep(0.05)
    raise AssertionError("no %s within %d s: %s" % (what, timeout,
                                                    driver.execute_script(
                                                        "return JSON.stringify(window.live)")))


def _mouth_box(canvas_width):
    """The canvas rectangle the lips move in: their keypoints (the bundle's target keypoints,
    taken through its paste transforms) over every source frame, with room to open."""
    info = json.load(open(kit("kit.json")))
    with open(kit("bundle", "manifest.json")) as f:
        manifest = json.load(f)
    nt, crop = info["NT"], info["crop"]
    m = np.fromfile(kit("bundle", "M.f32"), np.float32).reshape(nt, 2, 3)
    xs = np.fromfile(kit("bundle", "xs_target.bin"), np.float32).reshape(nt, 21, 3)
    lips = xs[:, info["lip_rows"], :2]
    u, v = ((lips[..., 0] + 1) * crop - 1) / 2, ((lips[..., 1] + 1) * crop - 1) / 2
    scale = canvas_width / manifest["M_src_w"]
    x = (m[:, 0, 0, None] * u + m[:, 0, 1, None] * v + m[:, 0, 2, None]) * scale
    y = (m[:, 1, 0, None] * u + m[:, 1, 1, None] * v + m[:, 1, 2, None]) * scale
    w = x.max() - x.min()
    return [int(x.min() - 0.15 * w), int(y.min() - 0.25 * w), int(x.max() + 0.15 * w) + 1,
            int(y.max() + 0.25 * w) + 1]


# One look at the page: what it shows.
LOOK = """
const l = window.live;
return {kind: l.shownKind, frames: l.frames, speech: l.kinds[1], state: l.state,
        t: performance.now()};
"""

# Follows every frame the page draws: how dark the mouth region of the canvas is once it is
# drawn (the mouth's opening shows as dark pixels), with the frame's kind and time, into
# window.mouth. The page draws with its canvas context's drawImage; the kind of the frame on
# the canvas is set right after, so it is read in a microtask.
WATCH_MOUTH = """
const [x0, y0, x1, y1] = arguments;
const paint = document.getElementById("avatar").getContext("2d");
const drawImage = paint.drawImage;
window.mouth = [];
paint.drawImage = function (...args) {
  drawImage.apply(this, args);
  const px = this.getImageData(x0, y0, x1 - x0, y1 - y0).data;
  let dark = 0;
  for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] < 240) dark++;
  const seen = {dark, kind: -1, t: performance.now()};
  window.mouth.push(seen);
  queueMicrotask(() => { seen.kind = window.live.shownKind; });
};
"""


def _mouth_darkness(driver, kind, t0, t1):
    """The mouth darkness of the frames of `kind` drawn between t0 and t1 (page clock, ms)."""
    return [m["dark"] for m in driver.execute_script("return window.mouth")
            if m["kind"] == kind and t0 <= m["t"] <= t1]


def _states_since(driver, t):
    return [s["state"] for s in driver.execute_script("return window.live.states") if s["t"] >= t]


def _subsequence(want, got):
    it = iter(got)
    return all(any(g == w for g in it) for w in want)


def test_speak_into_the_page_and_watch_the_avatar_answer(page):
    driver, server = page
    shots = os.path.join(BUILD_DIR, "live")
    os.makedirs(shots, exist_ok=True)
    _wait(driver, "return window.live.connected && window.live.frames > 10", 60, "frames")
    box = _mouth_box(driver.execute_script("return document.getElementById('avatar').width"))
    driver.execute_script(WATCH_MOUTH, *box)

    # Idle: the frame beat, the status line, the mouth at rest.
    idle = []
    first = driver.execute_script(LOOK)
    end = time.monotonic() + 2.0
    while time.monotonic() < end:
        idle.append(driver.execute_script(LOOK))
        time.sleep(0.05)
    last = idle[-1]
    fps = (last["frames"] - first["frames"]) / ((last["t"] - first["t"]) / 1000)
    starved = driver.execute_script("return window.live.starved")
    print("idle page: %.1f fps received, session starved %.0f%% of the server's ticks" %
          (fps, 100 * starved))
    assert fps <= FPS + 1.5
    # Every tick the session had a frame for sends one (ticks it had none for are the
    # session's: a loaded machine renders slower than the beat).
    assert fps >= 0.8 * FPS * (1 - starved)
    status = driver.find_element("id", "status").text
    assert "fps" in status and "idle" in status, status
    driver.save_screenshot(os.path.join(shots, "idle.png"))

    # The microphone: the first stretch of speech, its pause, then the second stretch.
    started = driver.execute_script("return performance.now()")
    driver.find_element("id", "mic").click()
    speaking, spoke_shot, cut = [], False, None
    end = time.monotonic() + 60
    while time.monotonic() < end:
        look = driver.execute_script(LOOK)
        if look["kind"] == 1:
            speaking.append(look)
            if not spoke_shot and len(speaking) >= 6:
                driver.save_screenshot(os.path.join(shots, "speaking.png"))
                spoke_shot = True
        states = _states_since(driver, started)
        if _subsequence(["listening", "speaking", "ramping"], states):
            if cut is None:
                cut = len(states)  # the first utterance ended on the pause
            elif "speaking" in states[cut:] and look["speech"] >= 10 and len(speaking) >= 8:
                break  # the second stretch is being spoken
        time.sleep(0.04)
    else:
        raise AssertionError("the microphone's speech was not spoken: states %s" %
                             _states_since(driver, started))
    mic_button = driver.find_element("id", "mic").text
    assert mic_button == "Stop microphone"

    # Stop: the avatar eases back to idle, no more speech, the microphone is off.
    driver.find_element("id", "stop").click()
    stopped = driver.execute_script("return window.live.stopped")
    _wait(driver, "const s = window.live.states; return s[s.length - 1].state === 'idle' && "
          "s[s.length - 1].t > %f" % stopped["t"], 10, "idle after Stop")
    time.sleep(1.0)  # the rest of the microphone's file would be the avatar's next utterance
    after = driver.execute_script("return window.live")
    assert not after["micOn"] and driver.find_element("id", "mic").text == "Start microphone"
    assert after["kinds"][1] - stopped["speech"] <= 2  # on its way when Stop was pressed
    after_stop = _states_since(driver, stopped["t"])
    assert "listening" not in after_stop and after_stop[-1] == "idle", after_stop
    assert server.wait_log("live: stop")

    states = [s["state"] for s in after["states"]]
    print("states:", " -> ".join(states))
    assert _subsequence(["idle", "listening", "speaking", "ramping", "idle"], states)
    # Every speech frame came with its speech; most of it is voice.
    assert after["speechPieces"] == after["kinds"][1] > 0
    assert after["loudPieces"] >= 0.5 * after["speechPieces"]

    # The mouth moves while the avatar speaks, far more than at rest: every idle frame drawn
    # while the page idled, every speech frame drawn from Start microphone to Stop.
    rest = _mouth_darkness(driver, 0, first["t"], last["t"])
    moving = _mouth_darkness(driver, 1, started, stopped["t"])
    print("mouth darkness at rest %d..%d (%d frames), speaking %d..%d (%d frames)" %
          (min(rest), max(rest), len(rest), min(moving), max(moving), len(moving)))
    assert len(rest) >= 10 and len(moving) >= 15
    assert max(moving) - min(moving) >= max(8, 2 * (max(rest) - min(rest)))
    assert max(moving) > max(rest)

    # A second page is told the avatar is busy, and keeps asking.
    first = driver.current_window_handle
    driver.switch_to.new_window("tab")
    second = driver.current_window_handle
    driver.get(server.url)
    _wait(driver, "return window.live.busy", 20, "busy notice")
    assert "busy" in driver.find_element("id", "notice").text
    assert not driver.find_element("id", "mic").is_enabled()
    assert server.wait_log("a second page was told the avatar is busy")
    _wait(driver, "return window.live.busyRetries >= 2", 20, "a second ask")
    assert driver.execute_script("return window.live.busy && window.live.frames === 0")

    # The first page goes: the second takes over by itself, with the frames and its controls.
    driver.switch_to.window(first)
    driver.close()
    driver.switch_to.window(second)
    _wait(driver, "return !window.live.busy && window.live.connected && window.live.frames > 10",
          30, "frames on the second page")
    assert driver.find_element("id", "mic").is_enabled()
    assert driver.find_element("id", "speak").is_enabled()
    assert not driver.find_element("id", "notice").is_displayed()
    assert server.wait_log("page disconnected") and server.wait_log("page connected", times=2)
    print("screenshots:", os.path.join(shots, "idle.png"), os.path.join(shots, "speaking.png"))


# The status line's frame rate beside the frames the page drew in the second before it was
# counted (window.mouth, kept by WATCH_MOUTH).
FPS_LOOK = """
const l = window.live;
const drawn = window.mouth.filter((m) => m.t > l.fpsAt - 1000 && m.t <= l.fpsAt).length;
return {fps: l.fps, drawn, status: document.getElementById("status").textContent,
        since: window.mouth.length ? l.fpsAt - window.mouth[0].t : 0};
"""


# The notice shows this text.
NOTICE = """
const el = document.getElementById("notice");
return !el.hidden && el.textContent === %r && window.live.notice === el.textContent;
"""


def test_typed_text_through_the_say_button_and_the_notices(page):
    """Runs on the page the test before left (or a fresh one): typing into the text box and
    pressing Say, blank text, text the voice cannot speak; the status line's frame rate
    followed all along."""
    driver, server = page
    _wait(driver, "return !window.live.busy && window.live.connected && window.live.frames > 10",
          60, "frames")
    box = _mouth_box(driver.execute_script("return document.getElementById('avatar').width"))
    driver.execute_script(WATCH_MOUTH, *box)
    text, say = driver.find_element("id", "text"), driver.find_element("id", "speak")
    rates = []

    def look_at_the_rate():
        look = driver.execute_script(FPS_LOOK)
        assert look["status"].startswith("%d fps · " % look["fps"]), look
        if look["since"] >= 1000:  # a whole second of drawn frames watched
            rates.append(look["fps"])
            # The figure counts what was drawn in the second before (the page stamps a frame
            # just before the watcher does: one may fall on either side of the edge).
            assert abs(look["fps"] - look["drawn"]) <= 1, look

    def until(script, timeout, what):
        end = time.monotonic() + timeout
        while not driver.execute_script(script):
            look_at_the_rate()
            if time.monotonic() > end:
                raise AssertionError("no %s within %d s: %s" % (
                    what, timeout, driver.execute_script("return JSON.stringify(window.live)")))
            time.sleep(0.05)

    # Blank text: the page says so.
    text.send_keys("   ")
    say.click()
    until(NOTICE % "Nothing to say.", 10, "the notice for blank text")

    # Typed text, pictographs and all, is spoken once Say is pressed: speech frames with their
    # sound, the mouth moving, back to idle; the box is emptied.
    text.clear()
    text.send_keys("Hello \u2600 there, this is typed text \u2728.")
    spoke = driver.execute_script("return {t: performance.now(), speech: window.live.kinds[1]}")
    say.click()
    assert text.get_attribute("value") == ""
    until("return window.live.kinds[1] >= %d" % (spoke["speech"] + 15), 60, "typed text spoken")
    assert server.wait_log("saying 33 characters")  # "Hello there, this is typed text ."
    until("const s = window.live.states; return s[s.length - 1].state === 'idle' && "
          "s[s.length - 1].t > %f && window.live.kinds[1] > %d" % (spoke["t"], spoke["speech"]),
          60, "idle after the typed text")
    assert _subsequence(["speaking", "ramping", "idle"], _states_since(driver, spoke["t"]))
    moving = _mouth_darkness(driver, 1, spoke["t"], driver.execute_script(
        "return performance.now()"))
    assert len(moving) >= 10 and max(moving) - min(moving) >= 8, moving

    # Text no voice here reads: the server's refusal is the page's notice.
    text.send_keys("\u16a0\u16a2\u16a6")
    say.click()
    until(NOTICE % "Not spoken: Runic script is not supported.", 20, "the refusal's notice")
    driver.save_screenshot(os.path.join(BUILD_DIR, "live", "refused.png"))
    assert server.wait_log('"say": Not spoken: Runic script is not supported.')

    # The frame rate was followed all along (and a little more, should all that be quick).
    end = time.monotonic() + 30
    while len(rates) < 20 and time.monotonic() < end:
        look_at_the_rate()
        time.sleep(0.1)
    print("status frame rates (frames drawn in the last second): %s" % rates)
    assert len(rates) >= 20 and max(rates) > 0, rates
