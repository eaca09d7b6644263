#!/usr/bin/env bash
# The file-access check on a small tree: every planted call outside
# platform/ is named with its file and line, the same calls inside platform/
# and the program's own members named open or remove are not, and a tree
# without planted calls passes.
set -u
check=${1:-$(dirname "$0")/../../scripts/check-file-access.sh}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/model" "$tree/platform"

# The program's own members and look-alikes, which must pass.
cat > "$tree/model/innocent.cpp" <<'EOF'
#include <cstdio>
// fopen("x", "r") and std::remove("a") in a comment.
/* open("x", 0);
   unlink("y"); */
void Track::remove(Detection* d) { remove(d); }
class Output { bool open(std::string& error); void remove(int i); };
void g(Track& track, Track* p, Output& out, Server& server, std::vector<int>& v) {
    track.remove(d);
    p->remove(d);
    out.open(error);
    server.open(path_);
    server->open(path_);
    platform::open_regular_file("x", kind);
    const char* text = "fopen(\"x\") unlink(";
    std::remove_pointer_t<int*> z = nullptr;
    v.erase(std::remove(v.begin(), v.end(), 3), v.end());
    std::remove_if(v.begin(), v.end(), [](int i) { return i > 0; });
}
EOF
planted='#include <fstream>
#include <filesystem>
void f() {
    std::FILE* a = std::fopen("a", "r");
    freopen("c", "w", stdout);
    std::ifstream in("d");
    int fd = ::open("g", 0);
    int fd2 = open("f", 0);
    openat(3, "h", 0);
    std::remove("i");
    remove("k");
    unlink("l");
    std::rename("m", "n");
    bool there = std::filesystem::exists("o");
    if (::stat("s", &st) == 0 || access("r", 0) == 0) {}
}'
printf '%s\n' "$planted" > "$tree/model/planted.cpp"
printf '%s\n' "$planted" > "$tree/platform/planted.cpp"

expected='model/planted.cpp:1: fstream outside src/platform: #include <fstream>
model/planted.cpp:2: std::filesystem outside src/platform: #include <filesystem>
model/planted.cpp:4: std::fopen outside src/platform: std::FILE* a = std::fopen("a", "r");
model/planted.cpp:5: freopen outside src/platform: freopen("c", "w", stdout);
model/planted.cpp:6: ifstream outside src/platform: std::ifstream in("d");
model/planted.cpp:7: ::open outside src/platform: int fd = ::open("g", 0);
model/planted.cpp:8: open outside src/platform: int fd2 = open("f", 0);
model/planted.cpp:9: openat outside src/platform: openat(3, "h", 0);
model/planted.cpp:10: std::remove outside src/platform: std::remove("i");
model/planted.cpp:11: remove outside src/platform: remove("k");
model/planted.cpp:12: unlink outside src/platform: unlink("l");
model/planted.cpp:13: std::rename outside src/platform: std::rename("m", "n");
model/planted.cpp:14: std::filesystem outside src/platform: bool there = std::filesystem::exists("o");
model/planted.cpp:15: ::stat, access outside src/platform: if (::stat("s", &st) == 0 || access("r", 0) == 0) {}'

failed=0
out=$("$check" "$tree")
status=$?
if [ "$status" -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "with planted calls: status $status (1 expected), output:"
  echo "$out"
  echo "expected:"
  echo "$expected"
  failed=1
fi

rm "$tree/model/planted.cpp"
out=$("$check" "$tree")
status=$?
if [ "$status" -ne 0 ]; then
  echo "without planted calls: status $status (0 expected), output:"
  echo "$out"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "file-access check: planted calls named, members and platform/ left alone"
exit "$failed"
