"""Judges the "@@ check CASE KEY VALUE" lines of check_cases.sh, run in a
systemd guest of its own. judge(lines) gives each case's failures, one
text each, by case ("setup" for what the guest could not set up, "done"
if it did not finish); a case with an empty list passes. Each --json
document must parse and agree with the text run: the same status and the
same problem topics."""
import json

# case: (exit status, problem topics, a piece some finding's text must hold)
EXPECTED = {
    "getty_on_uart": (1, ["terminal", "getty"], "serial-getty@"),
    "uart_clear": (0, [], None),
    "left_by_getty": (1, ["access"], "udevadm trigger --action=add"),
    "not_logged_in_again": (1, ["access"], "log out and in again"),
    "logged_in_again": (0, [], "pat may read and write it"),
    "modemmanager_candidate": (1, ["modemmanager"], "ID_MM_CANDIDATE=1"),
    "modemmanager_ignored": (0, [], "ID_MM_DEVICE_IGNORE=1"),
}
NEED_USB = {"modemmanager_candidate", "modemmanager_ignored"}


def judge(lines, usb):
    """usb: whether the guest has a USB adapter, which the cases in
    NEED_USB need."""
    seen = {}
    failures = {case: [] for case in EXPECTED}

    def fail(case, text):
        failures.setdefault(case, []).append(text)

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
            fail("setup", f"{case}: {value}")
            continue
        seen.setdefault(case, {}).setdefault(key, []).append(value)
    if "done" not in seen:
        fail("done", "the guest's check cases did not finish")
    for case, (status, problems, piece) in EXPECTED.items():
        got = seen.get(case)
        if got is None:
            if case in NEED_USB and not usb:
                del failures[case]
            else:
                fail(case, "not run")
            continue
        if got.get("status") != [str(status)]:
            fail(case, f"status {got.get('status')}, not {status}")
        wanted = ",".join(problems) or "-"
        if got.get("problems") != [wanted]:
            fail(case, f"problems {got.get('problems')}, not {wanted}")
        try:
            document = json.loads(got.get("json", [""])[0])
        except ValueError as error:
            fail(case, f"--json does not parse: {error}")
            continue
        if document.get("status") != status:
            fail(case, f"--json status {document.get('status')}")
        topics = [f["topic"] for f in document["findings"] if f["level"] == "problem"]
        if topics != problems:
            fail(case, f"--json problems {topics}, not {problems}")
        if piece and not any(piece in f["text"] or piece in (f["fix"] or "")
                             for f in document["findings"]):
            fail(case, f"no finding says {piece!r}")
    mode = seen.get("left_by_getty", {}).get("mode")
    if mode != ["tty:620"]:
        fail("left_by_getty", f"the getty left the line {mode}, not tty:620")
    return failures
