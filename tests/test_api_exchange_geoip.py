"""GeoIP lookups against a stand-in vendor endpoint and the real memcached on 127.0.0.1:11211."""
import json
import random
import socket
from urllib.parse import parse_qs

import pytest
from pymemcache.client.base import Client

import vexa_core
from fixtures.waiting import eventually

TOKEN = "s3cr3t-t0ken"
NO_PROXY = {"http": None, "https": None}
HEADERS = {"User-Agent": "vexa-test"}
PATH = "/geoip/v3"
USABLE = {"cc": "US", "mobile": False, "proxy": False, "hosting": True, "crawler": False, "status": "success"}
GENERAL = "An error occurred while processing JSON data from GeoIP server for IP {}: {}"
STORE_FAILED = "An error occurred while storing GeoIP data in memcached: {} (data: {})"
READ_FAILED = "An error occurred while processing GeoIP data from memcached: "


class Cache:
    """Direct access to the real memcached: entries, their remaining life, clean-up."""

    def __init__(self, addr):
        self.client = Client(addr)
        self.addr = addr
        self.keys = []

    def key(self, address):
        key = "geoip_" + address
        if " " not in key:  # memcached keys hold no white space
            self.keys.append(key)
            self.client.delete(key, noreply=False)
        return key

    def put(self, address, text):
        self.client.set(self.key(address), text, expire=600, noreply=False)

    def get(self, address):
        return self.client.get("geoip_" + address)

    def stored(self, address, expected):
        """Whether the entry becomes `expected`: the lookup writes without waiting for an answer."""
        return eventually(lambda: self.get(address) == expected, 2,
                          lambda: f"geoip_{address} to hold {expected!r}; it holds {self.get(address)!r}")

    def ttl(self, address):
        with socket.create_connection(self.addr, timeout=2) as s:
            s.sendall(f"mg geoip_{address} t\r\n".encode())
            line = s.recv(1024).decode()
        return int(line.split()[1][1:])

    def close(self):
        for k in self.keys:
            self.client.delete(k)
        self.client.close()


@pytest.fixture
def cache(memcached):
    c = Cache(memcached)
    yield c
    c.close()


@pytest.fixture
def addr(cache):
    """A public address of its own for each test, absent from the cache."""
    a = "8.{}.{}.{}".format(*random.sample(range(1, 250), 3))
    cache.key(a)
    return a


def lookup(ip, log, token=TOKEN):
    return vexa_core.get_geoip(ip, token, NO_PROXY, HEADERS, log)


def vendor_queries(stub):
    return [r.query for r in stub.requests if r.path == PATH]


@pytest.mark.parametrize("ip", ["127.0.0.1", "::1", "10.1.2.3", "192.168.0.5", "224.0.0.1"])
def test_not_public_addresses_ask_nobody(vendor_geo, cache, log, ip):
    cache.put(ip, "{'status': 'success', 'cc': 'ZZ'}")
    vendor_geo.answer(PATH, json.dumps(USABLE))
    assert lookup(ip, log) == "NOT PUBLIC"
    assert vendor_geo.requests == [] and log.messages() == []


def test_miss_asks_the_vendor_and_stores_for_a_day(vendor_geo, cache, log, addr):
    answer = {"city": "Nowhere", "status": "success", "cc": "US", "proxy": False, "asn": 15169}
    vendor_geo.answer(PATH, json.dumps(answer))
    result = lookup(" " + addr + " ", log)
    assert result == {"status": "success", "cc": "US", "proxy": False}
    assert list(result) == ["status", "cc", "proxy"]
    assert vendor_queries(vendor_geo) == [f"geo_token={TOKEN}&ip={addr}"]
    assert vendor_geo.requests[0].headers["User-Agent"] == "vexa-test"
    assert cache.stored(addr, b"{'status': 'success', 'cc': 'US', 'proxy': False}")
    assert 86390 <= cache.ttl(addr) <= 86400
    # The second lookup is answered from the cache.
    assert lookup(addr, log) == result
    assert len(vendor_geo.requests) == 1 and log.messages() == []


@pytest.mark.parametrize("entry, asks_vendor", [
    ("{'status': 'success'}", False),
    ("{'cc': 'DE', 'status': 'success', 'city': 'x'}", False),
    ("{'cc': 'DE', 'status': 'fail'}", True),
    ("{}", True),
    ("", True),
])
def test_cached_entries(vendor_geo, cache, log, addr, entry, asks_vendor):
    cache.put(addr, entry)
    vendor_geo.answer(PATH, json.dumps(USABLE))
    result = lookup(addr, log)
    assert len(vendor_geo.requests) == int(asks_vendor)
    assert result == (USABLE if asks_vendor else eval(entry))
    assert log.messages() == []


def test_a_cache_entry_that_is_no_literal_is_reported_and_replaced(vendor_geo, cache, log, events, addr):
    cache.put(addr, "{'status': true")
    vendor_geo.answer(PATH, json.dumps(USABLE))
    assert lookup(addr, log) == USABLE
    [msg] = log.messages()
    assert msg.startswith(READ_FAILED)
    assert [e["category"] for e in events.take()] == ["geo"]
    assert cache.stored(addr, str(USABLE).encode())


@pytest.mark.parametrize("status, body, message, category", [
    (404, json.dumps(USABLE), "An error occurred while processing the data from GeoIP server for {addr}: <Response [404]>", "geo"),
    (210, json.dumps(USABLE), "An error occurred while processing the data from GeoIP server for {addr}: <Response [210]>", "geo"),
    (200, json.dumps({"status": "fail", "cc": "US"}), None, None),
    (200, json.dumps({"status": "success", "cc": ""}), None, None),
    (200, json.dumps({"city": "x"}), None, None),
    (200, json.dumps({"status": "success", "proxy": True}), GENERAL.format("{addr}", "'cc'"), "geo"),
    (200, "<html>no json</html>", GENERAL.format("{addr}", "Expecting value: line 1 column 1 (char 0)"), "geo"),
    (200, "[1, 2]", GENERAL.format("{addr}", "'list' object has no attribute 'items'"), "geo"),
])
def test_unusable_vendor_answers(vendor_geo, cache, log, events, addr, status, body, message, category):
    vendor_geo.answer(PATH, body, status)
    assert lookup(addr, log) is False
    assert log.messages() == ([message.format(addr=addr)] if message else [])
    assert [e["category"] for e in events.take()] == ([category] if category else [])
    assert cache.get(addr) is None


def test_text_that_is_no_address_is_looked_up(vendor_geo, cache, log):
    cache.key("abc")
    vendor_geo.answer(PATH, json.dumps(USABLE))
    assert lookup("abc", log) == USABLE
    assert vendor_queries(vendor_geo) == [f"geo_token={TOKEN}&ip=abc"]
    assert cache.stored("abc", str(USABLE).encode())


@pytest.mark.parametrize("ip, sent", [
    ("2001:4860:4860::8888", "2001:4860:4860::8888"),
    ("1.2.3.4&ip=9.9.9.9#x", "1.2.3.4%26ip%3D9.9.9.9%23x"),
    ("1.2.3.4/../x y", "1.2.3.4%2F..%2Fx%20y"),
])
def test_the_address_cannot_change_the_request(vendor_geo, cache, log, ip, sent):
    cache.key(ip)
    vendor_geo.answer(PATH, json.dumps({"status": "fail"}))
    lookup(ip, log)
    [query] = vendor_queries(vendor_geo)
    assert query == f"geo_token={TOKEN}&ip={sent}"
    assert parse_qs(query) == {"geo_token": [TOKEN], "ip": [ip]}


def test_memcached_down_still_answers(vendor_geo, log, events, monkeypatch, refused_url):
    port = int(refused_url.rsplit(":", 1)[1])
    monkeypatch.setattr(vexa_core, "geoip_cache_server", ("127.0.0.1", port))
    vendor_geo.answer(PATH, json.dumps(USABLE))
    assert lookup("8.8.8.8", log) == USABLE
    read, store = log.messages()
    assert read.startswith(READ_FAILED) and "Connection refused" in read
    assert store.startswith("An error occurred while storing GeoIP data in memcached: ")
    assert store.endswith(f" (data: {USABLE})")
    assert [e["category"] for e in events.take()] == ["geo", "geo"]


def test_answer_that_cannot_be_stored_is_still_returned(vendor_geo, cache, log, addr):
    answer = {"cc": "DE", "status": "success", "proxy": "Düsseldorf"}
    vendor_geo.answer(PATH, json.dumps(answer))
    assert lookup(addr, log) == answer
    [msg] = log.messages()
    assert msg.startswith("An error occurred while storing GeoIP data in memcached: Data values must be binary-safe")
    assert msg.endswith(f" (data: {answer})")
    assert cache.get(addr) is None


def test_ip_that_is_not_text(vendor_geo, log, events):
    assert lookup(8, log) is False
    assert log.messages() == [GENERAL.format(8, "'int' object has no attribute 'strip'")]
    assert [e["category"] for e in events.take()] == ["geo"]
    assert vendor_geo.requests == []


def test_refused_vendor_never_shows_the_token(cache, log, events, monkeypatch, refused_url, addr):
    monkeypatch.setattr(vexa_core, "geoip_api_uri", refused_url + PATH + "?")
    assert lookup(addr, log) is False
    [msg] = log.messages()
    assert msg.startswith(GENERAL.format(addr, ""))
    assert "geo_token=***" in msg and TOKEN not in msg
    [event] = events.take()
    assert event["category"] == "network" and TOKEN not in event["description"]


def test_read_timeout_is_silent(cache, log, short_timeouts, silent_server, monkeypatch, addr):
    monkeypatch.setattr(vexa_core, "geoip_api_uri", silent_server.url + PATH + "?")
    assert lookup(addr, log) is False
    assert short_timeouts == [5]
    assert log.messages() == []
