"""Local time in the Date header and the run log, across time zones: the
wall time and its UTC offset must name the true instant. Zones with odd
offsets, southern daylight saving in effect (the tests may run in
December), and Ireland's negative daylight saving, where systems that take
the time and the offset from two separate readings have been seen to pair
them wrongly."""
import datetime
import re
import zoneinfo

import pytest

from conftest import LOG_NAME, WINDOWS, encode_request
from smtp_server import ScriptedSmtpServer, smtp_request

ZONES = [
    "UTC",
    "Asia/Kolkata",        # +05:30
    "Asia/Kathmandu",      # +05:45
    "America/St_Johns",    # -03:30, northern daylight saving
    "Pacific/Chatham",     # +12:45 / +13:45
    "Australia/Sydney",    # southern daylight saving
    "America/Santiago",    # southern daylight saving, negative offset
    "Europe/Dublin",       # winter time as negative daylight saving
]

DATE_RE = re.compile(
    rb"(?:\A|\r\n)Date: [A-Z][a-z]{2}, (\d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}) ([+-]\d{4})\r\n")
# Slack for the seconds between reading the clock here and in the tool.
SLACK = datetime.timedelta(seconds=5)


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def expected_offset(zone):
    offset = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).utcoffset()
    minutes = int(offset.total_seconds() // 60)
    sign = "+" if minutes >= 0 else "-"
    return "%s%02d%02d" % (sign, abs(minutes) // 60, abs(minutes) % 60)


@pytest.mark.parametrize("zone", ZONES)
def test_date_header_names_the_true_instant(run_tool, zone):
    with ScriptedSmtpServer() as srv:
        before = utc_now()
        r = run_tool(encode_request(smtp_request(srv.port)), env={"TZ": zone})
        after = utc_now()
    assert r.returncode == 0, r.stderr
    m = DATE_RE.search(srv.data)
    assert m, srv.data[:400]
    stamp = datetime.datetime.strptime(
        (m.group(1) + b" " + m.group(2)).decode(), "%d %b %Y %H:%M:%S %z")
    assert before - SLACK <= stamp <= after + SLACK, (zone, m.group(0))
    # Wine maps a Unix zone onto its own table of Windows zones and gets
    # some wrong (Europe/Dublin an hour ahead in winter), but still pairs
    # each wall time with its own offset, which the check above holds it
    # to; the zone's true offset is asserted where the system knows it.
    if not WINDOWS:
        assert m.group(2).decode() == expected_offset(zone)


@pytest.mark.parametrize("zone", ["Asia/Kathmandu", "America/St_Johns", "Australia/Sydney"])
def test_run_log_time_is_local(run_tool, workdir, zone):
    before = utc_now()
    r = run_tool(env={"TZ": zone})
    after = utc_now()
    assert r.returncode == 2
    text = (workdir / LOG_NAME).read_text()
    m = re.match(r"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) no se encontro parametro b64\n\Z", text)
    assert m, text
    local = datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S").replace(
        tzinfo=zoneinfo.ZoneInfo(zone))
    assert before - SLACK <= local <= after + SLACK, (zone, text)
