#!/usr/bin/env python3
"""Checks that what README.md names in code spans and code blocks exists in the tree.

    python3 tools/check-readme.py [README]

Each word of a code span or an indented code block is checked by its shape:
  a path (with "/" or a file extension)  in the tree (a folder ends with "/"; "<name>" matches
                    any part), or the tail of a tree path ("host/" of "tests/host/"); build/TREE/...
                    a tree the scripts make, each further part a target or a name the CMake files
                    and scripts give it (or on disk); ~/, / and $ paths are the machine's, not ours
  Suite.Case        a GoogleTest case (TEST, TEST_F, TEST_P with its instantiation) or an add_test
                    name; "*" and "<name>" match any part; also the values of --gtest_filter= and -R
  -L / -LE LABEL    a CTest label of the CMake files
  GROUP/Name        a host parameter of plugin/Parameters.cpp (T1/Out_Mode=2 too)
  a target's name   vx27*, Vexilo27*, bench_*, fuzz_*, webview_*, *_test, vexilo-*: a CMake target
                    (tools/, bench/, tests/fuzz/ and tests/solo/ give one per source file)
  --option, -DVAR   named in a source file or script
  VX27_*            named in a source file, CMake file or script
  any other word    a target, test, label or package (tools/install-deps.sh and the scripts'
                    vx27_install_deps calls), or a word of some file other than the README
Placeholders (FILE, OUT.wav, N, [options], ID=VALUE) and numbers are skipped. Prints every name
that fails and exits 1; exits 0 when all hold. Reads files only: no build tree is needed.
"""

import fnmatch
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP_DIRS = {".git", "build", "node_modules"}
FILE_EXTENSIONS = {
    "h", "cpp", "c", "hpp", "sh", "py", "md", "mjs", "js", "json", "cmake", "txt", "patch", "so",
    "vst3", "wav", "mod", "xm", "s3m", "it", "log", "settings", "ins", "ahx", "hvl", "html", "css",
    "ttf", "png", "flags", "seeds", "corpus", "img", "aiff", "flac", "ogg",
}
TARGET_SHAPE = re.compile(r"^(vx27(?:_\w+|[a-z]+)|Vexilo27\w*|bench_\w+|fuzz_[\w*]+|webview_\w+|\w+_test|vexilo-[\w-]+)$")


def read_text(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if b"\0" in data[:8192]:
        return None
    return data.decode("utf-8", "replace")


def tree_files():
    files = []
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS]
        for name in filenames:
            files.append(os.path.relpath(os.path.join(dirpath, name), ROOT))
    return sorted(files)


class Tree:
    def __init__(self, readme):
        self.files = tree_files()
        self.dirs = set()
        for f in self.files:
            parts = f.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                self.dirs.add("/".join(parts[:i]))
        readme_rel = os.path.relpath(os.path.abspath(readme), ROOT)
        self.texts = {}
        for f in self.files:
            if f == readme_rel or f == "README.md":
                continue
            text = read_text(os.path.join(ROOT, f))
            if text is not None:
                self.texts[f] = text
        self.corpus = "\n".join(self.texts.values())
        self.words = set(re.findall(r"[A-Za-z0-9_][A-Za-z0-9_.\-]*", self.corpus))
        for w in list(self.words):
            self.words.update(re.split(r"[.\-]", w))
            self.words.add(w.rstrip(".-"))
        build_files = [f for f in self.texts if f.endswith(("CMakeLists.txt", ".cmake", ".sh")) or f == ".ci/run"]
        self.build_text = "\n".join(self.texts[f] for f in build_files)
        self.build_words = set(re.findall(r"[A-Za-z0-9_][A-Za-z0-9_.\-]*", self.build_text))
        for w in list(self.build_words):
            self.build_words.update(w.split("/"))
        self.build_trees = set(re.findall(r"\bbuild/([A-Za-z0-9_.\-]+)", self.build_text))
        self.targets = self._targets()
        self.tests, self.test_patterns, self.labels = self._tests()
        self.packages = self._packages()
        self.parameters = self._parameters()

    def _targets(self):
        targets = set()
        cmake = "\n".join(t for f, t in self.texts.items() if f.endswith(("CMakeLists.txt", ".cmake")))
        for m in re.finditer(r"\b(?:add_executable|add_library|add_custom_target|juce_add_plugin)\(\s*([A-Za-z0-9_\-]+)", cmake):
            targets.add(m.group(1))
        for m in re.finditer(r"\bvx27_core_library\(\s*([A-Za-z0-9_]+)", cmake):
            targets.add(m.group(1))
        if "juce_add_plugin(Vexilo27" in cmake:
            targets.update({"Vexilo27_VST3", "Vexilo27_SharedCode"})
        # One program per source file in these folders (see the CMake files' globs).
        for folder in ("tools", "bench", "tests/fuzz", "tests/solo"):
            for f in self.files:
                if os.path.dirname(f) == folder and f.endswith(".cpp"):
                    targets.add(os.path.basename(f)[:-4])
        for f in self.files:
            if os.path.dirname(f) == "tests/reference" and f.endswith("_test.py"):
                targets.add(os.path.basename(f)[:-8] + "_dump")
        return targets

    def _tests(self):
        tests, patterns, labels = set(), [], set()
        sources = {f: t for f, t in self.texts.items() if f.startswith("tests/") and f.endswith(".cpp")}
        prefixes = {}
        for text in sources.values():
            for m in re.finditer(r"INSTANTIATE_TEST_SUITE_P\(\s*(\w+)\s*,\s*(\w+)", text):
                prefixes.setdefault(m.group(2), []).append(m.group(1))
        for text in sources.values():
            for m in re.finditer(r"^\s*(TEST|TEST_F|TEST_P|TYPED_TEST)\(\s*(\w+)\s*,\s*(\w+)\s*\)", text, re.M):
                kind, suite, case = m.groups()
                if kind == "TEST_P":
                    for prefix in prefixes.get(suite, []):
                        tests.add(f"{prefix}/{suite}.{case}/*")
                else:
                    tests.add(f"{suite}.{case}")
        cmake = "\n".join(t for f, t in self.texts.items() if f.endswith(("CMakeLists.txt", ".cmake")))
        for m in re.finditer(r"add_test\(\s*NAME\s+(\S+)", cmake):
            name = m.group(1)
            if re.fullmatch(r"\$\{\w+\}", name):
                continue  # named after a file: the reference tests, added below
            if "${" in name:
                regex = re.escape(name)
                regex = re.sub(r"\\\$\\\{\w+\\\}", ".+", regex)
                patterns.append(re.compile(regex))
            else:
                tests.add(name)
        # Reference tests take their script's name.
        for f in self.files:
            if os.path.dirname(f) == "tests/reference" and f.endswith("_test.py"):
                tests.add(os.path.basename(f)[:-3])
        for m in re.finditer(r"\bLABELS\s+(\w+)", cmake):
            labels.add(m.group(1))
        return tests, patterns, labels

    def _packages(self):
        packages = set()
        scripts = [t for f, t in self.texts.items() if f.endswith(".sh")]
        for text in scripts:
            for m in re.finditer(r"^VX27_\w+_PACKAGES=\(\n(.*?)^\)", text, re.M | re.S):
                for line in m.group(1).splitlines():
                    packages.update(line.split("#", 1)[0].split())
            for m in re.finditer(r"vx27_install_(?:\w+_)?deps\s+([^\n|;&]*)", text):
                packages.update(w for w in m.group(1).split() if not w.startswith(("$", '"')))
        return packages

    def _parameters(self):
        text = self.texts.get("plugin/Parameters.cpp", "")
        params = set(re.findall(r'parameterId\("([^"]+)"\)', text))
        for name in re.findall(r'trackParameterId\(\w+,\s*"([^"]+)"\)', text):
            params.update(f"T{t}/{name}" for t in range(1, 5))
        for name in re.findall(r'busParameterId\(\w+,\s*"([^"]+)"\)', text):
            params.update(f"Bus{b}/{name}" for b in range(1, 5))
        return params

    # --- checks ---------------------------------------------------------------------------------

    def test_exists(self, name):
        glob = re.sub(r"<[^>]*>", "*", name)
        sample = glob.replace("*", "x")
        if any(fnmatch.fnmatchcase(t, glob) or fnmatch.fnmatchcase(glob, t) for t in self.tests):
            return True
        return any(p.fullmatch(sample) for p in self.test_patterns)

    def path_exists(self, path):
        folder = path.endswith("/")
        path = path.rstrip("/")
        if path.startswith("./"):
            path = path[2:]
        glob = re.sub(r"<[^>]*>", "*", path)
        glob = "/".join("*" if is_placeholder(p) else p for p in glob.split("/"))
        if path.startswith("build/"):
            return self.build_path_exists(glob)
        if path.startswith("../"):
            return path[3:] in self.build_text or path in self.corpus
        candidates = self.dirs if folder else set(self.files) | self.dirs
        # A file may be named without its extension ("ui/Chooser" for its .h and .cpp).
        globs = [glob] if folder or "." in glob.rsplit("/", 1)[-1] else [glob, glob + ".*"]
        if any(fnmatch.fnmatchcase(c, g) for c in candidates for g in globs):
            return True
        # The tail of a tree path ("host/" for tests/host/).
        if any(fnmatch.fnmatchcase(c, "*/" + g) for c in candidates for g in globs):
            return True
        # A path inside something the build makes, as the CMake files and scripts spell it (never
        # one that starts in a source folder: that one must be in the tree).
        if glob.split("/")[0] in self.dirs:
            return False
        return "*" not in glob and "/" in glob and re.search(r"(?<![\w.\-])" + re.escape(glob) + r"(?![\w\-])", self.build_text) is not None

    def build_path_exists(self, glob):
        parts = glob.split("/")
        if len(parts) < 2 or parts[1] not in self.build_trees:
            return False
        if "*" not in glob and os.path.exists(os.path.join(ROOT, glob)):
            return True
        for part in parts[2:]:
            if "*" in part or part in self.targets or part in self.build_words:
                continue
            return False
        return True

    def word_exists(self, word):
        if word in self.targets or word in self.tests or word in self.labels or word in self.packages:
            return True
        if "*" in word:
            return any(fnmatch.fnmatchcase(t, word) for t in self.targets | self.tests | self.words)
        if TARGET_SHAPE.match(word):
            return False
        return word in self.words


def is_placeholder(word):
    stem = word.split(".", 1)[0]
    return bool(re.fullmatch(r"[A-Z][A-Z0-9_]*", stem)) and (len(stem) <= 6 or "." in word) and not stem.startswith("VX27")


def code_spans(markdown):
    """Inline code spans and indented code block lines, with their line numbers."""
    spans = []
    in_block = False
    previous = ""
    for number, line in enumerate(markdown.splitlines(), 1):
        if line.startswith("    ") and (in_block or not line.strip().startswith(("-", "|"))):
            if in_block or not previous.strip():
                in_block = True
                spans.append((number, line.split(" #", 1)[0].strip()))
                previous = line
                continue
        in_block = False
        previous = line
        table = line.lstrip().startswith("|")
        for m in re.finditer(r"(`+)(.+?)\1", line):
            text = m.group(2)
            if table:
                text = text.replace("\\|", "|")
            spans.append((number, text.strip()))
    return spans


def check_span(tree, text):
    """The names in one span that do not exist."""
    missing = []
    words = text.split()
    skip_next = False
    for i, raw in enumerate(words):
        if skip_next:
            skip_next = False
            continue
        word = raw.strip("'\"(),;")
        if word.endswith(":") and not word.endswith("::"):
            word = word[:-1]
        if not word or word.startswith("[") or word.endswith("]") or word in ("<-", "->", "|", "#"):
            continue
        if any(c in word for c in "(){},"):
            continue  # a piece of code or of a list, not a name
        nxt = words[i + 1].strip("'\"") if i + 1 < len(words) else ""
        if word in ("-L", "-LE"):
            skip_next = True
            for label in re.findall(r"[A-Za-z]\w*", nxt):
                if label not in tree.labels:
                    missing.append(f"label {label}")
            continue
        if word == "-R":
            skip_next = True
            name = nxt.strip("^$").replace("\\.", ".")
            if not tree.test_exists(name):
                missing.append(f"test {name}")
            continue
        if word.startswith("--gtest_filter="):
            for name in word.split("=", 1)[1].strip("'\"").split(":"):
                if not tree.test_exists(name.lstrip("-")):
                    missing.append(f"test {name}")
            continue
        if word.startswith("--"):
            option = word.split("=", 1)[0]
            if option != "--" and option not in tree.corpus:
                missing.append(f"option {option}")
            continue
        if word.startswith("-D"):
            var = word[2:].split("=", 1)[0]
            if var not in tree.words:
                missing.append(f"setting {var}")
            continue
        if word.startswith("-") or word.startswith(("~", "$")) or (word.startswith("/") and not word.startswith("//")):
            continue
        if "=" in word:
            name, _ = word.split("=", 1)
            if re.fullmatch(r"(Board|Sync|T\d|Bus\d|MIDI)/\w+", name):
                if name not in tree.parameters:
                    missing.append(f"parameter {name}")
            elif name.startswith("VX27_") and name not in tree.words:
                missing.append(f"variable {name}")
            continue
        if re.fullmatch(r"[\d.,:]+|\d\S*", word) or ":" in word or "|" in word:
            continue
        if "*" in word and (";" in word or word.startswith("*")):
            if word not in tree.corpus:
                missing.append(f"text {word}")
            continue
        if word.startswith("."):
            if word not in tree.corpus and not tree.path_exists(word):
                missing.append(f"text {word}")
            continue
        if re.fullmatch(r"(Board|Sync|T\d|Bus\d|MIDI)/\w+", word):
            if word not in tree.parameters:
                missing.append(f"parameter {word}")
            continue
        extension = word.rsplit(".", 1)[1] if "." in word else ""
        if (re.fullmatch(r"[A-Za-z][\w/]*\.[\w*<>/]+", word) and extension.lower() not in FILE_EXTENSIONS
                and word.split("/")[0] not in tree.dirs and not word.startswith("build/")):
            if not tree.test_exists(word):
                missing.append(f"test {word}")
            continue
        if "/" in word or extension.lower() in FILE_EXTENSIONS:
            if "/" not in word and is_placeholder(word):
                continue
            if "/" not in word:
                # A file's name alone: in the tree, or a name the code gives a file.
                if not any(os.path.basename(f) == word for f in tree.files) and word not in tree.corpus:
                    missing.append(f"file {word}")
                continue
            if word.startswith("build/") and word.split("/")[1] == "":
                continue
            if not tree.path_exists(word):
                missing.append(f"path {word}")
            continue
        if re.fullmatch(r"[A-Za-z][\w/]*\.[\w*<>/]+", word):
            if not tree.test_exists(word):
                missing.append(f"test {word}")
            continue
        if is_placeholder(word) or word.startswith("<"):
            continue
        if word.startswith("VX27_") or re.fullmatch(r"[A-Z][A-Z0-9_]+", word):
            if word not in tree.words:
                missing.append(f"name {word}")
            continue
        if not tree.word_exists(word):
            missing.append(f"name {word}")
    return missing


def main(argv):
    readme = argv[1] if len(argv) > 1 else os.path.join(ROOT, "README.md")
    text = read_text(readme)
    if text is None:
        print(f"check-readme: can't read {readme}", file=sys.stderr)
        return 2
    tree = Tree(readme)
    failures = []
    for number, span in code_spans(text):
        for name in check_span(tree, span):
            failures.append(f"{os.path.basename(readme)}:{number}: no such {name} (in `{span}`)")
    for line in failures:
        print(line)
    if failures:
        print(f"check-readme: {len(failures)} name(s) in {readme} that the tree does not have", file=sys.stderr)
        return 1
    print(f"check-readme: every path, target, test and name in {readme} exists")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
