"""Reads a calendar file with Python's icalendar (an independent reader) and prints its events as
JSON: uid, summary, url, the start as UTC ISO text, the start's zone name, and the VTIMEZONEs."""
import json
import sys
from datetime import timezone

import icalendar

with open(sys.argv[1], "rb") as f:
    cal = icalendar.Calendar.from_ical(f.read())

events = []
for ev in cal.walk("VEVENT"):
    start = ev["DTSTART"]
    events.append({
        "uid": str(ev["UID"]),
        "summary": str(ev["SUMMARY"]),
        "url": str(ev.get("URL", "")),
        "start_utc": start.dt.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "tzid": start.params.get("TZID"),
        "has_stamp": "DTSTAMP" in ev,
    })
zones = [str(z["TZID"]) for z in cal.walk("VTIMEZONE")]
print(json.dumps({"events": events, "zones": zones}))
