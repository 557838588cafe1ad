"""Statements with bound parameters, the way each peer sends them: tedious
and pytds as sp_executesql RPCs with typed parameters, pymssql quoted into
the batch text. The values come back from the table unchanged."""

import datetime
import decimal
import uuid

import pytest

import values
from peers import run_peer

ROW = {
    "id": 7,
    "name": "O'Brien ≈ 𝄞",
    "amount": decimal.Decimal("-12345.6789"),
    "at": datetime.datetime(2024, 2, 29, 13, 45, 30, 123000),
    "data": bytes.fromhex("00ff10ab"),
    "flag": True,
    "ratio": -0.125,
    "tag": uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
}
COLUMNS = list(ROW)
DDL = ("CREATE TABLE {t} (id INT NOT NULL PRIMARY KEY, name NVARCHAR(40) NULL, "
       "amount DECIMAL(12,4) NULL, at DATETIME2(3) NULL, data VARBINARY(16) NULL, flag BIT NULL, "
       "ratio FLOAT NULL, tag UNIQUEIDENTIFIER NULL)")
TEDIOUS_TYPES = {
    "id": ("Int", {}), "name": ("NVarChar", {"length": 40}),
    "amount": ("Decimal", {"precision": 12, "scale": 4}), "at": ("DateTime2", {"scale": 3}),
    "data": ("VarBinary", {"length": 16}), "flag": ("Bit", {}), "ratio": ("Float", {}),
    "tag": ("UniqueIdentifier", {}),
}


def _tedious_value(name, v):
    if isinstance(v, datetime.datetime):
        return {"$date": v.isoformat(timespec="milliseconds") + "Z"}
    if isinstance(v, bytes):
        return {"$bin": v.hex()}
    if isinstance(v, decimal.Decimal):
        return float(v)
    if isinstance(v, uuid.UUID):
        return str(v).upper()
    return v


def _insert_and_select(peer, table):
    cols = ", ".join(COLUMNS)
    if peer == "tedious":
        insert = {"sql": "INSERT INTO %s (%s) VALUES (%s)" % (
                      table, cols, ", ".join("@" + c for c in COLUMNS)),
                  "params": [{"name": c, "type": TEDIOUS_TYPES[c][0], "options": TEDIOUS_TYPES[c][1],
                              "value": _tedious_value(c, ROW[c])} for c in COLUMNS]}
        select = {"sql": "SELECT %s FROM %s WHERE id = @id" % (cols, table),
                  "params": [{"name": "id", "type": "Int", "value": ROW["id"]}]}
    else:
        insert = {"sql": "INSERT INTO %s (%s) VALUES (%s)" % (
                      table, cols, ", ".join(["%s"] * len(COLUMNS))),
                  "params": [values.tag(ROW[c]) for c in COLUMNS]}
        select = {"sql": "SELECT %s FROM %s WHERE id = %%s" % (cols, table),
                  "params": [ROW["id"]]}
    return insert, select


def _expected(peer):
    if peer != "tedious":
        return [ROW[c] for c in COLUMNS]
    row = [_tedious_value(c, ROW[c]) for c in COLUMNS]
    row[COLUMNS.index("at")]["ns"] = 0  # DATETIME2 values carry nanosecondsDelta
    return row


@pytest.mark.parametrize("peer", ["tedious", "pytds", "pymssql"])
def test_bound_parameters_round_trip(server, peer):
    table = "t_params_%s" % peer
    insert, select = _insert_and_select(peer, table)
    run = run_peer(peer, server.port, [DDL.format(t=table), insert, select]).check_login()
    for b in run.batches:
        assert b.error is None, "%s: %r" % (b.sql, b.error)
    names, rows = run.batches[2].results[-1]
    assert names == COLUMNS
    assert rows == [_expected(peer)]
    if peer in ("tedious", "pytds"):  # really sent as RPCs
        rpcs = [r for r in server.log() if r["event"] == "request" and r["type"] == 3
                and table in (r.get("text") or "")]
        assert len(rpcs) == 2, rpcs
