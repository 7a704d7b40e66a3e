"""The documentation stays true: the README's quick start runs as shown, and every relative link resolves."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)


def section(markdown, title):
    """The text under the heading `title` up to the next heading of the same or a higher level."""
    lines, level, fence = [], None, False
    for line in markdown.splitlines(keepends=True):
        heading = re.match(r"(#+) (.*)", line) if not fence else None
        fence ^= line.startswith("```")
        if heading and level is None and heading.group(2).strip() == title:
            level = len(heading.group(1))
        elif heading and level is not None and len(heading.group(1)) <= level:
            break
        elif level is not None:
            lines.append(line)
    assert level is not None, f"no heading {title!r}"
    return "".join(lines)


def fenced(text, language):
    return [body for lang, body in FENCE.findall(text) if lang == language]


def test_quick_start_runs_as_shown():
    quick_start = section((ROOT / "README.md").read_text(), "Quick start")
    [program] = fenced(quick_start, "python")
    [output] = fenced(quick_start, "text")
    [settings] = fenced(quick_start, "yaml")
    # The file a user copies is the one the program loads.
    assert settings == (ROOT / "examples" / "quickstart.yaml").read_text()
    run = subprocess.run(
        [sys.executable, "-c", program], cwd=ROOT, capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout == output


def prose(markdown):
    """The text outside fenced blocks and inline code, where links are links."""
    text = FENCE.sub("", markdown)
    text = re.sub(r"^(    |\t).*$", "", text, flags=re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(markdown):
    """The anchors a Markdown viewer gives the headings: lower case, punctuation dropped, spaces as hyphens."""
    found = set()
    for title in re.findall(r"^#+ (.+?)\s*$", FENCE.sub("", markdown), re.M):
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        candidate, n = slug, 0
        while candidate in found:
            n += 1
            candidate = f"{slug}-{n}"
        found.add(candidate)
    return found


def links():
    found = {
        (page, target)
        for page in PAGES
        for target in re.findall(r"\]\(([^)\s]+)\)", prose(page.read_text()))
        if not re.match(r"[a-z]+:", target)
    }
    return [pytest.param(page, target, id=f"{page.relative_to(ROOT)}->{target}") for page, target in sorted(found)]


@pytest.mark.parametrize(("page", "target"), links())
def test_relative_link_resolves(page, target):
    path, _, anchor = target.partition("#")
    destination = (page.parent / path).resolve() if path else page
    assert destination.exists(), f"{target} names no file"
    if anchor:
        assert destination.suffix == ".md", f"{target}: an anchor into a file that is not Markdown"
        assert anchor in anchors(destination.read_text()), f"{target}: no such heading"


def test_pages_link_to_each_other():
    # A page nobody links to cannot be found from the README.
    linked = {
        (page.parent / target.partition("#")[0]).resolve()
        for page in PAGES
        for target in re.findall(r"\]\(([^)\s#]+)[^)\s]*\)", prose(page.read_text()))
    }
    assert [page.name for page in PAGES[1:] if page not in linked] == []
