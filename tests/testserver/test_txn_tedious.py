"""tedious's transactions (transaction-manager requests), cancel() during a
large result (attention) and reset() (status 0x08) against the server."""

from peers import run_peer


def log_of(srv, conn=None, event=None):
    return [e for e in srv.log() if (conn is None or e["conn"] == conn) and (event is None or e["event"] == event)]


def conn_of(srv, marker):
    for e in srv.log():
        if e["event"] == "request" and marker in (e.get("text") or ""):
            return e["conn"]
    raise AssertionError("no request with %r" % marker)


def test_begin_save_rollback_to_savepoint_commit(server):
    run = run_peer("tedious", server.port, [
        "CREATE TABLE tdx_t (id INT)",
        {"tm": "begin"},
        "INSERT INTO tdx_t VALUES (1) /* before the savepoint */",
        {"tm": "save", "name": "sp1"},
        "INSERT INTO tdx_t VALUES (2)",
        "INSERT INTO tdx_t VALUES (3)",
        {"tm": "rollback", "name": "sp1"},
        {"tm": "commit"},
        "SELECT id FROM tdx_t ORDER BY id",
    ]).check_login()
    assert [b.error for b in run.batches] == [None] * 9, run.raw
    assert run.batches[-1].rows == [[1]]        # after the savepoint: gone

    conn = conn_of(server, "tdx_t")
    txns = log_of(server, conn, "transaction")
    assert [t["tm"] for t in txns] == ["TM_BEGIN_XACT", "TM_COMMIT_XACT"]   # save/rollback-to: DONE only
    begin, commit = txns
    assert begin["old"] == "0" * 16 and begin["new"] != "0" * 16
    assert commit["old"] == begin["new"] and commit["new"] == "0" * 16
    # Every request between begin and commit quoted the ENVCHANGE's descriptor.
    reqs = log_of(server, conn, "request")
    i = next(k for k, r in enumerate(reqs) if r.get("tm") == "TM_BEGIN_XACT")
    j = next(k for k, r in enumerate(reqs) if r.get("tm") == "TM_COMMIT_XACT")
    inside = reqs[i + 1:j + 1]
    assert [r.get("tm") for r in inside if r.get("tm")] == ["TM_SAVE_XACT", "TM_ROLLBACK_XACT", "TM_COMMIT_XACT"]
    assert [r.get("tm_name") for r in inside if r.get("tm") in ("TM_SAVE_XACT", "TM_ROLLBACK_XACT")] == \
        ["sp1", "sp1"]
    assert {r["headers"][0]["descriptor"] for r in inside} == {begin["new"]}
    assert reqs[-1]["headers"][0]["descriptor"] == "0" * 16


def test_cancel_during_a_million_rows_then_next_query(server):
    run = run_peer("tedious", server.port, [
        {"sql": "SELECT n FROM tavrin_numbers /* cancel me */", "cancelAfterRows": 2000},
        "SELECT 5 AS after_cancel",
    ]).check_login()
    cancelled, after = run.batches
    assert cancelled.raw.get("cancelled") and cancelled.error is not None
    assert cancelled.raw["error"]["code"] == "ECANCEL", cancelled.raw["error"]
    assert 2000 <= cancelled.raw["rowsSeen"] < 1000000
    assert after.error is None and after.rows == [[5]]

    conn = conn_of(server, "cancel me")
    replies = log_of(server, conn, "reply")
    cut = [r for r in replies if r.get("cut_by_attention")]
    assert len(cut) == 1 and cut[0]["eom"] and cut[0]["tokens"].get("DONE") is None
    ack = replies[replies.index(cut[0]) + 1]
    assert ack["tokens"] == {"DONE": 1} and ack["packets"] == 1
    assert [a.get("during_reply") for a in log_of(server, conn, "attention")] == [True]


def test_reset_drops_temp_table_and_session_changes(server):
    server_db = "reset_ted_db"
    run = run_peer("tedious", server.port, [
        "CREATE DATABASE %s" % server_db,
        "CREATE TABLE #rt (a INT); INSERT INTO #rt VALUES (1) /* reset test */",
        "USE %s" % server_db,
        "SET NOCOUNT ON",
        "SELECT DB_NAME() AS db",
        {"reset": True},
        "SELECT DB_NAME() AS db",
        "SELECT a FROM #rt",
        "CREATE TABLE rt2 (a INT); INSERT INTO rt2 VALUES (1)",
    ]).check_login()
    b = run.batches
    assert b[4].rows == [[server_db]]
    assert b[5].error is None
    assert b[6].rows == [["master"]]                      # USE undone
    assert b[7].error is not None and b[7].error.number == 208   # #rt gone
    assert b[8].raw["rowCounts"][-1] == 1                 # NOCOUNT off again

    conn = conn_of(server, "reset test")
    resets = [r for r in log_of(server, conn, "request") if r["statuses"][0] & 0x08]
    assert len(resets) == 1 and resets[0]["type"] == 1
    (ev,) = log_of(server, conn, "reset")
    assert ev["database"] == "master" and ev["keep_transaction"] is False
    # Its reply carries the ENVCHANGE 18 (and the database's ENVCHANGE 1);
    # that it comes first is checked byte by byte in test_txn_tm.
    ev_all = log_of(server, conn)
    k = ev_all.index(resets[0])
    reply = next(e for e in ev_all[k:] if e["event"] == "reply")
    assert reply["tokens"].get("ENVCHANGE", 0) >= 2
