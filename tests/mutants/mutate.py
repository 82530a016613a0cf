#!/usr/bin/env python3
"""Plants each fault of a list in a copy of the tree, builds it and runs the
whole plain test suite against it: a fault is caught when a test fails, and
fails again when it is run alone (a test that failed only because the
machine was loaded is left out, and the suite runs again without it).

  tests/mutants/mutate.py [--jobs N] [--dir DIR] [--only ID,...] FAULTS [TREE]
  e.g. tests/mutants/mutate.py --jobs 2 tests/mutants/card-library.txt

FAULTS holds blocks:
  @@ ID | FILE | what the fault does
  <<<
  the original text, exactly once in FILE
  ===
  the text planted instead
  >>>
TREE (default: the current directory) is copied at its committed HEAD into
one git worktree per job under DIR (default /tmp/mutants), each with a
build of its own. It prints each fault's verdict, then the share caught and
the survivors. A list whose original text no longer stands in its file
exactly once is refused before anything runs: mend the list with the code.
"""
import argparse, os, re, subprocess, sys, threading, queue, time

def parse(path):
    faults, lines, i = [], open(path).read().split('\n'), 0
    while i < len(lines):
        m = re.match(r'@@ (\S+) \| (\S+) \| (.*)$', lines[i])
        if not m:
            i += 1; continue
        assert lines[i + 1] == '<<<', lines[i]
        j = lines.index('===', i + 2); k = lines.index('>>>', j + 1)
        faults.append(dict(id=m[1], file=m[2], what=m[3],
                           old='\n'.join(lines[i + 2:j]), new='\n'.join(lines[j + 1:k])))
        i = k + 1
    return faults

def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--jobs', type=int, default=3)
    ap.add_argument('--only', default='')
    ap.add_argument('--dir', default='/tmp/mutants')  # where the jobs' worktrees and builds go
    ap.add_argument('faults'); ap.add_argument('tree', nargs='?', default='.')
    a = ap.parse_args()
    faults = parse(a.faults)
    if a.only:
        keep = set(a.only.split(',')); faults = [f for f in faults if f['id'] in keep]
    tree = os.path.abspath(a.tree)
    for f in faults:
        src = open(os.path.join(tree, f['file'])).read()
        if src.count(f['old']) != 1:
            sys.exit(f"{f['id']}: the original text occurs {src.count(f['old'])} times in {f['file']}")
    todo = queue.Queue()
    for f in faults: todo.put(f)
    results, lock = [], threading.Lock()
    head = run(['git', '-C', tree, 'rev-parse', 'HEAD']).stdout.strip()

    def worker(n):
        wt, b = f'{a.dir}/w{n}', f'{a.dir}/b{n}'
        if not os.path.isdir(wt):
            run(['git', '-C', tree, 'worktree', 'add', '--detach', wt, head])
        run(['git', '-C', wt, 'checkout', '-q', '--detach', head])
        run(['git', '-C', wt, 'checkout', '-q', '--', '.'])
        r = run(['cmake', '-S', wt, '-B', b, '-DCMAKE_BUILD_TYPE=RelWithDebInfo', '-DVORDAXIL_TESTS=ON'])
        r = run(['cmake', '--build', b, '-j4'])
        if r.returncode: print(r.stdout[-3000:]); sys.exit(f'worker {n}: the unplanted tree does not build')
        while True:
            try: f = todo.get_nowait()
            except queue.Empty: return
            path = os.path.join(wt, f['file'])
            src = open(path).read()
            open(path, 'w').write(src.replace(f['old'], f['new']))
            t0 = time.time()
            r = run(['cmake', '--build', b, '-j4'])
            if r.returncode:
                verdict = 'does not build'
            else:
                # A catch counts only when the failed tests fail again, run one
                # at a time: on a loaded machine a slow test can fail of its own
                # accord. Those that pass then are left out, and the suite runs
                # again, until a failure holds or nothing fails.
                flaky = []
                while True:
                    cmd = ['ctest', '--test-dir', b, '-j4', '--stop-on-failure', '--timeout', '300']
                    if flaky: cmd += ['-E', '^(' + '|'.join(re.escape(t) for t in flaky) + ')$']
                    r = run(cmd)
                    failed = re.findall(r'^\s*\d+ - (\S+) \(', r.stdout, re.M)
                    if r.returncode == 0 or not failed:
                        verdict = 'SURVIVED' if r.returncode == 0 else 'caught (no test named)'
                        break
                    # By name: a run cut short by --stop-on-failure may leave
                    # ctest's own list of failed tests from an earlier run.
                    names = '^(' + '|'.join(re.escape(t) for t in failed) + ')$'
                    again = run(['ctest', '--test-dir', b, '-j1', '-R', names, '--timeout', '900'])
                    if again.returncode != 0:
                        held = re.findall(r'^\s*\d+ - (\S+) \(', again.stdout, re.M)
                        verdict = 'caught by ' + ', '.join((held or failed)[:3])
                        if not held and 'No tests were found' in again.stdout:
                            verdict = 'caught (the failed tests were not found again)'
                        break
                    flaky += failed
                if flaky: verdict += '  [failed only under load: ' + ', '.join(flaky[:4]) + ']'
            open(path, 'w').write(src)
            with lock:
                results.append((f, verdict))
                print(f"{f['id']:<28} {verdict}  ({time.time() - t0:.0f} s)", flush=True)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(a.jobs)]
    for t in threads: t.start()
    for t in threads: t.join()
    built = [r for r in results if r[1] != 'does not build']
    caught = [r for r in built if r[1].startswith('caught')]
    print(f'\n{len(caught)} of {len(built)} planted faults caught'
          f' ({100 * len(caught) / max(1, len(built)):.0f} %); {len(results) - len(built)} did not build')
    for f, v in results:
        if v.startswith('SURVIVED'): print(f"  survived: {f['id']} ({f['file']}): {f['what']}")

main()
