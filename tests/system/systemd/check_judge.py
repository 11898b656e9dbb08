"""Judges the "@@ check CASE KEY VALUE" lines of check_cases.sh, run in a
systemd guest of its own. judge(lines) gives the failures, one text each;
an empty list is a pass. Each --json document must parse and agree with
the text run: the same status and the same problem topics."""
import json

# case: (exit status, problem topics, a piece some finding's text must hold)
EXPECTED = {
    "getty_on_uart": (1, ["terminal", "getty"], "serial-getty@"),
    "uart_clear": (0, [], None),
    "not_logged_in_again": (1, ["access"], "log out and in again"),
    "logged_in_again": (0, [], "pat may read and write it"),
    "modemmanager_candidate": (1, ["modemmanager"], "ID_MM_CANDIDATE=1"),
    "modemmanager_ignored": (0, [], "ID_MM_DEVICE_IGNORE=1"),
}
OPTIONAL = {"modemmanager_candidate", "modemmanager_ignored"}  # need USB


def judge(lines):
    seen = {}
    failures = []
    for line in lines:
        if not line.startswith("@@ check "):
            continue
        parts = line[len("@@ check "):].split(" ", 2)
        if parts[0] == "done":
            seen.setdefault("done", {})
            continue
        if len(parts) < 3:
            continue
        case, key, value = parts
        if key == "setup":
            failures.append(f"{case}: {value}")
            continue
        seen.setdefault(case, {}).setdefault(key, []).append(value)
    if "done" not in seen:
        failures.append("the guest's check cases did not finish")
    for case, (status, problems, piece) in EXPECTED.items():
        got = seen.get(case)
        if got is None:
            if case not in OPTIONAL:
                failures.append(f"{case}: not run")
            continue
        if got.get("status") != [str(status)]:
            failures.append(f"{case}: status {got.get('status')}, not {status}")
        wanted = ",".join(problems) or "-"
        if got.get("problems") != [wanted]:
            failures.append(f"{case}: problems {got.get('problems')}, not {wanted}")
        try:
            document = json.loads(got.get("json", [""])[0])
        except ValueError as error:
            failures.append(f"{case}: --json does not parse: {error}")
            continue
        if document.get("status") != status:
            failures.append(f"{case}: --json status {document.get('status')}")
        topics = [f["topic"] for f in document["findings"] if f["level"] == "problem"]
        if topics != problems:
            failures.append(f"{case}: --json problems {topics}, not {problems}")
        if piece and not any(piece in f["text"] or piece in (f["fix"] or "")
                             for f in document["findings"]):
            failures.append(f"{case}: no finding says {piece!r}")
    return failures
