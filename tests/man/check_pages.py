#!/usr/bin/env python3
"""Checks the manual pages as a reader sees them.

    check_pages.py PAGE... [--program PAGE=EXECUTABLE]...

Every PAGE:
  - groff -ww -z -man gives no warning (every warning is an error here);
  - MANWIDTH=80 man -l renders it without a message on stderr, with a NAME
    section, in lines of at most 80 columns;
  - no rendered line (but in SYNOPSIS and EXAMPLES, laid out by hand)
    leaves a [ or ( open, or closes one it did not open: a tag that a .TP
    splits over two source lines shows as one so cut.
Every PAGE named with --program, against EXECUTABLE --help (and the --help
of every subcommand it lists, and of theirs):
  - each option of the help is named in the page, and each option the page
    names (outside EXAMPLES and SEE ALSO) is one of the help's;
  - each subcommand ("m1 dump") has a tag line of its own in the page.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

WIDTH = 80
OPTION = re.compile(r"(?<![\w\-/.=])(--[a-z][a-z0-9-]*|-[a-zA-Z])(?![\w-])")
PAIRS = {"[": "]", "(": ")"}


def run(command: list[str], env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=60)


def render(page: Path, width: int, ascii_only: bool) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, MANWIDTH=str(width), MANPAGER="cat", PAGER="cat",
               LC_ALL="C" if ascii_only else "C.UTF-8")
    env.pop("MAN_KEEP_FORMATTING", None)
    return run(["man", "-l", str(page)], env)


def unbalanced(line: str) -> bool:
    stack: list[str] = []
    for ch in line:
        if ch in PAIRS:
            stack.append(PAIRS[ch])
        elif ch in PAIRS.values():
            if not stack or stack.pop() != ch:
                return True
    return bool(stack)


def sections(text: str) -> dict[str, list[str]]:
    """The rendered page's lines by section (a heading stands in column 0)."""
    out: dict[str, list[str]] = {}
    current = ""
    for line in text.splitlines():
        if line and not line[0].isspace():
            current = line.strip()
            out.setdefault(current, [])
        else:
            out.setdefault(current, []).append(line)
    return out


def check_rendering(page: Path) -> list[str]:
    problems = []
    groff = run(["groff", "-ww", "-z", "-man", str(page)])
    if groff.returncode != 0 or groff.stderr:
        problems.append("groff -ww: " + (groff.stderr.strip() or "exit %d" % groff.returncode))
    shown = render(page, WIDTH, ascii_only=False)
    if shown.returncode != 0 or shown.stderr:
        problems.append("man -l: " + (shown.stderr.strip() or "exit %d" % shown.returncode))
    if "NAME" not in sections(shown.stdout):
        problems.append("man -l: no NAME section")
    for n, line in enumerate(shown.stdout.splitlines(), 1):
        if len(line) > WIDTH:
            problems.append("line %d is %d columns wide (MANWIDTH=%d): %s" % (n, len(line), WIDTH, line.strip()))
    # Wide, so that no paragraph is wrapped: a bracket open at the end of a
    # line is a tag cut in two. SYNOPSIS and EXAMPLES are laid out by hand.
    wide = sections(render(page, 1000, ascii_only=True).stdout)
    for name, lines in wide.items():
        for line in lines if name not in ("SYNOPSIS", "EXAMPLES") else []:
            if unbalanced(line):
                problems.append("brackets do not pair: %s" % line.strip())
    return problems


class Help:
    """The options and subcommands of a program, from its --help texts."""

    def __init__(self, program: str) -> None:
        self.options: list[set[str]] = []  # the names of one option: {"-o", "--output"}
        self.commands: list[str] = []  # "m1 dump"
        self._read(program, [])

    def _read(self, program: str, path: list[str]) -> None:
        done = run([program, *path, "--help"])
        if done.returncode != 0:
            raise SystemExit("%s --help exited %d: %s" % (" ".join([program, *path]), done.returncode,
                                                          done.stderr))
        section = ""
        subcommands = []
        for line in done.stdout.splitlines():
            if line and not line[0].isspace():
                section = line.rstrip(":").strip().lower()
                continue
            words = line.split()
            if not words:
                continue
            if words[0].startswith("-"):
                # "-o,--output FILE", "-h, --help", "--simulate[=FILE]"
                names = set()
                for word in words:
                    names |= {re.sub(r"\[?=.*$", "", n) for n in word.split(",") if n.startswith("-")}
                    if not word.endswith(","):
                        break
                if names not in self.options:
                    self.options.append(names)
            elif section == "subcommands" and line.startswith("  ") and not line.startswith("   "):
                subcommands.append(words[0])
        for sub in subcommands:
            self.commands.append(" ".join([*path, sub]))
            self._read(program, [*path, sub])


def check_against_help(page: Path, program: str) -> list[str]:
    problems = []
    help_ = Help(program)
    text = sections(render(page, 1000, ascii_only=True).stdout)
    body = [line for name, lines in text.items() if name not in ("EXAMPLES", "SEE ALSO") for line in lines]
    named = {m for line in body for m in OPTION.findall(line)}
    known = set().union(*help_.options) if help_.options else set()
    for names in help_.options:
        if not names & named:
            problems.append("%s --help has %s, the page does not name it" % (program, "/".join(sorted(names))))
    for option in sorted(named - known):
        problems.append("the page names %s, which %s --help does not have" % (option, program))
    tags = [line for line in body if re.match(r" {7}\S", line)]
    for command in help_.commands:
        tag = re.compile(r"^ {7}(?:.*, )?%s(?![\w-])" % re.escape(command))
        if not any(tag.match(line) for line in tags):
            problems.append("the command '%s' has no tag line in the page" % command)
    return problems


def main() -> int:
    for tool, package in (("man", "man-db"), ("groff", "groff-base")):
        if not shutil.which(tool):
            print("check_pages: %s is not installed (package %s; scripts/install-deps)" % (tool, package))
            return 1
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pages", nargs="+", type=Path)
    parser.add_argument("--program", action="append", default=[], metavar="PAGE=EXECUTABLE")
    args = parser.parse_args()
    programs = dict(p.split("=", 1) for p in args.program)
    failed = False
    for page in args.pages:
        problems = check_rendering(page)
        program = programs.pop(page.name, None)
        if program:
            problems += check_against_help(page, program)
        for problem in problems:
            print("%s: %s" % (page.name, problem))
        failed = failed or bool(problems)
        if not problems:
            print("%s: renders cleanly%s" % (page.name, ", options and commands as in %s --help"
                                             % Path(program).name if program else ""))
    for name in programs:
        print("%s: named by --program but not given as a page" % name)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
