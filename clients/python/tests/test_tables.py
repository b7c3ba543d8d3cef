"""Bars and ticks as numpy arrays, pandas frames and lists of records: each holds exactly the
values of the service's JSON."""

from __future__ import annotations

import datetime as dt
import http.client
import io
import json
import math
from typing import Any, Optional

import pytest
from conftest import Service

from vardlen_gate import Bar, Session, Tick, server_datetime

BAR_DTYPE = [("time", "<i8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"),
             ("close", "<f8"), ("tick_volume", "<u8"), ("spread", "<i4"), ("real_volume", "<u8")]
TICK_DTYPE = [("time", "<i8"), ("bid", "<f8"), ("ask", "<f8"), ("last", "<f8"),
              ("volume", "<u8"), ("time_msc", "<i8"), ("flags", "<u4"), ("volume_real", "<f8")]

FEB_3 = 1738540800  # 2025-02-03 00:00 server time, a Monday

# (method, parameters, member of the answer)
TABLE_CALLS: list[tuple[str, dict[str, Any], str]] = [
    ("copy_rates_from_pos", {"symbol": "EURUSD", "tf": "H1", "start_pos": 0, "count": 500},
     "bars"),
    ("copy_rates_from_pos", {"symbol": "XAUUSD", "tf": "M1", "start_pos": 7, "count": 90},
     "bars"),
    ("copy_rates_range", {"symbol": "GBPUSD", "tf": "D1", "from_server_s": FEB_3 - 86400 * 60,
                          "to_server_s": FEB_3}, "bars"),
    ("copy_ticks_from", {"symbol": "EURUSD", "from_server_s": FEB_3, "count": 3000}, "ticks"),
    ("copy_ticks_range", {"symbol": "BTCUSD", "from_server_s": FEB_3,
                          "to_server_s": FEB_3 + 600}, "ticks"),
]
IDS = ["%s-%s" % (m, p["symbol"]) for m, p, _ in TABLE_CALLS]


def raw_rows(service: Service, method: str, params: dict[str, Any], member: str
             ) -> list[dict[str, Any]]:
    rows = service.rpc("mt5." + method, params, "c2")["result"][member]
    assert rows, "the case should have data"
    return rows  # type: ignore[no-any-return]


@pytest.mark.parametrize("method,params,member", TABLE_CALLS, ids=IDS)
def test_array_has_the_dtype_and_the_values_of_the_json(
        service: Service, c2: Session, method: str, params: dict[str, Any], member: str) -> None:
    np = pytest.importorskip("numpy")
    rows = raw_rows(service, method, params, member)
    array = getattr(c2, method)(**params)
    assert isinstance(array, np.ndarray)
    assert array.dtype == np.dtype(BAR_DTYPE if member == "bars" else TICK_DTYPE)
    assert len(array) == len(rows)
    for name in array.dtype.names:
        expected = [r[name] for r in rows]
        assert array[name].tolist() == expected, name


@pytest.mark.parametrize("method,params,member", TABLE_CALLS, ids=IDS)
def test_frame_is_indexed_by_time_and_holds_the_json(
        service: Service, c2: Session, method: str, params: dict[str, Any], member: str) -> None:
    pd = pytest.importorskip("pandas")
    rows = raw_rows(service, method, params, member)
    frame = getattr(c2, method)(**params, frame=True)
    assert isinstance(frame, pd.DataFrame) and frame.index.name == "time"
    if member == "bars":
        times = [server_datetime(r["time"]) for r in rows]
        columns = [n for n, _ in BAR_DTYPE if n != "time"]
    else:
        times = [server_datetime(0) + dt.timedelta(milliseconds=r["time_msc"]) for r in rows]
        columns = [n for n, _ in TICK_DTYPE if n != "time"]
    assert list(frame.index.to_pydatetime()) == times
    assert list(frame.columns) == columns
    for name in columns:
        assert frame[name].tolist() == [r[name] for r in rows], name


@pytest.mark.parametrize("method,params,member", TABLE_CALLS[::2], ids=IDS[::2])
def test_records_without_arrays(service: Service, method: str, params: dict[str, Any],
                                member: str) -> None:
    rows = raw_rows(service, method, params, member)
    with service.gate(arrays=False) as gate:
        records = getattr(gate.session("c2"), method)(**params)
    kind = Bar if member == "bars" else Tick
    assert isinstance(records, list) and all(type(r) is kind for r in records)
    assert [r.to_dict() for r in records] == rows


def test_frame_from_records_matches_frame_from_array(service: Service, c2: Session) -> None:
    pytest.importorskip("numpy")
    pd = pytest.importorskip("pandas")
    from vardlen_gate import to_frame
    from_array = c2.copy_ticks_from("USDJPY", FEB_3, 200, frame=True)
    with service.gate(arrays=False) as gate:
        from_records = to_frame(gate.session("c2").copy_ticks_from("USDJPY", FEB_3, 200))
    pd.testing.assert_frame_equal(from_array, from_records, check_dtype=False)


def test_empty_answer_keeps_the_shape(c2: Session) -> None:
    np = pytest.importorskip("numpy")
    # Before the history begins (2005): no bars.
    bars = c2.copy_rates_range("EURUSD", "H1", 0, 86400)
    assert isinstance(bars, np.ndarray) and len(bars) == 0 and bars.dtype == np.dtype(BAR_DTYPE)
    pd = pytest.importorskip("pandas")
    frame = c2.copy_ticks_range("EURUSD", 0, 60, frame=True)
    assert len(frame) == 0 and list(frame.columns) == [n for n, _ in TICK_DTYPE if n != "time"]


def test_times_may_be_given_as_datetimes(c2: Session) -> None:
    start, end = dt.datetime(2025, 2, 3), dt.date(2025, 2, 4)
    with_datetimes = c2.history_deals_get(start, end)
    assert with_datetimes == c2.history_deals_get(FEB_3, FEB_3 + 86400)
    bars = c2.copy_rates_range("EURUSD", "H1", start, dt.datetime(2025, 2, 3, 5))
    times = bars["time"].tolist() if hasattr(bars, "dtype") else [b.time for b in bars]
    assert [server_datetime(t) for t in times] == [dt.datetime(2025, 2, 3, h) for h in range(6)]
    with pytest.raises(ValueError):
        c2.copy_rates_range("EURUSD", "H1", start.replace(tzinfo=dt.timezone.utc), end)


def test_null_prices_become_nan_in_arrays_and_none_in_records() -> None:
    # The service sends null for a price that is not a finite number.
    from vardlen_gate import tables
    row = {"time": 1, "open": None, "high": 2.0, "low": 0.5, "close": None, "tick_volume": 3,
           "spread": 1, "real_volume": 0}
    assert Bar.from_json(row).open is None and Bar.from_json(row).to_dict() == row
    pytest.importorskip("numpy")
    array = tables.rows_to_array(Bar, [row])
    assert math.isnan(array["open"][0]) and math.isnan(array["close"][0])
    assert array["high"][0] == 2.0 and array["tick_volume"][0] == 3


def npy_post(service: Service, method: str, params: dict[str, Any], session: str = "c2",
             accept: str = "application/x-npy") -> tuple[int, Optional[str], bytes]:
    """One call asking for a .npy answer: the status, the Content-Type and the body."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    headers = {"Content-Type": "application/json", "Accept": accept}
    if service.token:
        headers["Authorization"] = "Bearer " + service.token
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=120)
    try:
        conn.request("POST", "/%s/" % session, body.encode(), headers)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        conn.close()


@pytest.mark.parametrize("method,params,member", TABLE_CALLS, ids=IDS)
def test_npy_answer_equals_the_json_path(service: Service, c2: Session, method: str,
                                         params: dict[str, Any], member: str) -> None:
    np = pytest.importorskip("numpy")
    from vardlen_gate import tables
    kind = Bar if member == "bars" else Tick
    status, content_type, data = npy_post(service, "mt5." + method, params)
    assert (status, content_type) == (200, "application/x-npy")
    # A .npy 1.0 file whose records start on a 64-byte boundary, readable by numpy itself.
    assert data[:8] == b"\x93NUMPY\x01\x00"
    assert (10 + int.from_bytes(data[8:10], "little")) % 64 == 0
    loaded = np.load(io.BytesIO(data))
    from_json = tables.rows_to_array(kind, raw_rows(service, method, params, member))
    assert loaded.dtype == from_json.dtype and len(loaded) == len(from_json) > 0
    for name in from_json.dtype.names:
        assert np.array_equal(loaded[name], from_json[name], equal_nan=True), name
    # The client reads the same file in place, as a writable array.
    array = getattr(c2, method)(**params)
    assert array.tobytes() == loaded.tobytes() and array.flags.writeable
    with service.gate() as gate:
        frame = getattr(gate.session("c2"), method)(**params, frame=True)
    assert len(frame) == len(from_json)


def test_npy_is_only_for_arrays_and_errors_stay_json(service: Service) -> None:
    cases = [  # (method, params, session): answered with JSON whatever the Accept says
        ("mt5.copy_rates_from_pos", {"symbol": "EURUSD", "tf": "H1", "count": 5}, "nosuch"),
        ("mt5.copy_rates_from_pos", {"symbol": "EURUSD", "tf": "H7"}, "c2"),
        ("mt5.copy_ticks_from", {"from_server_s": FEB_3}, "c2"),
        ("mt5.symbol_info", {"symbol": "EURUSD"}, "c2"),
        ("mt5.symbols_total", {}, "c2"),
        ("bridge.version", {}, "c2"),
    ]
    for method, params, session in cases:
        status, content_type, data = npy_post(service, method, params, session)
        assert status == 200 and content_type == "application/json; charset=utf-8", method
        assert json.loads(data) == service.rpc(method, params, session), method
    # Not asked for (a wildcard, or a weight of 0): JSON.
    bars = {"symbol": "EURUSD", "tf": "H1", "count": 5}
    for accept in ("*/*", "application/*", "application/x-npy;q=0, application/json"):
        _, content_type, data = npy_post(service, "mt5.copy_rates_from_pos", bars, accept=accept)
        assert content_type == "application/json; charset=utf-8", accept
        assert len(json.loads(data)["result"]["bars"]) == 5


def test_a_malformed_npy_answer_is_a_protocol_error() -> None:
    np = pytest.importorskip("numpy")
    from vardlen_gate import ProtocolError, _api
    good = io.BytesIO()
    np.save(good, np.zeros(3, np.dtype(BAR_DTYPE)))
    call = _api.copy_rates_from_pos("EURUSD", "H1", 0, 3, True, False)
    assert len(_api.decode(call, 200, good.getvalue(), "application/x-npy")) == 3
    other = io.BytesIO()
    np.save(other, np.zeros(3, np.dtype(TICK_DTYPE)))
    for body in (b"", b"{}", good.getvalue()[:-1], other.getvalue()):
        with pytest.raises(ProtocolError):
            _api.decode(call, 200, body, "application/x-npy")
