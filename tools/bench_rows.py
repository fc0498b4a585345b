#!/usr/bin/env python3
"""The rows scripts/bench.sh was asked for and did not get.

bench/README.md names every row in the head of a bullet ("- `row`, `row2`:
what it counts"); names inside parentheses there are selections, not rows.
A selection word is a row, a group of rows the README says are "selected
together as" it, "startup" (every start-up row) or a case that reports rows
of its own (user_programs and the like: then nothing is required of it).

Usage: bench_rows.py README SELECTION FIGURES
Prints "NAME missing" for each row asked for that FIGURES (lines "NAME
VALUE") lacks, and exits 1 when there is one.
       bench_rows.py README SELECTION --limit
Prints the time limit in seconds of a boot that runs SELECTION: 300 s and
30 s a row asked for, a case word counting as 20 rows."""
import re
import sys

NAME = re.compile(r"`([A-Za-z0-9_]+)`")


def bullet_head(text):
    """The text before the first colon outside parentheses."""
    depth = 0
    for i, c in enumerate(text):
        depth += (c == "(") - (c == ")")
        if c == ":" and depth == 0:
            return text[:i]
    return text


def readme_rows(text):
    """([rows in order], {selection word: [rows]})."""
    rows, groups = [], {}
    for line in text.splitlines():
        if not line.startswith("- `"):
            continue
        head = bullet_head(line[2:])
        outside = re.sub(r"\([^)]*\)", "", head)
        names = NAME.findall(outside)
        rows += names
        for inner in re.findall(r"\(([^)]*)\)", head):
            g = re.search(r"selected together as `([A-Za-z0-9_]+)`", inner)
            if g:
                groups[g.group(1)] = names
    groups["startup"] = [r for r in rows if re.match(r"startup_", r)]
    return rows, groups


def wanted(rows, groups, selection):
    words = [w for w in selection.split(",") if w]
    if "all" in words:
        return list(rows)
    out = []
    for w in words:
        for r in groups.get(w, [w] if w in rows else []):
            if r not in out:
                out.append(r)
    return out


def limit(readme_text, selection):
    rows, groups = readme_rows(readme_text)
    words = [w for w in selection.split(",") if w]
    cases = sum(1 for w in words if w != "all" and w not in rows and w not in groups)
    return 300 + 30 * (len(wanted(rows, groups, selection)) + 20 * cases)


def missing(readme_text, selection, figures_text):
    rows, groups = readme_rows(readme_text)
    got = {line.split()[0] for line in figures_text.splitlines() if line.split()}
    return [r for r in wanted(rows, groups, selection) if r not in got]


def main(argv):
    readme, selection, figures = argv[1:4]
    if figures == "--limit":
        with open(readme) as f:
            print(limit(f.read(), selection))
        return 0
    with open(readme) as f, open(figures) as g:
        lost = missing(f.read(), selection, g.read())
    for r in lost:
        print(f"{r} missing")
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
