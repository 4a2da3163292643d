"""The ratio chart of bench/peers.py, drawn from a small made-up results file.

Run: python3 -m unittest bench/peers_chart_test.py
The chart tests need matplotlib (apt-get install python3-matplotlib) and skip without it.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peers  # noqa: E402

TREES = ["alpha", "beta"]
SETTINGS = [("warm", "all"), ("warm", "0-1"), ("cold", "all"), ("cold", "0-1")]


def run(tree, cache, cpus, tool, walls, timed_out=False):
    return {"tree": tree, "cache": cache, "cpus": cpus, "tool": tool, "command": tool,
            "samples": [[w, w, 0.1, 1000000, 4096] for w in walls], "timed_out": timed_out,
            "dups": 3, "agree": True}


def document():
    runs = []
    for tree in TREES:
        for cache, cpus in SETTINGS:
            runs.append(run(tree, cache, cpus, "ostrabel", [0.4, 0.5, 0.6]))
            if (tree, cache, cpus) == ("beta", "cold", "0-1"):
                # Every other tool ran past the limit: the bar is a lower bound.
                runs.append(run(tree, cache, cpus, "other-a", [], timed_out=True))
                runs.append(run(tree, cache, cpus, "other-b", [], timed_out=True))
            else:
                runs.append(run(tree, cache, cpus, "other-a", [1.25, 1.0, 1.5]))
                runs.append(run(tree, cache, cpus, "other-b", [2.0, 2.0, 2.0]))
    return {"made": "2000-01-02", "cores": 4, "linux": "6.1", "command": "bench/peers.py",
            "timeout_s": 60, "sample_fields": peers.SAMPLE_FIELDS, "runs": runs}


class Ratios(unittest.TestCase):
    def test_fastest_other_over_ostrabel(self):
        got = {b[:3]: b[3:] for b in peers.ratios(document())}
        self.assertEqual(len(got), len(TREES) * len(SETTINGS))
        self.assertEqual(got[("alpha", "warm", "all")], (1.25 / 0.5, False))
        self.assertEqual(got[("beta", "cold", "0-1")], (60 / 0.5, True))
        self.assertEqual(peers.cores_label("0-1"), "2 cores")


@unittest.skipIf(peers.chart_python() is None, "matplotlib missing (python3-matplotlib)")
class Chart(unittest.TestCase):
    def test_one_bar_per_tree_and_setting_and_the_same_bytes_twice(self):
        with tempfile.TemporaryDirectory() as scratch:
            results = os.path.join(scratch, "results.json")
            with open(results, "w") as f:
                json.dump(document(), f)
            drawn = []
            for name in ("one.svg", "two.svg"):
                chart = os.path.join(scratch, name)
                subprocess.run([sys.executable, os.path.join(HERE, "peers.py"), "--chart-only",
                                results, "--chart", chart], check=True, stdout=subprocess.DEVNULL)
                with open(chart, "rb") as f:
                    drawn.append(f.read())
        svg = drawn[0].decode()
        self.assertTrue(svg.startswith("<?xml"))
        self.assertEqual(svg.count('id="bar-'), len(TREES) * len(SETTINGS))
        for tree in TREES:
            for cache, cpus in SETTINGS:
                self.assertIn(f'id="bar-{tree}-{cache}-{cpus}"', svg)
        self.assertIn("2.5×", svg)
        self.assertIn("&gt;120.0×", svg)
        self.assertIn("goal: 2× faster", svg)
        self.assertEqual(drawn[0], drawn[1])


if __name__ == "__main__":
    unittest.main()
