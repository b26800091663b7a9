#!/usr/bin/env python3
"""Reads a duplicates export the way other programs would and compares its rows.

Usage: read_export.py csv|html EXPORT EXPECTED_JSON

CSV goes through the csv module, HTML through html.parser; the rows (lists of cell texts,
the header row first) must equal the JSON array of arrays in EXPECTED_JSON.
"""
import csv
import json
import sys
from html.parser import HTMLParser


class TableRows(HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows = []
        self.cell = None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def main():
    kind, export, expected_path = sys.argv[1:4]
    with open(export, encoding="utf-8", newline="") as f:
        if kind == "csv":
            rows = list(csv.reader(f))
        else:
            parser = TableRows()
            parser.feed(f.read())
            parser.close()
            rows = parser.rows
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    if rows != expected:
        print("read:    ", json.dumps(rows))
        print("expected:", json.dumps(expected))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
