"""The request road under hostile input: embedded payloads replaced in linear time with the
rule's own result, an OpenAPI check that neither fails open nor reaches the network when the first
validations of a process run at once, and nothing left to import for the first time after load."""
import base64
import json
import logging
import os
import random
import re
import subprocess
import sys
import textwrap
import time

import pytest

import vexa_core

QUIET = logging.getLogger("hostile-input-quiet")
QUIET.addHandler(logging.NullHandler())
QUIET.propagate = False

# ---------------------------------------------------------------------------------------------
# Embedded payloads: the rule as written, one wrapper at a time over the whole item

I = re.IGNORECASE
FORMS = [
    (re.compile(r"data[\s+]*:", I),
     re.compile(r"data[\s\+]*:[\s\+]*t[\s\+]*e[\s\+]*x[\s\+]*t[\s\+]*\/[\s\+]*h[\s\+]*t[\s\+]*m[\s\+]*l[\s\+]*;"
                r"[\s\+]*base64[\s\+]*,[\s]*[\w\+\-\/]+=*", I),
     re.compile(r"data[\s+]*:.*base64[\s+]*,\s*([\w+\-/]+=*)", I)),
    (re.compile(r"base64_decode[\s+]*\(", I),
     re.compile(r"base64_decode[\s\+]*\([\s\+]*[\"\'][\w\+\-\/]+=*[\s\+]*[\"\']\)", I),
     re.compile(r"base64_decode[\s+]*\([\s+]*[\"\']([\w+\-/]+=*)[\s+]*[\"\']\)", I)),
]


def payloads_by_the_rule(item, z):
    item = vexa_core.data_urldecode(vexa_core.data_urldecode(item, QUIET), QUIET)
    for gate, whole, payload in FORMS:
        if gate.search(item):
            for match in whole.findall(item):
                decoded = "".join(vexa_core.zone_b64decode([payload.sub(r"\1", match)], z, QUIET))
                item = item.replace(match, decoded)
    return item


def b64(text):
    return base64.b64encode(text.encode()).decode()


SPACES = ["", " ", "+", "\t", "\x1c", "\u2028", "\xa0"]


def wrapped(rng, text):
    """`text` in a decoder call or a data URI, in the spellings the forms allow."""
    e, gap = b64(text), lambda: rng.choice(SPACES)
    if rng.random() < 0.3:
        return "%s%s(%s%s%s%s%s)" % (rng.choice(["base64_decode", "BASE64_Decode", "baſe64_decode"]), gap(), gap(),
                                     rng.choice("'\""), e, gap(), rng.choice("'\""))
    if rng.random() < 0.5:
        return "data:text/html;base64,%s" % e.rstrip("=")
    head = "".join(c + gap() for c in rng.choice(["data", "DATA"]) + ":text/html;") + "base64" + gap() + ","
    return head + rng.choice(["", " ", "\n"]) + e + rng.choice(["", "=", "data", " "])


def generated_item(rng):
    """Items where wrappers repeat, overlap, begin one another, and where a decoding holds a later
    wrapper or rebuilds one together with the text around it."""
    words = ["<b>x</b>", "data", ":", "(", "')", "é", "ſ", "QUJD", ""]
    pool = [wrapped(rng, "".join(rng.choice(words) for _ in range(rng.randint(0, 3)))) for _ in range(rng.randint(1, 4))]
    for _ in range(rng.randint(0, 4)):
        inner = rng.choice(pool)
        cut = rng.randint(0, len(inner))
        pool += [wrapped(rng, rng.choice(["", "ab", "data"]) + inner + rng.choice(["", "')", "x"])),
                 wrapped(rng, inner[:cut]) + inner[cut:], inner[:cut] + wrapped(rng, inner[cut:])]
    fragments = ["base64_decode('", "')", "data:text/html;base64,", "data", ":", "(", ")", "'", " ", "QUJD", "="]
    return "".join(rng.choice(pool + fragments) for _ in range(rng.randint(1, 16)))


def payloads_in_one_pass(item, z):
    """Every wrapper of the item replaced where it was found: what the rule gives unless a
    decoding rebuilds a wrapper that a later turn replaces."""
    item = vexa_core.data_urldecode(vexa_core.data_urldecode(item, QUIET), QUIET)
    for gate, whole, payload in FORMS:
        item = whole.sub(lambda m: "".join(vexa_core.zone_b64decode([payload.sub(r"\1", m[0])], z, QUIET)), item)
    return item


# Items with many wrappers of each kind take the indexed replacement, the others the rule itself.
MANY = "base64_decode('QUJD') data:text/html;base64,QUJD " * 17


def test_payload_replacement_gives_the_rules_result():
    rng = random.Random(13)
    items = [generated_item(rng) for _ in range(2000)]
    items += [MANY + item for item in items]
    for item in items:
        assert vexa_core._embedded_payloads(item, "args", QUIET) == payloads_by_the_rule(item, "args"), item
    # the items exercise the order of the turns, not only the replacement itself
    assert sum(payloads_in_one_pass(item, "args") != payloads_by_the_rule(item, "args") for item in items) > 200


def call(i):
    return "base64_decode('%s')" % b64("<i>%07d</i>" % i)


def calls(n):
    return "".join(call(i) for i in range(n))


# Items of n wrappers, cut at `size` characters (mid-wrapper, except the nested calls).
SHAPES = {
    "decoder calls": lambda n, size: calls(n)[:size],
    "data URIs": lambda n, size: "".join("data:text/html;base64,%s " % b64("<i>%07d</i>" % i) for i in range(n))[:size],
    # the first decoding rebuilds the sixth wrapper, which its own turn replaces again later
    "a decoding rebuilding a wrapper": lambda n, size: "base64_decode('%s')" % b64(call(5)) + calls(n)[:size],
    # each turn of the one wrapper text rebuilds it from the text around the place it replaced
    "nested calls": lambda n, size: "base64_decode('" * n + "xyz" + "')" * n + "base64_decode('xyz')" * n,
}


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_megabyte_of_payloads_in_one_item(shape):
    # The rule's own result where the rule as written is quick: a few hundred wrappers.
    small = shape(700, 20_000)
    assert vexa_core._embedded_payloads(small, "args", QUIET) == payloads_by_the_rule(small, "args")
    item = shape(27000, 1_000_000)
    start = time.monotonic()
    result = vexa_core.req_data_normalization("args", item, "", QUIET, False)
    assert time.monotonic() - start < 6  # the rule done literally takes minutes here
    assert "base64" not in result.lower()


# ---------------------------------------------------------------------------------------------
# Fresh processes: what happens before anything has run once

def run_fresh(script, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-W", "ignore", "-c", textwrap.dedent(script)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


BURST = """
    import json, logging, socket, sys, threading

    fetched = []
    real_getaddrinfo, real_connect = socket.getaddrinfo, socket.socket.connect

    def getaddrinfo(host, *args, **kwargs):
        if host not in ("127.0.0.1", "::1", "localhost"):
            fetched.append(host)
            raise OSError("no network in this test")
        return real_getaddrinfo(host, *args, **kwargs)

    def connect(sock, address):
        if isinstance(address, tuple) and address[0] not in ("127.0.0.1", "::1"):
            fetched.append(address[0])
            raise OSError("no network in this test")
        return real_connect(sock, address)

    socket.getaddrinfo, socket.socket.connect = getaddrinfo, connect
    import vexa_core

    log = logging.getLogger("burst")
    log.addHandler(logging.NullHandler())
    log.propagate = False
    start, verdicts = threading.Barrier(16), []
    sys.setswitchinterval(1e-5)  # threads take turns often, as under load

    def check():
        start.wait()
        zone = {"properties": {"id": {"type": "integer"}}, "required": ["id"]}
        verdicts.append(vexa_core.openapi_data_validation("", "r", "/p/{id}", "uri", {"id": "x"}, zone, log, False))

    threads = [threading.Thread(target=check) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"fetched": fetched, "verdicts": [v[0] for v in verdicts]}))
"""


def test_first_validations_of_fresh_processes_at_once():
    outcomes = []
    for _ in range(5):  # 20 processes, four at a time
        running = [run_fresh(BURST) for _ in range(4)]
        for p in running:
            out, err = p.communicate(timeout=120)
            assert p.returncode == 0, err
            outcomes.append(json.loads(out.splitlines()[-1]))
    assert [o["fetched"] for o in outcomes] == [[]] * 20
    assert all(o["verdicts"] == [False] * 16 for o in outcomes)


ROAD = """
    import base64, json, logging, sys
    import vexa_core as core

    loaded = set(sys.modules)
    log = logging.getLogger("road")
    log.addHandler(logging.NullHandler())
    log.propagate = False
    text = "".join(chr(block << 8 | 0x41) for block in range(0x1100) if not 0xD8 <= block <= 0xDF)
    values = ["/a/%41?x=data:text/html;base64,PGI+", "q=%u0041&r=\\\\x41 &amp; &eacute;", "a=" + text[:2000],
              json.dumps({"a": text[2000:], "b": [1, 2.5, None]}), "x=" + base64.b64encode("wörld ☃".encode()).decode()]
    for z in core.zones:
        for v in values:
            core.ai_data_normalization(core.req_data_normalization(z, v, "", log, True).split(), z, log, True)
    core.vhosts_list_processing(["bücher.test", ".bücher.test", "*.x.test", "*"], log)
    core.vhost_normalization(".bücher.test", log)
    properties = {"n": {"type": "integer", "format": "int32"}, "d": {"type": "string", "format": "date-time"},
                  "h": {"type": "string", "format": "hostname"}, "r": {"type": "string", "pattern": "^a"}}
    for d in [{"n": "x"}, {"n": 1, "d": "2020-01-01T00:00:00Z", "h": "bücher.test", "r": "ab"}]:
        core.openapi_data_validation("", "r", "/p", "body", d, {"type": "object", "properties": properties}, log, True)
        core.openapi_data_validation("", "r", "/p", "args", dict(d), {"properties": properties, "required": []}, log, True)
    print(json.dumps(sorted(set(sys.modules) - loaded)))
"""


def test_nothing_is_imported_for_the_first_time_after_load():
    # A child forked while a thread of its parent imports a module hangs on that module's lock
    # when it imports the module too; after load, the road must import nothing.
    p = run_fresh(ROAD)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    assert json.loads(out.splitlines()[-1]) == []
