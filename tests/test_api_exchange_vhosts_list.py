"""The virtual-host list from the stand-in WAF API: accepted answers, the retry path, its messages."""
import time
from urllib.parse import parse_qs

import pytest

import vexa_core

NO_PROXY = {"http": None, "https": None}
HEADERS = {"User-Agent": "vexa-test"}
PATH = "/get_vhosts_list"
CHANGED = "The list of Kelvora AI virtual hosts received from Kelvora WAF API: {}"
UNCHANGED = "The list of Kelvora AI virtual hosts has not been changed"
EMPTY = "An empty list of Kelvora AI virtual hosts is received"
REFUSED = "An error occurred while receiving data from {}: {}"


def answer(vhosts_list, quote="'"):
    return "{" + f"{quote}status{quote}: {quote}success{quote}, {quote}vhosts_list{quote}: {vhosts_list!r}" + "}"


def get_list(url, log, prev=(), debug=False):
    return vexa_core.get_vhosts_list(list(prev), url, "the-key", NO_PROXY, HEADERS, log, debug)


@pytest.mark.parametrize(
    "vhosts_list, prev, debug, expected, messages",
    [
        ("['b.example', '*.c.example', 'a.example', 'b.example', '']", [], False,
         ["a.example", "b.example", "*.c.example"], [CHANGED.format("a.example, b.example, *.c.example")]),
        ("['b.example', 'a.example']", ["a.example", "b.example"], False, ["a.example", "b.example"], []),
        ("['b.example', 'a.example']", ["a.example", "b.example"], True, ["a.example", "b.example"], [UNCHANGED]),
        ("['b.example', 'a.example']", ["b.example", "a.example"], False, ["a.example", "b.example"],
         [CHANGED.format("a.example, b.example")]),
        ("[]", ["a.example"], True, [], [EMPTY]),
        ("['', '']", [], True, [], [UNCHANGED]),
        ("['', '']", ["a.example"], False, [], [CHANGED.format("")]),
        # Entries are told apart as received; white space goes only when they are ordered.
        ("[' a.example', 'a.example', 'a.example']", [], False, ["a.example", "a.example"],
         [CHANGED.format("a.example, a.example")]),
    ],
)
def test_accepted_answer(api_stub, log, vhosts_list, prev, debug, expected, messages):
    api_stub.answer(PATH, answer(vhosts_list))
    assert get_list(api_stub.url(PATH), log, prev, debug) == expected
    assert log.messages() == messages
    assert len(api_stub.requests) == 1


def test_request_and_double_quoted_answer(api_stub, log, events):
    api_stub.answer(PATH, answer("['a.example']", quote='"'))
    assert get_list(api_stub.url(PATH), log) == ["a.example"]
    [req] = api_stub.requests
    assert req.method == "POST"
    assert parse_qs(req.body.decode()) == {"key": ["the-key"]}
    assert req.headers["User-Agent"] == "vexa-test"
    assert [(e["level"], e["category"]) for e in events.take()] == [("info", "ml")]


def test_retries_until_an_answer_is_accepted(api_stub, log, events, short_waits):
    url = api_stub.url(PATH)
    stamps = []

    def recorded(turns):
        def serve(rec):
            stamps.append(time.monotonic())
            return turns(rec)
        return serve

    api_stub.answer_in_turn(PATH, [
        (500, "{'status': 'success', 'vhosts_list': \"['x.example']\"}"),
        (210, "{'status': 'success', 'vhosts_list': \"['x.example']\"}"),
        (200, "{'status': 'fail'}"),
        (200, "{'status': 'success', 'vhosts_list': '[]', 'ok': true}"),
        (200, "{'status': 'success'}"),
        (200, "{'status': 'success', 'vhosts_list': ['x.example']}"),
        (200, answer("['x.example']")),
    ])
    api_stub.script(PATH, recorded(api_stub.answers[PATH]))
    assert get_list(url, log) == ["x.example"]

    msgs = log.messages()
    assert msgs[0] == REFUSED.format(url, "<Response [500]>")
    assert msgs[1] == REFUSED.format(url, "<Response [210]>")
    assert msgs[2] == REFUSED.format(url, "{'status': 'fail'}")
    assert msgs[3].startswith(REFUSED.format(url, "malformed node or string"))
    assert msgs[4] == REFUSED.format(url, "'vhosts_list'")
    assert msgs[5].startswith(REFUSED.format(url, "malformed node or string"))
    assert msgs[6] == CHANGED.format("x.example")
    cats = [(e["level"], e["category"]) for e in events.take()]
    assert cats == [("error", "api")] * 6 + [("info", "ml")]
    # A pause of 5 s (scaled) before every new attempt.
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert len(gaps) == 6 and min(gaps) >= 5 * short_waits.wait_scale


class TurnUrl:
    """A URL whose emptiness changes per attempt: each attempt tests it once and then sends to it."""

    def __init__(self, *turns):
        self.turns = list(turns)
        self.current = None

    def __bool__(self):
        self.current = self.turns.pop(0) if len(self.turns) > 1 else self.turns[0]
        return bool(self.current)

    def __str__(self):
        return self.current


def test_empty_url_and_refused_connection_are_retried(api_stub, log, events, short_waits, refused_url):
    api_stub.answer(PATH, answer("['a.example']"))
    url = TurnUrl("", "", refused_url + PATH, api_stub.url(PATH))
    assert get_list(url, log) == ["a.example"]
    msgs = log.messages()
    assert len(msgs) == 2
    assert msgs[0].startswith("An error occurred while receiving Kelvora AI virtual hosts list: ")
    assert "Connection refused" in msgs[0]
    assert msgs[1] == CHANGED.format("a.example")
    assert [e["category"] for e in events.take()] == ["network", "ml"]
    assert len(api_stub.requests) == 1
