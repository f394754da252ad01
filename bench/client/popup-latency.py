#!/usr/bin/env python3
"""Popup latencies of the real client in Xvfb (1920x1080) against the server simulator, with the
end-to-end harness of tests/e2e:

  print code   from the simulator writing a 1011 packet to the popup being mapped on the display
               (each popup then confirmed with a click on OK);
  credentials  from the Enter key reaching the credential popup (typed with xdotool) to the
               simulator receiving command 9.

Both moments of a pair are stamped when the simulator's line and xev's report of the X event are
read. Prints the median and the 99th percentile of each; the targets are medians under 150 ms. The
client looks for a new popup every 100 ms and sends answers every 250 ms, so about half of those
periods is expected. A random pause between rounds keeps them from locking onto either period.

  bench/client/popup-latency.py [--count N] [--client PROGRAM --sim PROGRAM]

Needs a build (scripts/build; BUILD_DIR picks another build folder). Takes about a minute.
"""

import argparse
import os
import random
import statistics
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import karvex_e2e as e2e  # noqa: E402

MAPPED = r"event 0x[0-9a-f]+, window (0x[0-9a-f]+),"


def add_arguments(parser):
    parser.add_argument("--count", type=int, default=50, help="popups of each kind (default 50)")


def show(s, maps, request, sent_pattern):
    """Sends a request; returns (popup window, seconds from the simulator's send line to the
    popup's MapNotify)."""
    map_mark, sim_mark = maps.mark(), s.sim_mark()
    s.sim_request(request)
    sent_at, _ = s.wait_sim(sent_pattern, 3, since=sim_mark, why=request)
    mapped_at, mapped = maps.wait("MapNotify", MAPPED, 3, since=map_mark)
    window, _ = s.wait_popup()
    e2e.check(int(mapped.group(1), 16) == int(window),
              f"window {mapped.group(1)} was mapped, not the popup {window}")
    return window, mapped_at - sent_at


def pause():
    time.sleep(random.uniform(0.0, 0.3))


def report(name, latencies):
    values = sorted(v * 1000 for v in latencies)
    p99 = statistics.quantiles(values, n=100, method="inclusive")[98]
    print(f"{name}: {len(values)} samples, median {statistics.median(values):.0f} ms, "
          f"99th percentile {p99:.0f} ms (min {values[0]:.0f}, max {values[-1]:.0f})")


def benchmark(s):
    count = s.options.count
    e2e.check(count >= 2, "--count needs at least 2")
    maps = s.watch()  # before the client starts, so its first popup is seen too
    s.start_client()

    print_code = []
    for job in range(1000, 1000 + count):
        window, latency = show(s, maps, f'jobcode {job} "C:\\docs\\report.docx" 123456 '
                               f'"0.20 EUR" 3', r"^client 1 sent 1011 JobCode ")
        print_code.append(latency)
        s.click(window, e2e.OK_PICTURE)
        s.wait_popup_gone()
        pause()

    keys = None
    answers = []
    for job in range(2000, 2000 + count):
        window, _ = show(s, maps, f'userdetails {job} "C:\\docs\\plan.pdf"',
                         r"^client 1 sent 1009 UserDetailsRequired ")
        if keys is None:  # the popup is one window, shown again for every request
            keys = s.watch(window, ("keyboard",))
        s.type_into(window, e2e.TAG_DATA_EDIT, "4711")
        key_mark, sim_mark = keys.mark(), s.sim_mark()
        s.key("Return")
        pressed_at, _ = keys.wait("KeyPress", r"\bReturn\)", 3, since=key_mark)
        received_at, _ = s.wait_sim(rf"^client 1 received 9 SetUserDetails job={job} "
                                    r'tag-data="4711" ', 3, since=sim_mark)
        answers.append(received_at - pressed_at)
        s.wait_popup_gone()
        pause()

    report("print code: simulator sent 1011 -> popup mapped", print_code)
    report("credentials: Enter key -> simulator received 9", answers)


def main():
    if "--client" not in sys.argv and "--sim" not in sys.argv:
        bin_dir = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build"), "bin")
        sys.argv += ["--client", os.path.join(bin_dir, "KarvexMiniClient"),
                     "--sim", os.path.join(bin_dir, "karvex-sim-server")]
    early = argparse.ArgumentParser(add_help=False)
    add_arguments(early)
    count = early.parse_known_args()[0].count
    return e2e.run_scenario(benchmark, deadline=60 + 3 * count, add_arguments=add_arguments)


if __name__ == "__main__":
    sys.exit(main())
