#!/usr/bin/env python3
"""A customization with a BMP logo and a custom text changes the next popup: the logo area shows
the picture, the explanatory text is the custom one; a later customization with an empty text and
no logo brings the default text back and keeps the logo."""

import os
import struct
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvex_e2e as e2e  # noqa: E402

LOGO_COLOUR = (20, 90, 200)  # red, green, blue
LOGO_SIZE = (60, 40)
JOB = '"C:\\docs\\report.docx" 123456 "0.20 EUR" 3'


def write_bmp(path, size, colour):
    """A 24-bit Windows bitmap of one colour."""
    width, height = size
    row = bytes((colour[2], colour[1], colour[0])) * width
    row += b"\0" * (-len(row) % 4)
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def show_print_code(s, job):
    window, _ = s.send_and_show(f"jobcode {job} {JOB}", r"^client 1 sent 1011 JobCode ")
    shot = s.screenshot(window)
    s.click(window, e2e.OK_PICTURE)
    s.wait_popup_gone()
    return shot


def customize(s, request):
    mark = s.sim_mark()
    s.sim_request(request)
    s.wait_sim(r"^client 1 sent 1007 Customization ", 3, since=mark)
    # Nothing answers a customization; the client applies it on its window's thread.
    time.sleep(0.3 * e2e.SLOW)


def scenario(s):
    logo = os.path.join(s.root, "logo.bmp")
    write_bmp(logo, LOGO_SIZE, LOGO_COLOUR)
    s.start_client()

    before = show_print_code(s, 41)
    centre = (e2e.LOGO[2] // 2, e2e.LOGO[3] // 2)
    e2e.check(before.pixel(*centre) != LOGO_COLOUR, "the default logo has the test colour")

    customize(s, f'customize --logo "{logo}" --link-text "Our site" --url https://example.org '
                 f'--text "Print with care: your code opens the job at any printer."')
    custom = show_print_code(s, 42)
    e2e.check(custom.pixel(*centre) == LOGO_COLOUR,
              f"the logo's middle is {custom.pixel(*centre)}, not the BMP's {LOGO_COLOUR}")
    # The picture is smaller than the logo area and drawn centred: the corners stay red.
    e2e.check(e2e.is_red(custom.pixel(2, 2)), "the logo is not drawn centred")
    e2e.check(not custom.same_area(before, e2e.INFO_TEXT), "the custom text is not shown")
    e2e.check(custom.same_area(before, e2e.PRINT_CODE), "the print code changed")

    customize(s, "customize")
    restored = show_print_code(s, 43)
    e2e.check(restored.same_area(before, e2e.INFO_TEXT),
              "an empty custom text did not bring the default text back")
    e2e.check(restored.same_area(custom, e2e.LOGO), "a customization without logo changed it")

    # The credential popup takes the custom text too.
    customize(s, 'customize --text "Print with care: your code opens the job at any printer."')
    window, _ = s.send_and_show('userdetails 44 "C:\\docs\\plan.pdf"',
                                r"^client 1 sent 1009 UserDetailsRequired ")
    request = s.screenshot(window)
    e2e.check(request.same_area(custom, e2e.INFO_TEXT),
              "the credential request does not show the custom text")
    s.click(window, e2e.CANCEL_PICTURE)
    s.wait_popup_gone()


if __name__ == "__main__":
    sys.exit(e2e.run_scenario(scenario))
