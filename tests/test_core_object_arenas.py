"""The interpreter's object arenas, placed side by side in stretches of their own once vexa_core
is loaded: objects keep their values through heavy churn over several stretches, memory freed goes
back to the system while the arenas keep their places, and arenas given back are taken again."""
import json
import subprocess
import sys
import textwrap

CHURN = textwrap.dedent("""
    import gc, json, os
    import vexa_core

    def resident_mb():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    def build(n):
        return [(i, str(i), [i]) for i in range(n)]

    def mapped(addresses):
        with open("/proc/self/maps") as f:
            spans = [[int(a, 16) for a in line.split()[0].split("-")] for line in f]
        return all(any(s <= a < e for s, e in spans) for a in addresses)

    n = 700_000  # over one stretch of arenas
    rounds = []
    for _ in range(3):
        objects = build(n)
        grown = resident_mb()
        intact = all(o == (i, str(i), [i]) for i, o in enumerate(objects))
        newest = [id(o) for o in objects[-100_000::1000]]
        del objects
        gc.collect()
        rounds.append({"grown": grown, "freed": resident_mb(), "intact": intact,
                       "places_kept": mapped(newest)})
    print(json.dumps(rounds))
""")


def test_objects_survive_churn_and_freed_arenas_go_back_and_are_taken_again():
    out = subprocess.run([sys.executable, "-c", CHURN], check=True, capture_output=True, text=True).stdout
    rounds = json.loads(out)
    for r in rounds:
        assert r["intact"], r
        # In a stretch: an arena given back keeps its place, where the system's would be unmapped.
        assert r["places_kept"], r
        # Some 110 MB of small objects; nearly all of it is given back each round.
        assert r["grown"] - r["freed"] > 80, r
    # The arenas given back are taken again: the process does not grow round after round.
    assert rounds[-1]["grown"] < rounds[0]["grown"] + 20, rounds
