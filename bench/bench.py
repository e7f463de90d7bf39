#!/usr/bin/env python3
"""Times pakrend against a floor and the usual extractors, side by side.

For each archive shape it writes a .pak, a tar and a stored zip of the same
files, then runs every extractor into a fresh empty directory, interleaved,
several times, with the inputs in the page cache. It prints per shape the
median time of each, pakrend's ratio to each, and each one's peak resident
memory as GNU time reports it. The machines this runs on are shared: read the
ratios, not the seconds.
"""
import argparse
import filecmp
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SHAPES = {
    # name: (entries, bytes per entry)
    "small": (50_000, 2 * 1024),
    "medium": (2_000, 300_000),
    "large": (3, 700 << 20),
    "tiny": (20, 1000),  # the seconds-long smoke run
}

# The large shape again with every entry on a 4 KiB boundary, where XFS and
# btrfs can share the archive's extents instead of copying; only the data
# paths bench uses it.
ALIGNED = {"large-aligned": ("large", 4096)}


# Thread counts at which the floor spreads its work; the best one is the
# parallel floor.
FLOOR_THREADS = (2, 3, 4, 8)


def run_quiet(args, cwd=None, stdin=None):
    subprocess.run(args, cwd=cwd, stdin=stdin, check=True,
                   stdout=subprocess.DEVNULL)


def make_shape(build, data, name):
    """Writes NAME.pak, NAME.tar and NAME.zip under DATA, once."""
    shape, align = ALIGNED.get(name, (name, 1))
    count, size = SHAPES[shape]
    stamp = data / f"{name}.ready"
    if stamp.exists() and stamp.read_text() == f"{count} {size}\n":
        return
    files = data / f"{name}.files"
    shutil.rmtree(files, ignore_errors=True)
    run_quiet([build / "bench" / "bench_make_inputs", data, name, str(count), str(size), str(align)])
    if name in ALIGNED:  # only pakrend and the floor read it
        stamp.write_text(f"{count} {size}\n")
        return
    names = "\n".join(sorted(os.listdir(files))) + "\n"
    for archive in (f"{name}.tar", f"{name}.zip"):
        (data / archive).unlink(missing_ok=True)
    with tempfile.TemporaryFile("w+") as listing:
        listing.write(names)
        listing.seek(0)
        run_quiet(["tar", "-cf", data / f"{name}.tar", "-T", "-"], cwd=files, stdin=listing)
        listing.seek(0)
        run_quiet(["zip", "-0", "-q", data / f"{name}.zip", "-@"], cwd=files, stdin=listing)
    stamp.write_text(f"{count} {size}\n")


def extractors(build, data, name, also):
    pak, tar, zip_ = (str(data / f"{name}.{ext}") for ext in ("pak", "tar", "zip"))
    floor = str(build / "bench" / "bench_floor")
    others = {label: [binary, pak] for label, binary in also}
    parallel_floors = {f"floor ({mode}, {t} threads)": [floor, mode, pak, str(t)]
                       for mode in ("write", "copy") for t in FLOOR_THREADS}
    return {
        "pakrend": [str(build / "pakrend"), pak],
        "pakrend -j 1": [str(build / "pakrend"), "-j", "1", pak],
        # The option form into a folder keeps the folder's record; without
        # it, the same run.
        "pakrend (record)": [str(build / "pakrend"), "-C", ".", pak],
        "pakrend --no-record": [str(build / "pakrend"), "--no-record", "-C", ".", pak],
        **others,
        "floor (write)": [floor, "write", pak],
        "floor (copy)": [floor, "copy", pak],
        **parallel_floors,
        "GNU tar": ["tar", "-xf", tar],
        "bsdtar": ["bsdtar", "-xf", tar],
        "unzip": ["unzip", "-q", zip_],
    }


def timed_run(command, out_dir, rss_file):
    """Runs COMMAND in the empty OUT_DIR; returns (seconds, peak RSS in KiB)."""
    full = ["/usr/bin/time", "-f", "%M", "-o", str(rss_file)] + command
    start = time.perf_counter()
    result = subprocess.run(full, cwd=out_dir, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed ({result.returncode}): {result.stderr.decode()}")
    return seconds, int(rss_file.read_text().split()[-1])


def same_tree(expected, actual):
    # pakrend's record of the folder (.pakrend) is no file of the archive.
    compare = filecmp.dircmp(expected, actual, ignore=[".pakrend"])
    if compare.left_only or compare.right_only or compare.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(expected, actual, compare.common_files, shallow=False)
    return not mismatch and not errors


def in_page_cache(paths):
    """Reads each file once, so that each run finds it in the page cache."""
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


def bench_shape(build, data, name, runs, also):
    make_shape(build, data, name)
    tools = extractors(build, data, name, also)
    in_page_cache(data / f"{name}.{ext}" for ext in ("pak", "tar", "zip"))

    times = {tool: [] for tool in tools}
    peaks = {tool: 0 for tool in tools}
    rss_file = data / "rss"
    order = list(tools)
    for run in range(runs + 1):  # run 0 warms up and checks the output
        for tool in order:
            out_dir = data / "out"
            shutil.rmtree(out_dir, ignore_errors=True)
            out_dir.mkdir()
            os.sync()  # start every run with nothing left to write back
            seconds, rss = timed_run(tools[tool], out_dir, rss_file)
            if run == 0:
                if not same_tree(data / f"{name}.files", out_dir):
                    sys.exit(f"{tool} left different files for shape {name}")
            else:
                times[tool].append(seconds)
                peaks[tool] = max(peaks[tool], rss)
            shutil.rmtree(out_dir)
        order = order[1:] + order[:1]  # interleave: no tool always goes first

    count, size = SHAPES[name]
    medians = {tool: statistics.median(samples) for tool, samples in times.items()}
    print(f"\n### {name}: {count:,} entries of {size:,} bytes ({runs} runs each)\n")
    print("| extractor | median (s) | pakrend / this | peak RSS (MiB) |")
    print("|---|---:|---:|---:|")
    for tool in tools:
        ratio = medians["pakrend"] / medians[tool]
        print(f"| {tool} | {medians[tool]:.3f} | {ratio:.2f} | {peaks[tool] / 1024:.1f} |")
    floor = min(medians["floor (write)"], medians["floor (copy)"])
    parallel = min((medians[t], t) for t in tools if "threads)" in t)
    fastest = min(medians["GNU tar"], medians["bsdtar"], medians["unzip"])
    print(f"\npakrend / single-threaded floor: {medians['pakrend'] / floor:.2f}; "
          f"pakrend / parallel floor ({parallel[1]}): {medians['pakrend'] / parallel[0]:.2f}; "
          f"pakrend / fastest usual extractor: {medians['pakrend'] / fastest:.2f}; "
          f"pakrend -j 1 / single-threaded floor: {medians['pakrend -j 1'] / floor:.2f}; "
          f"pakrend peak RSS: {peaks['pakrend'] / 1024:.1f} MiB; "
          f"pakrend (record) / pakrend --no-record: "
          f"{medians['pakrend (record)'] / medians['pakrend --no-record']:.3f}, peak RSS "
          f"{peaks['pakrend (record)'] / 1024:.1f} / {peaks['pakrend --no-record'] / 1024:.1f} MiB")
    sys.stdout.flush()


def bench_reextract(build, data, name, runs, also):
    """Times re-extracting NAME over each tool's own earlier output: once
    with every file unchanged, once with 5 % of them changed (each to bytes
    of its own size) before every run."""
    make_shape(build, data, name)
    pak, tar, zip_ = (str(data / f"{name}.{ext}") for ext in ("pak", "tar", "zip"))
    pakrend = str(build / "pakrend")
    tools = {
        "pakrend": [pakrend, pak],
        "pakrend -j 1": [pakrend, "--no-record", "-j", "1", pak],
        # The writer's rules of --base, without the folder's record (with
        # one, --base into a folder that lacks the base's files takes them
        # for deleted).
        "pakrend --base": [pakrend, "--no-record", pak, "--base=" + pak],
        # Over a tree extracted with the record: unchanged files are known
        # by their stamps, unread. Changed files are edits to it, and kept
        # (so its tree is not the archive's, and is not compared); with
        # --overwrite they are replaced, as the plain form does.
        "pakrend (record)": [pakrend, "-C", ".", pak],
        "pakrend --overwrite (record)": [pakrend, "--overwrite", "-C", ".", pak],
        **{label: [binary, pak] for label, binary in also},
        "GNU tar": ["tar", "-xf", tar],
        "bsdtar": ["bsdtar", "-xf", tar],
        "unzip -o": ["unzip", "-o", "-q", zip_],
    }
    # An update against a base takes the base's files missing from the
    # folder for deleted, and leaves them so: its tree is first extracted
    # plainly.
    first_extraction = {"pakrend --base": [pakrend, "--no-record", pak]}
    files = sorted(os.listdir(data / f"{name}.files"))
    changed = files[::20]  # 5 %
    rss_file = data / "rss"
    trees = {}
    for tool, command in tools.items():  # each tool's own earlier output
        tree = data / f"re-{len(trees)}"
        shutil.rmtree(tree, ignore_errors=True)
        tree.mkdir()
        timed_run(first_extraction.get(tool, command), tree, rss_file)
        trees[tool] = tree
    count, size = SHAPES[name]
    for label, fraction in (("unchanged", []), ("5 % changed", changed)):
        # With the archive as its own base, an edited file is one the
        # archive does not change, and stays: only the unchanged tree is
        # --base's case here.
        timed = [tool for tool in tools if not (fraction and tool == "pakrend --base")]
        times = {tool: [] for tool in timed}
        order = list(timed)
        for run in range(runs + 1):  # run 0 warms up and checks the output
            for tool in order:
                for file in fraction:
                    path = trees[tool] / file
                    path.write_bytes(bytes(255 - b for b in path.read_bytes()))
                os.sync()
                seconds, _ = timed_run(tools[tool], trees[tool], rss_file)
                if run == 0:
                    keeps_edits = fraction and tool == "pakrend (record)"
                    if not keeps_edits and not same_tree(data / f"{name}.files", trees[tool]):
                        sys.exit(f"{tool} left different files re-extracting {name}")
                else:
                    times[tool].append(seconds)
            order = order[1:] + order[:1]
        medians = {tool: statistics.median(samples) for tool, samples in times.items()}
        print(f"\n### {name} over its own output, {label}: {count:,} entries of {size:,} bytes "
              f"({runs} runs each)\n")
        print("| extractor | median (s) | this / GNU tar |")
        print("|---|---:|---:|")
        for tool in timed:
            print(f"| {tool} | {medians[tool]:.3f} | {medians[tool] / medians['GNU tar']:.2f} |")
        if "pakrend --base" in medians:
            print(f"\npakrend --base / pakrend: {medians['pakrend --base'] / medians['pakrend']:.2f}")
        for tool in ("pakrend (record)", "pakrend --overwrite (record)"):
            if tool in medians:
                print(f"\n{tool} / pakrend: {medians[tool] / medians['pakrend']:.2f}")
        sys.stdout.flush()
    for tree in trees.values():
        shutil.rmtree(tree)


def file_systems(data, stack):
    """(label, folder) for each file system the data paths bench runs on:
    the data folder's own, tmpfs where /dev/shm has room, and, as root with
    mkfs.xfs or mkfs.btrfs, a 10 GiB image of each loop-mounted, unmounted
    and removed at the end."""
    own = subprocess.run(["stat", "-f", "-c", "%T", data], capture_output=True, text=True).stdout.strip()
    places = [(own, data)]
    shm = Path("/dev/shm")
    if shm.is_dir() and shutil.disk_usage(shm).free > (7 << 30):
        folder = Path(tempfile.mkdtemp(prefix="pakrend-bench-", dir=shm))
        stack.callback(shutil.rmtree, folder, ignore_errors=True)
        places.append(("tmpfs", folder))
    for kind in ("xfs", "btrfs"):
        mkfs = shutil.which(f"mkfs.{kind}") or (f"/usr/sbin/mkfs.{kind}" if os.path.exists(f"/usr/sbin/mkfs.{kind}") else None)
        if not mkfs or os.geteuid() != 0:
            continue
        image, mount = data / f"{kind}.img", data / f"{kind}.mnt"
        image.unlink(missing_ok=True)
        with open(image, "wb") as f:
            f.truncate(10 << 30)
        mount.mkdir(exist_ok=True)
        stack.callback(image.unlink, missing_ok=True)
        run_quiet([mkfs, "-q", "-f", image])
        if subprocess.run(["mount", "-o", "loop", image, mount]).returncode != 0:
            continue  # no loop devices here
        stack.callback(subprocess.run, ["umount", mount])
        places.append((f"{kind} (loop)", mount))
    return places


def bench_data_paths(build, data, runs, also):
    """Times the large shape, unaligned and on 4 KiB boundaries, on each file
    system: pakrend against the floor's copy_file_range (the floor before
    splice), splice, write from the mapping, and a memcpy of the same bytes,
    each on as many threads as there are entries, interleaved."""
    import contextlib
    floor = str(build / "bench" / "bench_floor")
    threads = str(SHAPES["large"][0])
    for name in ("large", "large-aligned"):
        make_shape(build, data, name)
    with contextlib.ExitStack() as stack:
        for label, place in file_systems(data, stack):
            for name in ("large", "large-aligned"):
                pak = place / f"{name}.pak"
                if pak != data / f"{name}.pak":
                    shutil.copyfile(data / f"{name}.pak", pak)
                tools = {
                    "pakrend": [str(build / "pakrend"), str(pak)],
                    **{other: [binary, str(pak)] for other, binary in also},
                    "copy_file_range (the floor before)": [floor, "copy", str(pak), threads],
                    "splice, 1 MiB pipe": [floor, "splice", str(pak), threads],
                    "write from the mapping": [floor, "write", str(pak), threads],
                    "memcpy, no files": [floor, "memcpy", str(pak), threads],
                }
                times = {tool: [] for tool in tools}
                order = list(tools)
                rss_file = data / "rss"
                for run in range(runs + 1):  # run 0 warms up and checks the output
                    for tool in order:
                        out_dir = place / "out"
                        shutil.rmtree(out_dir, ignore_errors=True)
                        out_dir.mkdir()
                        os.sync()
                        seconds, _ = timed_run(tools[tool], out_dir, rss_file)
                        if run == 0 and "no files" not in tool:
                            if not same_tree(data / f"{name}.files", out_dir):
                                sys.exit(f"{tool} left different files for {name} on {label}")
                        elif run > 0:
                            times[tool].append(seconds)
                        shutil.rmtree(out_dir)
                    order = order[1:] + order[:1]
                medians = {tool: statistics.median(samples) for tool, samples in times.items()}
                paths = [t for t in tools if t.startswith(("copy", "splice", "write"))]
                best = min(paths, key=lambda t: medians[t])
                print(f"\n### {name} on {label} ({runs} runs each)\n")
                print("| path | median (s) | pakrend / this |")
                print("|---|---:|---:|")
                for tool in tools:
                    print(f"| {tool} | {medians[tool]:.3f} | {medians['pakrend'] / medians[tool]:.2f} |")
                moved = SHAPES["large"][0] * SHAPES["large"][1] / 1e9
                print(f"\npakrend / the floor before: "
                      f"{medians['pakrend'] / medians['copy_file_range (the floor before)']:.2f}; "
                      f"pakrend / fastest path ({best}): {medians['pakrend'] / medians[best]:.2f}; "
                      f"memcpy moves {moved / medians['memcpy, no files']:.1f} GB/s")
                sys.stdout.flush()
                if pak != data / f"{name}.pak":
                    pak.unlink()


def digest(path):
    """The SHA-256 of the file at PATH, read a piece at a time."""
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def bench_create(build, data, name, runs, also):
    """Times making an archive of NAME's folder: pakrend --create of the
    folder and --create --like of the shape's archive, against GNU tar cf,
    bsdtar cf, zip -0 -r and the floor on 1 to 8 threads, interleaved, each
    writing over its own earlier output (as a rebuild after each round of
    edits does), with the inputs in the page cache."""
    make_shape(build, data, name)
    files = f"{name}.files"
    pak = str(data / f"{name}.pak")
    pakrend = str(build / "pakrend")
    floor = str(build / "bench" / "bench_create_floor")
    out = data / "create-out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    tools = {
        "pakrend --create DIR": [pakrend, "-C", str(data), f"--create={out}/dir.pak", files],
        "pakrend --create DIR -j 1": [pakrend, "-j", "1", "-C", str(data), f"--create={out}/dir1.pak", files],
        "pakrend --like": [pakrend, "-C", str(data / files), f"--create={out}/like.pak", f"--like={pak}"],
        "pakrend --like -j 1": [pakrend, "-j", "1", "-C", str(data / files), f"--create={out}/like1.pak",
                                f"--like={pak}"],
        # What the sandbox's checks of every open cost (Landlock walks each
        # file's folders up to the root).
        "pakrend --create DIR --no-sandbox": [pakrend, "--no-sandbox", "-C", str(data), f"--create={out}/free.pak",
                                              files],
        **{f"{label} --create DIR": [binary, "-C", str(data), f"--create={out}/{label}.pak", files]
           for label, binary in also},
        **{f"floor ({t} threads)": [floor, f"{out}/floor{t}.pak", str(data), files, str(t)]
           for t in (1, 2, 4, 8)},
        "GNU tar cf": ["tar", "cf", f"{out}/t.tar", "-C", str(data), files],
        "bsdtar cf": ["bsdtar", "cf", f"{out}/b.tar", "-C", str(data), files],
        "zip -0 -r": ["sh", "-c", f"cd {data} && zip -0 -q -r {out}/z.zip {files}"],
    }
    in_page_cache(data.glob(f"{files}/*"))
    # A shape past 1 GiB would hold a dozen copies of itself: there each
    # run writes a new output, removed after it (in run 0 once its digest
    # is taken), rather than over its own.
    count, size = SHAPES[name]
    fresh = count * size > (1 << 30)
    times = {tool: [] for tool in tools}
    peaks = {tool: 0 for tool in tools}
    rss_file = data / "rss"
    order = list(tools)
    digests = {}  # of run 0's outputs, by name
    for run in range(runs + 1):  # run 0 makes the earlier outputs and checks them
        for tool in order:
            if tool == "zip -0 -r":
                (out / "z.zip").unlink(missing_ok=True)  # zip would add to it
            os.sync()
            seconds, rss = timed_run(tools[tool], out, rss_file)
            if run > 0:
                times[tool].append(seconds)
                peaks[tool] = max(peaks[tool], rss)
            else:
                for made in out.iterdir():
                    if made.name not in digests:
                        digests[made.name] = digest(made)
            if fresh:  # one output at a time on disk: each run makes a new one
                for made in out.iterdir():
                    made.unlink()
        if run == 0:
            for made in ("dir.pak", "dir1.pak", "free.pak"):
                if digests[made] != digests["floor1.pak"]:
                    sys.exit(f"pakrend --create of {name} differs from the floor's archive")
            for made in ("like.pak", "like1.pak"):
                if digests[made] != digest(Path(pak)):
                    sys.exit(f"pakrend --like of {name} differs from {name}.pak")
        order = order[1:] + order[:1]
    shutil.rmtree(out)
    medians = {tool: statistics.median(samples) for tool, samples in times.items()}
    floors = [t for t in tools if t.startswith("floor")]
    best_floor = min(floors, key=lambda t: medians[t])
    peers = ("GNU tar cf", "bsdtar cf", "zip -0 -r")
    print(f"\n### creating {name}: {count:,} files of {size:,} bytes ({runs} runs each)\n")
    print("| tool | median (s) | / GNU tar cf | / best floor | peak RSS (MiB) |")
    print("|---|---:|---:|---:|---:|")
    for tool in tools:
        print(f"| {tool} | {medians[tool]:.3f} | {medians[tool] / medians['GNU tar cf']:.2f} | "
              f"{medians[tool] / medians[best_floor]:.2f} | {peaks[tool] / 1024:.1f} |")
    for tool in ("pakrend --create DIR", "pakrend --like"):
        fastest_peer = min(peers, key=lambda t: medians[t])
        print(f"\n{tool}: {medians[tool] / medians['GNU tar cf']:.2f} x GNU tar cf, "
              f"{medians[tool] / medians[best_floor]:.2f} x the best floor ({best_floor}), "
              f"{medians[tool] / medians[fastest_peer]:.2f} x the fastest peer ({fastest_peer}), "
              f"peak RSS {peaks[tool] / 1024:.1f} MiB")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True, help="a release build folder")
    parser.add_argument("--data", type=Path, required=True, help="where inputs and outputs go")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=BINARY",
                        help="another pakrend build to time beside this one")
    parser.add_argument("--reextract", action="store_true",
                        help="time re-extracting each shape over its own earlier output instead")
    parser.add_argument("--data-paths", action="store_true",
                        help="time the large shape's data paths on each file system instead")
    parser.add_argument("--create", action="store_true",
                        help="time making an archive of each shape's files instead")
    # Checked by hand: argparse checks an empty or default list against the
    # choices as one value, and refuses it.
    parser.add_argument("shapes", nargs="*", metavar="SHAPE",
                        help="any of " + ", ".join(sorted(SHAPES)))
    args = parser.parse_args()
    args.data.mkdir(parents=True, exist_ok=True)
    also = [tuple(item.split("=", 1)) for item in args.also]
    unknown = [name for name in args.shapes if name not in SHAPES]
    if unknown:
        parser.error(f"unknown shape {unknown[0]}; choose from {', '.join(sorted(SHAPES))}")
    if args.data_paths:
        bench_data_paths(args.build.resolve(), args.data.resolve(), args.runs, also)
        return
    bench = bench_reextract if args.reextract else bench_create if args.create else bench_shape
    for name in args.shapes or (["small"] if args.reextract else ["small", "medium", "large"]):
        bench(args.build.resolve(), args.data.resolve(), name, args.runs, also)


if __name__ == "__main__":
    main()
