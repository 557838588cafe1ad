"""Routing: the first listener answers the login with LOGINACK, ENVCHANGE 20
(TCP, port, host) and DONE; tedious logs in again at the second one."""


from peers import run_peer


def test_tedious_follows_routing_to_second_listener(start_server):
    target = start_server()
    first = start_server("--route", "127.0.0.1:%d" % target.port)
    run = run_peer("tedious", first.port, ["SELECT 'routed' AS m"]).check_login()
    assert run.batches[0].rows == [["routed"]]

    (login,) = [e for e in first.log() if e["event"] == "login"]
    assert login["routed_to"] == "127.0.0.1:%d" % target.port
    reply = [e for e in first.log() if e["event"] == "reply"][-1]
    assert reply["tokens"] == {"LOGINACK": 1, "ENVCHANGE": 1, "DONE": 1}
    assert not [e for e in first.log() if e["event"] == "request"]
    assert [e["text"] for e in target.log() if e["event"] == "request" and "routed" in (e.get("text") or "")]
    assert [e for e in target.log() if e["event"] == "login" and e["ok"]]
