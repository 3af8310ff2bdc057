# Shared by the benchmarks that publish release pairs (sourced): the next version of a
# game-shaped release, and a command timed with its peak memory. Needs $gen (release_gen).

# run_measured OUT CMD...: runs CMD with its output in OUT; prints "{wall seconds} {peak
# anonymous memory KiB} {exit status} {peak resident memory KiB} {processor seconds}" (memory
# sampled every 10 ms; the resident figure counts mapped files' pages too; user plus system time
# of the process and its threads).
run_measured() {
  local out=$1
  shift
  python3 - "$out" "$@" <<'PY'
import os, subprocess, sys, time
out = open(sys.argv[1], "wb")
start = time.monotonic()
child = subprocess.Popen(sys.argv[2:], stdout=out, stderr=subprocess.STDOUT)
peak = 0
resident = 0
while True:
    pid, status, usage = os.wait4(child.pid, os.WNOHANG)
    if pid:
        break
    try:
        with open(f"/proc/{child.pid}/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    peak = max(peak, int(line.split()[1]))
                elif line.startswith("VmHWM:"):
                    resident = max(resident, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.01)
code = os.waitstatus_to_exitcode(status)
print(f"{time.monotonic() - start:.3f} {peak} {code} {resident} {usage.ru_utime + usage.ru_stime:.2f}")
PY
}

# next_release OLD NEW K: NEW is OLD with 5 % of the files rewritten (a different twentieth for
# each K) and the largest file (the pack) with 64 KiB inserted and 32 KiB replaced at places
# that move with K.
next_release() {
  local old=$1 new=$2 k=$3
  rm -rf "$new"
  cp -a "$old" "$new"
  (cd "$new" && find . -type f | sort | awk -v k="$k" 'NR % 20 == k % 20') | while read -r f; do
    head -c "$(stat -c %s "$new/$f")" /dev/urandom >"$new/$f"
  done
  local pack size a b
  pack=$(cd "$new" && find . -type f -printf '%s %p\n' | sort -n | tail -n1 | cut -d' ' -f2)
  size=$(stat -c %s "$new/$pack")
  a=$((size * (k % 5 + 1) / 7))
  b=$((size * (k % 5 + 2) / 7))
  # Readers that stop early would end their writers with SIGPIPE: each piece is cut from the
  # file by a reader that takes what it reads.
  {
    head -c "$a" "$old/$pack"
    head -c 65536 /dev/urandom
    head -c "$b" "$old/$pack" | tail -c $((b - a))
    head -c 32768 /dev/urandom
    tail -c $((size - b - 32768)) "$old/$pack"
  } >"$new/$pack.new"
  mv "$new/$pack.new" "$new/$pack"
}

game_release() {
  "$gen" game "$1" >/dev/null
  if [ "${GAME_SCALE:-1}" -gt 1 ]; then
    (cd "$1" && find . -type f | sort | awk -v n="${GAME_SCALE}" 'NR % n' | xargs rm -f)
  fi
}

