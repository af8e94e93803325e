"""The CI jobs of docs/ci.md, as a CI engineer copies them: every YAML block
parses, the GitHub Actions and the GitLab job both run the packaged job
(/usr/share/golden_live/ci-job.sh, which install_test finds in the package)
as an ordinary user, and keep the JUnit file the job writes.
Usage: python3 ci_docs_test.py SOURCE_DIR"""
import re
import sys

import yaml

JOB = "/usr/share/golden_live/ci-job.sh"
text = open(f"{sys.argv[1]}/docs/ci.md", encoding="utf-8").read()
blocks = re.findall(r"^```yaml\n(.*?)^```$", text, re.S | re.M)
failures = []


def check(title, commands, kept):
    """commands: the shell lines of the job; kept: the JUnit paths it keeps."""
    runs = [line for line in commands if JOB in line]
    if len(runs) != 1:
        failures.append(f"{title}: not one command runs {JOB}: {runs}")
        return
    run = " ".join(runs[0].split())
    if "runuser -u ci -- " not in run:
        failures.append(f"{title}: the job does not run as the user ci: {run}")
    report = re.search(r'REPORT="\$[A-Z_]+/([^"]+)"', run)
    if not report or report.group(1) not in kept:
        failures.append(f"{title}: the JUnit file kept ({kept}) is not REPORT: {run}")


documents = []
for block in blocks:
    try:
        documents.append(yaml.safe_load(block))
    except yaml.YAMLError as error:
        failures.append(f"a YAML block does not parse: {error}\n{block}")
github = [d for d in documents if isinstance(d, dict) and "jobs" in d]
gitlab = [d for d in documents if isinstance(d, dict) and "jobs" not in d]
if len(blocks) != 2 or len(github) != 1 or len(gitlab) != 1:
    failures.append(f"expected a GitHub Actions and a GitLab block, found {len(blocks)} blocks")
for document in github:
    for name, job in document["jobs"].items():
        steps = job["steps"]
        commands = [s["run"].replace("\\\n", " ") for s in steps if "run" in s]
        kept = [s["with"]["path"] for s in steps if s.get("uses", "").startswith("actions/upload-artifact")]
        check(f"GitHub job {name}", commands, kept)
for document in gitlab:
    for name, job in document.items():
        check(f"GitLab job {name}", job["script"], [job["artifacts"]["reports"]["junit"]])

for failure in failures:
    print("FAILED:", failure)
if failures:
    sys.exit(1)
print("ci docs: all checks passed")
