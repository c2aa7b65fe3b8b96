#!/usr/bin/env bash
# Fails when a CTest JUnit report (ctest --output-junit, which scripts/test.sh and
# scripts/sanitize-test.sh write as <build dir>/ctest-junit.xml) shows a test that did not run:
# skipped by GTEST_SKIP, disabled, or not run. CI runs as root, where the permission cases run as
# nobody; a case that cannot run there is a failure of CI, not a pass.
# Usage: scripts/check-no-skipped-tests.sh <junit file>...
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 <junit file>..." >&2
  exit 2
fi
python3 - "$@" <<'PY'
import sys
import xml.etree.ElementTree as ET

not_run = []
total = 0
for path in sys.argv[1:]:
    for case in ET.parse(path).getroot().iter("testcase"):
        total += 1
        if case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            reason = case.find("skipped")
            message = reason.get("message", "") if reason is not None else case.get("status")
            not_run.append("%s: %s (%s)" % (path, case.get("name"), message))
if total == 0:
    sys.exit("no test results in " + " ".join(sys.argv[1:]))
if not_run:
    print("%d of %d tests did not run:" % (len(not_run), total), file=sys.stderr)
    for line in not_run:
        print("  " + line, file=sys.stderr)
    sys.exit(1)
print("all %d tests ran" % total)
PY
