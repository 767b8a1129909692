"""What ctest's JUnit file says of each test: its outcome and, for one that
failed, the first line of its cause, read from what it printed as
GoogleTest, pytest and cmake -P print it. scripts/summarize-tests and
tests/plant-faults read it."""

import json
import re
import xml.etree.ElementTree as ElementTree

# A cause is one line, of this many characters at most.
LONGEST_CAUSE = 300
# What the relay's test programs print once a test of the run has failed,
# after which a slow machine can fail a good relay in the shorter time.
ANSWER_TIME_CUT = "A test of this run has failed, so from here on"


class Test:
    def __init__(self, case):
        self.name = case.get("name").split("  # ")[0]
        self.output = case.findtext("system-out") or ""
        self.seconds = float(case.get("time") or 0)
        self.skipped = case.find("skipped")
        self.failed = case.get("status") == "fail" or case.find("failure") is not None


def tests_in(junit):
    """The tests of the JUnit file `junit`, in its order, or None where it
    cannot be read as one."""
    try:
        return [Test(case) for case in ElementTree.parse(junit).getroot().iter("testcase")]
    except (OSError, ElementTree.ParseError):
        return None


def time_limits(listing):
    """Each test's time limit, by name, from what `ctest --show-only=json-v1`
    wrote into the file `listing`; none where it cannot be read."""
    try:
        with open(listing) as text:
            tests = json.load(text)["tests"]
        return {test["name"].split("  # ")[0]: float(prop["value"]) for test in tests
                for prop in test.get("properties", []) if prop["name"] == "TIMEOUT"}
    except (OSError, ValueError, KeyError, TypeError):
        return {}


def failed_cases(test):
    """The pytest cases that a pytest suite's run says failed or could not
    be set up, each with its cause: the lines of its short summary ("FAILED
    path::case - why", "ERROR ..."), each given the first line of its
    traceback (--tb=line's "FILE:LINE: why") where it names no cause."""
    lines = test.output.splitlines()
    causes = [line.split(": ", 1)[1] for line in lines if re.match(r"^\S+\.py:\d+: ", line)]
    cases = []
    for line in lines:
        kind = next((kind for kind in ("FAILED ", "ERROR ") if line.startswith(kind)), None)
        if kind:
            case = line[len(kind):]
            if " - " not in case and len(causes) > len(cases):
                case += " - " + causes[len(cases)]
            cases.append(case)
    return cases


def cause(test, limit=None):
    """The first line of why `test` failed."""
    lines = test.output.splitlines()
    found = ""
    cases = failed_cases(test)
    if cases:
        found = cases[0] + (f" (and {len(cases) - 1} more)" if len(cases) > 1 else "")
    for at, line in enumerate(lines):
        if found:
            break
        # GoogleTest: "FILE:LINE: Failure", then what failed, to a blank line.
        if line.endswith(": Failure"):
            said = []
            for following in lines[at + 1:]:
                if not following.strip() or following.startswith("[  FAILED  ]") or \
                        following.endswith(": Failure"):
                    break
                said.append(following.strip())
            found = f"{line[:-len(': Failure')]}: {' '.join(said)}"
        # cmake -P: "CMake Error at FILE:LINE (message):", then the message.
        elif line.startswith("CMake Error"):
            found = next((following.strip() for following in lines[at + 1:]
                          if following.strip()), line)
    failure = next((at for at, line in enumerate(lines) if line.endswith(": Failure")), None)
    if failure is not None and any(ANSWER_TIME_CUT in line for line in lines[:failure]):
        found = f"after an earlier failure cut its answer time, {found}"
    if limit is not None and test.seconds >= limit - 1:
        found = f"stopped at its time limit of {limit:g} s" + (f"; {found}" if found else "")
    if not found:
        printed = [line.strip() for line in lines if line.strip()]
        found = (f"its last line: {printed[-1]}" if printed
                 else f"it printed nothing in {test.seconds:.0f} s")
    return found if len(found) <= LONGEST_CAUSE else found[:LONGEST_CAUSE - 3] + "..."
