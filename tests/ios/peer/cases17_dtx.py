"""Instruments cases of selfcheck17.py: the location channel with each
reply form the `dtx` configuration offers."""

import os

import dtx

CAPTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "..", "..", "..", "..", "shared", "protocols", "captures")
V17 = {"version": "17.4", "image_mounted": True}
SET_AND_STOP = {"sets": [[41.0082, 28.9784, 8], [37.5, -122.25, 4]], "stop": True}


def _has(events, **members):
    return any(all(e.get(k) == v for k, v in members.items()) for e in events)


def _of(events, name):
    return [e for e in events if e.get("event") == name]


def _messages(data):
    at = [0]

    def take(count):
        if at[0] >= len(data):
            return None
        at[0] += count
        return data[at[0] - count:at[0]]

    reader = dtx.Reader(take)
    while True:
        start = at[0]
        message = reader.read()
        if message is None:
            return
        yield message, data[start:at[0]]


def codec(run):
    """Every captured message decodes and, re-encoded, gives its bytes back."""
    for name in ("conn-in2.dump", "conn-out2.dump", "nsnull.bin", "fragmentedmessage.bin",
                 "requestChannelWithCodeIdentifier.bin", "notifyOfPublishedCapabilites"):
        with open(os.path.join(CAPTURES, name), "rb") as source:
            data = source.read()
        same, count = True, 0
        for message, original in _messages(data):
            count += 1
            message.aux = dtx.decode_aux(message.aux_raw) if message.aux_raw else None
            if message.payload:
                dtx.unarchive(message.payload)
            size = dtx.FRAGMENT_BODY if message.fragments > 1 else None
            same = same and message.encode(size) == original
        run.check("DTX codec: %s (%d messages) byte for byte" % (name, count),
                  same and count > 0)
    reals = [dtx.archived_real_size(dtx.archive_real(37.5, size)) for size in (4, 8)] + [
        dtx.archived_real_size(dtx.archive("37.5"))]
    run.check("archived real sizes told apart", reals == [4, 8, None], reals)


def location_nil(run):
    found, events = run.case("dtx_nil", V17, {"do": ["dtx"], "dtx": SET_AND_STOP})
    session = found.get("dtx") or {}
    first = session.get("first") or {}
    run.check("capabilities first: id 1, channel 0, no reply wanted",
              first.get("payload") == "_notifyOfPublishedCapabilities:"
              and first.get("id") == 1 and first.get("expects_reply") is False
              and first.get("aux") == [{"com.apple.private.DTXBlockCompression": 2,
                                        "com.apple.private.DTXConnection": 1}], session)
    channel = session.get("channel") or {}
    run.check("channel reply: conversation 1, channel 0, empty payload",
              channel.get("conversation") == 1 and channel.get("channel") == 0
              and channel.get("payload_bytes") == 0 and channel.get("type") == 3, session)
    sets = session.get("sets") or []
    run.check("set replies: type 3 without a payload",
              len(sets) == 2 and all(isinstance(s, dict) and s.get("type") == 3
                                     and s.get("payload_bytes") == 0 for s in sets), session)
    run.check("events: both sets with their real sizes, then the clear",
              _of(events, "instrument_set") == [
                  {"event": "instrument_set", "lat": 41.0082, "lon": 28.9784, "real_bytes": 8},
                  {"event": "instrument_set", "lat": 37.5, "lon": -122.25, "real_bytes": 4}]
              and _has(events, event="instrument_clear")
              and _has(events, event="dtx", selector="_requestChannelWithCode:identifier:",
                       channel=0)
              and _has(events, event="dtx", selector="stopLocationSimulation", channel=1),
              events)


def reply_forms(run):
    """Each configured answer to a set, as the client sees it."""
    rows = [
        ("null", {"reply": "null"}, lambda a, s: a.get("type") == 3 and a.get("payload") is None
         and a.get("payload_bytes") > 0),
        ("ack", {"reply": "ack"}, lambda a, s: a.get("type") == 0 and a.get("payload_bytes") == 0),
        ("error", {"reply": "error", "error_text": "Konum ayarlanamadı"},
         lambda a, s: a.get("type") == 4 and (a.get("payload") or {}).get("NSUserInfo") == {
             "NSLocalizedDescription": "Konum ayarlanamadı"}),
        ("fragmented", {"fragment_reply": 7}, lambda a, s: a.get("type") == 3
         and a.get("fragments") == 4),
        ("delayed", {"reply_delay_ms": 300}, lambda a, s: a.get("type") == 3),
        ("after a type-0 channel answer", {"channel_reply": "ack"},
         lambda a, s: a.get("type") == 3 and s["channel"]["type"] == 0),
    ]
    for name, options, good in rows:
        found, events = run.case("dtx_" + name, dict(V17, dtx=options),
                                 {"do": ["dtx"], "dtx": {"sets": [[1.5, 2.5, 8]]}})
        session = found.get("dtx") or {}
        answer = (session.get("sets") or [None])[0]
        run.check("reply %s" % name, isinstance(answer, dict) and good(answer, session),
                  (found, [e for e in events if e.get("event", "").startswith("dtx_")]))


def out_of_order(run):
    found, events = run.case("dtx_order", dict(V17, dtx={"reply_delay_ms": [400]}), {
        "do": ["dtx"], "dtx": {"sets": [[1.5, 2.5, 8], [3.5, 4.5, 8]], "pipelined": True}})
    run.check("first answer delayed: answers come out of order",
              (found.get("dtx") or {}).get("answer_order") == [4, 3]
              and len(_of(events, "instrument_set")) == 2, (found, events))


def silence_and_drop(run):
    found, _ = run.case("dtx_none", dict(V17, dtx={"reply": "none"}),
                        {"do": ["dtx"], "dtx": {"sets": [[1.5, 2.5, 8]], "wait_s": 1}})
    run.check("no reply: the client times out",
              ((found.get("dtx") or {}).get("sets") or [None])[0] == "timeout", found)
    found, events = run.case("dtx_drop", dict(V17, dtx={"drop_on_call": 1}),
                             {"do": ["dtx"], "dtx": {"sets": [[1.5, 2.5, 8]]}})
    run.check("dropped mid-call: the client sees the end",
              ((found.get("dtx") or {}).get("sets") or [None])[0] == "closed"
              and _has(events, event="dtx_dropped"), (found, events))


def phone_message(run):
    for ack in (True, False):
        found, events = run.case("dtx_phone_%s" % ack, dict(V17, dtx={
            "phone_message": True, "phone_message_wait_ms": 1000}), {"do": ["dtx"], "dtx": {
                "sets": [[1.5, 2.5, 8]], "ack_phone": ack, "linger_s": 1.5}})
        seen = (found.get("dtx") or {}).get("phone_messages") or []
        run.check("phone's message on -1 (acked %s) logged so" % ack,
                  len(seen) == 1 and seen[0].get("channel") == -1 and seen[0]["expects_reply"]
                  and _has(events, event="dtx_ack", channel=-1, acked=ack), (found, events))


def run_all(run):
    codec(run)
    location_nil(run)
    reply_forms(run)
    out_of_order(run)
    silence_and_drop(run)
    phone_message(run)
