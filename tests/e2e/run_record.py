#!/usr/bin/python3
# Reads what `restartsrv_SERVICE --json` wrote on standard output: every line
# must be a JSON object, the message records first and the run record last,
# and the run record must hold to the schema. Prints the record flattened,
# one "key=value" line per field (nested keys joined with dots, null as
# "null", strings as they are), for the scenarios to read; exits 1 with the
# reason otherwise. Uses the packaged jsonschema (scripts/setup installs it).
import json
import re
import sys

import jsonschema


def flatten(prefix, value, out):
    if isinstance(value, dict):
        for k, v in value.items():
            flatten(prefix + k + ".", v, out)
        if not value:
            out.append(prefix[:-1] + "={}")
        return
    if value is None:
        text = "null"
    elif isinstance(value, str):
        text = value.replace("\\", "\\\\").replace("\n", "\\n")
    else:
        text = json.dumps(value)
    out.append(prefix[:-1] + "=" + text)


def main():
    schema = json.load(open(sys.argv[1]))
    lines = open(sys.argv[2], "rb").read().decode("utf-8").splitlines()
    if not lines:
        sys.exit("no output at all")
    records = []
    for n, line in enumerate(lines, 1):
        try:
            value = json.loads(line)
        except ValueError as e:
            sys.exit("line %d is not JSON (%s): %r" % (n, e, line[:120]))
        if not isinstance(value, dict):
            sys.exit("line %d is not a JSON object: %r" % (n, line[:120]))
        # Every string, the run record's as much as the messages', reaches a
        # terminal sooner or later: no control character may stand raw.
        raw = re.search("[\x00-\x1f\x7f-\x9f]", line)
        if raw:
            sys.exit("line %d carries a raw control character U+%04X at %d" % (n, ord(raw.group()), raw.start()))
        records.append(value)
    *messages, record = records
    for n, m in enumerate(messages, 1):
        missing = {"type", "contents", "partial", "pid", "indent_level"} - set(m)
        if missing:
            sys.exit("message line %d lacks %s: %r" % (n, sorted(missing), m))
    jsonschema.Draft202012Validator.check_schema(schema)
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(record), key=str)
    if errors:
        sys.exit("the run record does not hold to the schema: " +
                 "; ".join("%s: %s" % ("/".join(map(str, e.path)) or "(top)", e.message) for e in errors))
    out = []
    flatten("", record, out)
    out.append("messages=%d" % len(messages))
    out.append("message_text=" + " | ".join(
        (m["contents"] if isinstance(m["contents"], str) else json.dumps(m["contents"])).replace("\n", "\\n")
        for m in messages))
    print("\n".join(out))


main()
