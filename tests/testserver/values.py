"""Tagged JSON for the values a peer process hands back to the suite.

py_client.py tags the driver's Python objects; untag() rebuilds them, so the
tests compare real Decimal/datetime/UUID values, not their text. tedious
values (tagged by tedious_client.js) are left as JSON and normalised by the
tests that read them.
"""

import datetime
import decimal
import math
import uuid


def tag(v):
    if v is None or isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, float):
        return v if math.isfinite(v) else {"$float": repr(v)}
    if isinstance(v, decimal.Decimal):
        return {"$dec": str(v)}
    if isinstance(v, (bytes, bytearray, memoryview)):
        return {"$bytes": bytes(v).hex()}
    if isinstance(v, uuid.UUID):
        return {"$uuid": str(v)}
    if isinstance(v, datetime.datetime):
        return {"$datetime": v.isoformat()}
    if isinstance(v, datetime.date):
        return {"$dateonly": v.isoformat()}
    if isinstance(v, datetime.time):
        return {"$time": v.isoformat()}
    return {"$repr": repr(v), "$type": type(v).__name__}


_UNTAG = {
    "$float": float,
    "$dec": decimal.Decimal,
    "$bytes": bytes.fromhex,
    "$uuid": uuid.UUID,
    "$datetime": datetime.datetime.fromisoformat,
    "$dateonly": datetime.date.fromisoformat,
    "$time": datetime.time.fromisoformat,
}


class Unknown:
    """A value of a type the tagger did not know: compared by its repr."""

    def __init__(self, r, t):
        self.repr, self.type = r, t

    def __repr__(self):
        return "Unknown(%s: %s)" % (self.type, self.repr)


def untag(v):
    if isinstance(v, dict):
        if "$repr" in v:
            return Unknown(v["$repr"], v["$type"])
        (k, x), = v.items()
        return _UNTAG[k](x)
    return v
