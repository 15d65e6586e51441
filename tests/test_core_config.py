"""The WAF API directive parser, URL scheme completion and virtual-host patterns."""
import pytest

import vexa_core

LINE = "kwaf_api_conf api_proxy=10.0.0.2:3128 host=waf.example.com:8443 sys_proxy=HTTPS://Proxy.example:8080;\n"
NONE = {"http": None, "https": None}


def mapped(url):
    return {"http": url, "https": url}


@pytest.mark.parametrize("cur, line, expected", [
    ("host", LINE, "http://waf.example.com:8443/kw-api/"),
    ("sys", LINE, mapped("HTTPS://Proxy.example:8080")),
    ("api", LINE, mapped("http://10.0.0.2:3128")),
    ("sys", "kwaf_api_conf host=x api_proxy=p:1;", False),       # api_proxy= is not sys's
    ("host", "kwaf_api_conf sys_proxy=none;", False),
    ("host", "kwaf_api_conf host=none;", ""),
    ("host", "kwaf_api_conf host=none", ""),
    ("host", "kwaf_api_conf host=;", ""),
    ("api", "kwaf_api_conf api_proxy=;", NONE),
    ("api", "kwaf_api_conf\tapi_proxy=none ;", NONE),
    ("api", "kwaf_api_conf api_proxy=None;", mapped("http://None")),
    ("sys", "kwaf_api_conf sys_proxy=NONE;", mapped("http://NONE")),
    ("host", "kwaf_api_conf host=https://a.example/kw-api/v2;", "https://a.example/kw-api/v2"),
    ("host", "kwaf_api_conf host=http://kw-api.example;", "http://kw-api.example/"),
    ("host", "kwaf_api_conf host=first.example host=second.example;", "http://first.example/kw-api/"),
    ("api", "kwaf_api_conf api_proxy=api_proxy=p:1;", mapped("http://p:1")),  # every occurrence removed
    ("host", ";;host=h.example;; trailing", "http://h.example/kw-api/"),
    ("host", "\u3000host=h.example\u2028", "http://h.example/kw-api/"),     # Unicode white space
])
def test_get_api_and_proxy(log, cur, line, expected):
    assert vexa_core.get_api_and_proxy(cur, line, log) == expected
    assert log.entries == []


def test_get_api_and_proxy_raises_without_guard(log):
    with pytest.raises(AttributeError):
        vexa_core.get_api_and_proxy("host", None, log)


@pytest.mark.parametrize("url, expected", [
    ("", "http://"),
    ("ftp://x", "http://ftp://x"),
    ("HtTpS://X.Example", "HtTpS://X.Example"),
    ("HTTP://x", "HTTP://x"),
    ("  http://x", "http://  http://x"),
    ("httpx://x", "http://httpx://x"),
    ("10.0.0.1:3128", "http://10.0.0.1:3128"),
])
def test_add_url_schema(log, url, expected):
    assert vexa_core.add_url_schema(url, log) == expected
    assert log.entries == []


def test_add_url_schema_failure(log, events):
    assert vexa_core.add_url_schema(None, log) is None
    assert log.entries == [("ERROR", "An error occurred while adding the schema to URL: "
                                     "'NoneType' object has no attribute 'lower'")]
    assert [(r["level"], r["category"]) for r in events.take()] == [("error", "settings")]


@pytest.mark.parametrize("vhost, key", [
    ("*", "all"), (".", ""), ("*.", "sub_"), ("..", "."), ("**", "**"), ("*x", "*x"),
    (".example.com", "example.com"), ("example.com", "example.com"), ("*.example.com", "sub_example.com"),
    (".*.example.com", "*.example.com"), ("", ""),
])
def test_vhost_normalization(log, vhost, key):
    assert vexa_core.vhost_normalization(vhost, log) == key
    assert log.entries == []


@pytest.mark.parametrize("vhost", [None, 5])
def test_vhost_normalization_failure(log, events, vhost):
    assert vexa_core.vhost_normalization(vhost, log) is vhost
    [(level, text)] = log.entries
    assert level == "ERROR" and text.startswith("An error occurred while normalizing vhost %s: " % vhost)
    assert [(r["level"], r["category"]) for r in events.take()] == [("error", "parsing")]


@pytest.mark.parametrize("vhost, expected", [
    ("Example.COM", "Example.COM"), ("*", "*"), ("*.example.com", "*.example.com"), ("a_b.example.", "a_b.example."),
    (".Bücher.example", ".xn--bcher-kva.example"), ("münchen。DE", "xn--mnchen-3ya.DE"),
    ("", ""), (".", "."),
])
def test_idna_vhost_list_normalization(log, vhost, expected):
    assert vexa_core.idna_vhost_list_normalization(vhost, log) == expected
    assert log.entries == []


@pytest.mark.parametrize("vhost", ["a..example", "x" * 64 + ".example", "..example", "ü" * 70 + ".de"])
def test_idna_failure_keeps_name(log, events, vhost):
    assert vexa_core.idna_vhost_list_normalization(vhost, log) == vhost
    [(level, text)] = log.entries
    assert text.startswith("An error occurred while IDNA normalization for virtual host %s: " % vhost)
    assert "idna" in text
    assert [(r["level"], r["category"]) for r in events.take()] == [("error", "parsing")]


def test_idna_non_text(log):
    assert vexa_core.idna_vhost_list_normalization(None, log) is None
    assert log.messages()[0].startswith("An error occurred while normalizing vhost None: ")


@pytest.mark.parametrize("given, ordered", [
    ([], []),
    (["*", "*.w.example", ".d.example", "e.example"], ["e.example", ".d.example", "*.w.example", "*"]),
    (["*.w.example", "e.example", "*", ".d.example"], ["e.example", ".d.example", "*.w.example", "*"]),
    (["bb.example", "Bb.example", "ab.example", "a.example", "ccc.example"],
     ["ccc.example", "Bb.example", "ab.example", "bb.example", "a.example"]),
    ([" ", "", " x.example\t", "x.example", "*", "*"], ["x.example", "x.example", "", "*", "*"]),
    (["ab.example", "abc.example", "ab.example"], ["abc.example", "ab.example", "ab.example"]),
    # order is taken before IDNA: the converted name is longer than the one after it
    ([".ü.example", ".abc.example", "*.ä.de", "*.bb.de"],
     [".abc.example", ".xn--tda.example", "*.bb.de", "*.xn--4ca.de"]),
    (["a..b", "*.c..d"], ["a..b", "*.c..d"]),  # a failed conversion keeps the name in place
    (("t.example", "*"), ["t.example", "*"]),
])
def test_vhosts_list_processing(log, given, ordered):
    kept = list(given)
    assert vexa_core.vhosts_list_processing(given, log) == ordered
    assert list(given) == kept
    assert all("IDNA" in m for m in log.messages())


def test_vhosts_list_processing_partial_results(log, events):
    msg = "An error occurred while processing OpenAPI vhosts list: "
    assert vexa_core.vhosts_list_processing(None, log) is None
    assert vexa_core.vhosts_list_processing([" b ", 0, "", 3, "a"], log) == [" b ", 3, "a"]
    assert vexa_core.vhosts_list_processing([" b ", b"a "], log) == ["b", b"a"]
    texts = [m for m in log.messages()]
    assert texts == [msg + "'NoneType' object is not iterable", msg + "'int' object has no attribute 'strip'",
                     msg + "'<' not supported between instances of 'bytes' and 'str'"]
    assert [(r["level"], r["category"]) for r in events.take()] == [("error", "openapi")] * 3


@pytest.mark.parametrize("pattern, vhost, fits", [
    ("shop.example", "shop.example", True),
    ("shop.example", "www.shop.example", False),
    (".shop.example", "shop.example", True),            # the domain itself
    (".shop.example", "a.shop.example", True),          # and every name holding ".shop.example"
    (".shop.example", "a.shop.example.evil", True),     # holding, not ending with: the WAF's own rule
    (".shop.example", "myshop.example", False),
    ("*.shop.example", "a.shop.example", True),
    ("*.shop.example", "shop.example", False),          # unlike ".x", not the domain itself
    ("*", "anything", False),                           # "*" is each caller's own rank
    ("*", "*", True),                                    # ... though a host named "*" is itself
    ("", "", True),
])
def test_pattern_fits(pattern, vhost, fits):
    assert vexa_core._pattern_fits(pattern, vhost) is fits


def test_pattern_fits_non_text_host_fails_as_the_interpreter():
    with pytest.raises(TypeError):
        vexa_core._pattern_fits(".shop.example", 5)
