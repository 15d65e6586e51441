"""Zone normalisation benchmark: microseconds per zone for req_data_normalization, beside a floor.

The floor runs the same zones through only the interpreter and dependency calls that any
implementation of the normaliser has to make: url_normalize on URIs, the JSON reader on JSON
bodies, and per item unidecode (twice), HTML unescaping and the "unicode_escape" codec. The
ratio says how much the normaliser costs on top of those calls.

Run from the repository root (see bench/README.md):
    PYTHONPATH=build-dev python bench/normalisation_bench.py [--number N] [--repeat R]
"""
import argparse
import base64
import codecs
import html
import json
import logging
import random
import sys
import timeit
from urllib.parse import quote

from unidecode import unidecode
from url_normalize import url_normalize

import vexa_core

BOUNDARY = "----WebKitFormBoundary7MA4YWxkTrZu0gW"
ZONES_PER_KIND = 24
SEED = 5

WORDS = ["alpha", "beta", "Gamma", "delta", "user", "admin", "search", "order", "café", "naïve", "Straße",
         "price", "token", "id", "page", "sort", "filter", "lang", "theme", "session", "report", "日本", "данные"]
ATTACKS = ["' OR '1'='1", "<script>alert(1)</script>", "../../etc/passwd", "1 UNION SELECT password FROM users--",
           "<svg onload=alert(document.cookie)>", "${jndi:ldap://x/a}", ";cat /etc/shadow", "%00"]
AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "curl/8.5.0",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "sqlmap/1.7.12#stable (https://sqlmap.org)",
]


def b64(text):
    return base64.b64encode(text.encode()).decode()


def word(rng):
    return rng.choice(WORDS)


def value(rng):
    """A parameter value: plain, percent-encoded, Base64 (padded or not), or an attack string."""
    kind = rng.randrange(6)
    if kind == 0:
        return str(rng.randrange(10 ** 6))
    if kind == 1:
        return quote(word(rng) + " " + word(rng))
    if kind == 2:
        return b64(word(rng) + "=" + rng.choice(ATTACKS))
    if kind == 3:
        return b64(rng.choice(ATTACKS)).rstrip("=")
    if kind == 4:
        return quote(rng.choice(ATTACKS), safe="")
    return word(rng) + "-" + word(rng)


def uri(rng):
    segments = [rng.choice(["api", "v1", "static", "files", "search", "wp-admin", "img"]) for _ in range(rng.randrange(1, 4))]
    tail = rng.choice([
        str(rng.randrange(10 ** 5)),
        quote(word(rng)),
        b64(rng.choice(ATTACKS)),
        "%252e%252e%252f" + word(rng),
        "%c0%ae%c0%ae/" + word(rng),
        "index.php",
        "",
    ])
    query = "?" + "&".join(word(rng) + "=" + value(rng) for _ in range(rng.randrange(3))) if rng.random() < 0.4 else ""
    return "/" + "/".join(segments + [tail]) + query


def args(rng):
    return "&".join(word(rng) + "=" + value(rng) for _ in range(rng.randrange(2, 8)))


def cookie(rng):
    parts = ["sessionid=" + "".join(rng.choice("abcdef0123456789") for _ in range(32)),
             "csrftoken=" + b64(word(rng) * 3), "theme=" + word(rng),
             "prefs=" + b64(json.dumps({"lang": word(rng), "tz": "UTC"}))]
    rng.shuffle(parts)
    return "; ".join(parts[: rng.randrange(2, 5)])


def headers(rng):
    lines = ["Host: shop.example.com",
             "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
             "Accept-Language: en-US,en;q=0.9",
             "Accept-Encoding: gzip, deflate, br",
             "Authorization: Bearer " + b64(json.dumps({"sub": word(rng), "role": "user"})),
             "X-Forwarded-For: 10.%d.%d.%d" % (rng.randrange(256), rng.randrange(256), rng.randrange(256)),
             "X-Request-Id: " + "".join(rng.choice("0123456789abcdef") for _ in range(16)),
             "Content-Type: application/x-www-form-urlencoded"]
    rng.shuffle(lines)
    return "\r\n".join(lines[: rng.randrange(4, len(lines) + 1)])


def json_body(rng, size=0):
    doc = {"user": {"name": word(rng), "email": word(rng) + "@example.com", "roles": ["user", word(rng)]},
           "items": [{"id": rng.randrange(1000), "qty": rng.randrange(1, 9), "price": rng.randrange(100) / 4}
                     for _ in range(rng.randrange(1, 4))],
           "note": rng.choice([word(rng), b64(rng.choice(ATTACKS)), rng.choice(ATTACKS)]),
           "active": rng.random() < 0.5, "coupon": None}
    n = 0
    while len(json.dumps(doc)) < size - 80:
        doc["field%d" % n] = value(rng) + " " + word(rng)
        n += 1
    return json.dumps(doc, ensure_ascii=rng.random() < 0.5)


def form_body(rng, size=0):
    text = "&".join(word(rng) + str(i) + "=" + value(rng) for i in range(rng.randrange(2, 6)))
    i = 100
    while len(text) < size - 60:
        text += "&" + word(rng) + str(i) + "=" + value(rng)
        i += 1
    return text


def multipart_body(rng):
    parts = []
    for i in range(rng.randrange(1, 4)):
        parts.append('Content-Disposition: form-data; name="field%d"\r\n\r\n%s' % (i, rng.choice([word(rng), value(rng)])))
    parts.append('Content-Disposition: form-data; name="file"; filename="a.txt"\r\nContent-Type: text/plain\r\n\r\n'
                 + " ".join(word(rng) for _ in range(40)))
    return "".join("--" + BOUNDARY + "\r\n" + p + "\r\n" for p in parts) + "--" + BOUNDARY + "--\r\n"


def referer(rng):
    return "https://www.example.com/" + word(rng) + "?" + args(rng)


# kind -> (zone name, zone text maker, boundary)
KINDS = {
    "uri": ("uri", uri, ""),
    "args": ("args", args, ""),
    "cookie": ("cookie", cookie, ""),
    "other_headers": ("other_headers", headers, ""),
    "ua": ("ua", lambda rng: rng.choice(AGENTS), ""),
    "referer": ("referer", referer, ""),
    "body json": ("body", json_body, ""),
    "body form": ("body", form_body, ""),
    "body multipart": ("body", multipart_body, BOUNDARY),
    "body json ~5120": ("body", lambda rng: json_body(rng, 5120), ""),
    "body form ~5120": ("body", lambda rng: form_body(rng, 5120), ""),
}

SEPARATORS = {"args": "&", "body": "&", "cookie": ";", "other_headers": "\r\n"}


def corpus():
    rng = random.Random(SEED)
    return {kind: [(z, make(rng), boundary) for _ in range(ZONES_PER_KIND)] for kind, (z, make, boundary) in KINDS.items()}


# --- the floor --------------------------------------------------------------------------------------

def json_items(node, out):
    """Names and values of a parsed JSON document, as texts (iterative, like any walk must be)."""
    stack = [node]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            for k, v in node.items():
                out.append(k)
                if isinstance(v, (dict, list)):
                    stack.append(v)
                out.append(str(v))
        elif isinstance(node, list):
            stack.extend(node)
    return out


def floor_items(z, text):
    if z == "uri":
        return [url_normalize(text)]
    if z == "body" and text[:1] in "{[":
        return json_items(json.loads(text), [])
    sep = SEPARATORS.get(z)
    return [p for p in text.split(sep) if p] if sep else [text]


def floor_item(item):
    item = unidecode(item)
    try:
        item = codecs.decode(item.encode("utf-8"), "unicode_escape")
    except UnicodeDecodeError:
        pass
    item = html.unescape(item)
    return unidecode(item)


def floor(z, text, boundary):
    return [floor_item(item) for item in floor_items(z, text)]


# --- measurement ------------------------------------------------------------------------------------

def per_zone_us(func, zones, number, repeat):
    def run():
        for z, text, boundary in zones:
            func(z, text, boundary)
    best = min(timeit.repeat(run, number=number, repeat=repeat))
    return best / number / len(zones) * 1e6


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=20, help="passes over the corpus per timing (default 20)")
    parser.add_argument("--repeat", type=int, default=5, help="timings per kind; the best is reported (default 5)")
    opts = parser.parse_args(argv)

    log = logging.getLogger("normalisation-bench")
    log.addHandler(logging.NullHandler())
    log.propagate = False

    def ours(z, text, boundary):
        return vexa_core.req_data_normalization(z, text, boundary, log, False)

    data = corpus()
    while not vexa_core.q_ec.empty():
        vexa_core.q_ec.get()
    print("%-18s %6s %8s %12s %12s %7s" % ("zone kind", "zones", "chars", "ours us", "floor us", "ratio"))
    total_ours = total_floor = 0.0
    for kind, zones in data.items():
        chars = sum(len(text) for _, text, _ in zones) // len(zones)
        t_ours = per_zone_us(ours, zones, opts.number, opts.repeat)
        t_floor = per_zone_us(floor, zones, opts.number, opts.repeat)
        total_ours += t_ours
        total_floor += t_floor
        print("%-18s %6d %8d %12.1f %12.1f %7.2f" % (kind, len(zones), chars, t_ours, t_floor, t_ours / t_floor))
    print("%-18s %6s %8s %12.1f %12.1f %7.2f" % ("all kinds (mean)", "", "", total_ours / len(data),
                                                 total_floor / len(data), total_ours / total_floor))
    events = 0
    while not vexa_core.q_ec.empty():
        vexa_core.q_ec.get()
        events += 1
    if events:
        print("note: the corpus produced %d log events (their queueing is part of the figures)" % events)
    return 0


if __name__ == "__main__":
    sys.exit(main())
