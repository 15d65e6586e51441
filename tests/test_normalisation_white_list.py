"""The built-in white list, held to a straightforward implementation on the interpreter's `re`
with the expressions as first drafted (two of which backtrack catastrophically)."""
import itertools
import random
import re
import time

import pytest

import vexa_core

DRAFT = {
    "uri": [r"^/\.well-known/acme-challenge/[\w\-]+/*$",
            r"^/[\w\-/]+\.(gif|png|jpg|jpeg|svg|webp|(min\.)?css|js(on)?|pdf|xml|mp\d|m4s|avi|flv|php|html|ttf|eot|woff)$",
            r"^/[\w\-/]+$"],
    "args": [r"^([\w\-\[\]]{1,50}=)?[\w\-.=]{,500}$",
             r"^https?://([\w\-]+\.)+[\w\-]+(/[\w\-]*)*(\?[&\w\-=]*)*$",
             r"^[\w\[\]\-]{1,50}=[\w\-.]{1,30}@[\w\-.]{1,30}$",
             r"^fb\w+=(\w+|(\w+-)+\w+)$"],
    "body": [r"^([\w\-\[\]]{1,50}=)?[\w\-.=]{,500}$",
             r"^[\w\[\]\-]{1,50}=[+]?\d+[\s+\-]*(\([\d+]+\))?([\s+\-]*\d+[\s+\-]*){1,3}$",
             r"^[\w\[\]\-]{1,50}=[\w\-.]{1,30}@[\w\-.]{1,30}$",
             r"^content-disposition:\s+[\w\-]+;\s+name=\"[\w\-]+\" [\w\-@.]+$"],
    "referer": [r"^https?://[\w\-.]+/\.well-known/acme-challenge/[\w\-]+/*$",
                r"^https?://([\w\-]+\.)+\w+(/[\w\-]+)*/?$"],
    "cookie": [r"^[\w\-\[\]]{1,50}=[\w\-.=]{,500}$",
               r"^bitrix_sm_\w+=(\w+\.)*\w+(@[\w\-]+\.\w+)?$",
               r"^__utm\w*=[\w\-.=|()/\s]{,200}$",
               r"^ymex=\d+\.\w+\.\d+#\d+\.\w+\.\d+$",
               r"^tmr_\w+=\d+\|\d+$"],
    "other_headers": [r"^[\w\-\[\]]{1,50}:\s*[\w\-.=]{,500}$",
                      r"^if-modified-since:\s*\w+,\s*\d+\s*\w+\s*\d+\s*\d+:\s*\d+:\s*\d+\s*\w+$",
                      r"^from:\s*\w+\(at\)\w+\.\w+$",
                      r"^content-type:\s*multipart/form-data;\s*boundary=[\w\-]+$",
                      r"^content-disposition:\s*form-data;\s*name=\"[\w\-\[\]]+\"(;\s*filename=\"[\w\-\[\]().]+\")?$",
                      r"^from:\s*\w+@(\w+\.)+\w+$",
                      r"^origin:\s*https?:\s*//([\w\-]+\.)+\w+$",
                      r"^if-range:\s*\"\w+-\w+\"$",
                      r"^x-real-ip:\s*\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$",
                      r"^x-forwarded-for:\s*\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$",
                      r"^y-browser-experiments:\s*(\d+[,;])+\d*$",
                      r"^if-none-match:\s*\"\w{,50}\"$"],
}


def draft_is_wl_zone(data, z):
    if len(data) > 750:
        return False
    data = data.strip()
    if not data or data.isdigit():
        return True
    return any(re.match(p, data, re.IGNORECASE) for p in DRAFT.get(z, []))


CASES = [
    ("uri", "/images/Logo.PNG", True),
    ("uri", "/a/b.min.css", True),
    ("uri", "/api/users", True),
    ("uri", "/.well-known/acme-challenge/abc-123//", True),
    ("uri", "/a/b.woff2", False),
    ("uri", "/a/b.c.css", False),
    ("uri", "/api/users?id=1", False),
    ("uri", "/привет/мир", True),
    ("args", "id=42", True),
    ("args", "fbclid=IwAR-abc-def", True),
    ("args", "q=<script>", False),
    ("args", "http://localhost/a", False),
    ("args", "https://www.example.com/a/b?x=1&y=2", True),
    ("args", "mail=john.doe@example.com", True),
    ("args", "1.5", True),
    ("body", "phone=+1 (555) 123-45-67", True),
    ("body", "phone=+7 900 123 45 67", False),
    ("body", "phone=+7 900 123-45", True),
    ("body", "phone=+5", False),
    ("body", 'content-disposition: form-data; name="login" alice@example.com', True),
    ("body", 'content-disposition: form-data; name="login" alice smith', False),
    ("referer", "https://www.example.com/a/b/", True),
    ("referer", "https://www.example.com/a/b/?q=1", False),
    ("referer", "https://www.example.com:8443/a/b/", False),
    ("referer", "http://example.com/.well-known/acme-challenge/xyz", True),
    ("cookie", "sess=a b", False),
    ("cookie", "sess=abc.def", True),
    ("cookie", "tmr_lvid=123|456", True),
    ("cookie", "ymex=1.abc.2#3.def.4", True),
    ("cookie", "bitrix_sm_login=a.b@c-d.ru", True),
    ("cookie", "__utmz=1.2.3.utmcsr=(direct)|utmcmd=(none)", True),
    ("other_headers", "Connection: keep-alive", True),
    ("other_headers", "If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT", True),
    ("other_headers", "If-Modified-Since: Sat,29Oct1994 19:43:31GMT", True),
    ("other_headers", "If-Modified-Since: Sat, 29 Oct 1994 19:43 GMT", False),
    ("other_headers", "Accept: text/html", False),
    ("other_headers", "X-Forwarded-For: 10.0.0.1, 10.0.0.2", False),
    ("other_headers", "X-Forwarded-For: 999.0.0.1", True),
    ("other_headers", "Origin: https:  //www.example.com", True),
    ("other_headers", "Origin: https://www.example.com:8443", False),
    ("other_headers", 'If-None-Match: ""', True),
    ("other_headers", 'Content-Disposition: form-data; name="f[]"; filename="a(1).png"', True),
    ("other_headers", "From: bob(at)example.com", True),
    ("other_headers", "Y-Browser-Experiments: 1,2;3", True),
    ("ua", "Mozilla/5.0 (X11; Linux x86_64)", False),
    ("ua", "1.5", False),
    ("URI", "/api/users", False),
    ("Cookie", "sess=abc", False),
]


@pytest.mark.parametrize("z, value, expected", CASES)
def test_examples(z, value, expected):
    assert vexa_core.is_wl_zone(value, z) is expected
    assert draft_is_wl_zone(value, z) is expected


@pytest.mark.parametrize("value, expected", [
    ("7" * 750, True),
    ("7" * 751, False),
    (" " + "7" * 749 + " ", False),
    (" " + "7" * 748 + " ", True),
    ("", True),
    (" \t\x1c\u2028 ", True),
    ("0042", True),
    ("\u0663\u0664", True),
    ("\u00b2", True),
    ("\u00bd", False),
])
@pytest.mark.parametrize("z", ["ua", "uri", "nonexistent"])
def test_general_rules_in_every_zone(z, value, expected):
    assert vexa_core.is_wl_zone(value, z) is expected


def test_non_text_raises():
    with pytest.raises(TypeError):
        vexa_core.is_wl_zone(5, "uri")
    with pytest.raises(AttributeError):
        vexa_core.is_wl_zone(["a"], "uri")


def test_rewritten_expressions_agree_with_the_drafts_exhaustively():
    for n in range(6):
        for chars in itertools.product("1 +-()a", repeat=n):
            value = "n=" + "".join(chars)
            assert vexa_core.is_wl_zone(value, "body") is draft_is_wl_zone(value, "body"), value
    for n in range(7):
        for chars in itertools.product("1 a,:", repeat=n):
            value = "if-modified-since:" + "".join(chars)
            assert vexa_core.is_wl_zone(value, "other_headers") is draft_is_wl_zone(value, "other_headers"), value


def test_rewritten_expressions_agree_with_the_drafts_on_generated_values():
    rnd = random.Random(4)
    words = ["1", "12", "\u0663", "a", "1a", "a1", "x", " ", "  ", "\t", "1"]
    phone = ["1", "23", "(", ")", "+", "-", " ", "(1)", "(+7)", "a", "\u0663", "\t"]

    def seq(parts, low, high):
        return "".join(rnd.choice(parts) for _ in range(rnd.randint(low, high)))

    accepted = [0, 0]
    for _ in range(25000):
        value = ("If-Modified-Since: " + rnd.choice(["Sat", "a1", "", "1"]) + rnd.choice([",", " ,", ""])
                 + rnd.choice(["", " "]) + seq(words, 1, 6) + ":" + rnd.choice(["", "", " "]) + seq(words, 1, 2)
                 + ":" + rnd.choice(["", "", " "]) + seq(words, 1, 4))
        expected = draft_is_wl_zone(value, "other_headers")
        accepted[0] += expected
        assert vexa_core.is_wl_zone(value, "other_headers") is expected, value
        value = rnd.choice(["n=", "phone=", "n=+", "N[]="]) + seq(phone, 1, 9)
        expected = draft_is_wl_zone(value, "body")
        accepted[1] += expected
        assert vexa_core.is_wl_zone(value, "body") is expected, value
    assert min(accepted) > 30  # the generators reach both answers


def test_all_expressions_agree_with_the_drafts_on_generated_values():
    rnd = random.Random(5)
    alphabet = list("aZ1_-.=/:@?&;,#|()[]\" \t\u00e9\u0663\u017f\u0130K") + [
        "http://", "https://", "www.", ".com", "if-modified-since:", "from:", "origin:", "x-real-ip:",
        "content-type:", "multipart/form-data;", "boundary=", "content-disposition:", "form-data;",
        "name=\"", "filename=\"", "if-range:", "if-none-match:", "y-browser-experiments:",
        "x-forwarded-for:", "bitrix_sm_", "__utm", "ymex=", "tmr_", "fb", "/.well-known/acme-challenge/",
        ".png", ".min.css", ".js", ".mp4"]
    for _ in range(20000):
        value = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(1, 8)))
        for z in DRAFT:
            assert vexa_core.is_wl_zone(value, z) is draft_is_wl_zone(value, z), (z, value)


@pytest.mark.parametrize("z, value", [
    ("body", "n=+" + "1" * 745 + "a"),
    ("body", "n=" + "1" * 740 + "a"),
    ("body", "n=+" + "1 " * 370 + "a"),
    ("body", "n=1(" + "1" * 700 + ")1 1 1 1 a"),
    ("other_headers", "If-Modified-Since: a, " + "1" * 720 + "x"),
    ("other_headers", "If-Modified-Since: a, 1 1 1:1:" + "1" * 700 + "!"),
    ("other_headers", "If-Modified-Since: a, " + "1 " * 360 + ":1:1 1"),
])
def test_adversarial_values_are_rejected_quickly(z, value):
    assert len(value) <= 750
    start = time.perf_counter()
    assert vexa_core.is_wl_zone(value, z) is False
    assert time.perf_counter() - start < 0.5
