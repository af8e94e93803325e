"""Reads a JUnit file with junitparser (Debian's python3-junitparser), a reader
that knows nothing of golden_live, and prints what it read as one JSON object:
the top element's time, then each suite with its attributes and its cases
with their results, as junitparser gives them.

Usage: python3 junit_read.py FILE
"""
import json
import sys

try:
    from junitparser import JUnitXml, TestSuite
except ImportError as error:
    sys.exit(f"junitparser is missing ({error}): install python3-junitparser (scripts/install-deps.sh test)")

xml = JUnitXml.fromfile(sys.argv[1])
suites = [xml] if isinstance(xml, TestSuite) else list(xml)
read = {"time": xml.time, "suites": []}
for suite in suites:
    cases = []
    for case in suite:
        results = [{"kind": type(r).__name__, "type": r.type, "message": r.message, "text": r.text}
                   for r in case.result]
        cases.append({"name": case.name, "classname": case.classname, "time": case.time, "results": results})
    read["suites"].append({
        "name": suite.name, "time": suite.time, "timestamp": suite.timestamp, "hostname": suite.hostname,
        "tests": suite.tests, "failures": suite.failures, "errors": suite.errors, "skipped": suite.skipped,
        "cases": cases,
    })
json.dump(read, sys.stdout)
