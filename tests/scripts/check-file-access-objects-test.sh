#!/usr/bin/env bash
# The compiled-object file-access check on a small tree, compiled here with
# the project's compiler and flags:
#
#   check-file-access-objects-test.sh CHECK COMPILER [FLAG...]
#
# One file in each of seven layer folders calls a file routine in a spelling
# that only the compiler resolves (an unqualified remove on a string's
# characters, popen, a system call by number, a name in parentheses, an
# address taken, a macro, a call split over lines), and two more use a file
# stream and std::filesystem: the check names each of them and its routine.
# The same spellings under platform/, the algorithm std::remove, string
# streams and the program's own members named open or remove are not named;
# without the planted files the tree passes, and a source without its object
# fails.
set -u
if [ $# -lt 2 ]; then
    echo "Usage: $0 <check script> <compiler> [flag...]" >&2
    exit 2
fi
check=$1
compiler=$2
shift 2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

plant() {  # <relative path> <code>
    mkdir -p "$(dirname "$tree/$1")"
    printf '%s\n' "$2" > "$tree/$1"
}

plant model/remove_unqualified.cpp '#include <cstdio>
#include <string>
int drop(const std::string& path) { return remove(path.c_str()); }'

plant params/start_a_shell.cpp '#include <cstdio>
std::FILE* listing(const char* command) { return popen(command, "r"); }'

plant signal/system_call.cpp '#include <sys/syscall.h>
#include <unistd.h>
long drop(const char* path) { return syscall(SYS_unlink, path); }'

plant processing/templates/parenthesized.cpp '#include <cstdio>
std::FILE* open_it(const char* path) { return (fopen)(path, "rb"); }'

plant interpretation/address_taken.cpp '#include <unistd.h>
using Dropper = int (*)(const char*);
Dropper dropper() { return &::unlink; }'

plant umax/macro.cpp '#include <cstdio>
#define OPEN_FOR_READING std::fopen
std::FILE* open_it(const char* path) { return OPEN_FOR_READING(path, "rb"); }'

plant app/next_line.cpp '#include <cstdio>
int move_it(const char* from, const char* to) {
    return std::rename
        (from, to);
}'

plant model/file_stream.cpp '#include <fstream>
#include <string>
bool readable(const std::string& path) { std::ifstream in(path); return in.good(); }'

plant umax/folder_walk.cpp '#include <filesystem>
bool there(const char* path) { return std::filesystem::exists(path); }'

# The program's own members, the algorithm and string streams.
plant signal/innocent.cpp '#include <algorithm>
#include <sstream>
#include <string>
#include <vector>
namespace platform { bool remove_file(const std::string& path); }
struct Track { void remove(int d); bool open(const std::string& name); };
void Track::remove(int d) { (void)d; }
bool Track::open(const std::string& name) { return !name.empty(); }
int tidy(std::vector<int>& v, Track& t, const std::string& path) {
    v.erase(std::remove(v.begin(), v.end(), 3), v.end());
    t.remove(1);
    std::ostringstream out;
    out << v.size();
    std::istringstream in(out.str());
    int n = 0;
    in >> n;
    return n + t.open(path) + platform::remove_file(path);
}'

# Every spelling again, inside platform/.
plant platform/files.cpp '#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#define OPEN_FOR_READING std::fopen
int drop(const std::string& path) { return remove(path.c_str()); }
std::FILE* listing(const char* command) { return popen(command, "r"); }
long drop_by_number(const char* path) { return syscall(SYS_unlink, path); }
std::FILE* open_it(const char* path) { return (fopen)(path, "rb"); }
using Dropper = int (*)(const char*);
Dropper dropper() { return &::unlink; }
std::FILE* open_by_macro(const char* path) { return OPEN_FOR_READING(path, "rb"); }
int move_it(const char* from, const char* to) {
    return std::rename
        (from, to);
}
bool readable(const std::string& path) { std::ifstream in(path); return in.good(); }
bool there(const char* path) { return std::filesystem::exists(path); }'

failed=0
while IFS= read -r -d '' source; do
    if ! "$compiler" "$@" -c "$source" -o "$source.o" 2> "$tree/compile.log"; then
        echo "cannot compile ${source#"$tree"/}:"
        cat "$tree/compile.log"
        exit 1
    fi
done < <(find "$tree" -name '*.cpp' -print0)

# Each planted file with its routine, the symbol left out: the symbols a
# C++ family is shown by depend on the library's version and the
# optimization level, which may also bring in more of the family (the file
# stream's buffer), so the file stream's and std::filesystem's lines must be
# among those of their files; the C routines are shown by their own names.
expected='app/next_line.cpp: rename outside src/platform (symbol rename)
interpretation/address_taken.cpp: unlink outside src/platform (symbol unlink)
model/file_stream.cpp: std::basic_ifstream outside src/platform
model/remove_unqualified.cpp: remove outside src/platform (symbol remove)
params/start_a_shell.cpp: popen outside src/platform (symbol popen)
processing/templates/parenthesized.cpp: fopen outside src/platform (symbol fopen)
signal/system_call.cpp: syscall outside src/platform (symbol syscall)
umax/folder_walk.cpp: std::filesystem outside src/platform
umax/macro.cpp: fopen outside src/platform (symbol fopen)'

out=$("$check" "$tree" "$tree")
status=$?
missing=$(while IFS= read -r line; do
    case $line in
    *"(symbol "*) printf '%s\n' "$out" | grep -q -x -F "$line" || echo "$line" ;;
    *) printf '%s\n' "$out" | grep -q -F "$line (symbol " || echo "$line" ;;
    esac
done <<< "$expected")
stray=$(printf '%s\n' "$out" | grep -v -E '^(app/next_line|interpretation/address_taken|model/file_stream|model/remove_unqualified|params/start_a_shell|processing/templates/parenthesized|signal/system_call|umax/folder_walk|umax/macro)\.cpp: ')
if [ "$status" -ne 1 ] || [ -n "$missing" ] || [ -n "$stray" ]; then
    echo "with planted calls: status $status (1 expected), output:"
    echo "$out"
    [ -n "$missing" ] && printf 'missing:\n%s\n' "$missing"
    [ -n "$stray" ] && printf 'not planted:\n%s\n' "$stray"
    failed=1
fi

for f in app/next_line interpretation/address_taken model/file_stream model/remove_unqualified \
    params/start_a_shell processing/templates/parenthesized signal/system_call umax/folder_walk umax/macro; do
    rm "$tree/$f.cpp" "$tree/$f.cpp.o"
done
out=$("$check" "$tree" "$tree")
status=$?
if [ "$status" -ne 0 ]; then
    echo "without planted calls: status $status (0 expected), output:"
    echo "$out"
    failed=1
fi

rm "$tree/signal/innocent.cpp.o"
out=$("$check" "$tree" "$tree")
status=$?
if [ "$status" -ne 1 ] || [ "$out" != "signal/innocent.cpp: no compiled object found (build the tree first)" ]; then
    echo "a source without its object: status $status (1 expected), output:"
    echo "$out"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "compiled file-access check: planted calls named, members, the algorithm and platform/ left alone"
exit "$failed"
