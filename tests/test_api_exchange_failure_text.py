"""A request that fails before any answer comes: every exchange logs it without the secrets its URL
carries (user information, a token in the query), however the client's error text quotes it."""
import logging

import pytest

import vexa
import vexa_core
from fixtures.api_stub import ApiStub

NO_PROXY = {"http": None, "https": None}
HEADERS = {"User-Agent": "vexa-test"}
SECRETS = ("s3cret", "t0ken")
PATH = "/p"
VHOSTS = "{'status': 'success', 'vhosts_list': \"['a.example']\"}"


class StandInAfterFirstFailure(logging.Handler):
    """Opens the WAF API stand-in on the refused port as the first failure is logged, so that an
    exchange that repeats its request until it is answered comes to an end."""

    def __init__(self, port, body):
        super().__init__(logging.ERROR)
        self.port, self.body, self.stub = port, body, None

    def emit(self, record):
        if self.stub is None:
            self.stub = ApiStub(self.port)
            self.stub.answer(PATH, self.body)

    def close(self):
        if self.stub is not None:
            self.stub.close()
        super().close()


def dv_exchange(url, log):
    s = vexa._supervision.ServiceState()
    s.log, s.key, s.headers, s.api_proxy, s.debug = log, "k", HEADERS, NO_PROXY, False
    s.mlvh_list, s.dv_hash_last, s.get_dv_hash_uri = ["*"], "", url
    vexa._supervision.dv_exchange(s)


EXCHANGES = {
    "status probe": lambda url, log: vexa_core.get_url_status(url, HEADERS, NO_PROXY, log),
    "event sender": lambda url, log: vexa_core.send_log_to_event_collector(
        False, url, "k", "uuid", HEADERS, NO_PROXY, log),
    "item hash": lambda url, log: vexa_core.pel_openapi_nginx_processing(
        "", None, None, url, "k", HEADERS, NO_PROXY, log, False),
    "host list (repeated until answered)": lambda url, log: vexa_core.get_vhosts_list(
        [], url, "k", NO_PROXY, HEADERS, log, False),
    "DV upload (repeated until taken)": lambda url, log: vexa_core.dv_sender(
        ["record"], url, NO_PROXY, HEADERS, {}, log, False),
    "DV table": dv_exchange,
}


@pytest.mark.parametrize("exchange", EXCHANGES.values(), ids=EXCHANGES.keys())
def test_refused_request_leaves_no_secret_in_the_log(exchange, log, events, short_waits, refused_url):
    port = int(refused_url.rsplit(":", 1)[1])
    url = f"http://user:s3cret@127.0.0.1:{port}{PATH}?geo_token=t0ken"
    stand_in = StandInAfterFirstFailure(port, VHOSTS)
    log.addHandler(stand_in)
    try:
        exchange(url, log)
    finally:
        stand_in.close()
    failures = [(e["category"], e["description"]) for e in events.take() if e["level"] == "error"]
    assert failures and all(category == "network" and "***" in text for category, text in failures)
    written = [text for _, text in log.entries] + [text for _, text in failures]
    assert not [text for text in written if any(secret in text for secret in SECRETS)]
