"""The tree of cells under the embedded-payload replacement, held against a plain list of cells:
ranks, searches by class and hashes after writes and emptyings, across block boundaries."""
import random

import pytest

import vexa_core

CHARS = "ab(),:= +\u00e9\u0400\U0001f600"


class Cells:
    """The model: one entry per cell, None when emptied."""

    def __init__(self, text, classes):
        self.chars, self.classes = list(text), list(classes)

    def live(self):
        return [x for x, c in enumerate(self.chars) if c is not None]

    def fits(self, x, k, want, any_cell):
        return self.chars[x] is not None and (k == any_cell or bool(self.classes[x] >> k & 1) == want)

    def text(self):
        return "".join(c for c in self.chars if c is not None)


def fresh_hash(text):
    return vexa_core._CellTree(text, bytes(len(text))).hash(0, len(text))


@pytest.mark.parametrize("size", [0, 1, 63, 64, 65, 130, 700])
def test_cell_tree_matches_the_plain_cells(size):
    rng = random.Random(size)
    text = "".join(rng.choice(CHARS) for _ in range(size))
    classes = bytes(rng.randrange(256) for _ in range(size))
    tree, model = vexa_core._CellTree(text, classes), Cells(text, classes)
    any_cell = tree.any_cell
    for _ in range(12):
        for _ in range(rng.randint(0, 40) if size else 0):
            x = rng.randrange(size)
            if rng.random() < 0.6:
                tree.clear(x)
                model.chars[x] = None
            else:
                c, bits = rng.choice(CHARS), rng.randrange(256)
                tree.write(x, ord(c), bits)
                model.chars[x], model.classes[x] = c, bits
        tree.settle()
        live, now = model.live(), model.text()
        assert tree.text() == now and tree.total() == len(live)
        ranks = [0]
        for c in model.chars:
            ranks.append(ranks[-1] + (c is not None))
        assert [tree.rank(x) for x in range(size + 1)] == ranks
        for r in range(len(live) + 1):
            assert tree.cell_of_rank(r) == (live[r] if r < len(live) else size)
        for _ in range(30):
            x, k, want = rng.randrange(size + 1), rng.randrange(any_cell + 1), rng.random() < 0.5
            assert tree.next(x, k, want) == next((y for y in range(x, size) if model.fits(y, k, want, any_cell)), size)
            assert tree.previous(x, k, want) == next(
                (y for y in reversed(range(x)) if model.fits(y, k, want, any_cell)), -1)
        # a stretch hashes as the same characters beginning a text
        for _ in range(10):
            a = rng.randint(0, len(now))
            b = rng.randint(a, len(now))
            assert tree.hash(a, b) == fresh_hash(now[a:b]), (a, b)


def test_cell_tree_hashes_tell_stretches_apart():
    text = "".join(random.Random(5).choice("ab") for _ in range(300))
    tree = vexa_core._CellTree(text, bytes(len(text)))
    stretches = {}
    for a in range(0, 290, 7):
        for length in (1, 5, 64, 65):
            stretches.setdefault(text[a:a + length], set()).add(tree.hash(a, a + length))
    assert all(len(hashes) == 1 for hashes in stretches.values())
    assert len({next(iter(h)) for h in stretches.values()}) == len(stretches)
