#!/usr/bin/env python3
"""The popup follows the desktop's scale: at scale 1 and at scale 2 (QT_SCALE_FACTOR, as on a
192 dpi screen) it is 315 by 315 logical pixels in the work area's bottom right corner, its
pictures are drawn again at the higher density rather than blown up, and no text is cut off at
the edge of its control. With KARVEX_E2E_SCREENSHOTS set to a folder, the screenshots are kept
there as PNG."""

import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

# Labels whose last row and column of pixels must stay free of text (left, top, width, height).
TEXT_AREAS = {"info": e2e.INFO_TEXT, "pages": e2e.PAGES_TEXT, "price": e2e.PRICE_TEXT,
              "document name": e2e.DOCUMENT_NAME, "print code": e2e.PRINT_CODE}
# The keypad picture, white on the red window.
KEYPAD = (126, 200, 100, 101)


def blended(p):
    """A pixel on the edge of a white shape: neither white nor the red ground."""
    return not e2e.is_white(p) and not e2e.is_red(p)


def scaled(rect, scale):
    return tuple(v * scale for v in rect)


def show(s, scale):
    s.extra_environment["QT_SCALE_FACTOR"] = str(scale)
    mark = s.sim_mark()
    client = s.start_client(wait_login=False)
    s.wait_sim(r"^client \d+ received 7 GetCustomization$", 10, since=mark,
               why="the client to log in")
    window, _ = s.send_and_show(
        'jobcode 7 "C:\\docs\\Quarterly report for the board of directors 2016.docx" '
        '123456 "0.20 EUR" 1000', r"^client \d+ sent 1011 JobCode ")
    size = e2e.FORM_SIZE * scale
    expected = (e2e.SCREEN_WIDTH - size, e2e.SCREEN_HEIGHT - size, size, size)
    e2e.check(s.geometry(window) == expected,
              f"at scale {scale} the popup is at {s.geometry(window)}, expected {expected}")
    shot = s.grab_scaled(window, scale)
    e2e.check((shot.width, shot.height) == (size, size),
              f"the screenshot is {shot.width}x{shot.height}")
    print(f"scale {scale}: popup {shot.width}x{shot.height} device pixels at "
          f"{expected[0]},{expected[1]}")
    folder = os.environ.get("KARVEX_E2E_SCREENSHOTS")
    if folder:
        target = os.path.join(folder, f"popup-scale{scale}.png")
        subprocess.run(["convert", "ppm:-", target], input=shot.data, check=True)
        print(f"kept {target}")

    for name, rect in TEXT_AREAS.items():
        left, top, width, height = scaled(rect, scale)
        e2e.check(e2e.has_drawing(shot, (left, top, width, height)),
                  f"no text in the {name} at scale {scale}")
        edges = [(left, top + height - 1, width, 1), (left + width - 1, top, 1, height)]
        if name in ("document name", "print code"):
            edges = edges[:1]  # they span the whole window; centred
        for edge in edges:
            e2e.check(not any(e2e.is_white(p) for p in shot.area(edge)),
                      f"the {name} is cut off at its edge at scale {scale}")
    s.click(window, (e2e.OK_PICTURE[0] * scale, e2e.OK_PICTURE[1] * scale))
    s.wait_popup_gone()
    e2e._end(client)
    s.clients.remove(client)
    return sum(1 for p in shot.area(scaled(KEYPAD, scale)) if blended(p))


def scenario(s):
    edge_1 = show(s, 1)
    edge_2 = show(s, 2)
    # Drawn again, the keypad's edges are as thin as before and only twice as long; blown up,
    # they would be twice as wide too (four times the pixels).
    print(f"edge pixels of the keypad: {edge_1} at scale 1, {edge_2} at scale 2")
    e2e.check(edge_1 > 0 and edge_2 < 3 * edge_1,
              f"the keypad is blurred at scale 2 ({edge_2} edge pixels, {edge_1} at scale 1)")


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario, deadline=60))
