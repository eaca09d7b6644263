#!/usr/bin/env bash
# The file-access rule as the compiler sees it: fails, naming the source file
# and the routine, when the compiled object of a source file under src/
# outside src/platform/ refers to a C library or C++ library routine that
# opens, probes, makes, changes or removes a file by name, or that starts a
# program. Whatever spelled the call (a macro, a name in parentheses, an
# address taken, a system call number, a call split over lines), the object
# names the routine. The text check (check-file-access.sh) reads the code;
# this one reads what was built from it.
#
#   check-file-access-objects.sh SRC OBJECTS...
#
# SRC is the source folder; each OBJECTS folder mirrors it, the object of
# SRC/a/b.cpp being OBJECTS/a/b.cpp.o (CMake's layout under
# CMakeFiles/<target>.dir/src). Every .cpp file under SRC outside platform/
# must have its object in one of them: a missing one fails the check, so an
# unbuilt tree or a changed object layout never passes unread.
#
# C names are matched exactly on the raw symbol, so the algorithm
# std::remove (a mangled template) or a member named open is not one of
# them; the C++ library's file streams and std::filesystem are matched on the
# demangled names.
set -u
if [ $# -lt 2 ]; then
    echo "Usage: $0 <source folder> <object folder>..." >&2
    exit 2
fi
src=${1%/}
shift

status=0
objects=()
pairs=()
while IFS= read -r -d '' file; do
    rel=${file#"$src"/}
    case $rel in platform/*) continue ;; esac
    found=""
    for dir in "$@"; do
        if [ -f "${dir%/}/$rel.o" ]; then
            found="${dir%/}/$rel.o"
            break
        fi
    done
    if [ -z "$found" ]; then
        echo "$rel: no compiled object found (build the tree first)"
        status=1
        continue
    fi
    objects+=("$found")
    pairs+=("$found" "$rel")
done < <(find "$src" -type f -name '*.cpp' -print0 | sort -z)

if [ ${#objects[@]} -eq 0 ]; then
    [ "$status" -eq 0 ] && echo "no source file outside platform/ under $src"
    exit 1
fi

# nm lists the symbols an object defines and those it refers to, one per
# line ("<object>: <symbol> <type> ..."); both count (a file that defines
# `unlink` replaces the C library's).
set -o pipefail
nm -A -P "${objects[@]}" | perl -e '
    my %source_of;
    while (@ARGV) {
        my $object = shift @ARGV;
        $source_of{$object} = shift @ARGV;
    }
    my @c_names = qw(
        open open64 openat openat64 openat2 creat creat64 __open_2 __open64_2 __openat_2 __openat64_2
        fopen fopen64 freopen freopen64 fdopen
        remove unlink unlinkat rename renameat renameat2 link linkat symlink symlinkat readlink readlinkat
        __readlink_chk __readlinkat_chk
        stat stat64 lstat lstat64 fstatat fstatat64 statx __xstat __xstat64 __lxstat __lxstat64 __fxstatat
        __fxstatat64 access faccessat euidaccess eaccess statfs statfs64 statvfs statvfs64 pathconf
        mkdir mkdirat rmdir mkfifo mkfifoat mknod mknodat __xmknod __xmknodat
        truncate truncate64 chmod fchmodat chown lchown fchownat utime utimes lutimes utimensat futimesat
        chdir chroot opendir scandir scandir64 ftw ftw64 nftw nftw64 glob glob64 fts_open
        realpath __realpath_chk canonicalize_file_name
        mkstemp mkstemp64 mkostemp mkostemp64 mkstemps mkstemps64 mkostemps mkostemps64 mkdtemp mktemp
        tmpfile tmpfile64 tmpnam tmpnam_r tempnam
        getxattr lgetxattr setxattr lsetxattr removexattr lremovexattr listxattr llistxattr
        name_to_handle_at inotify_add_watch shm_open shm_unlink dlopen
        popen system syscall
        execv execve execvp execvpe execl execle execlp fexecve posix_spawn posix_spawnp
    );
    my %c_name = map { $_ => 1 } @c_names;
    # The C++ families, on demangled names (vtables and type information
    # included: "vtable for std::basic_ifstream<...>").
    my @families = (
        ["std::basic_ifstream", qr/\bstd::(?:__cxx11::)?basic_ifstream</],
        ["std::basic_ofstream", qr/\bstd::(?:__cxx11::)?basic_ofstream</],
        ["std::basic_fstream", qr/\bstd::(?:__cxx11::)?basic_fstream</],
        ["std::basic_filebuf", qr/\bstd::(?:__cxx11::)?basic_filebuf</],
        ["std::__basic_file", qr/\bstd::__basic_file</],
        ["std::filesystem", qr/\bstd::(?:experimental::(?:fundamentals_v\d+::)?)?filesystem::/],
    );

    my (%found, @mangled);
    while (my $line = <STDIN>) {
        chomp $line;
        my ($object, $symbol, $type) = $line =~ /^(.*?): (\S+) (\S+)/ or next;
        my $k = $source_of{$object};
        die "nm named an object it was not given: $object\n" unless defined $k;
        if ($c_name{$symbol}) {
            push @{$found{$k}{$symbol}}, [$symbol, $type];
        } elsif ($symbol =~ /^_Z/) {
            push @mangled, [$k, $symbol, $type];
        }
    }
    if (@mangled) {
        # One c++filt for all: a name per line in, a name per line out.
        use IPC::Open2;
        my $pid = open2(my $out, my $in, "c++filt");
        my $writer = fork();
        die "fork: $!" unless defined $writer;
        if ($writer == 0) {
            close $out;
            print $in "$_->[1]\n" for @mangled;
            close $in;
            exit 0;
        }
        close $in;
        for my $m (@mangled) {
            my $name = <$out>;
            die "c++filt ended early\n" unless defined $name;
            chomp $name;
            for my $f (@families) {
                if ($name =~ $f->[1]) {
                    push @{$found{$m->[0]}{$f->[0]}}, [$name, $m->[2]];
                    last;
                }
            }
        }
        close $out;
        waitpid($writer, 0);
        waitpid($pid, 0);
        die "c++filt failed\n" if $? != 0;
    }

    for my $k (sort keys %found) {
        for my $what (sort keys %{$found{$k}}) {
            # The routines called come first: they say more than the
            # vtables and inline copies that come with them.
            my %seen;
            my $rank = sub { ($_[0][1] ne "U" ? 2 : 0) + ($_[0][0] =~ /^(?:vtable|VTT|typeinfo|typeinfo name) for / ? 1 : 0) };
            my @symbols = map { $_->[0] }
                sort { $rank->($a) <=> $rank->($b) || $a->[0] cmp $b->[0] }
                grep { !$seen{$_->[0]}++ } @{$found{$k}{$what}};
            my $more = @symbols > 1 ? " and " . (@symbols - 1) . " more" : "";
            print "$k: $what outside src/platform (symbol $symbols[0]$more)\n";
        }
    }
    exit(%found ? 1 : 0);
' "${pairs[@]}" || status=1

if [ "$status" -eq 0 ]; then
    echo "file access (compiled): no object of a source outside src/platform refers to a file routine"
fi
exit "$status"
