"""Bars and ticks as numpy structured arrays, and pandas frames of arrays and records.

numpy and pandas are optional: without numpy, bars and ticks come as lists of records;
without pandas, :func:`to_frame` raises ImportError. Times stay integers of the trade
server's clock (no time zone); :func:`server_datetime` and the frames' index turn them into
naive datetimes of that clock.
"""

from __future__ import annotations

import ast
import calendar
import datetime as _dt
import importlib
from operator import itemgetter
from typing import TYPE_CHECKING, Any, Mapping, Sequence

from .records import Bar, Deal, Order, Position, Record, Tick, from_list

if TYPE_CHECKING:
    import numpy
    import numpy.typing

    Array = numpy.typing.NDArray[numpy.void]

try:
    import numpy as _np
except ImportError:  # the core works without numpy
    _np = None  # type: ignore[assignment]

#: numpy dtype descriptions of a bar and a tick, in the records' field order.
BAR_DTYPE_SPEC: list[tuple[str, str]] = [
    ("time", "<i8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"), ("close", "<f8"),
    ("tick_volume", "<u8"), ("spread", "<i4"), ("real_volume", "<u8")]
TICK_DTYPE_SPEC: list[tuple[str, str]] = [
    ("time", "<i8"), ("bid", "<f8"), ("ask", "<f8"), ("last", "<f8"), ("volume", "<u8"),
    ("time_msc", "<i8"), ("flags", "<u4"), ("volume_real", "<f8")]

assert [n for n, _ in BAR_DTYPE_SPEC] == list(Bar.fields())
assert [n for n, _ in TICK_DTYPE_SPEC] == list(Tick.fields())

_SPECS = {Bar: BAR_DTYPE_SPEC, Tick: TICK_DTYPE_SPEC}
_COLUMN_GETTERS = {kind: [(name, itemgetter(name)) for name in kind.fields()]
                   for kind in (Bar, Tick)}
_DTYPES: dict[type[Record], Any] = {}

# The column a frame is indexed by, and its unit: (name in the record, unit).
_INDEX = {Bar: ("time", "s"), Tick: ("time_msc", "ms"), Deal: ("time_msc", "ms"),
          Position: ("time", "s"), Order: ("time_setup", "s")}


def have_numpy() -> bool:
    return _np is not None


def dtype_of(kind: type[Bar] | type[Tick]) -> numpy.dtype[numpy.void]:
    """The structured dtype of bars or ticks (numpy required)."""
    if _np is None:
        raise ImportError("numpy is not installed (python3-numpy, or pip install numpy)")
    dtype = _DTYPES.get(kind)
    if dtype is None:
        dtype = _DTYPES[kind] = _np.dtype(_SPECS[kind])
    return dtype


def rows_to_array(kind: type[Bar] | type[Tick], rows: Sequence[Mapping[str, Any]]) -> Array:
    """A structured array of decoded JSON bars or ticks; null prices become NaN."""
    dtype = dtype_of(kind)
    array = _np.empty(len(rows), dtype)
    # Column by column: fromiter with a plain dtype is faster than one tuple per row.
    for (name, getter), (_, column_type) in zip(_COLUMN_GETTERS[kind], _SPECS[kind]):
        array[name] = _np.fromiter(map(getter, rows), column_type, count=len(rows))
    return array


_NPY_MAGIC = b"\x93NUMPY\x01\x00"


def npy_to_array(kind: type[Bar] | type[Tick], data: bytearray) -> Array:
    """The structured array of a .npy answer (format 1.0, the dtype of ``kind``), on top of
    ``data`` without a copy. ValueError when it is not such a file."""
    if len(data) < 10 or bytes(data[:8]) != _NPY_MAGIC:
        raise ValueError("no .npy 1.0 header")
    end = 10 + int.from_bytes(data[8:10], "little")
    try:
        header = ast.literal_eval(bytes(data[10:end]).decode("latin-1"))
    except (SyntaxError, ValueError, UnicodeDecodeError):
        raise ValueError("unreadable .npy header") from None
    if not isinstance(header, dict):
        raise ValueError("unreadable .npy header")
    dtype = dtype_of(kind)
    if (header.get("fortran_order") is not False
            or _np.dtype(header.get("descr")) != dtype):
        raise ValueError("not the %s dtype: %r" % (kind.__name__, header.get("descr")))
    shape = header.get("shape")
    if (not isinstance(shape, tuple) or len(shape) != 1 or not isinstance(shape[0], int)
            or len(data) != end + shape[0] * dtype.itemsize):
        raise ValueError("shape %r does not match %d bytes" % (shape, len(data)))
    return _np.frombuffer(data, dtype, count=shape[0], offset=end)


def rows_to_table(kind: type[Bar] | type[Tick], rows: Sequence[Mapping[str, Any]],
                  arrays: bool) -> Any:
    if arrays:
        return rows_to_array(kind, rows)
    return from_list(kind, rows)


def server_datetime(seconds: int) -> _dt.datetime:
    """A naive datetime of the trade server's clock from its seconds (as in ``time``)."""
    return _dt.datetime(1970, 1, 1) + _dt.timedelta(seconds=seconds)


def server_seconds(when: int | _dt.datetime | _dt.date) -> int:
    """Seconds of the trade server's clock from a naive datetime or date of that clock.

    Integers pass through. An aware datetime is refused: the server's time zone is not
    known here, and its clock is what the service compares with.
    """
    if isinstance(when, bool):
        raise TypeError("a time must be an int, a datetime or a date, not bool")
    if isinstance(when, int):
        return when
    if isinstance(when, _dt.datetime):
        if when.tzinfo is not None and when.utcoffset() is not None:
            raise ValueError("give the trade server's time as a naive datetime (its time zone"
                             " is the server's own), not an aware one")
        return calendar.timegm(when.timetuple())
    if isinstance(when, _dt.date):
        return calendar.timegm(when.timetuple())
    raise TypeError("a time must be an int, a datetime or a date, not %s"
                    % type(when).__name__)


def to_frame(data: Any) -> Any:
    """A pandas DataFrame of bars or ticks (arrays or lists of records) or of any list of
    records.

    Bars, positions and orders are indexed by their time (seconds), ticks and deals by
    ``time_msc`` (milliseconds), as naive datetimes of the server's clock named ``time``;
    the column the index came from is dropped (ticks and deals keep ``time_msc``; their
    whole-second ``time`` goes). Other records keep a plain range index.
    """
    pd = _pandas()
    index_rule: tuple[str, str] | None = None
    if _np is not None and isinstance(data, _np.ndarray):
        names = data.dtype.names or ()
        frame = pd.DataFrame(data)
        if "time_msc" in names:
            index_rule = ("time_msc", "ms")
        elif "time" in names:
            index_rule = ("time", "s")
    else:
        items = list(data)
        kind = type(items[0]) if items else None
        if kind is not None and not isinstance(items[0], Record):
            raise TypeError("to_frame takes a structured array or a list of records")
        columns = list(kind.fields()) if kind is not None else []
        frame = pd.DataFrame.from_records(
            [tuple(getattr(r, c) for c in columns) for r in items], columns=columns)
        index_rule = _INDEX.get(kind) if kind is not None else None
    if index_rule is None:
        return frame
    column, unit = index_rule
    index = pd.to_datetime(frame[column].to_numpy(dtype="int64"), unit=unit)
    index.name = "time"
    # The index replaces its column; a millisecond index also makes whole seconds redundant.
    drop = [column] if column != "time_msc" else [c for c in ("time",) if c in frame.columns]
    frame = frame.drop(columns=drop)
    frame.index = index
    return frame


def _pandas() -> Any:
    try:
        return importlib.import_module("pandas")
    except ImportError:
        raise ImportError("pandas is not installed (python3-pandas, or pip install pandas)"
                          ) from None
