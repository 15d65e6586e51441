"""Multipart bodies: the boundary from the header block, and the body cut into parts."""
import re

import pytest

import vexa_core

CT = "Content-Type: multipart/form-data; boundary="


@pytest.mark.parametrize("headers, expected", [
    ("Host: h\r\n" + CT + "----abc\r\nAccept: */*", "----abc"),
    ('content-type:MULTIPART/FORM-DATA;boundary="xyz"', "xyz"),
    ('Content-Type: multipart/form-data; boundary=""xyz""', "xyz"),
    ("Content-Type: Multipart/Form-Data ;\r\n boundary = zz", "zz"),
    (CT + "abc; charset=utf-8", "abc;"),
    (CT + '"abc"; charset=utf-8', '"abc";'),
    (CT + '"abc', '"abc'),
    (CT + "'q'", "'q'"),
    (CT + "b" * 75, "b" * 70),
    (CT + "\u00e9t\u00e9 rest", "\u00e9t\u00e9"),
    ("X-Content-Type: multipart/form-data; boundary=p", "p"),
    ("Content-Type: multipart/mixed; boundary=q", ""),
    ("Host: h\r\nAccept: */*", ""),
    (CT + "same\r\n" + CT + "same", ""),
    (CT + '" next', ""),
])
def test_is_boundary(log, headers, expected):
    assert vexa_core.is_boundary(headers, log) == expected
    assert log.entries == []


def test_several_boundaries_logged_with_header_names_only(log, events):
    headers = ("Host: h\r\nAuthorization: Bearer s3cr3t\r\nCookie: sid=t0ken\r\n\t; uid=f0lded:1\r\n"
               + CT + "a\r\n" + CT + "b\r\n" + CT + "a")
    assert vexa_core.is_boundary(headers=headers, log=log) == ""
    msg = ("An error occurred while processing boundary in headers (Host, Authorization, Cookie, "
           "Content-Type, Content-Type, Content-Type): multiple occurrence (3 times)")
    assert log.entries == [("ERROR", msg)]
    [event] = events.take()
    assert (event["level"], event["category"], event["description"]) == ("error", "parsing", msg)


@pytest.mark.parametrize("headers, error", [
    (None, str(pytest.raises(TypeError, re.search, "x", None).value)),
    (b"Authorization: Basic c2VjcmV0\r\n" + CT.encode() + b"a", "cannot use a string pattern on a bytes-like object"),
])
def test_is_boundary_error_logged_without_values(log, headers, error):
    assert vexa_core.is_boundary(headers, log) == ""
    assert log.entries == [("ERROR", "An error occurred while processing boundary in headers (): " + error)]


PART1 = 'Content-Disposition: form-data; name="a"\r\n\r\n1'
PART2 = 'Content-Disposition: form-data; name="b"\r\n\r\n2'


@pytest.mark.parametrize("data, boundary, expected", [
    ("--b\r\n" + PART1 + "\r\n--b\r\n" + PART2 + "\r\n--b--\r\n", "b", [PART1, PART2]),
    ("preamble\r\n--b\r\nx\r\n--b--", "b", ["preamble", "x"]),
    ("--b\r\nx--by\r\n--b--", "b", ["x", "y"]),
    ("--b\r\nA--b--B\r\n--b--", "b", ["AB"]),
    ("--b\r\n \t\r\n--b\r\nz\r\n--b--", "b", ["z"]),
    ("--b\r\n--b--", "b", []),
    ("\r\n", "b", "\r\n"),
    ("\r\n--b\r\n", "b", "\r\n--b\r\n"),
    ("\r\n--b--", "b", "\r\n"),
    ("--b\r\n\n--b--", "b", []),
    ("no delimiter at all", "b", ["no delimiter at all"]),
    ("--b\r\nx\r\n--b--", "", "--b\r\nx\r\n--b--"),
])
def test_get_boundary_data(data, boundary, expected):
    assert vexa_core.get_boundary_data(data, boundary) == expected


@pytest.mark.parametrize("data, boundary", [(b"--b\r\nx", "b"), ("--5\r\nx", 5), (None, "b")])
def test_get_boundary_data_raises_on_non_text(data, boundary):
    with pytest.raises((TypeError, AttributeError)):
        vexa_core.get_boundary_data(data=data, boundary=boundary)
